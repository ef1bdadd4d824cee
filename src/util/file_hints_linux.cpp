#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>

#include "util/file_hints.h"

namespace vesk {

void adviseHugePages(void* p, size_t bytes) { (void)::madvise(p, bytes, MADV_HUGEPAGE); }

void adviseSequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

bool setUncachedWrites(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    if (((flags & O_DIRECT) != 0) == on) return true;
    return ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

Expected<UncachedFile> openUncachedRead(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (fd >= 0) return UncachedFile{UniqueFd(fd), true};
    if (errno != EINVAL) return fail(systemError(fmt::format("open {}", path), errno));
    // The file system refuses direct reads (tmpfs, some FUSE file systems):
    // drop what the cache holds of the file, which sync has made clean.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(systemError(fmt::format("open {}", path), errno));
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return UncachedFile{UniqueFd(fd), false};
}

} // namespace vesk
