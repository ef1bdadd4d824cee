// Preparing real loop-device sticks through App, as the page does, then
// checking them from outside with the system's own tools (root; runs alone).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app.h"
#include "app/operations.h"
#include "stick/drives.h"
#include "stick/platform/linux.h"
#include "stick/privileged/client.h"
#include "stick/privileged/helper.h"
#include "support/iso_builder.h"
#include "support/loop_disk.h"
#include "support/recording_frontend.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;

namespace {

// A 16 GiB loop disk is 17,179,869,184 bytes, which the logs show as 17.2 GB.
constexpr int64_t GiB = int64_t(1) << 30;

// A boot code file of three sectors: code in sector 0 and 2, signature in 0.
std::string bootBlob() {
    // Bytes 0-439 get a pattern from their index, 510-511 the signature, and 1024-1535 a second
    // pattern, leaving sector 1 all zero. checkStick compares bytes 512-1535 of the stick with
    // this blob to see both of those sectors written.
    std::string b(2048, '\0');
    for (size_t i = 0; i < 440; ++i)
        b[i] = char(0xEB ^ i);
    b[510] = char(0x55);
    b[511] = char(0xAA);
    for (size_t i = 1024; i < 1536; ++i)
        b[i] = char(i);
    return b;
}

// Everything mounted below a folder, unmounted on every way out.
struct MountsUnder {
    fs::path root;
    ~MountsUnder() { release(); }
    void release() const {
        std::ifstream f("/proc/self/mountinfo");
        std::string line;
        std::vector<std::string> points;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string id, parent, dev, r, point;
            in >> id >> parent >> dev >> r >> point;
            if (point.starts_with(root.string())) points.push_back(point);
        }
        // Unmounting from the last entry backwards takes nested mounts down before the mounts they
        // sit on.
        for (auto it = points.rbegin(); it != points.rend(); ++it)
            runCommand({"umount", *it});
    }
};

// Wraps the real platform; `afterSync` runs between copying and verifying.
class Tampering : public Platform {
public:
    explicit Tampering(std::shared_ptr<LinuxPlatform> real) : real_(std::move(real)) {}
    std::function<void()> afterSync;
    Expected<std::vector<Drive>> listDrives() override { return real_->listDrives(); }
    Expected<std::string> diskLockPath(const Drive& d) override { return real_->diskLockPath(d); }
    Expected<Located> partition(const Context& c, const LogFunc& l, const Drive& d) override {
        return real_->partition(c, l, d);
    }
    Expected<Located> locate(const Context& c, const LogFunc& l, const Drive& d) override {
        return real_->locate(c, l, d);
    }
    Expected<std::unique_ptr<Reader>> openUncached(const std::string& p) override { return real_->openUncached(p); }
    void syncAll(const Located& s) override {
        real_->syncAll(s);
        if (afterSync) afterSync();
    }
    Status finish(const Context& c, const Located& s) override { return real_->finish(c, s); }
    Status writeBootCode(const Context& c, std::span<const uint8_t> b, const LogFunc& l, const Located& s) override {
        return real_->writeBootCode(c, b, l, s);
    }

private:
    std::shared_ptr<LinuxPlatform> real_;
};

// Members are built in order: mounts needs dir, platform puts its mount root under dir, app holds
// platform, and ops is built from app. Destruction runs backwards, so mounts are released before
// the temporary folder is removed.
struct Sticks : ::testing::Test {
    TempDir dir;
    MountsUnder mounts{dir.path()};
    std::shared_ptr<RecordingFrontend> fe = std::make_shared<RecordingFrontend>();
    std::shared_ptr<Tampering> platform = std::make_shared<Tampering>(realPlatform(dir / "mnt"));
    App app{platform};
    Operations ops = operations(app);
    fs::path iso;

    // Putting the mount root under the test folder keeps the platform's mounts where MountsUnder
    // finds them; the executable is this build's program.
    static std::shared_ptr<LinuxPlatform> realPlatform(const fs::path& mountRoot) {
        auto linux = std::make_shared<LinuxPlatform>();
        linux->setMountRoot(mountRoot.string());
        linux->setExecutable(VESK_USB_BIN);
        linux->setPrivileged(true);
        return linux;
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        ::setenv("VESK_USB_LOOP_DISKS", "1", 1);
        app.startup({Context::background(), fe});
    }
    void TearDown() override { ::unsetenv("VESK_USB_LOOP_DISKS"); }

    // The 24 MiB default kernel, 25,165,824 bytes, appears in the log as "Copied 9 files (25 MB)".
    // Larger sizes keep the copy running long enough to act during it. The frontend's file answer
    // is set before ChooseISO so that this ISO is picked.
    void chooseImage(int64_t bigFile = 24 << 20) {
        auto tree = IsoTree::installer()
                        .file("vesk-version.txt", "v0.7 <rc> & more\n")
                        .file("boot/grub/vesk-bios.img", bootBlob())
                        .file("live/vmlinuz", pseudoRandom(size_t(bigFile), 11))
                        .file("deep/a/b/c/d/note.txt", "deep\n")
                        .file("empty", "");
        iso = buildISO(tree, dir / "vesk.iso");
        fe->answerFile(std::optional<std::string>(iso.string()));
        auto r = ops["ChooseISO"](Json::array());
        ASSERT_TRUE(r) << r.error().message();
    }

