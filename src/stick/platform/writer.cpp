/*
 * Provides helpers that every stick writer shares: an uncached file reader, shell and AppleScript
 * quoting, the running program's path with a test override, and a temporary file that deletes
 * itself. UncachedReader wraps whatever openUncachedRead opened. When that file needs aligned
 * reads, it reads directly into aligned caller buffers; otherwise it fills a bounce buffer and
 * hands it out in pieces across calls. bootCodeHandoff pairs the program path with such a
 * temporary file holding the boot code.
 */
#include "stick/platform/writer.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "util/file_hints.h"

namespace vesk {

namespace {

// Reads a file past the page cache. Where reads must be aligned, the
// pipeline's aligned chunks are read into directly; other buffers go through
// an aligned buffer of its own.
class UncachedReader : public Reader {
public:
    explicit UncachedReader(UncachedFile file) : file_(std::move(file)) {}

    // Files without alignment rules are read straight through. For aligned files, bytes left in
    // the bounce buffer (held_) are served before any new read, and nothing more is read once the
    // end has been seen.
    Expected<size_t> read(std::span<uint8_t> buf) override {
        if (!file_.aligned) return readInto(buf);
        if (held_.empty()) {
            if (ended_) return 0;
            // A caller buffer that is aligned in both address and length is read into directly,
            // with no copy.
            if (fits(buf)) return readAligned(buf);
            if (!bounce_) {
                // The bounce buffer is allocated on first need and then reused. aligned_alloc
                // requires kBounce to be a multiple of kAlign.
                bounce_.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlign, kBounce)));
                if (!bounce_) return fail(systemError(ENOMEM));
            }
            auto n = readAligned({bounce_.get(), kBounce});
            if (!n) return n;
            held_ = {bounce_.get(), *n};
        }
        // Copies at most what the caller asked for. For example, a 100-byte buffer against 4096
        // held bytes takes 100 bytes and leaves 3996 for later calls.
        size_t take = std::min(held_.size(), buf.size());
        std::memcpy(buf.data(), held_.data(), take);
        held_ = held_.subspan(take);
        return take;
    }

private:
    static constexpr size_t kAlign = 4096;
    static constexpr size_t kBounce = kCopyChunk;
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    static bool fits(std::span<uint8_t> buf) {
        // For example, a 65536-byte buffer at an address ending in 0x1000 fits, while one of 65000
        // bytes does not.
        return reinterpret_cast<uintptr_t>(buf.data()) % kAlign == 0 && buf.size() % kAlign == 0;
    }

    Expected<size_t> readInto(std::span<uint8_t> buf) {
        for (;;) {
            ssize_t n = ::read(file_.fd.get(), buf.data(), buf.size());
            // Returns 0 at end of file. EINTR is retried, and any other error is returned.
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return fail(systemError(errno));
        }
    }

    // A direct read short of whole blocks is the file's end: the offset is
    // no longer aligned, so nothing more may be asked.
    Expected<size_t> readAligned(std::span<uint8_t> buf) {
        auto n = readInto(buf);
        // For example, if 8192 bytes are asked for and 5000 come back, 5000 is not a multiple of
        // 4096, so the end is marked.
        if (n && (*n == 0 || *n % kAlign != 0)) ended_ = true;
        return n;
    }

    UncachedFile file_;
    std::unique_ptr<uint8_t, Free> bounce_;
    std::span<const uint8_t> held_;
    bool ended_ = false;
};

} // namespace

Expected<std::unique_ptr<Reader>> openUncachedFile(const std::string& path) {
    auto file = openUncachedRead(path);
    if (!file) return fail(file.error());
    // The reader owns the opened file from this point on.
    return std::unique_ptr<Reader>(std::make_unique<UncachedReader>(std::move(*file)));
}

// Each embedded quote closes the quoted run, adds an escaped quote and reopens the run, so it's
// becomes 'it'\''s'.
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
        // Because both characters are escaped in one pass, an added backslash is never escaped
        // again. For example, a"b becomes "a\"b".
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

Expected<std::string> executablePath(const std::string& preset) {
    // An empty preset means no preset is set.
    if (!preset.empty()) return preset;
    return executablePath();
}

Expected<TempBlob> TempBlob::create(std::span<const uint8_t> bytes) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string path = (dir / "vesk-bios-XXXXXX.img").string();
    // mkstemps keeps the last 4 characters, ".img", as a suffix and fills in the X's before them.
    int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return fail(systemError(fmt::format("creating a temporary file in {}", dir.string()), errno));
    // The blob takes the path before the write, so a failed write or close removes the file when
    // the blob goes out of scope.
    TempBlob blob(path);
    UniqueFd file(fd);
    FdWriter w(fd);
    if (auto r = w.write(bytes); !r) return fail(r.error());
    if (int err = file.close(); err != 0) return fail(systemError(fmt::format("close {}", path), err));
    // Returning moves the blob. The move constructor clears the source path, so only the returned
    // object unlinks the file.
    return blob;
}

TempBlob::~TempBlob() {
    // A moved-from blob has an empty path and removes nothing.
    if (!path_.empty()) ::unlink(path_.c_str());
}

Expected<BootCodeHandoff> bootCodeHandoff(const std::string& preset, std::span<const uint8_t> code) {
    auto self = executablePath(preset);
    if (!self) return fail(self.error());
    auto blob = TempBlob::create(code);
    if (!blob) return fail(blob.error());
    return BootCodeHandoff{std::move(*self), std::move(*blob)};
}

} // namespace vesk
