// Opening an image: memory held against image size and file count, and time
// against `bsdtar -tf` listing the same image, side by side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "stick/iso/iso.h"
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

} // namespace

int main() {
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
    fs::remove_all(work);
    return rc;
}
