// Opening an image: memory held against image size and file count, and time
// against `bsdtar -tf` listing the same image, side by side; then the peak
// memory of opening images whose folders nest, each with a large listing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stick/iso/iso.h"
#include "support/raw_iso.h"
#include "util/process.h"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void installerFiles(const fs::path& root) {
    for (const char* p : {"live/filesystem.squashfs", "EFI/boot/bootx64.efi", "boot/grub/grub.cfg", ".disk/info"}) {
        fs::create_directories((root / p).parent_path());
        std::ofstream(root / p) << "x";
    }
}

bool xorriso(const fs::path& root, const fs::path& out) {
    auto r = runProcess(Context::background(),
                        {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", out.string(), root.string()});
    return r && r->ok();
}

double secondsOf(const std::function<bool()>& f) {
    double best = 1e99;
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (!f()) return -1;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

int measure(const char* label, const fs::path& image, size_t expectFiles) {
    long before = residentKiB();
    auto iso = OpenISO(image.string());
    if (!iso) {
        std::fprintf(stderr, "%s\n", iso.error().what());
        return 1;
    }
    long held = residentKiB() - before;
    std::printf("%s: image %.0f MB, %zu files (want %zu), about %ld KiB held while open\n", label,
                double(fs::file_size(image)) / 1e6, iso->Files.size(), expectFiles, held);
    (void)iso->Close();
    double ours = secondsOf([&] { return bool(OpenISO(image.string())); });
    double theirs = secondsOf([&] {
        auto r = runProcess(Context::background(), {"bsdtar", "-tf", image.string()});
        return r && r->ok();
    });
    std::printf("%s: OpenISO %.4f s, bsdtar -tf %.4f s, ratio bsdtar/OpenISO %.2f\n", label, ours, theirs,
                theirs / ours);
    return 0;
}

// Records packed into whole blocks, as a folder's extent holds them.
std::vector<uint8_t> blocks(const std::vector<test::RawISO::Rec>& recs) {
    std::vector<uint8_t> out;
    size_t used = 0;
    for (const auto& r : recs) {
        auto bytes = test::RawISO::record(r);
        if (used + bytes.size() > 2048) {
            out.resize(out.size() + 2048 - used, 0);
            used = 0;
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
        used += bytes.size();
    }
    out.resize((out.size() + 2047) / 2048 * 2048, 0);
    return out;
}

// Peak resident memory of opening the image in a child of its own, above
// what the child starts with; `outcome` is "opened" or the error.
long peakKiB(const fs::path& image, std::string& outcome) {
    auto run = [&](bool open) {
        int fds[2];
        if (::pipe(fds) != 0) return -1L;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            std::string said = "opened";
            if (open)
                if (auto iso = OpenISO(image.string()); !iso) said = iso.error().message();
            (void)!::write(fds[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        outcome.clear();
        char buf[512];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            outcome.append(buf, size_t(n));
        ::close(fds[0]);
        int st = 0;
        rusage ru{};
        if (::wait4(pid, &st, 0, &ru) != pid) return -1L;
        return long(ru.ru_maxrss);
    };
    long idle = run(false);
    return run(true) - idle;
}

// An installer whose folder "n" nests `depth` levels, each level's folder
// holding `perLevel` empty files. With `overlap` every level's listing is the
// previous one moved on by one block, as a hostile image can make it: a
// small image whose nested listings are each nearly the whole of it.
fs::path nestedImage(const fs::path& out, int depth, int perLevel, bool overlap) {
    using test::RawISO;
    test::RawInstaller l;
    l.installer();
    const uint32_t base = 100;
    if (overlap) {
        // Block b: a folder record for the run from block b + 1, then files named after b.
        const uint32_t span = uint32_t(perLevel / 46);
        std::vector<uint8_t> all;
        for (uint32_t b = 0; b < span + uint32_t(depth) + 1; ++b) {
            auto block = RawISO::record(RawISO::dir("S" + std::to_string(b), base + b + 1, span * 2048));
            for (int k = 0;; ++k) {
                auto r = RawISO::record(RawISO::file(fmt::format("F{:06}_{}", b, k), 40, 0));
                if (block.size() + r.size() > 2048) break;
                block.insert(block.end(), r.begin(), r.end());
            }
            block.resize(2048, 0);
            all.insert(all.end(), block.begin(), block.end());
        }
        l.raw.put(int64_t(base) * 2048, all);
        l.root.push_back(RawISO::dir("n", base, span * 2048));
        return l.save(out);
    }
    uint32_t at = base;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> levels;
    for (int d = 0; d < depth; ++d) {
        std::vector<RawISO::Rec> recs;
        for (int k = 0; k < perLevel; ++k)
            recs.push_back(RawISO::file(fmt::format("file-{:07}", k), 40, 0));
        levels.push_back({at, blocks(recs) /* sized below, with the link to the next level */});
        at += uint32_t(levels.back().second.size() / 2048) + 1;
    }
    for (int d = 0; d < depth; ++d) {
        std::vector<RawISO::Rec> recs;
        if (d + 1 < depth)
            recs.push_back(
                RawISO::dir("n", levels[size_t(d) + 1].first, uint32_t(levels[size_t(d) + 1].second.size())));
        for (int k = 0; k < perLevel; ++k)
            recs.push_back(RawISO::file(fmt::format("file-{:07}", k), 40, 0));
        levels[size_t(d)].second = blocks(recs);
        l.raw.put(int64_t(levels[size_t(d)].first) * 2048, levels[size_t(d)].second);
    }
    l.root.push_back(RawISO::dir("n", levels[0].first, uint32_t(levels[0].second.size())));
    return l.save(out);
}

void measureNested(const char* label, const fs::path& image, size_t entries) {
    std::string outcome;
    long kib = peakKiB(image, outcome);
    std::printf("%s: image %.0f MB, %zu entries, %s, peak %ld KiB above the start, %.0f bytes per entry\n", label,
                double(fs::file_size(image)) / 1e6, entries, outcome.c_str(), kib,
                double(kib) * 1024 / double(entries));
}

} // namespace

// A folder given as the argument keeps the nested images there, to open them with other builds.
int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / ("vesk-iso-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    int rc = 0;
    {
        // One large file: what is held must not grow with it.
        fs::path root = work / "big";
        installerFiles(root);
        fs::resize_file(root / "live/filesystem.squashfs", uintmax_t(1) << 30);
        if (!xorriso(root, work / "big.iso")) rc = 1;
        fs::remove_all(root);
        if (!rc) rc = measure("one 1 GiB file", work / "big.iso", 4);
        fs::remove(work / "big.iso");
    }
    if (!rc) {
        // Many small files: what is held grows with their number.
        fs::path root = work / "many";
        installerFiles(root);
        const int n = 20000;
        for (int i = 0; i < n; ++i) {
            fs::path d = root / ("d" + std::to_string(i / 500));
            if (i % 500 == 0) fs::create_directories(d);
            std::ofstream(d / ("file-with-a-longer-name-" + std::to_string(i) + ".txt")) << i;
        }
        if (!xorriso(root, work / "many.iso")) rc = 1;
        fs::remove_all(root);
        if (!rc) rc = measure("20000 small files", work / "many.iso", n + 4);
    }
    if (!rc) {
        // Folders that nest, each with a large listing: what is held follows the entries of the whole image.
        const fs::path keep = argc > 1 ? fs::path(argv[1]) : work;
        const int depth = 16, perLevel = 60000;
        auto image = nestedImage(keep / "nested.iso", depth, perLevel, false);
        measureNested("16 nested folders of 60000 files", image, size_t(depth) * perLevel);
        if (argc < 2) fs::remove(image);
        // The same, each level's listing overlapping the next: refused once the whole walk passes its limit.
        image = nestedImage(keep / "overlap.iso", 64, 1000000, true);
        measureNested("64 nested folders of a million entries, overlapping", image, iso9660::kMaxEntries);
        if (argc < 2) fs::remove(image);
    }
    fs::remove_all(work);
    return rc;
}
