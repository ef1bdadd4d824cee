/*
 * Creates loop-device disks for tests by running losetup, sfdisk, partx and mkfs tools through
 * must, which throws on any nonzero exit. A LoopDisk attaches a sparse image when it is built, can
 * format it into two partitions, and detaches when it is destroyed.
 */
#include "support/loop_disk.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/run.h"

namespace vesk::test {

namespace {

std::string must(const std::vector<std::string>& argv, const std::string& input = {}) {
    Run r;
    if (input.empty()) {
        r = runCommand(argv);
    } else {
        // Feed standard input through a file: runCommand gives the child /dev/null.
        TempDir d;
        writeFile(d / "in", input);
        // The script takes its first argument as the input file, shifts it off and execs the
        // remaining words with stdin read from that file; the extra "sh" fills $0.
        std::vector<std::string> sh{"sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", (d / "in").string()};
        sh.insert(sh.end(), argv.begin(), argv.end());
        r = runCommand(sh);
    }
    if (r.status != 0) {
        std::string cmd;
        for (const auto& a : argv)
            cmd += a + " ";
        throw std::runtime_error(cmd + "failed: " + r.out + r.err);
    }
    return r.out;
}

} // namespace

// image_ is built from dir_, which works because dir_ is declared first and is therefore
// constructed first.
LoopDisk::LoopDisk(int64_t size, const std::string& fileName) : image_((dir_ / fileName).string()) {
    writeFile(image_, std::string());
    std::filesystem::resize_file(image_, static_cast<uintmax_t>(size));
    std::string out = must({"losetup", "--find", "--partscan", "--show", image_});
    // losetup --show prints the device path and a newline; only the first line is kept.
    device_ = out.substr(0, out.find('\n'));
}

LoopDisk::~LoopDisk() { detach(); }

// For "/dev/loop3" this gives "loop3".
std::string LoopDisk::id() const { return device_.substr(device_.rfind('/') + 1); }

std::string LoopDisk::partition(int n) const { return device_ + "p" + std::to_string(n); }

void LoopDisk::formatAsStick() {
    // 8388608 sectors of 512 bytes make 4 GiB; the second partition takes the rest of the disk.
    must({"sfdisk", "--quiet", "--wipe", "always", device_}, "label: dos\nstart=2048, size=8388608, type=c\ntype=7\n");
    // Without udev the kernel's partitions may lack device nodes: partx adds them.
    for (int i = 0; i < 50 && !std::filesystem::exists(partition(2)); ++i) {
        runCommand({"partx", "--add", device_});
        if (!std::filesystem::exists(partition(2))) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    must({"mkfs.vfat", "-F", "32", "-n", "VESKBOOT", partition(1)});
    must({"mkfs.exfat", "-L", "VESK", partition(2)});
}

void LoopDisk::detach() {
    if (device_.empty()) return;
    // Partition entries are dropped before detaching. Failures are ignored so the destructor never
    // throws, and clearing device_ turns later calls into no-ops.
    runCommand({"partx", "--delete", device_});
    runCommand({"losetup", "--detach", device_});
    device_.clear();
}

} // namespace vesk::test
