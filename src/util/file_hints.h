#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"
#include "util/unique_fd.h"

// What each system offers to keep long streams out of the page cache and
// cheap on memory; each has its own source file.
namespace vesk {

inline constexpr size_t kHugePageSize = 2 * 1024 * 1024;

// Asks for huge pages behind a long-lived buffer, where the system has them.
void adviseHugePages(void* p, size_t bytes);

// Tells the system the file is read once from start to end.
void adviseSequential(int fd);

// Switches writes of the descriptor to bypass the page cache, or back.
// Whether the descriptor is in the asked mode now.
bool setUncachedWrites(int fd, bool on);

// A file opened read-only so that its reads bypass the page cache. `aligned`
// tells whether reads must use aligned memory, lengths and offsets.
struct UncachedFile {
    UniqueFd fd;
    bool aligned = false;
};
Expected<UncachedFile> openUncachedRead(const std::string& path);

} // namespace vesk
