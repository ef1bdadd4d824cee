#include "stick/platform/writer.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace vesk {

namespace {

// Owns the descriptor. A reader thread keeps the next chunks coming from the
// stick while the caller hashes the last one, which it borrows rather than
// copies; the chunks live in a few aligned buffers, since direct reads need
// aligned memory.
class UncachedReader : public Reader {
public:
    explicit UncachedReader(int fd) : fd_(fd) {}
    ~UncachedReader() override {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
        ::close(fd_);
    }
    UncachedReader(const UncachedReader&) = delete;
    UncachedReader& operator=(const UncachedReader&) = delete;

    Expected<size_t> read(std::span<uint8_t> buf) override {
        auto got = borrow(buf);
        if (!got) return fail(got.error());
        // Never more than fits: a chunk larger than `buf` is lent in pieces.
        std::memcpy(buf.data(), got->data(), got->size());
        return got->size();
    }

    Expected<std::span<const uint8_t>> borrow(std::span<uint8_t> scratch) override {
        if (!worker_.joinable()) {
            for (auto& b : slots_) {
                b.data.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, kChunk)));
                if (!b.data) return fail(systemError(ENOMEM));
            }
            worker_ = std::thread([this] { readAhead(); });
        }
        std::unique_lock lock(mu_);
        Slot& lent = slots_[next_];
        if (lent.full && lent.len != 0 && lent.pos == lent.len) {
            // The caller is done with the chunk it borrowed last time.
            lent.full = false;
            next_ = (next_ + 1) % kSlots;
            cv_.notify_all();
        }
        Slot& s = slots_[next_];
        cv_.wait(lock, [&] { return s.full; });
        if (s.err) return fail(*s.err);
        size_t take = std::min(s.len - s.pos, scratch.size());
        std::span<const uint8_t> view(s.data.get() + s.pos, take);
        s.pos += take;
        return view; // empty once the file has ended, every time after
    }

private:
    static constexpr size_t kChunk = kCopyChunk;
    static constexpr size_t kSlots = 4;
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    struct Slot {
        std::unique_ptr<uint8_t, Free> data;
        size_t len = 0, pos = 0;
        bool full = false;
        std::optional<Error> err;
    };

    static Expected<size_t> readInto(int fd, std::span<uint8_t> buf) {
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return fail(systemError(errno));
        }
    }

    void readAhead() {
        for (size_t i = 0;; i = (i + 1) % kSlots) {
            Slot& s = slots_[i];
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return stop_ || !s.full; });
                if (stop_) return;
            }
            auto n = readInto(fd_, {s.data.get(), kChunk});
            {
                std::lock_guard lock(mu_);
                s.pos = 0;
                s.len = n ? *n : 0;
                if (!n) s.err = n.error();
                s.full = true;
            }
            cv_.notify_all();
            if (!n || *n == 0) return;
        }
    }

    int fd_;
    std::thread worker_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    Slot slots_[kSlots];
    size_t next_ = 0;
};

} // namespace

Expected<std::unique_ptr<Reader>> openUncachedFile(const std::string& path) {
#if defined(F_NOCACHE)
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(systemError(fmt::format("open {}", path), errno));
    (void)::fcntl(fd, F_NOCACHE, 1);
    return std::unique_ptr<Reader>(std::make_unique<UncachedReader>(fd));
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (fd >= 0) return std::unique_ptr<Reader>(std::make_unique<UncachedReader>(fd));
    if (errno != EINVAL) return fail(systemError(fmt::format("open {}", path), errno));
    // The file system refuses direct reads (tmpfs, some FUSE file systems):
    // drop what the cache holds of the file, which sync has made clean.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(systemError(fmt::format("open {}", path), errno));
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return std::unique_ptr<Reader>(std::make_unique<UncachedReader>(fd));
#endif
}

std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string appleScriptString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

Expected<std::string> executablePath(const std::string& preset) {
    if (!preset.empty()) return preset;
    return executablePath();
}

Expected<std::string> executablePath() {
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return failf("cannot find the program's own file");
    buf.resize(std::strlen(buf.c_str()));
    std::error_code ec;
    auto canon = std::filesystem::canonical(buf, ec);
    if (ec) return failf("resolving {}: {}", buf, ec.message());
    return canon.string();
#else
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("finding the program's own file: {}", ec.message());
    return p.string();
#endif
}

Expected<TempBlob> TempBlob::create(std::span<const uint8_t> bytes) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string path = (dir / "vesk-bios-XXXXXX.img").string();
    int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return fail(systemError(fmt::format("creating a temporary file in {}", dir.string()), errno));
    TempBlob blob(path);
    FdWriter w(fd);
    if (auto r = w.write(bytes); !r) {
        ::close(fd);
        return fail(r.error());
    }
    if (::close(fd) != 0) return fail(systemError(fmt::format("close {}", path), errno));
    return blob;
}

TempBlob::~TempBlob() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

} // namespace vesk
