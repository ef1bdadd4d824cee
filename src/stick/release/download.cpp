// Downloading a release into the cache, with resume and SHA-256 proof.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "stick/release/hash.h"
#include "stick/release/http.h"
#include "stick/release/release.h"
#include "util/file_hints.h"
#include "util/file_lock.h"
#include "util/pipeline.h"
#include "util/sha256.h"
#include "util/unique_fd.h"

namespace vesk {

namespace {

// The body as it arrives, gathered into 64 KiB chunks in a ring of 16 MiB,
// hashed and written in runs of up to 4 MiB on threads of their own, so that
// receiving, hashing and writing all overlap. Huge pages make copying,
// hashing and direct writes of the whole ring cheaper.
constexpr PipelineShape kBodyShape{
    .chunk = 64 * 1024,
    .slots = 256,
    .run = 64,
    .gather = std::chrono::milliseconds(20),
    .align = 4096,
    .hugePages = true,
};

// Reads at most `left` bytes of a descriptor.
class LimitedReader : public Reader {
public:
    LimitedReader(int fd, int64_t left) : fd_(fd), left_(left) {}
    Expected<size_t> read(std::span<uint8_t> buf) override {
        if (left_ <= 0) return 0;
        auto n = fd_.read(buf.first(static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())))));
        if (n) left_ -= static_cast<int64_t>(*n);
        return n;
    }

private:
    FdReader fd_;
    int64_t left_;
};

// Writes the body at its place in the partial image. Where the file system
// allows, the aligned runs go to the disk directly rather than through the
// page cache: a download of several GiB then costs far less CPU, which is
// what the receiving side and the server need on a small machine, and it
// does not push everything else out of the cache.
class PartSink : public Writer {
public:
    static constexpr int64_t kAlign = 4096;

    PartSink(int fd, int64_t pos) : fd_(fd), pos_(pos) {}

    Status write(std::span<const uint8_t> run) override {
        size_t aligned = pos_ % kAlign == 0 ? run.size() / kAlign * kAlign : 0;
        if (aligned > 0 && setDirect(true)) {
            int64_t before = pos_;
            auto s = writeAt(run.first(aligned));
            run = run.subspan(static_cast<size_t>(pos_ - before));
            if (!s && !refused_) return s;
        }
        if (run.empty()) return {};
        if (!setDirect(false)) return fail(systemError(errno));
        return writeAt(run);
    }

private:
    Status writeAt(std::span<const uint8_t> buf) {
        while (!buf.empty()) {
            ssize_t n = ::pwrite(fd_, buf.data(), buf.size(), pos_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EINVAL && direct_) {
                // Accepted when set, refused when used: some file systems do that.
                refused_ = true;
                return fail(systemError(errno));
            }
            if (n < 0) return fail(systemError(errno));
            if (n == 0) return failf("short write");
            pos_ += n;
            buf = buf.subspan(static_cast<size_t>(n));
        }
        return {};
    }

    // Whether the descriptor is in the asked mode now.
    bool setDirect(bool on) {
        if (on == direct_) return true;
        if (on && refused_) return false;
        if (setUncachedWrites(fd_, on)) {
            direct_ = on;
            return true;
        }
        if (on) refused_ = true;
        return false;
    }

    int fd_;
    int64_t pos_;
    bool direct_ = false, refused_ = false;
};

Status makeFolders(const std::string& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(systemError(fmt::format("mkdir {}", dir), ENOTDIR));
    }
    auto parent = std::filesystem::path(dir).parent_path().string();
    if (parent != dir)
        if (auto s = makeFolders(parent); !s) return s;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(systemError(fmt::format("mkdir {}", dir), errno));
    return {};
}

// Whether a complete, correct image is at `path`: then it is used as it
// stands, without the network.
Expected<bool> finishedImage(const Context& ctx, const Release& r, const std::string& path,
                             const ProgressFunc& progress, const DownloadOptions& opts) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size != r.Size) return false;
    if (opts.onPhase) opts.onPhase(DownloadPhase::check);
    auto digest = HashFile(ctx, path, progress);
    if (digest && *digest == r.SHA256) return true;
    if (auto e = ctx.err()) return fail(*e);
    return false;
}

// The cache entry's lock: a file beside the image, held for the whole
// download so that two processes never write the same partial image.
// Waits for another holder, reporting once that it waits. Whether it waited.
Expected<bool> lockEntry(const Context& ctx, FileLock& lock, const std::string& lockPath, const DownloadOptions& opts) {
    bool waited = false;
    for (;;) {
        auto taken = FileLock::tryTake(lockPath);
        if (!taken) return fail(taken.error());
        if (*taken) {
            lock = std::move(**taken);
            return waited;
        }
        if (!opts.waitForOther) return failf("another download of this release is running");
        if (!waited && opts.onPhase) opts.onPhase(DownloadPhase::wait);
        waited = true;
        ctx.sleepFor(std::chrono::milliseconds(100));
        if (auto e = ctx.err()) return fail(*e);
    }
}

} // namespace