    // The drive as the page has it from its last poll.
    Json pageDrive(const std::string& id) {
        // Looks the drive up by id in the list Drives returns. A missing drive records a failure
        // and returns a null Json.
        auto r = ops["Drives"](Json::array({true}));
        EXPECT_TRUE(r) << r.error().message();
        if (!r) return Json();
        for (const auto& d : **r)
            if (d["id"] == id) return d;
        ADD_FAILURE() << id << " not listed";
        return Json();
    }

    // A fresh run needs the erase confirmed first, with the frontend answering "Erase" to the
    // question; an update goes straight to Prepare.
    Expected<std::optional<Json>> prepare(const Json& drive, const std::string& mode) {
        if (mode == "fresh") {
            fe->answerQuestion("Erase");
            auto yes = ops["ConfirmErase"](Json::array({drive}));
            if (!yes) return fail(yes.error());
        }
        return ops["Prepare"](Json::array({drive, mode}));
    }

    std::vector<std::string> logs() const {
        std::vector<std::string> lines;
        for (const auto& e : fe->events("log"))
            lines.push_back(e.value.get<std::string>());
        return lines;
    }

    // Each device mounts read-only through FUSE at a fixed path under dir/check, so a later check
    // can reuse that path once the earlier mount is released.
    fs::path mountReadOnly(const std::string& dev, bool fat) {
        fs::path p = dir / "check" / fs::path(dev).filename();
        fs::create_directories(p);
        auto r = fat ? runCommand({"fusefat", "-o", "ro", dev, p.string()})
                     : runCommand({"mount.exfat-fuse", "-o", "ro", dev, p.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return p;
    }

    // The stick from outside: layout, clean file systems, files, marker, folders, sector 0.
    void checkStick(const LoopDisk& stick) {
        // The expected layout in 512-byte sectors: the boot partition starts at 2048 with
        // 8,388,608 sectors (4 GiB) and is bootable. The data partition starts right after, at
        // 8,390,656, and its 25,163,776 sectors run to sector 33,554,432, the end of the 16 GiB
        // disk.
        auto dump = runCommand({"sfdisk", "--dump", stick.device()});
        ASSERT_EQ(dump.status, 0) << dump.err;
        std::string p1 = stick.partition(1), p2 = stick.partition(2);
        EXPECT_NE(dump.out.find(p1 + " : start=        2048, size=     8388608, type=c, bootable"), std::string::npos)
            << dump.out;
        EXPECT_NE(dump.out.find(p2 + " : start=     8390656, size=    25163776, type=7"), std::string::npos)
            << dump.out;
        // -n checks without changing anything, so a zero status means both file systems were left
        // consistent.
        auto fat = runCommand({"fsck.vfat", "-n", p1});
        EXPECT_EQ(fat.status, 0) << fat.out << fat.err;
        auto exfat = runCommand({"fsck.exfat", "-n", p2});
        EXPECT_EQ(exfat.status, 0) << exfat.out << exfat.err;

        fs::path want = dir / "extracted";
        fs::remove_all(want);
        // Extracts the ISO with an outside tool and compares every regular file in it, byte for
        // byte, with the boot partition. There are nine: the installer's four and the five that
        // chooseImage adds.
        auto x = runCommand({"xorriso", "-osirrox", "on", "-indev", iso.string(), "-extract", "/", want.string()});
        ASSERT_EQ(x.status, 0) << x.err;
        fs::path boot = mountReadOnly(p1, true);
        int files = 0;
        for (const auto& e : fs::recursive_directory_iterator(want)) {
            if (!e.is_regular_file()) continue;
            auto rel = fs::relative(e.path(), want);
            EXPECT_EQ(readText(boot / rel), readText(e.path())) << rel;
            ++files;
        }
        EXPECT_EQ(files, 9);
        std::string marker = readText(boot / "vesk-usb.json");
        EXPECT_TRUE(
            std::regex_match(marker, std::regex("\\{\n  \"version\": \"v0.7 \\\\u003crc\\\\u003e \\\\u0026 more\",\n"
                                                "  \"prepared\": \"[0-9T:.-]+Z\",\n  \"tool\": \"usb-v1.1\"\n\\}\n")))
            << marker;
        fs::path data = mountReadOnly(p2, false);
        EXPECT_TRUE(fs::is_directory(data / "vesk-logs"));
        EXPECT_TRUE(fs::is_directory(data / "vesk-certs"));
        // Unmounts before the raw read, and so that the next checkStick can mount at the same
        // paths.
        mounts.release();

        std::string blob = bootBlob();
        std::string head(2048, '\0');
        // Reads the first 2048 bytes of the loop device's backing file, below every file system.
        std::ifstream(stick.image(), std::ios::binary).read(head.data(), 2048);
        EXPECT_EQ(head.substr(0, 440), blob.substr(0, 440));
        // Byte 446 starts the first partition table entry and byte 462 the second: only the boot
        // partition is marked active, and the code before the table is the blob's.
        EXPECT_EQ(uint8_t(head[446]), 0x80);
        EXPECT_EQ(uint8_t(head[446 + 16]), 0);
        EXPECT_EQ(uint8_t(head[510]), 0x55);
        EXPECT_EQ(uint8_t(head[511]), 0xAA);
        // Bytes 512-1535 are sectors 1 and 2, so both the zero sector and the patterned one must
        // match the blob.
        EXPECT_EQ(head.substr(512, 1024), blob.substr(512, 1024));
    }
};

} // namespace

TEST_F(Sticks, FreshThenUpdateMakeAStickThatPassesEveryOutsideCheckAndKeepTheData) {
    // 16 GiB is 17.2 GB in decimal units, as the first log line says.
    LoopDisk stick(16 * GiB, "vesk-e2e.img");
    chooseImage();
    auto r = prepare(pageDrive(stick.id()), "fresh");
    ASSERT_TRUE(r) << r.error().message();
    // A loop device cannot be ejected; the run still succeeds and says so.
    EXPECT_EQ((**r)["ejected"], false);
    // Log lines come from the frontend's "log" events; the third line, which gives the partition
    // paths, is not checked.
    auto lines = logs();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "Erasing vesk-e2e.img (17.2 GB, " + stick.device() + ") and creating VESKBOOT + VESK");
    EXPECT_TRUE(lines[1].starts_with("mkfs.exfat: ")) << lines[1];
    EXPECT_EQ(lines[3], "Copied 9 files (25 MB)");
    EXPECT_EQ(lines[4], "All files verified");
    EXPECT_EQ(lines[5], "Legacy BIOS boot code installed");
    EXPECT_TRUE(lines[6].starts_with("Could not eject automatically: eject " + stick.device())) << lines[6];
    // A Prepare run through App ends with a "Finished in" line even when the eject fails.
    EXPECT_TRUE(lines[7].starts_with("Finished in ")) << lines[7];
    checkStick(stick);

