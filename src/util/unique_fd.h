#pragma once

#include <cerrno>
#include <unistd.h>

namespace vesk {

// Owns one file descriptor and closes it on every way out. close() reports
// the system's answer for writers that must know a late write failed.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now; 0, or the errno of a failed close.
    int close() {
        if (fd_ < 0) return 0;
        int r = ::close(release());
        return r == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

} // namespace vesk
