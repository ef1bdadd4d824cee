#include "stick/release/hash.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

Expected<size_t> FdReader::read(std::span<uint8_t> buf) {
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(systemError(errno));
    }
}

Status FdWriter::write(std::span<const uint8_t> buf) {
    while (!buf.empty()) {
        ssize_t n = ::write(fd_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(systemError(errno));
        if (n == 0) return failf("short write");
        buf = buf.subspan(static_cast<size_t>(n));
    }
    return {};
}

Sha256Writer::Sha256Writer() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }

Sha256Writer::~Sha256Writer() { EVP_MD_CTX_free(md_); }

Status Sha256Writer::write(std::span<const uint8_t> buf) {
    if (EVP_DigestUpdate(md_, buf.data(), buf.size()) != 1) return failf("computing SHA-256 failed");
    return {};
}

std::string Sha256Writer::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, out, &len);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s.push_back(digits[out[i] >> 4]);
        s.push_back(digits[out[i] & 15]);
    }
    return s;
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
        if (auto e = ctx.err()) return std::unexpected(CopyFailure{done, *e});
        auto chunk = src.borrow({buf.get(), kCopyChunk});
        if (!chunk) return std::unexpected(CopyFailure{done, chunk.error()});
        if (chunk->empty()) {
            if (progress) progress(done, total);
            return done;
        }
        if (auto w = dst.write(*chunk); !w) return std::unexpected(CopyFailure{done, w.error()});
        done += static_cast<int64_t>(chunk->size());
        if (progress && pacer.due()) progress(done, total);
    }
}

Expected<int64_t> copyWithProgress(const Context& ctx, Writer& dst, Reader& src, int64_t total,
                                   const ProgressFunc& progress) {
    auto r = copyWithProgressCounted(ctx, dst, src, total, progress);
    if (!r) return fail(r.error().err);
    return *r;
}

Expected<std::string> HashFile(const Context& ctx, const std::string& path, const ProgressFunc& progress) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(systemError(fmt::format("open {}", path), errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(systemError(fmt::format("stat {}", path), errno));
#ifdef POSIX_FADV_SEQUENTIAL // not on macOS, whose read-ahead needs no hint
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    FdReader src(fd);
    Sha256Writer digest;
    if (auto r = copyWithProgress(ctx, digest, src, st.st_size, progress); !r) return fail(r.error());
    return digest.hex();
}

ProgressFunc offsetProgress(ProgressFunc progress, int64_t offset) {
    if (!progress) return {};
    return [progress = std::move(progress), offset](int64_t done, int64_t total) { progress(done + offset, total); };
}

} // namespace vesk
