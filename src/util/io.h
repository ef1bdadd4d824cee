#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace vesk {

// Bytes done and bytes in total; may be empty.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// A source of bytes: the count read, 0 at the end, or a failure.
class Reader {
public:
    virtual ~Reader() = default;
    virtual Expected<size_t> read(std::span<uint8_t> buf) = 0;
};

// A sink that takes every byte or fails.
class Writer {
public:
    virtual ~Writer() = default;
    virtual Status write(std::span<const uint8_t> buf) = 0;
};

// Reads and writes an open descriptor (not owned).
class FdReader : public Reader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    Expected<size_t> read(std::span<uint8_t> buf) override;

private:
    int fd_;
};

class FdWriter : public Writer {
public:
    explicit FdWriter(int fd) : fd_(fd) {}
    Status write(std::span<const uint8_t> buf) override;

private:
    int fd_;
};

// Every chunk to each writer in order; the first failure stops it.
class TeeWriter : public Writer {
public:
    explicit TeeWriter(std::vector<Writer*> writers) : writers_(std::move(writers)) {}
    Status write(std::span<const uint8_t> buf) override;

private:
    std::vector<Writer*> writers_;
};

inline constexpr size_t kCopyChunk = 1 << 20;

// Paces the reports of long work: the first at once, then each time strictly
// more than 100 ms have passed since the last.
class ReportPacer {
public:
    bool due() {
        auto now = Clock::now();
        if (last_ != Clock::time_point::min() && now - last_ <= std::chrono::milliseconds(100)) return false;
        last_ = now;
        return true;
    }

private:
    Clock::time_point last_ = Clock::time_point::min();
};

// Copies until the source ends, in 1 MiB chunks through one buffer. Reports
// after the first chunk, then when strictly more than 100 ms have passed, and
// once at the end. The context is tested before each read. `total` is only
// passed on to the callback.
Expected<int64_t> copyWithProgress(const Context& ctx, Writer& dst, Reader& src, int64_t total,
                                   const ProgressFunc& progress);

// The copy's failure together with the bytes done before it.
struct CopyFailure {
    int64_t done;
    Error err;
};
std::expected<int64_t, CopyFailure> copyWithProgressCounted(const Context& ctx, Writer& dst, Reader& src, int64_t total,
                                                            const ProgressFunc& progress);

// Adds `offset` to every count of bytes done; an empty callback stays empty.
ProgressFunc offsetProgress(ProgressFunc progress, int64_t offset);

} // namespace vesk