    // Plant a backup on VESK, then update: only the installer is replaced.
    {
        // Mounts VESK read-write through FUSE to plant a file the update must keep, then releases
        // it before preparing.
        fs::path data = dir / "plant";
        fs::create_directories(data);
        ASSERT_EQ(runCommand({"mount.exfat-fuse", stick.partition(2), data.string()}).status, 0);
        fs::create_directories(data / "backups");
        std::ofstream(data / "backups/oven-2026-12-01.tar") << "the oven's settings";
        mounts.release();
    }
    // A new frontend and a second startup, so logs() holds only the update's lines.
    fe = std::make_shared<RecordingFrontend>();
    app.startup({Context::background(), fe});
    Json drive = pageDrive(stick.id());
    // After the fresh run, the listing reports the drive as a Vesk stick, which an update needs.
    ASSERT_EQ(drive["veskStick"], true);
    r = prepare(drive, "update");
    ASSERT_TRUE(r) << r.error().message();
    lines = logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("Removing the old installer from ")) << lines[0];
    checkStick(stick);
    fs::path data = mountReadOnly(stick.partition(2), false);
    EXPECT_EQ(readText(data / "backups/oven-2026-12-01.tar"), "the oven's settings");
}

TEST_F(Sticks, ABitFlippedOnTheStickBeforeVerifyingIsCaught) {
    LoopDisk stick(16 * GiB, "vesk-flip.img");
    chooseImage();
    // Same size and seed as chooseImage's kernel, so its bytes can be found on the raw partition.
    std::string content = pseudoRandom(24 << 20, 11);
    platform->afterSync = [&] {
        // Below the file system: find the file's bytes on the partition and flip one bit.
        int fd = ::open(stick.partition(1).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // Searches the first 64 MiB of the boot partition for 64 bytes taken from offset 4096 of
        // the kernel; a hit shows where the file's data lies.
        std::string area(64 << 20, '\0');
        ASSERT_EQ(::pread(fd, area.data(), area.size(), 0), ssize_t(area.size()));
        auto at = area.find(content.substr(4096, 64));
        ASSERT_NE(at, std::string::npos);
        // Flips bit 0x10 of the byte 10 past the hit through the device itself, without the file
        // system knowing.
        char c = char(area[at + 10] ^ 0x10);
        ASSERT_EQ(::pwrite(fd, &c, 1, off_t(at + 10)), 1);
        ::fsync(fd);
        ::close(fd);
    };
    auto r = prepare(pageDrive(stick.id()), "fresh");
    ASSERT_FALSE(r);
    // The verify reads with uncached access, so a change made below the file system is caught and
    // the file is named.
    EXPECT_EQ(r.error().message(), "live/vmlinuz on the stick does not match the ISO; the stick may be faulty");
    for (const auto& line : logs()) {
        EXPECT_NE(line, "All files verified");
        EXPECT_FALSE(line.starts_with("Finished in"));
    }
}

TEST_F(Sticks, AStickTooSmallForTheImageFailsNamingTheFile) {
    // The stick claims 16 GiB but its backing store holds only 48 MiB.
    fs::path small = dir / "small";
    fs::create_directories(small);
    // A 48 MiB tmpfs holds the backing file, so writes fail beyond 48 MiB of real data even though
    // the file claims 16 GiB.
    ASSERT_EQ(runCommand({"mount", "-t", "tmpfs", "-o", "size=48m", "none", small.string()}).status, 0);
    // Declared before detach, so it is destroyed after it: the loop device is detached before its
    // tmpfs is lazily unmounted.
    struct Unmount {
        fs::path p;
        ~Unmount() { runCommand({"umount", "-l", p.string()}); }
    } unmountSmall{small};
    std::string image = (small / "tiny.img").string();
    { std::ofstream create(image); }
    // resize_file makes a sparse file that uses no tmpfs space until it is written.
    fs::resize_file(image, uint64_t(16 * GiB));
    // --partscan lets the kernel create partition devices once the table is written, and --show
    // prints the device path.
    auto att = runCommand({"losetup", "--find", "--partscan", "--show", image});
    ASSERT_EQ(att.status, 0) << att.err;
    std::string dev = att.out.substr(0, att.out.find('\n'));
    struct Detach {
        std::string dev;
        MountsUnder& m;
        // Mounts are released first, then the partition devices are dropped, then the loop device
        // is detached.
        ~Detach() {
            m.release();
            runCommand({"partx", "--delete", dev});
            runCommand({"losetup", "--detach", dev});
        }
    } detach{dev, mounts};

    // A 64 MiB kernel cannot fit into 48 MiB of backing store.
    chooseImage(64 << 20);
    // substr(5) strips "/dev/", so "/dev/loop3" becomes the id "loop3".
    auto r = prepare(pageDrive(dev.substr(5)), "fresh");
    ASSERT_FALSE(r);
    // The lost writes surface when the copy is read back from the stick.
    EXPECT_TRUE(r.error().message().starts_with("writing live/vmlinuz to the stick: ") ||
                r.error().message() == "live/vmlinuz on the stick does not match the ISO; the stick may be faulty")
        << r.error().message();
    for (const auto& line : logs())
        EXPECT_FALSE(line.starts_with("Finished in")) << line;
}

TEST_F(Sticks, AVanishedDriveFailsBeforeAnythingIsWritten) {
    // Held through a unique_ptr so the disk can be detached in the middle of the test with reset.
    auto stick = std::make_unique<LoopDisk>(16 * GiB, "vesk-gone.img");
    chooseImage();
    std::string image = stick->image();
    Json drive = pageDrive(stick->id());
    fe->answerQuestion("Erase");
    // The erase is confirmed while the disk still exists; only Prepare runs after it is gone.
    ASSERT_TRUE(ops["ConfirmErase"](Json::array({drive})));
    // Keep the image file to look at afterwards.
    fs::path kept = dir / "kept.img";
    // The hard link keeps the backing file's data readable after the stick is reset.
    fs::create_hard_link(image, kept);
    stick.reset();
    auto r = ops["Prepare"](Json::array({drive, "fresh"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the selected drive is no longer connected");
    // The buffer starts filled with 'x', so a short read would also fail the comparison with
    // zeros. An all-zero first MiB means no partition table and no boot code were written.
    std::string head(1 << 20, 'x');
    std::ifstream(kept, std::ios::binary).read(head.data(), 1 << 20);
    EXPECT_EQ(head, std::string(1 << 20, '\0'));
}

// ---- Through the privileged helper, as on a Linux desktop ----

namespace {

// Everything below the helper's mount root, or "(none)": a run leaves it as it found it.
std::string runFolderState() {
    // error_code keeps a missing or unreadable root from throwing. "(none)" tells an absent root
    // apart from an empty one, whose state is "".
    std::error_code ec;
    if (!fs::exists(kHelperMountRoot, ec)) return "(none)";
    std::string s;
    for (const auto& e : fs::recursive_directory_iterator(kHelperMountRoot, ec))
        s += e.path().string() + "\n";
    return s;
}

// Mounts and FUSE daemons that name the helper's mount root.
std::string leftBehind() {
    std::string found;
    std::ifstream mi("/proc/self/mountinfo");
    std::string line;
    // The leading space ties the match to a mountinfo field that starts with the root.
    while (std::getline(mi, line))
        if (line.find(std::string(" ") + kHelperMountRoot) != std::string::npos) found += "mount: " + line + "\n";
    std::error_code ec;
    // Scans every process's command line as raw bytes, and skips any containing "--gtest" so that
    // the test runner started with such a flag is not reported.
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream f(e.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (cmd.find(kHelperMountRoot) != std::string::npos && cmd.find("--gtest") == std::string::npos)
            found += "process " + e.path().filename().string() + ": " + cmd + "\n";
    }
    return found;
}

// The tests compare these strings through EXPECT_TRUE(==), so a mismatch does not print a megabyte
// of data.
std::string head(const LoopDisk& stick, size_t n = 1 << 20) {
    std::string b(n, '\0');
    std::ifstream(stick.image(), std::ios::binary).read(b.data(), std::streamsize(n));
    return b;
}

// Each line of output is parsed as one JSON value.
std::vector<Json> jsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(Json::parse(line));
    return lines;
}

// One CLI call runs ChooseISO, then ConfirmErase for a fresh run, then Prepare. Operation
// arguments are JSON arrays built from the drive id and the mode.
std::vector<std::string> cliPrepare(const std::string& iso, const std::string& id, const std::string& mode) {
    std::vector<std::string> argv{VESK_USB_CLI_BIN, "--events", "--iso", iso, "--yes", "ChooseISO"};
    if (mode == "fresh") argv.insert(argv.end(), {"ConfirmErase", Json::array({id}).dump()});
    argv.insert(argv.end(), {"Prepare", Json::array({id, mode}).dump()});
    return argv;
}

} // namespace

TEST_F(Sticks, TheCliWritesThroughTheHelperFreshThenUpdateAndLeavesTheMountRootAsFound) {
    LoopDisk stick(16 * GiB, "vesk-helper.img");
    chooseImage();
    // The helper mounts below kHelperMountRoot, and the state there before the runs must equal the
    // state after each of them.
    const std::string before = runFolderState();
    for (const std::string mode : {"fresh", "update"}) {
        SCOPED_TRACE(mode);
        auto r = runCommand(cliPrepare(iso.string(), stick.id(), mode));
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        std::vector<std::string> lines;
        double overall = 0;
        Json last;
        // overall is declared per mode, so each run's rise is checked from zero.
        for (const auto& j : jsonLines(r.out)) {
            if (j.value("event", "") == "log") lines.push_back(j["value"]);
            if (j.value("event", "") == "progress") {
                // The step starts are written out; the sum of weights before them may be one ulp above.
                EXPECT_GE(j["value"]["overall"].get<double>(), overall - 1e-9) << j;
                overall = j["value"]["overall"];
                last = j["value"];
            }
            if (j.value("op", "") == "Prepare") {
                EXPECT_EQ(j["result"]["ejected"], false) << "a loop device cannot be ejected";
            }
        }
        // The last progress event of each run is Done at step 4 with fraction and overall at 1,
        // the same as in the in-process runs.
        EXPECT_EQ(last, (Json{{"step", 4}, {"fraction", 1.0}, {"overall", 1.0}, {"detail", "Done"}}));
        ASSERT_GE(lines.size(), 7u) << r.out;
        if (mode == "fresh")
            EXPECT_EQ(lines[0],
                      "Erasing vesk-helper.img (17.2 GB, " + stick.device() + ") and creating VESKBOOT + VESK");
        else
            EXPECT_TRUE(lines[0].starts_with("Removing the old installer from " + std::string(kHelperMountRoot)))
                << lines[0];
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Copied 9 files (25 MB)"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Legacy BIOS boot code installed"), lines.end());
        EXPECT_TRUE(lines.back().starts_with("Finished in ")) << lines.back();
        checkStick(stick);
        EXPECT_EQ(runFolderState(), before);
        EXPECT_EQ(leftBehind(), "");
    }
}

TEST_F(Sticks, TheHelperRefusesWhatItMustNotWriteAndWhatTheUserCannotRead) {
    LoopDisk stick(16 * GiB, "vesk-refuse.img");
    chooseImage();
    // untouched is the stick's first MiB before any attempt, and no case may change it.
    const std::string before = runFolderState(), untouched = head(stick);
    // A world-readable copy of the image, so that only the drive can be the reason.
    TempDir shared;
    // The folder is rwx for the owner and r-x for others, and the copy is rw for the owner and
    // readable by others. The last case uses it, so that refusal can only come from the drive.
    fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    fs::copy_file(iso, shared / "vesk.iso");
    fs::permissions(shared / "vesk.iso", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Finds the disk that holds /, if any, so the helper can be shown to refuse it even with loop
    // disks allowed.
    auto findmnt = runCommand({"sh", "-c", "lsblk -no PKNAME \"$(findmnt -no SOURCE /)\" | head -n1"});
    const std::string rootDisk = trimSpace(findmnt.out);

    struct Case {
        std::string what, id;
        bool loops;
        std::optional<std::string> user;
        std::string image, want;
    };
    // A device path, a plain file and a loop device with loop support off all get the same message
    // as an unplugged drive.
    const std::string noLonger = "the selected drive is no longer connected";
    std::vector<Case> cases = {
        {"device path", stick.device(), true, {}, iso.string(), noLonger},
        {"regular file", stick.image(), true, {}, iso.string(), noLonger},
        {"loop device while loop disks are off", stick.id(), false, {}, iso.string(), noLonger},
        {"image the user cannot read", stick.id(), true, "65534", iso.string(), "permission denied"},
        {"loop device whose file the user cannot write", stick.id(), true, "65534", (shared / "vesk.iso").string(),
         "is not a drive this user may write"},
    };
    if (!rootDisk.empty()) cases.push_back({"root disk", rootDisk, true, {}, iso.string(), noLonger});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The two cases with a user set PKEXEC_UID to 65534, so reading the image and writing the
        // stick are judged for that user.
        ScopedEnv user("PKEXEC_UID", c.user);
        Request req;
        req.drive = Drive{};
        req.drive.ID = c.id;
        req.drive.Name = "vesk-refuse.img";
        req.drive.Size = 16 * GiB;
        req.ISOPath = c.image;
        req.Mode = "fresh";
        // Consent is built for the exact drive, so each refusal in the loop has valid consent and
        // fails for another reason.
        req.Consent = consentToken(req.drive);
        auto r = prepareThroughHelper(Context::background(), req, HelperLaunch{VESK_USB_BIN, false, "", c.loops});
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    }
    // The right drive without the consent for it.
    Request req;
    req.drive.ID = stick.id();
    req.drive.Name = "vesk-refuse.img";
    req.drive.Size = 16 * GiB;
    req.ISOPath = iso.string();
    req.Mode = "fresh";
    // A consent token for other values is refused with its own message, even for the right drive.
    req.Consent = "loop9||other|1";
    auto r = prepareThroughHelper(Context::background(), req, HelperLaunch{VESK_USB_BIN, false, "", true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "erasing was not confirmed");

    EXPECT_TRUE(head(stick) == untouched) << "the stick was written";
    EXPECT_EQ(runFolderState(), before);
}

namespace {

struct Watched {
    int status = 0;
    std::string out;
};

// Runs the CLI with its events read as they come; `onEvent` sees each one
// with the child's process id. Standard error goes to errPath.
Watched watchCli(const std::vector<std::string>& argv, const std::string& errPath,
                 const std::function<void(const Json&, pid_t)>& onEvent) {
    // execv needs mutable char* arguments, so the strings are copied and the array ends with
    // nullptr.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {-1, "pipe failed"};
    pid_t pid = ::fork();
    // In the child, stdout goes to the pipe and stderr to errPath; exit status 127 remains if
    // execv fails.
    if (pid == 0) {
        ::dup2(out[1], 1);
        int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(e, 2);
        ::close(out[0]);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Watched w;
    std::string pending;
    char buf[4096];
    ssize_t n;
    // Output is kept twice: all of it in out, and the not-yet-parsed part in pending until a
    // newline completes a line.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        pending.append(buf, size_t(n));
        w.out.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            // Parsing without exceptions turns a non-JSON line into a discarded value, which the
            // is_object check skips.
            auto j = Json::parse(pending.substr(0, nl), nullptr, false);
            pending.erase(0, nl + 1);
            // onEvent runs inside this read loop, so the child's output is not read while it
            // works.
            if (j.is_object()) onEvent(j, pid);
        }
    }
    ::close(out[0]);
    ::waitpid(pid, &w.status, 0);
    return w;
}

bool copying(const Json& j) {
    // The first step 1 report has fraction 0, so a fraction above 0 means bytes are already being
    // copied.
    return j.value("event", "") == "progress" && j["value"]["step"] == 1 && j["value"]["fraction"].get<double>() > 0;
}

} // namespace

TEST_F(Sticks, ASignalToTheCliMidCopyCancelsAndLeavesNoMountDaemonOrFolder) {
    LoopDisk stick(16 * GiB, "vesk-cancel.img");
    // A 256 MiB kernel keeps the copy going long enough to signal it midway.
    chooseImage(256 << 20);
    const std::string before = runFolderState();
    std::string errPath = (dir / "cli.err").string();
    // sent ensures only one signal is sent, even though many copy reports arrive.
    bool sent = false;
    auto w = watchCli(cliPrepare(iso.string(), stick.id(), "fresh"), errPath, [&](const Json& j, pid_t pid) {
        if (!sent && copying(j)) {
            ::kill(pid, SIGTERM);
            sent = true;
        }
    });
    ASSERT_TRUE(sent) << w.out;
    // 143 is 128 plus SIGTERM's 15.
    EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 143) << w.status;
    EXPECT_EQ(readText(errPath), "cancelled\n");
    EXPECT_EQ(w.out.find("\"op\":\"Prepare\""), std::string::npos) << "no result after a cancel";
    EXPECT_EQ(leftBehind(), "");
    EXPECT_EQ(runFolderState(), before);
}

