#pragma once

#include <optional>
#include <string>

#include "util/error.h"
#include "util/unique_fd.h"

namespace vesk {

// An exclusive lock between processes, held through a file at a fixed path.
// The file goes when the lock does, so a lock folder is left as it was found.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& o) noexcept = default;
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    // The lock at path, creating its file; none while another holds it.
    static Expected<std::optional<FileLock>> tryTake(const std::string& path);

    explicit operator bool() const { return bool(fd_); }
    void release();

private:
    std::string path_;
    UniqueFd fd_;
};

} // namespace vesk
