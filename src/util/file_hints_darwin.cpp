#include <cerrno>
#include <fcntl.h>

#include "util/file_hints.h"

namespace vesk {

// No huge pages to ask for, and the read-ahead needs no hint.
void adviseHugePages(void*, size_t) {}

void adviseSequential(int) {}

bool setUncachedWrites(int fd, bool on) { return ::fcntl(fd, F_NOCACHE, on ? 1 : 0) != -1; }

Expected<UncachedFile> openUncachedRead(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(systemError(fmt::format("open {}", path), errno));
    (void)::fcntl(fd, F_NOCACHE, 1);
    return UncachedFile{UniqueFd(fd), false};
}

} // namespace vesk
