#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "stick/records.h"
#include "util/context.h"
#include "util/error.h"

namespace vesk {

// A source of bytes: the count read, 0 at the end, or a failure.
class Reader {
public:
    virtual ~Reader() = default;
    virtual Expected<size_t> read(std::span<uint8_t> buf) = 0;
    // The next bytes, at most `scratch.size()`, valid until the next call;
    // empty at the end. A reader with buffers of its own lends them rather
    // than copying into `scratch`.
    virtual Expected<std::span<const uint8_t>> borrow(std::span<uint8_t> scratch) {
        auto n = read(scratch);
        if (!n) return fail(n.error());
        return std::span<const uint8_t>(scratch.first(*n));
    }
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

class Sha256Writer : public Writer {
public:
    Sha256Writer();
    ~Sha256Writer() override;
    Sha256Writer(const Sha256Writer&) = delete;
    Sha256Writer& operator=(const Sha256Writer&) = delete;
    Status write(std::span<const uint8_t> buf) override;
    // 64 lowercase hexadecimal digits; ends the digest.
    std::string hex();

private:
    EVP_MD_CTX* md_;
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

// SHA-256 of a whole file as 64 lowercase hexadecimal digits.
Expected<std::string> HashFile(const Context& ctx, const std::string& path, const ProgressFunc& progress);

// Adds `offset` to every count of bytes done; an empty callback stays empty.
ProgressFunc offsetProgress(ProgressFunc progress, int64_t offset);

} // namespace vesk
