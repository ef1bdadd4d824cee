// The copy and verify steps on a loop-device stick, side by side with
// `cp` + `sync` and `dd iflag=direct` on the same files and partition.
// Verify is also timed as dd beside a SHA-256 load at idle priority: where
// the reads are CPU-bound (a FUSE file system over a loop device on few
// CPUs), that shows what any hashing next to the reads costs.
// usage: stick_bench [IMAGE_MIB] [ROUNDS]   (default 1536 MiB, 2 rounds; needs root)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "stick/iso/copy.h"
#include "stick/platform/linux.h"
#include "util/process.h"

using namespace vesk;
using vesk::bench::seconds;
namespace fs = std::filesystem;

namespace {

// Runs a command to its end. On failure it prints the command's output, or the error if it could
// not run, and returns false.
bool run(const std::vector<std::string>& argv) {
    auto r = runProcess(Context::background(), argv);
    if (r && r->ok()) return true;
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->output.c_str() : r.error().what());
    return false;
}

// Nothing of these files stays in the page cache.
void dropCache(const fs::path& root) {
    // The fdatasync comes first because the kernel keeps dirty pages despite POSIX_FADV_DONTNEED.
    // Files that cannot be opened are skipped.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        int fd = ::open(e.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Hashes a private buffer until stopped, only on CPU time nothing else wants.
class IdleHashLoad {
public:
    // The worker starts in the constructor and sets SCHED_IDLE on itself. A failure to set it is
    // ignored, and the load then runs at normal priority.
    IdleHashLoad()
        : worker_([this] {
              sched_param none{};
              (void)::sched_setscheduler(0, SCHED_IDLE, &none);
              auto buf = std::make_unique<uint8_t[]>(kCopyChunk);
              Sha256Writer digest;
              // A relaxed load is enough because the flag hands over no data, only the signal to
              // stop.
              while (!stop_.load(std::memory_order_relaxed))
                  (void)digest.write({buf.get(), kCopyChunk});
          }) {}
    // The thread must be joined before `worker_` is destroyed, and it only leaves its loop after
    // `stop_` is set.
    ~IdleHashLoad() {
        stop_ = true;
        worker_.join();
    }

private:
    // `stop_` is declared before `worker_` so it is initialised before the thread starts reading
    // it.
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// The vector must not be empty. For an even count this takes the upper of the two middle values,
// for example index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Its destructor runs on every return from main after `c` is made. It unmounts first, then drops
// the loop's partitions and detaches it, then removes the work folder. It ignores every failure.
struct Cleanup {
    fs::path dir;
    std::string loop;
    std::vector<std::string> mounts;
    ~Cleanup() {
        for (const auto& m : mounts)
            runProcess(Context::background(), {"umount", m});
        if (!loop.empty()) {
            runProcess(Context::background(), {"partx", "--delete", loop});
            runProcess(Context::background(), {"losetup", "--detach", loop});
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "stick_bench needs root (loop devices, mounts)\n");
        return 1;
    }
    // Defaults are a 1536 MiB image and 2 rounds.
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1536;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    const char* tmp = std::getenv("TMPDIR");
    Cleanup c;
    c.dir = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("vesk-stick-bench-{}", ::getpid());
    fs::path tree = c.dir / "tree", iso = c.dir / "vesk.iso";
    for (const char* d : {"live", "EFI/boot", "boot/grub", ".disk"})
        fs::create_directories(tree / d);
    // One big root file system image, as in a real installer, and a few smaller files.
    int64_t small = std::min<int64_t>(64, mib / 8);
    // Each file gets its own seed, so no two files share content.
    if (!vesk::bench::writeRandomFile(tree / "live/filesystem.squashfs", mib - 3 * small, 1) ||
        !vesk::bench::writeRandomFile(tree / "live/initrd.img", small, 2) ||
        !vesk::bench::writeRandomFile(tree / "live/vmlinuz", small, 3) ||
        !vesk::bench::writeRandomFile(tree / "EFI/boot/bootx64.efi", small, 4)) {
        std::perror("writing the image's files");
        return 1;
    }
    FILE* f = std::fopen((tree / "boot/grub/grub.cfg").c_str(), "w");
    std::fputs("menuentry Vesk {}\n", f);
    std::fclose(f);
    f = std::fopen((tree / ".disk/info").c_str(), "w");
    std::fputs("Vesk Local bench 20261215\n", f);
    std::fclose(f);
    if (!run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", iso.string(), tree.string()})) return 1;

    std::string image = (c.dir / "stick.img").string();
    {
        FILE* s = std::fopen(image.c_str(), "w");
        std::fclose(s);
    }
    // The stick image is a 16 GiB file created empty and then extended by `resize_file`.
    fs::resize_file(image, uint64_t(16) << 30);
    // `--show` prints the loop device's path, and `--partscan` makes the kernel pick up the
    // partitions made on it.
    auto att = runProcess(Context::background(), {"losetup", "--find", "--partscan", "--show", image});
    if (!att || !att->ok()) {
        std::fprintf(stderr, "losetup failed\n");
        return 1;
    }
    c.loop = trimSpace(att->output);
    Drive drive;
    // Dropping the first five characters turns "/dev/loop3" into "loop3".
    drive.ID = c.loop.substr(5);
    drive.Device = c.loop;
    LinuxPlatform linux;
    linux.setMountRoot((c.dir / "mnt").string());
    auto stick = linux.partition(Context::background(), {}, drive);
    if (!stick) {
        std::fprintf(stderr, "%s\n", stick.error().what());
        return 1;
    }
    // The mounts are recorded so Cleanup unmounts them even after an early return.
    c.mounts = {stick->mounts.Boot, stick->mounts.Data};

    auto opened = OpenISO(iso.string());
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().what());
        return 1;
    }
    // This descriptor is only used to drop the ISO's cached pages before each copy.
    int isoFd = ::open(iso.c_str(), O_RDONLY | O_CLOEXEC);
    // Each of our copies overwrites `sums`, and `verifyOurs` checks against the sums from the copy
    // just before it.
    Expected<Sums> sums = Sums{};
    std::printf("image: %lld MiB in %zu files; stick %s, boot partition %s\n",
                static_cast<long long>(opened->Total >> 20), opened->Files.size(), c.loop.c_str(),
                stick->mounts.Boot.c_str());

    // Each side copies onto a freshly made partition, taking turns over the
    // rounds so neither always goes first; the better time of each counts.
    auto fresh = [&]() -> bool {
        // Every turn repartitions the stick, updates the mounts for Cleanup, and drops the cached
        // pages of both sources, the tree for cp and the ISO for CopyTo.
        auto m = linux.partition(Context::background(), {}, drive);
        if (!m) {
            std::fprintf(stderr, "%s\n", m.error().what());
            return false;
        }
        stick = m;
        c.mounts = {stick->mounts.Boot, stick->mounts.Data};
        dropCache(c.dir / "tree");
        ::posix_fadvise(isoFd, 0, 0, POSIX_FADV_DONTNEED);
        return true;
    };
    auto oursCopy = [&]() -> std::optional<double> {
        auto t0 = Clock::now();
        sums = CopyTo(Context::background(), *opened, stick->mounts.Boot, {});
        // The sync runs before the result is checked, so the timed span always includes flushing
        // to the stick.
        linux.syncAll(*stick);
        if (!sums) {
            std::fprintf(stderr, "%s\n", sums.error().what());
            return std::nullopt;
        }
        return seconds(Clock::now() - t0);
    };
    auto cpCopy = [&]() -> std::optional<double> {
        auto t0 = Clock::now();
        std::vector<std::string> cp = {"cp", "-r"};
        // cp is given each top-level entry of the tree, so the stick gets the tree's contents
        // rather than a `tree` folder.
        for (const auto& e : fs::directory_iterator(tree))
            cp.push_back(e.path().string());
        cp.push_back(stick->mounts.Boot);
        if (!run(cp) || !run({"sync"})) return std::nullopt;
        return seconds(Clock::now() - t0);
    };
    // Verify step (every file read back uncached) against dd with direct reads.
    auto verifyOurs = [&]() -> std::optional<double> {
        // The sync happens before the timer starts, so leftover writes do not count as verify
        // time.
        linux.syncAll(*stick);
        auto t0 = Clock::now();
        // `openUncachedFile` makes the reads skip the page cache, matching dd's `iflag=direct`.
        auto verified = VerifyCopy(Context::background(), openUncachedFile, stick->mounts.Boot, opened->Files, *sums,
                                   opened->Total, {});
        if (!verified) {
            std::fprintf(stderr, "%s\n", verified.error().what());
            return std::nullopt;
        }
        return seconds(Clock::now() - t0);
    };
    auto verifyDd = [&]() -> std::optional<double> {
        linux.syncAll(*stick);
        auto t0 = Clock::now();
        for (const auto& file : opened->Files)
            if (!run({"dd", "if=" + (fs::path(stick->mounts.Boot) / file.Path).string(), "of=/dev/null", "bs=1M",
                      "iflag=direct", "status=none"}))
                return std::nullopt;
        return seconds(Clock::now() - t0);
    };

    auto verifyDdLoaded = [&]() -> std::optional<double> {
        // The load lives only while `verifyDd` runs, and its destructor stops the hashing thread
        // on return.
        IdleHashLoad load;
        return verifyDd();
    };

    double ours = 1e9, ref = 1e9;
    // Verify times of ours, dd, and dd beside the hashing load.
    std::vector<double> verify[3];
    const char* verifyNames[3] = {"ours", "dd", "dd + idle SHA-256 load"};
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // The order alternates: in round 0 our copy goes first, in round 1 cp goes first, and
            // so on.
            bool oursNow = (round + turn) % 2 == 0;
            if (!fresh()) return 1;
            auto t = oursNow ? oursCopy() : cpCopy();
            if (!t) return 1;
            (oursNow ? ours : ref) = std::min(oursNow ? ours : ref, *t);
            if (oursNow) {
                // Verify reads back what our copy just wrote, the three taking turns.
                for (int v = 0; v < 3; ++v) {
                    double times[3];
                    for (int k = 0; k < 3; ++k) {
                        // The order rotates each pass: with round 0, pass 0 runs 0,1,2, pass 1
                        // runs 1,2,0, and pass 2 runs 2,0,1.
                        int which = (round + v + k) % 3;
                        auto d = which == 0 ? verifyOurs() : which == 1 ? verifyDd() : verifyDdLoaded();
                        if (!d) return 1;
                        // The times are stored by kind rather than by run order, so the printed
                        // line always reads ours, dd, loaded.
                        times[which] = *d;
                        verify[which].push_back(*d);
                    }
                    std::printf("round %d: verify ours %.2f s, dd %.2f s, dd + load %.2f s\n", round + 1, times[0],
                                times[1], times[2]);
                }
            }
            std::printf("round %d: %s copy %.2f s\n", round + 1, oursNow ? "ours" : "cp + sync", *t);
        }
    }

    double mb = double(opened->Total) / 1e6;
    std::printf("copy:   ours %.2f s (%.0f MB/s), cp + sync %.2f s (%.0f MB/s), ratio %.3f\n", ours, mb / ours, ref,
                mb / ref, ours / ref);
    // Every verify kind, dd included, is compared with dd's best time and dd's median.
    double bestDd = *std::min_element(verify[1].begin(), verify[1].end());
    for (int k = 0; k < 3; ++k) {
        double best = *std::min_element(verify[k].begin(), verify[k].end());
        std::printf("verify: %-22s best %.2f s (%.0f MB/s), median %.2f s; vs dd: best %.3f, median %.3f\n",
                    verifyNames[k], best, mb / best, median(verify[k]), best / bestDd,
                    median(verify[k]) / median(verify[1]));
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // `ru_maxrss` is in KiB on Linux, and it covers only this process, not the cp, dd or openssl
    // children.
    std::printf("peak memory of this process: %ld MiB\n", ru.ru_maxrss / 1024);
    // The result of Close is not checked.
    opened->Close();
    return 0;
}
