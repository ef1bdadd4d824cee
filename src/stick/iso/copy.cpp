#include "stick/iso/copy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "stick/platform/platform.h"
#include "stick/platform/writer.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

ProgressFunc fileProgress(const CopyProgress& progress, int64_t base, int64_t total, const std::string& path) {
    if (!progress) return {};
    return [&progress, base, total, &path](int64_t done, int64_t) { progress(base + done, total, path); };
}

// mkdir -p with 0755, failing with the system's words.
Status makeDirs(const fs::path& dir) {
    std::string path = dir.string();
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
        return fail(systemError(fmt::format("mkdir {}", prefix), errno));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(systemError(fmt::format("mkdir {}", path), errno));
    if (!S_ISDIR(st.st_mode)) return fail(systemError(fmt::format("mkdir {}", path), ENOTDIR));
    return {};
}

// Streams one file onto the stick with the stick's writes on a thread of
// their own: while a chunk is being written, the caller reads the next ones
// and hashes those already written. Each chunk still goes to the file first
// and then into the digest, the first write error stops the stream, and
// progress counts chunks both written and hashed, reported like
// copyWithProgress. A few chunks in flight keep memory flat.
class PipedCopy {
public:
    static constexpr size_t kSlots = 4;

    PipedCopy(int fd, Sha256Writer& digest) : out_(fd), digest_(digest) {
        for (size_t i = 0; i < kSlots; ++i) {
            slots_[i].data = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
            free_.push_back(i);
        }
        writer_ = std::thread([this] { writeLoop(); });
    }
    ~PipedCopy() { stopWriter(); }
    PipedCopy(const PipedCopy&) = delete;
    PipedCopy& operator=(const PipedCopy&) = delete;

    Expected<int64_t> run(const Context& ctx, Reader& src, int64_t total, const ProgressFunc& progress) {
        std::optional<Error> readErr;
        for (;;) {
            hashWritten(false, total, progress);
            if (writeFailed()) break;
            if (free_.empty()) {
                hashWritten(true, total, progress);
                continue;
            }
            if (auto e = ctx.err()) {
                readErr = *e;
                break;
            }
            size_t i = free_.back();
            auto n = src.read({slots_[i].data.get(), kCopyChunk});
            if (!n || *n == 0) {
                if (!n) readErr = n.error();
                break;
            }
            free_.pop_back();
            {
                std::lock_guard lock(mu_);
                slots_[i].len = *n;
                toWrite_.push_back(i);
            }
            cv_.notify_all();
        }
        // What was read is written (unless writing failed) and hashed.
        stopWriter();
        hashWritten(false, total, progress);
        // A write failure came from an earlier chunk than any read failure.
        if (writeErr_) return fail(*writeErr_);
        if (readErr) return fail(*readErr);
        if (progress) progress(done_, total);
        return done_;
    }

private:
    struct Slot {
        std::unique_ptr<uint8_t[]> data;
        size_t len = 0;
    };

    void writeLoop() {
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !toWrite_.empty() || ending_; });
                if (toWrite_.empty()) return;
                i = toWrite_.front();
                toWrite_.pop_front();
            }
            auto w = out_.write({slots_[i].data.get(), slots_[i].len});
            {
                std::lock_guard lock(mu_);
                if (w) {
                    written_.push_back(i);
                } else {
                    writeErr_ = w.error();
                    toWrite_.clear();
                }
            }
            cv_.notify_all();
            if (!w) return;
        }
    }

    bool writeFailed() {
        std::lock_guard lock(mu_);
        return writeErr_.has_value();
    }

    // Hashes the chunks written so far, in order; with `wait`, first waits
    // for at least one (or for the writer to fail).
    void hashWritten(bool wait, int64_t total, const ProgressFunc& progress) {
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(mu_);
                if (wait)
                    cv_.wait(lock, [&] { return !written_.empty() || writeErr_ || (toWrite_.empty() && ending_); });
                wait = false;
                if (written_.empty()) return;
                i = written_.front();
                written_.pop_front();
            }
            (void)digest_.write({slots_[i].data.get(), slots_[i].len});
            done_ += static_cast<int64_t>(slots_[i].len);
            free_.push_back(i);
            if (progress && pacer_.due()) progress(done_, total);
        }
    }

    void stopWriter() {
        {
            std::lock_guard lock(mu_);
            ending_ = true;
        }
        cv_.notify_all();
        if (writer_.joinable()) writer_.join();
    }

    FdWriter out_;
    Sha256Writer& digest_;
    std::array<Slot, kSlots> slots_;
    std::vector<size_t> free_; // the caller's alone
    int64_t done_ = 0;
    ReportPacer pacer_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<size_t> toWrite_, written_;
    bool ending_ = false;
    std::optional<Error> writeErr_;
    std::thread writer_;
};

} // namespace