// Two processes on one stick: the second is refused before it touches
// anything, and the first finishes a stick that passes every check.
TEST_F(Sticks, ASecondPreparationOfTheSameStickFromAnotherProcessIsRefusedWhileTheFirstCopies) {
    LoopDisk stick(16 * GiB, "vesk-twice.img");
    chooseImage(256 << 20);
    // A fresh run comes first, so the stick holds the Vesk partitions that the update needs.
    ASSERT_EQ(runCommand(cliPrepare(iso.string(), stick.id(), "fresh")).status, 0);
    const std::string before = runFolderState();
    std::optional<vesk::test::Run> second;
    auto first = watchCli(cliPrepare(iso.string(), stick.id(), "update"), (dir / "first.err").string(),
                          [&](const Json& j, pid_t) {
                              // The second run is started and waited for inside the callback, so
                              // the first run's output waits in the pipe until the second has been
                              // refused.
                              if (!second && copying(j))
                                  second = runCommand(cliPrepare(iso.string(), stick.id(), "update"));
                          });
    ASSERT_TRUE(second) << first.out;
    EXPECT_NE(second->status, 0);
    EXPECT_NE((second->out + second->err).find("another preparation of this stick is running"), std::string::npos)
        << second->out << second->err;
    EXPECT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << first.out;
    // The first run still completes a stick that passes every outside check.
    checkStick(stick);
    EXPECT_EQ(runFolderState(), before);
    EXPECT_EQ(leftBehind(), "");
}

