// Downloading a release into the cache, with resume and SHA-256 proof.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "stick/release/hash.h"
#include "stick/release/http.h"
#include "stick/release/release.h"

namespace vesk {

namespace {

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
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(systemError(fmt::format("mkdir {}", dir), errno));
    return {};
}

// The body as it arrives, gathered into 1 MiB chunks: each chunk goes to the
// partial image first and then into the digest, with progress and
// cancellation as in copyWithProgress. Memory stays at one chunk.
class BodySink {
public:
    BodySink(const Context& ctx, int fd, Sha256Writer* digest, int64_t total, ProgressFunc progress)
        : ctx_(ctx), file_(fd), digest_(digest), total_(total), progress_(std::move(progress)),
          buf_(std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk)) {}

    void restart(Sha256Writer* digest, ProgressFunc progress) {
        digest_ = digest;
        progress_ = std::move(progress);
    }

    Status add(std::span<const uint8_t> piece) {
        while (!piece.empty()) {
            size_t take = std::min(piece.size(), kCopyChunk - used_);
            std::memcpy(buf_.get() + used_, piece.data(), take);
            used_ += take;
            piece = piece.subspan(take);
            if (used_ == kCopyChunk)
                if (auto s = flush(); !s) return s;
        }
        return {};
    }

    // `keep` writes out what arrived even after the context ended.
    Status flush(bool keep = false) {
        if (used_ == 0) return {};
        if (!keep)
            if (auto e = ctx_.err()) return fail(*e);
        std::span<const uint8_t> chunk{buf_.get(), used_};
        if (auto s = file_.write(chunk); !s) {
            writeFailed_ = true;
            return s;
        }
        (void)digest_->write(chunk);
        used_ = 0;
        done_ += static_cast<int64_t>(chunk.size());
        if (progress_) {
            auto now = Clock::now();
            if (last_ == Clock::time_point::min() || now - last_ > std::chrono::milliseconds(100)) {
                progress_(done_, total_);
                last_ = now;
            }
        }
        return {};
    }

    // Bytes received, written or not yet.
    int64_t received() const { return done_ + static_cast<int64_t>(used_); }
    int64_t written() const { return done_; }
    bool writeFailed() const { return writeFailed_; }
    void finish() {
        if (progress_) progress_(done_, total_);
    }

private:
    Context ctx_;
    FdWriter file_;
    Sha256Writer* digest_;
    int64_t total_;
    ProgressFunc progress_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t used_ = 0;
    int64_t done_ = 0;
    bool writeFailed_ = false;
    Clock::time_point last_ = Clock::time_point::min();
};

} // namespace

Status Download(const Context& ctx, const Release& r, const std::string& path, const ProgressFunc& progress) {
    // A complete, correct file is used as it stands, without the network.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size == r.Size) {
        auto digest = HashFile(ctx, path, progress);
        if (digest && *digest == r.SHA256) return {};
        if (auto e = ctx.err()) return fail(*e);
    }

    if (auto s = makeFolders(std::filesystem::path(path).parent_path().string()); !s) return s;
    std::string part = path + ".part";
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(systemError(fmt::format("open {}", part), errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
        Status close() {
            int f = std::exchange(fd, -1);
            if (::close(f) != 0) return fail(systemError("close", errno));
            return {};
        }
    } file{fd};

    auto digest = std::make_unique<Sha256Writer>();
    if (::fstat(fd, &st) != 0) return fail(systemError(fmt::format("stat {}", part), errno));
    // An oversized partial image cannot be a prefix: start over.
    int64_t offset = st.st_size > r.Size ? 0 : st.st_size;

    if (offset > 0) {
        LimitedReader prefix(fd, offset);
        auto read = copyWithProgress(ctx, *digest, prefix, r.Size, progress);
        if (!read) return fail(read.error());
        offset = *read;
    }
    if (::ftruncate(fd, offset) != 0) return fail(systemError(fmt::format("truncate {}", part), errno));
    if (::lseek(fd, offset, SEEK_SET) < 0) return fail(systemError(fmt::format("seek {}", part), errno));

    if (offset < r.Size) {
        if (auto s = checkURL(r.URL); !s) return s;
        std::vector<std::string> headers;
        if (offset > 0) headers.push_back(fmt::format("Range: bytes={}-", offset));

        BodySink body(ctx, fd, digest.get(), r.Size, offsetProgress(progress, offset));
        bool tooLong = false;
        std::optional<std::string> refused;
        std::optional<Error> restartFailed;
        HttpHandler handler{
            .onResponse =
                [&](const HttpResponse& resp) -> Status {
                    bool resumed = offset > 0 && resp.code == 206 &&
                                   resp.contentRange.starts_with(fmt::format("bytes {}-", offset));
                    if (resumed) return {};
                    if (resp.code != 200) {
                        refused = resp.status;
                        return failf("refused");
                    }
                    if (offset > 0) {
                        // The server sends the whole file: begin again in the same partial image.
                        digest = std::make_unique<Sha256Writer>();
                        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
                            restartFailed = systemError(fmt::format("truncate {}", part), errno);
                            return fail(*restartFailed);
                        }
                        offset = 0;
                        body.restart(digest.get(), offsetProgress(progress, 0));
                    }
                    return {};
                },
            .onBody =
                [&](std::span<const uint8_t> piece) -> Status {
                    if (auto s = body.add(piece); !s) return s;
                    // More than a chunk past the size cannot end well; stop filling the disk.
                    if (offset + body.received() > r.Size + static_cast<int64_t>(kCopyChunk)) {
                        tooLong = true;
                        return failf("body too long");
                    }
                    return {};
                },
        };
        auto got = httpGet(ctx, r.URL, headers, handler);
        if (!got && refused) {
            if (offset > 0) {
                (void)file.close();
                ::unlink(part.c_str());
            }
            return failf("download failed: server answered {}", *refused);
        }
        if (!got && restartFailed) return fail(*restartFailed);
        // Keep every byte received so far for the next attempt.
        Status flushed = body.writeFailed() ? Status{} : body.flush(true);
        if (!got && !tooLong) {
            offset += body.written();
            return wrapf(got.error(), "download failed");
        }
        if (!flushed) return wrapf(flushed.error(), "download failed");
        if (!tooLong) body.finish();
        offset += body.written();
    }

    if (offset == r.Size) {
        std::string sum = digest->hex();
        if (sum == r.SHA256) {
            if (auto s = file.close(); !s) return s;
            if (::rename(part.c_str(), path.c_str()) != 0)
                return fail(systemError(fmt::format("rename {}", part), errno));
            return {};
        }
        (void)file.close();
        ::unlink(part.c_str());
        return failf("the downloaded file is damaged (SHA256 {}, expected {}); please try again", sum, r.SHA256);
    }
    return failf("download incomplete: got {} of {} bytes", offset, r.Size);
}

} // namespace vesk
