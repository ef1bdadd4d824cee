#include "util/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace vesk {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        release();
        path_ = std::move(o.path_);
        fd_ = std::move(o.fd_);
    }
    return *this;
}

void FileLock::release() {
    if (!fd_) return;
    // Removed while still held: whoever opens the path later gets a new file,
    // and whoever waits on this one sees that it is gone and opens again.
    ::unlink(path_.c_str());
    fd_.reset();
}

Expected<std::optional<FileLock>> FileLock::tryTake(const std::string& path) {
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return fail(systemError(fmt::format("open {}", path), errno));
        int r;
        do {
            r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
            return fail(systemError(fmt::format("lock {}", path), errno));
        }
        // The holder before us may have removed the file as we opened it: a
        // lock on a file no longer at the path guards nothing.
        struct stat held = {}, now = {};
        if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            FileLock lock;
            lock.path_ = path;
            lock.fd_ = std::move(fd);
            return std::optional<FileLock>(std::move(lock));
        }
    }
}

} // namespace vesk