namespace {

// A test user, a private system bus with polkitd on it and the program's
// policy among polkit's actions; all of it gone again when this goes.
class PolkitBus {
public:
    static constexpr const char* kUser = "vesk-e2e";
    static constexpr const char* kSocket = "/run/dbus/system_bus_socket";
    const fs::path policy = "/usr/share/polkit-1/actions/org.quarn.VeskUSB.policy";
    const fs::path rule = "/etc/polkit-1/rules.d/49-vesk-usb-e2e.rules";
    std::string why; // why the bus could not be set up; empty when it runs

    // Each step that fails sets why and returns; the destructor then undoes whatever was set up
    // before that point.
    PolkitBus() {
        for (const char* tool : {"/usr/bin/pkexec", "/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon"})
            if (!fs::exists(tool)) {
                why = std::string(tool) + " is not installed";
                return;
            }
        // A socket that answers belongs to a running system bus, which this must not replace; one
        // that does not answer is removed.
        if (fs::exists(kSocket)) {
            if (runCommand({"dbus-send", "--system", "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.GetId"})
                    .status == 0) {
                why = "a system bus runs already";
                return;
            }
            fs::remove(kSocket); // stale, from a bus that is gone
        }
        fs::remove("/run/dbus/pid");
        // userdel runs first so that useradd starts with no such user.
        runCommand({"userdel", kUser});
        auto add = runCommand({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser});
        if (add.status != 0) {
            why = "useradd: " + add.err;
            return;
        }
        madeUser_ = true;
        fs::create_directories("/run/dbus");
        // The bus configuration lets any user own names and send or receive every message type,
        // which is what polkitd and pkexec need here.
        writeFile(dir_ / "system.conf",
                  std::string(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)") +
                      kSocket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)");
        // --print-pid writes the daemon's pid to standard output; it is kept so the destructor can
        // stop the daemon.
        auto bus = runCommand({"dbus-daemon", "--config-file=" + (dir_ / "system.conf").string(), "--fork",
                               "--print-pid", "--nopidfile"});
        if (bus.status != 0) {
            why = "dbus-daemon: " + bus.err;
            return;
        }
        bus_ = std::stoi(bus.out);

        // An existing policy file is saved so the destructor can put it back.
        if (fs::exists(policy)) oldPolicy_ = readText(policy);
        std::string text = readText(fs::path(VESK_SOURCE_DIR) / "packaging/linux/org.quarn.VeskUSB.policy.in");
        // The policy names this build's program, as an installed one names the installed program.
        const std::string open = "exec.path\">", close = "</annotate>";
        // The text between exec.path"> and the next </annotate> is replaced with this build's
        // program path.
        size_t from = text.find(open) + open.size();
        text.replace(from, text.find(close, from) - from, VESK_USB_BIN);
        writeFile(policy, text);

        // polkitd runs in its own session with stdio on /dev/null; its pid is kept so it can be
        // stopped later.
        polkitd_ = ::fork();
        if (polkitd_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            ::setsid();
            ::execl("/usr/lib/polkit-1/polkitd", "polkitd", "--no-debug", nullptr);
            ::_exit(127);
        }
        // Waits up to 10 s, 100 times 0.1 s, for polkitd to own its name on the bus.
        for (int i = 0; i < 100 && !answers("org.freedesktop.PolicyKit1"); ++i)
            ::usleep(100000);
        if (!answers("org.freedesktop.PolicyKit1")) why = "polkitd did not come up on the bus";
    }