Expected<Sums> CopyTo(const Context& ctx, const ISO& iso, const std::string& target, const CopyProgress& progress) {
    Sums sums;
    int64_t running = 0;
    for (const ISOFile& f : iso.Files) {
        if (auto e = ctx.err()) return fail(*e);
        fs::path dst = fs::path(target) / f.Path;
        if (auto r = makeDirs(dst.parent_path()); !r) return fail(r.error());

        auto src = iso.OpenFile(f.Path);
        if (!src) return wrapf(src.error(), "reading {} from the ISO", f.Path);
        int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return wrapf(systemError(fmt::format("open {}", dst.string()), errno), "writing {} to the stick", f.Path);

        Sha256Writer digest;
        auto fileReports = fileProgress(progress, running, iso.Total, f.Path);
        Expected<int64_t> copied;
        if (f.Size > static_cast<int64_t>(kCopyChunk)) {
            copied = PipedCopy(fd, digest).run(ctx, **src, iso.Total, fileReports);
        } else {
            FdWriter file(fd);
            TeeWriter both({&file, &digest}); // the file first, then the digest
            copied = copyWithProgress(ctx, both, **src, iso.Total, fileReports);
        }
        src->reset();
        int closeErr = ::close(fd) == 0 ? 0 : errno;
        if (!copied) return wrapf(copied.error(), "writing {} to the stick", f.Path);
        if (closeErr)
            return wrapf(systemError(fmt::format("close {}", dst.string()), closeErr), "writing {} to the stick",
                         f.Path);
        if (*copied != f.Size) return failf("copying {}: wrote {} of {} bytes", f.Path, *copied, f.Size);
        sums[f.Path] = digest.hex();
        running += *copied;
    }
    return sums;
}

Status VerifyCopy(const Context& ctx, const OpenUncached& open, const std::string& target,
                  const std::vector<ISOFile>& files, const Sums& sums, int64_t total, const CopyProgress& progress) {
    int64_t running = 0;
    for (const ISOFile& f : files) {
        std::string path = (fs::path(target) / f.Path).string();
        auto src = open(path);
        if (!src) return wrapf(src.error(), "verifying {}", f.Path);
        Sha256Writer digest;
        auto read = copyWithProgress(ctx, digest, **src, total, fileProgress(progress, running, total, f.Path));
        src->reset();
        if (!read) return wrapf(read.error(), "verifying {}", f.Path);
        auto want = sums.find(f.Path);
        if (want == sums.end() || *read != f.Size || digest.hex() != want->second)
            return failf("{} on the stick does not match the ISO; the stick may be faulty", f.Path);
        running += *read;
    }
    return {};
}

Status ClearDir(const std::string& dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec) return fail(Error(fmt::format("reading {}: {}", dir, ec.message())));
    std::sort(entries.begin(), entries.end());

    std::vector<std::string> failures;
    for (const auto& e : entries) {
        if (equalFold(e.filename().string(), "System Volume Information")) continue;
        // Linux's FUSE FAT driver shows the volume label as an empty file;
        // removing it would strip the partition of its name.
        std::error_code st;
        if (equalFold(e.filename().string(), kBootLabel) && fs::is_regular_file(e, st) && fs::file_size(e, st) == 0)
            continue;
        std::error_code rm;
        fs::remove_all(e, rm);
        if (rm) failures.push_back(fmt::format("removing {}: {}", e.string(), rm.message()));
    }
    if (failures.empty()) return {};
    std::string text = failures.front();
    for (size_t i = 1; i < failures.size(); ++i)
        text += "\n" + failures[i];
    return fail(Error(text));
}

} // namespace vesk
