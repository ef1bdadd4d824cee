// Downloading a release into the cache, with resume and SHA-256 proof.
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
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
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(systemError(fmt::format("mkdir {}", dir), errno));
    return {};
}

// The body as it arrives, gathered into 64 KiB chunks in a ring of 16 MiB.
// One thread puts the chunks into the digest while another writes the hashed
// ones in runs of up to 4 MiB, so that receiving, hashing and writing all
// overlap. Where the file system allows, the runs go to the disk directly
// rather than through the page cache: a download of several GiB then costs
// far less CPU, which is what the receiving side and the server need on a
// small machine, and it does not push everything else out of the cache.
// Progress and cancellation follow copyWithProgress, and progress is reported
// from the receiving thread.
class BodySink {
public:
    static constexpr size_t kChunk = 64 * 1024;
    static constexpr size_t kChunks = 256;
    static constexpr size_t kRun = 64;     // chunks per write at most; divides kChunks
    static constexpr size_t kAlign = 4096; // what direct writes need of offsets, lengths and memory
    static constexpr size_t kHugePage = 2 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kGather{20};

    // `offset` is where the body starts in the file.
    BodySink(int fd, int64_t offset, Sha256Writer* digest, int64_t total, ProgressFunc progress)
        : fd_(fd), total_(total), progress_(std::move(progress)),
          ring_(static_cast<uint8_t*>(std::aligned_alloc(kHugePage, kChunk * kChunks))), digest_(digest) {
#ifdef MADV_HUGEPAGE
        // Copying, hashing and direct writes of the whole ring cost less
        // where it lies in a few huge pages rather than thousands of small ones.
        if (ring_) (void)::madvise(ring_.get(), kChunk * kChunks, MADV_HUGEPAGE);
#endif
        start(offset);
    }
    ~BodySink() { (void)stop(); }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    // Before any body arrives: the body starts at `offset` after all, with a
    // new digest and progress.
    void restart(int64_t offset, Sha256Writer* digest, ProgressFunc progress) {
        std::lock_guard lock(mu_);
        start(offset);
        digest_ = digest;
        progress_ = std::move(progress);
    }

    Status add(std::span<const uint8_t> piece) {
        if (!ring_) return fail(systemError(ENOMEM));
        while (!piece.empty()) {
            if (used_ == 0)
                if (auto s = waitFree(); !s) return s;
            size_t take = std::min(piece.size(), cap_ - used_);
            std::memcpy(slot(handed_) + used_, piece.data(), take);
            used_ += take;
            received_ += static_cast<int64_t>(take);
            piece = piece.subspan(take);
            if (used_ == cap_) hand();
        }
        report();
        return {};
    }

    // Reports chunks written meanwhile, also while nothing arrives.
    void tick() { report(); }