    // Undoes setup in reverse: the rule, polkitd (waited for), the bus (polled with kill 0 for up
    // to 5 s), the socket, the policy (restored or removed), then the user.
    ~PolkitBus() {
        fs::remove(rule);
        if (polkitd_ > 0) {
            ::kill(polkitd_, SIGTERM);
            ::waitpid(polkitd_, nullptr, 0);
        }
        if (bus_ > 0) ::kill(bus_, SIGTERM);
        for (int i = 0; i < 50 && bus_ > 0 && ::kill(bus_, 0) == 0; ++i)
            ::usleep(100000);
        fs::remove(kSocket);
        if (oldPolicy_)
            writeFile(policy, *oldPolicy_);
        else
            fs::remove(policy);
        if (madeUser_) runCommand({"userdel", kUser});
    }

    // The same command as the test user, in a session of its own without a
    // terminal and with nothing of our environment but PATH and loop disks.
    static std::vector<std::string> asUser(const std::vector<std::string>& argv) {
        std::vector<std::string> all{"setpriv",
                                     std::string("--reuid=") + kUser,
                                     std::string("--regid=") + kUser,
                                     "--clear-groups",
                                     "setsid",
                                     "env",
                                     "-i",
                                     "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     "VESK_USB_LOOP_DISKS=1"};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

    // Puts the rule granting the test user the action in place (or takes it
    // away) and waits until polkitd acts on it.
    bool grant(bool on) {
        // The rule answers yes for the prepare action, and only for the test user.
        if (on)
            writeFile(rule, std::string("polkit.addRule(function(action, subject) {\n"
                                        "  if (action.id == \"org.quarn.VeskUSB.prepare\" && subject.user == \"") +
                                kUser + "\") return polkit.Result.YES;\n});\n");
        else
            fs::remove(rule);
        // exec replaces the shell with pkcheck, so $$ is pkcheck's own pid and the subject is a
        // process owned by the test user.
        auto check = asUser({"sh", "-c", "exec pkcheck --action-id org.quarn.VeskUSB.prepare --process $$"});
        // Polls for up to 10 s until pkcheck's result agrees with on, meaning polkitd has taken up
        // the change.
        for (int i = 0; i < 100; ++i) {
            if ((runCommand(check).status == 0) == on) return true;
            ::usleep(100000);
        }
        return false;
    }

private:
    // True only when the bus replies and the reply contains "boolean true".
    static bool answers(const std::string& name) {
        auto r = runCommand({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                             "org.freedesktop.DBus.NameHasOwner", "string:" + name});
        return r.status == 0 && r.out.find("boolean true") != std::string::npos;
    }

    TempDir dir_;
    bool madeUser_ = false;
    // -1 means not started, and the destructor signals only positive pids.
    pid_t bus_ = -1, polkitd_ = -1;
    std::optional<std::string> oldPolicy_;
};

} // namespace

TEST_F(Sticks, AnOrdinaryUserPreparesThroughPkexecOnlyWhilePolkitGrantsIt) {
    PolkitBus polkit;
    if (!polkit.why.empty()) GTEST_SKIP() << polkit.why;
    LoopDisk stick(16 * GiB, "vesk-user.img");
    chooseImage();
    // The user may read the image and write the stick's file, nothing more.
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(iso, fs::perms::others_read, fs::perm_options::add);
    fs::permissions(fs::path(stick.image()).parent_path(), fs::perms::others_exec, fs::perm_options::add);
    // Owning the backing file is what lets the helper accept the loop device as writable by this
    // user.
    ASSERT_EQ(runCommand({"chown", PolkitBus::kUser, stick.image()}).status, 0);
    const std::string before = runFolderState();

    ASSERT_TRUE(polkit.grant(true)) << "polkitd did not take up the rule";
    // The CLI runs as the test user, so the writing has to go through pkexec and the helper.
    auto r = runCommand(PolkitBus::asUser(cliPrepare(iso.string(), stick.id(), "fresh")));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("\"Legacy BIOS boot code installed\""), std::string::npos) << r.out;
    checkStick(stick);
    EXPECT_EQ(runFolderState(), before);

    ASSERT_TRUE(polkit.grant(false)) << "polkitd did not drop the rule";
    const std::string written = head(stick);
    // With the rule removed, the same call exits with status 1 and only the authorization message
    // on stderr, and the first MiB is unchanged.
    r = runCommand(PolkitBus::asUser(cliPrepare(iso.string(), stick.id(), "fresh")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kAuthFailed) + "\n");
    EXPECT_TRUE(head(stick) == written) << "the stick was written without authorization";
    EXPECT_EQ(runFolderState(), before);
}
