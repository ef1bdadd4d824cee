// Downloading a 1 GiB release from nginx over HTTPS on loopback, with the
// SHA-256 computed while writing, side by side with `curl -o FILE` of the
// same file. Prints both throughputs, their ratio and each one's peak memory.
//
//   download_bench [SIZE_MIB] [ROUNDS]
//
// BENCH_WRAP=PROGRAM runs the backend's side under PROGRAM (a profiler, say).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "stick/release/hash.h"
#include "stick/release/release.h"
#include "support/nginx.h"
#include "util/sha256.h"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

struct Run {
    double seconds = 0;
    double cpu = 0;
    long peakKiB = 0;
    bool ok = false;
};

// Runs a child to its end and measures its wall time and peak resident memory.
Run measure(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.peakKiB = ru.ru_maxrss;
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The backend's side, in a process of its own so its memory is its own.
int child(int argc, char** argv) {
    if (argc != 6) return 2;
    Release r{"bench", argv[2], argv[3], std::atoll(argv[4]), ""};
    int64_t reports = 0;
    auto s = Download(Context::background(), r, argv[5], [&](int64_t, int64_t) { ++reports; });
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().what());
        return 1;
    }
    return 0;
}

void writeImage(const fs::path& path, int64_t size) {
    std::vector<uint64_t> buf((1 << 20) / 8);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int64_t done = 0; done < size; done += 1 << 20) {
        for (auto& v : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        if (::write(fd, buf.data(), 1 << 20) != 1 << 20) std::abort();
    }
    ::close(fd);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child(argc, argv);
    const int64_t sizeMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
    const int64_t size = sizeMiB << 20;

    vesk::test::TestCA ca;
    ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
    vesk::test::Nginx nginx(ca);
    fs::path image = nginx.root() / "vesk.iso";
    writeImage(image, size);
    auto digest = HashFile(Context::background(), image.string(), nullptr);
    if (!digest) return 1;
    vesk::test::TempDir out;
    std::string url = nginx.url("/vesk.iso");
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string target = (out / "bench" / kImageName).string();

    std::vector<double> ours, theirs, oursCpu, theirsCpu;
    long oursPeak = 0, theirsPeak = 0;
    for (int i = 0; i < rounds; ++i) {
        // Taking turns: a run right after the other side's is slower on some
        // machines, so neither side always goes first.
        auto runCurl = [&] {
            Run r = measure({"/usr/bin/curl", "-sS", "--cacert", ca.caFile(), "-o", (out / "curl.iso").string(), url});
            fs::remove(out / "curl.iso");
            return r;
        };
        auto runOurs = [&] {
            std::vector<std::string> cmd = {self, "--child", url, *digest, std::to_string(size), target};
            if (const char* wrap = std::getenv("BENCH_WRAP")) cmd.insert(cmd.begin(), wrap);
            Run r = measure(cmd);
            fs::remove_all(out / "bench");
            return r;
        };
        Run c, v;
        if (i % 2 == 0) {
            c = runCurl();
            v = runOurs();
        } else {
            v = runOurs();
            c = runCurl();
        }
        if (!c.ok || !v.ok) {
            std::fprintf(stderr, "a run failed (curl %d, ours %d)\n", c.ok, v.ok);
            return 1;
        }
        theirs.push_back(c.seconds);
        ours.push_back(v.seconds);
        theirsCpu.push_back(c.cpu);
        oursCpu.push_back(v.cpu);
        theirsPeak = std::max(theirsPeak, c.peakKiB);
        oursPeak = std::max(oursPeak, v.peakKiB);
        std::printf("round %d: curl -o %.2f s (cpu %.2f s), download + SHA-256 %.2f s (cpu %.2f s)\n", i + 1, c.seconds,
                    c.cpu, v.seconds, v.cpu);
    }
    double mb = static_cast<double>(size) / 1e6;
    double oursRate = mb / median(ours), theirsRate = mb / median(theirs);
    std::printf("file              %lld MiB over HTTPS from nginx on loopback, median of %d rounds\n",
                static_cast<long long>(sizeMiB), rounds);
    std::printf("curl -o FILE      %8.0f MB/s   peak memory %6.1f MiB\n", theirsRate,
                static_cast<double>(theirsPeak) / 1024);
    std::printf("Download          %8.0f MB/s   peak memory %6.1f MiB\n", oursRate,
                static_cast<double>(oursPeak) / 1024);
    std::printf("ratio             %.2f x curl (goal >= 0.90)\n", oursRate / theirsRate);
    // Where other work shares the machine, the best runs show each side's own speed.
    std::printf("best runs         curl %.2f s, Download %.2f s, ratio %.2f\n",
                *std::min_element(theirs.begin(), theirs.end()), *std::min_element(ours.begin(), ours.end()),
                *std::min_element(theirs.begin(), theirs.end()) / *std::min_element(ours.begin(), ours.end()));
    std::printf("CPU (median)      curl %.2f s, Download %.2f s\n", median(theirsCpu), median(oursCpu));
    return 0;
}