    // Writes out everything received, even after the context ended, and
    // waits for the hasher and the writer. The writer's failure, if any.
    Status stop() {
        if (used_ > 0) hand();
        {
            std::lock_guard lock(mu_);
            ending_ = true;
        }
        dataCv_.notify_one();
        if (hasher_.joinable()) hasher_.join();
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
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    uint8_t* slot(uint64_t chunk) const { return ring_.get() + (chunk % kChunks) * kChunk; }

    // The first chunk ends where the file offset is aligned, so that every
    // later run can be written directly.
    void start(int64_t offset) {
        pos_ = offset;
        size_t head = static_cast<size_t>(offset % static_cast<int64_t>(kAlign));
        cap_ = head == 0 ? kChunk : kAlign - head;
    }

    Status waitFree() {
        std::unique_lock lock(mu_);
        spaceCv_.wait(lock, [&] { return handed_ - writtenChunks_ < kChunks || failure_; });
        if (failure_) return fail(*failure_);
        return {};
    }

    void hand() {
        bool wake;
        {
            std::lock_guard lock(mu_);
            lens_[handed_ % kChunks] = used_;
            ++handed_;
            if (!writer_.joinable()) {
                writer_ = std::thread([this] { writeLoop(); });
                hasher_ = std::thread([this] { hashLoop(); });
            }
            wake = handed_ >= wakeAt_;
        }
        // Waking the hasher for every chunk would cost more than the hashing.
        if (wake) dataCv_.notify_one();
        used_ = 0;
        cap_ = kChunk;
    }

    // Hashes chunks as they arrive, a run's worth at a time.
    void hashLoop() {
        uint64_t next = 0;
        for (;;) {
            uint64_t end;
            Sha256Writer* digest;
            {
                std::unique_lock lock(mu_);
                uint64_t runEnd = next - next % kRun + kRun;
                wakeAt_ = next + 1;
                dataCv_.wait(lock, [&] { return handed_ > next || ending_; });
                // Gather a whole run if it comes soon; a slow download is
                // still written, and reported, as it arrives.
                wakeAt_ = runEnd;
                dataCv_.wait_for(lock, kGather, [&] { return handed_ >= runEnd || ending_; });
                wakeAt_ = kNever;
                if (handed_ == next) {
                    hashEnded_ = true;
                    lock.unlock();
                    hashedCv_.notify_one();
                    return;
                }
                end = std::min(handed_, runEnd);
                digest = digest_;
            }
            for (; next < end; ++next)
                (void)digest->write({slot(next), lens_[next % kChunks]});
            {
                std::lock_guard lock(mu_);
                hashed_ = end;
            }
            hashedCv_.notify_one();
        }
    }

    // Writes hashed chunks while the next ones are hashed, in runs that lie
    // side by side in the ring: a run ends at a short chunk (only the first
    // after a resume, or the last of all), at kRun chunks and at the ring's end.
    void writeLoop() {
        uint64_t next = 0;
        for (;;) {
            uint64_t end;
            {
                std::unique_lock lock(mu_);
                hashedCv_.wait(lock, [&] { return hashed_ > next || hashEnded_; });
                if (hashed_ == next) return;
                end = hashed_;
            }
            uint64_t runStart = next;
            size_t runBytes = 0;
            while (next < end) {
                size_t len = lens_[next % kChunks];
                ++next;
                runBytes += len;
                if (len == kChunk && next < end && next % kRun != 0) continue;
                auto w = writeRun({slot(runStart), runBytes});
                {
                    std::lock_guard lock(mu_);
                    if (!w) {
                        failure_ = w.error();
                    } else {
                        done_ += static_cast<int64_t>(runBytes);
                        writtenChunks_ = next;
                    }
                }
                spaceCv_.notify_one();
                if (!w) return;
                runStart = next;
                runBytes = 0;
            }
        }
    }

    // The aligned part goes directly to the disk where possible; the rest,
    // and everything on file systems that refuse direct writes, through the cache.
    Status writeRun(std::span<const uint8_t> run) {
        size_t aligned = pos_ % static_cast<int64_t>(kAlign) == 0 ? run.size() / kAlign * kAlign : 0;
        if (aligned > 0 && setDirect(true)) {
            int64_t before = pos_;
            auto s = writeAt(run.first(aligned));
            run = run.subspan(static_cast<size_t>(pos_ - before));
            if (!s && !directRefused_) return s;
        }
        if (run.empty()) return {};
        if (!setDirect(false)) return fail(systemError(errno));
        return writeAt(run);
    }

    Status writeAt(std::span<const uint8_t> buf) {
        while (!buf.empty()) {
            ssize_t n = ::pwrite(fd_, buf.data(), buf.size(), pos_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EINVAL && direct_) {
                // Accepted when set, refused when used: some file systems do that.
                directRefused_ = true;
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
#ifdef O_DIRECT
        if (on == direct_) return true;
        if (on && directRefused_) return false;
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0 && ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0) {
            direct_ = on;
            return true;
        }
        if (on) directRefused_ = true;
        return false;
#else
        return !on;
#endif
    }

    // After a run is written: at once the first time, then when strictly
    // more than 100 ms have passed.
    void report() {
        int64_t done;
        {
            std::lock_guard lock(mu_);
            done = done_;
        }
        if (done == written_) return;
        written_ = done;
        if (progress_ && pacer_.due()) progress_(written_, total_);
    }

    int fd_;
    int64_t total_;
    ProgressFunc progress_;
    std::unique_ptr<uint8_t, Free> ring_;
    size_t cap_ = kChunk; // of the chunk being filled
    size_t used_ = 0;
    int64_t received_ = 0;
    int64_t written_ = 0; // as last seen by the receiving thread
    ReportPacer pacer_;

    // The writer's own.
    int64_t pos_ = 0;
    bool direct_ = false, directRefused_ = false;

    std::mutex mu_;
    std::condition_variable dataCv_;   // the hasher waits for chunks
    std::condition_variable hashedCv_; // the writer waits for hashed chunks
    std::condition_variable spaceCv_;  // the receiver waits for room
    static constexpr uint64_t kNever = UINT64_MAX;
    uint64_t wakeAt_ = kNever; // the chunk count the hasher waits for
    uint64_t hashed_ = 0;
    bool hashEnded_ = false;
    Sha256Writer* digest_;
    std::array<size_t, kChunks> lens_{};
    uint64_t handed_ = 0, writtenChunks_ = 0;
    int64_t done_ = 0;
    bool ending_ = false;
    std::optional<Error> failure_;
    std::thread hasher_, writer_;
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

        BodySink body(fd, offset, digest.get(), r.Size, offsetProgress(progress, offset));
        bool tooLong = false;
        std::optional<std::string> refused;
        std::optional<Error> restartFailed;
        HttpHandler handler{
            .onResponse = [&](const HttpResponse& resp) -> Status {
                bool resumed =
                    offset > 0 && resp.code == 206 && resp.contentRange.starts_with(fmt::format("bytes {}-", offset));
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
                    body.restart(0, digest.get(), offsetProgress(progress, 0));
                }
                return {};
            },
            .onBody = [&](std::span<const uint8_t> piece) -> Status {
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
