/*
 * Implements the descriptor reader and writer, a writer fanning out to several, and the chunked
 * copy loop. The copy checks the context, reads one chunk into a single buffer and writes it,
 * pacing progress reports; the counted variant keeps the bytes written before a failure, which
 * copyWithProgress drops.
 */
#include "util/io.h"

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace vesk {

Expected<size_t> FdReader::read(std::span<uint8_t> buf) {
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        // Interrupted reads are retried; a return of 0 is passed on as the end of the source.
        if (errno != EINTR) return fail(systemError(errno));
    }
}

Status FdWriter::write(std::span<const uint8_t> buf) {
    while (!buf.empty()) {
        ssize_t n = ::write(fd_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(systemError(errno));
        // A write taking no bytes would loop forever, so it counts as failure.
        if (n == 0) return failf("short write");
        buf = buf.subspan(static_cast<size_t>(n));
    }
    return {};
}

Status TeeWriter::write(std::span<const uint8_t> buf) {
    for (Writer* w : writers_)
        if (auto r = w->write(buf); !r) return r;
    return {};
}

std::expected<int64_t, CopyFailure> copyWithProgressCounted(const Context& ctx, Writer& dst, Reader& src, int64_t total,
                                                            const ProgressFunc& progress) {
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
    int64_t done = 0;
    ReportPacer pacer;
    for (;;) {
        // done counts only bytes fully written, so each failure records what reached the
        // destination.
        if (auto e = ctx.err()) return std::unexpected(CopyFailure{done, *e});
        auto n = src.read({buf.get(), kCopyChunk});
        if (!n) return std::unexpected(CopyFailure{done, n.error()});
        if (*n == 0) {
            if (progress) progress(done, total);
            return done;
        }
        if (auto w = dst.write({buf.get(), *n}); !w) return std::unexpected(CopyFailure{done, w.error()});
        done += static_cast<int64_t>(*n);
        if (progress && pacer.due()) progress(done, total);
    }
}

Expected<int64_t> copyWithProgress(const Context& ctx, Writer& dst, Reader& src, int64_t total,
                                   const ProgressFunc& progress) {
    auto r = copyWithProgressCounted(ctx, dst, src, total, progress);
    if (!r) return fail(r.error().err);
    return *r;
}

ProgressFunc offsetProgress(ProgressFunc progress, int64_t offset) {
    if (!progress) return {};
    // With offset 4 MiB, a report of 1 MiB done reaches the caller as 5 MiB.
    return [progress = std::move(progress), offset](int64_t done, int64_t total) { progress(done + offset, total); };
}

} // namespace vesk
