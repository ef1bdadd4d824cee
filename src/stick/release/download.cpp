// Downloading a release into the cache, with resume and SHA-256 proof.
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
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

// The body as it arrives, gathered into 64 KiB chunks. Each chunk goes into
// the digest and then to the partial image, on a writer thread of its own, so
// that receiving overlaps writing and hashing. Small chunks are still in the
// CPU cache when they are hashed and written; 4 MiB in flight keep memory flat. Progress and cancellation follow copyWithProgress, and
// progress is reported from the receiving thread.
class BodySink {
public:
    static constexpr size_t kChunk = 64 * 1024;
    static constexpr size_t kChunks = 64;

    BodySink(int fd, Sha256Writer* digest, int64_t total, ProgressFunc progress)
        : file_(fd), total_(total), progress_(std::move(progress)), digest_(digest) {
        for (auto& b : bufs_) {
            b = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
            free_.push_back(b.get());
        }
    }
    ~BodySink() { (void)stop(); }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    // Before any body arrives: a new digest and progress for a restart from byte 0.
    void restart(Sha256Writer* digest, ProgressFunc progress) {
        std::lock_guard lock(mu_);
        digest_ = digest;
        progress_ = std::move(progress);
    }

    Status add(std::span<const uint8_t> piece) {
        while (!piece.empty()) {
            if (!cur_)
                if (auto s = takeFree(); !s) return s;
            size_t take = std::min(piece.size(), kChunk - used_);
            std::memcpy(cur_ + used_, piece.data(), take);
            used_ += take;
            received_ += static_cast<int64_t>(take);
            piece = piece.subspan(take);
            if (used_ == kChunk) hand();
        }
        report();
        return {};
    }

    // Reports chunks written meanwhile, also while nothing arrives.
    void tick() { report(); }

    // Writes out everything received, even after the context ended, and
    // waits for the writer. The writer's failure, if any.
    Status stop() {
        if (cur_ && used_ > 0) hand();
        {
            std::lock_guard lock(mu_);
            ending_ = true;
        }
        cv_.notify_all();
        if (writer_.joinable()) writer_.join();
        written_ = done_;
        if (failure_) return fail(*failure_);
        return {};
    }

    // The final report once the body ended.
    void finish() {
        if (progress_) progress_(written_, total_);
    }

    int64_t received() const { return received_; }
    int64_t written() const { return written_; }

private:
    Status takeFree() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !free_.empty() || failure_; });
        if (failure_) return fail(*failure_);
        cur_ = free_.back();
        free_.pop_back();
        used_ = 0;
        return {};
    }

    void hand() {
        {
            std::lock_guard lock(mu_);
            full_.emplace_back(cur_, used_);
            if (!writer_.joinable()) writer_ = std::thread([this] { writeLoop(); });
        }
        cv_.notify_all();
        cur_ = nullptr;
        used_ = 0;
    }

    void writeLoop() {
        for (;;) {
            std::pair<uint8_t*, size_t> chunk;
            Sha256Writer* digest;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !full_.empty() || ending_; });
                if (full_.empty()) return;
                chunk = full_.front();
                full_.pop_front();
                digest = digest_;
            }
            std::span<const uint8_t> bytes{chunk.first, chunk.second};
            (void)digest->write(bytes);
            auto w = file_.write(bytes);
            {
                std::lock_guard lock(mu_);
                if (!w) {
                    failure_ = w.error();
                    full_.clear();
                } else {
                    done_ += static_cast<int64_t>(bytes.size());
                }
                free_.push_back(chunk.first);
            }
            cv_.notify_all();
            if (!w) return;
        }
    }

    // After a chunk is written: at once the first time, then when strictly
    // more than 100 ms have passed.
    void report() {
        int64_t done;
        {
            std::lock_guard lock(mu_);
            done = done_;
        }
        if (done == written_) return;
        written_ = done;
        if (!progress_) return;
        auto now = Clock::now();
        if (last_ == Clock::time_point::min() || now - last_ > std::chrono::milliseconds(100)) {
            progress_(written_, total_);
            last_ = now;
        }
    }

    FdWriter file_;
    int64_t total_;
    ProgressFunc progress_;
    std::array<std::unique_ptr<uint8_t[]>, kChunks> bufs_;
    uint8_t* cur_ = nullptr;
    size_t used_ = 0;
    int64_t received_ = 0;
    int64_t written_ = 0; // as last seen by the receiving thread
    Clock::time_point last_ = Clock::time_point::min();

    std::mutex mu_;
    std::condition_variable cv_;
    Sha256Writer* digest_;
    std::vector<uint8_t*> free_;
    std::deque<std::pair<uint8_t*, size_t>> full_;
    int64_t done_ = 0;
    bool ending_ = false;
    std::optional<Error> failure_;
    std::thread writer_;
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

        BodySink body(fd, digest.get(), r.Size, offsetProgress(progress, offset));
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
            .onTick = [&] { body.tick(); },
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
        // Every byte received so far stays for the next attempt.
        Status stopped = body.stop();
        offset += body.written();
        if (!got && !tooLong) return wrapf(got.error(), "download failed");
        if (!stopped) return wrapf(stopped.error(), "download failed");
        if (!tooLong) body.finish();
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
