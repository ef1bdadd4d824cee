#pragma once

// Shared by the benchmarks: timing and incompressible test files.
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "stick/release/hash.h"
#include "util/sha256.h"

namespace vesk::bench {

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes `mib` MiB of xorshift noise, so no layer can compress or dedupe it.
inline bool writeRandomFile(const std::string& path, int64_t mib, uint64_t seed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<uint64_t> buf(kCopyChunk / 8);
    uint64_t x = seed | 1;
    for (int64_t i = 0; i < mib; ++i) {
        for (auto& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        if (::write(fd, buf.data(), kCopyChunk) != ssize_t(kCopyChunk)) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}

} // namespace vesk::bench