Status Download(const Context& ctx, const Release& r, const std::string& path, const ProgressFunc& progress,
                const DownloadOptions& opts) {
    auto finished = finishedImage(ctx, r, path, progress, opts);
    if (!finished) return fail(finished.error());
    if (*finished) return {};

    if (auto s = makeFolders(std::filesystem::path(path).parent_path().string()); !s) return s;
    FileLock lock;
    auto waited = lockEntry(ctx, lock, path + ".lock", opts);
    if (!waited) return fail(waited.error());
    if (*waited) {
        // The other process may have finished this very image.
        finished = finishedImage(ctx, r, path, progress, opts);
        if (!finished) return fail(finished.error());
        if (*finished) return {};
    }

    std::string part = path + ".part";
    UniqueFd file(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!file) return fail(systemError(fmt::format("open {}", part), errno));
    int fd = file.get();

    auto digest = std::make_unique<Sha256Writer>();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(systemError(fmt::format("stat {}", part), errno));
    // An oversized partial image cannot be a prefix: start over.
    int64_t offset = st.st_size > r.Size ? 0 : st.st_size;

    if (offset > 0) {
        if (opts.onPhase) opts.onPhase(DownloadPhase::resume);
        LimitedReader prefix(fd, offset);
        Pipeline check(PipelineShape{}, digest.get(), nullptr, 0, progress, r.Size);
        (void)check.pump(ctx, prefix);
        auto read = check.finish();
        if (!read) return fail(read.error().err);
        if (progress) progress(*read, r.Size);
        offset = *read;
    }
    if (::ftruncate(fd, offset) != 0) return fail(systemError(fmt::format("truncate {}", part), errno));

    if (offset < r.Size) {
        if (auto s = checkURL(r.URL); !s) return s;
        std::vector<std::string> headers;
        if (offset > 0) headers.push_back(fmt::format("Range: bytes={}-", offset));

        std::optional<PartSink> sink;
        std::optional<Pipeline> body;
        bool tooLong = false, stalled = false;
        std::optional<std::string> refused;
        std::optional<Error> restartFailed;
        auto lastArrival = Clock::now();
        HttpHandler handler{
            .onResponse = [&](const HttpResponse& resp) -> Status {
                lastArrival = Clock::now();
                bool resumed =
                    offset > 0 && resp.code == 206 && resp.contentRange.starts_with(fmt::format("bytes {}-", offset));
                if (!resumed && resp.code != 200) {
                    refused = resp.status;
                    return failf("refused");
                }
                if (!resumed && offset > 0) {
                    // The server sends the whole file: begin again in the same partial image.
                    digest = std::make_unique<Sha256Writer>();
                    if (::ftruncate(fd, 0) != 0) {
                        restartFailed = systemError(fmt::format("truncate {}", part), errno);
                        return fail(*restartFailed);
                    }
                    offset = 0;
                }
                if (opts.onPhase) opts.onPhase(DownloadPhase::download);
                sink.emplace(fd, offset);
                body.emplace(kBodyShape, digest.get(), &*sink, offset, progress, r.Size);
                return {};
            },
            .onBody = [&](std::span<const uint8_t> piece) -> Status {
                lastArrival = Clock::now();
                if (auto s = body->push(piece); !s) return s;
                // More than a chunk past the size cannot end well; stop filling
                // the disk. Subtracting keeps sizes near the 64-bit limit exact.
                if (body->received() - (r.Size - offset) > static_cast<int64_t>(kCopyChunk)) {
                    tooLong = true;
                    return failf("body too long");
                }
                return {};
            },
            .onTick = [&]() -> Status {
                if (body) body->tick();
                if (Clock::now() - lastArrival < opts.stallAfter) return {};
                stalled = true;
                return failf("stalled");
            },
        };
        auto got = httpGet(ctx, r.URL, headers, handler);
        if (!got && refused) {
            if (offset > 0) {
                file.reset();
                ::unlink(part.c_str());
            }
            return failf("download failed: server answered {}", *refused);
        }
        if (!got && restartFailed) return fail(*restartFailed);
        // Every byte received so far stays for the next attempt.
        std::optional<StageFailure> stopped;
        if (body) {
            auto fin = body->finish();
            if (!fin) stopped = fin.error();
            offset += body->done();
        }
        if (!got && stalled)
            return failf("the download stalled: nothing arrived for {} s; try again to resume where it stopped",
                         std::chrono::duration_cast<std::chrono::seconds>(opts.stallAfter).count());
        if (!got && !tooLong) return wrapf(got.error(), "download failed");
        if (stopped) return wrapf(stopped->err, "download failed");
        if (!tooLong && progress) progress(offset, r.Size);
    }

    if (offset == r.Size) {
        auto sum = digest->hex();
        if (!sum) return fail(sum.error());
        if (*sum == r.SHA256) {
            if (int err = file.close(); err != 0) return fail(systemError("close", err));
            if (::rename(part.c_str(), path.c_str()) != 0)
                return fail(systemError(fmt::format("rename {}", part), errno));
            return {};
        }
        file.reset();
        ::unlink(part.c_str());
        return failf("the downloaded file is damaged (SHA256 {}, expected {}); please try again", *sum, r.SHA256);
    }
    return failf("download incomplete: got {} of {} bytes", offset, r.Size);
}

} // namespace vesk
