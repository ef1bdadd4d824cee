// HashFile against `openssl dgst -sha256` on the same file, side by side.
// usage: hash_bench [FILE] [SIZE_MIB]   (default: a fresh 2048 MiB file in $TMPDIR)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "stick/release/hash.h"
#include "util/process.h"
#include "util/sha256.h"

using namespace vesk;
using vesk::bench::seconds;

namespace {} // namespace

// Times `openssl dgst -sha256` and HashFile on the same file in three rounds, keeps each side's
// best, and fails if the two digests differ.
int main(int argc, char** argv) {
    std::string path;
    bool made = false;
    // With no size argument the default is 2048 MiB. The size only matters when a test file is
    // written.
    int64_t mib = argc > 2 ? std::atoll(argv[2]) : 2048;
    if (argc > 1) {
        path = argv[1];
    } else {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR falls back to /tmp just as an unset one does.
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-hash-bench.bin";
        std::printf("writing %lld MiB to %s\n", static_cast<long long>(mib), path.c_str());
        if (!vesk::bench::writeRandomFile(path, mib, 0x9E3779B97F4A7C15ull)) {
            std::perror("writing the test file");
            return 1;
        }
        made = true;
    }
    auto ctx = Context::background();
    // Warm the page cache so both sides read from memory.
    if (auto w = HashFile(ctx, path, nullptr); !w) {
        std::fprintf(stderr, "%s\n", w.error().what());
        return 1;
    }
    int64_t size = 0;
    // Starting at 1e99 lets the first round's time win `std::min`.
    double ours = 1e99, theirs = 1e99;
    std::string ourDigest, theirDigest;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        auto ref = runProcess(ctx, {"openssl", "dgst", "-sha256", "-r", path});
        auto t1 = Clock::now();
        int64_t reports = 0;
        auto h = HashFile(ctx, path, [&](int64_t done, int64_t) {
            ++reports;
            // The last progress report's byte count becomes the file size used for the MB/s
            // figures. If no report comes, it stays 0.
            size = done;
        });
        auto t2 = Clock::now();
        if (!ref || !ref->ok() || !h) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        theirs = std::min(theirs, seconds(t1 - t0));
        ours = std::min(ours, seconds(t2 - t1));
        // With `-r`, openssl prints the 64 hex digits first, then the path, so the first 64
        // characters are the digest.
        theirDigest = ref->output.substr(0, 64);
        ourDigest = *h;
        std::printf("round %d: openssl %.3f s, HashFile %.3f s (%lld progress reports)\n", round + 1, seconds(t1 - t0),
                    seconds(t2 - t1), static_cast<long long>(reports));
    }
    // The made file is removed before the digest check, so it goes even when that check fails.
    if (made) ::unlink(path.c_str());
    if (ourDigest != theirDigest) {
        std::fprintf(stderr, "digests differ: %s vs %s\n", ourDigest.c_str(), theirDigest.c_str());
        return 1;
    }
    double mb = double(size) / 1e6;
    std::printf("file: %.0f MB\n", mb);
    std::printf("openssl dgst -sha256: %.0f MB/s (best of 3)\n", mb / theirs);
    std::printf("HashFile:             %.0f MB/s (best of 3)\n", mb / ours);
    // Both rates use the same MB, so this equals HashFile's rate over openssl's. For example, 1.00
    // s against 1.05 s gives 0.952.
    std::printf("ratio HashFile/openssl: %.3f (goal >= 0.95)\n", theirs / ours);
    return 0;
}
