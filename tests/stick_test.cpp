// Preparing real loop-device sticks through App, as the page does, then
// checking them from outside with the system's own tools (root; runs alone).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "app/app.h"
#include "app/operations.h"
#include "stick/platform/linux.h"
#include "support/iso_builder.h"
#include "support/loop_disk.h"
#include "support/recording_frontend.h"
#include "support/run.h"
#include "support/temp_dir.h"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;

namespace {

constexpr int64_t GiB = int64_t(1) << 30;

// A boot code file of three sectors: code in sector 0 and 2, signature in 0.
std::string bootBlob() {
    std::string b(2048, '\0');
    for (size_t i = 0; i < 440; ++i) b[i] = char(0xEB ^ i);
    b[510] = char(0x55);
    b[511] = char(0xAA);
    for (size_t i = 1024; i < 1536; ++i) b[i] = char(i);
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
        for (auto it = points.rbegin(); it != points.rend(); ++it) runCommand({"umount", *it});
    }
};

// Wraps the real platform; `afterSync` runs between copying and verifying.
class Tampering : public Platform {
public:
    explicit Tampering(std::shared_ptr<LinuxPlatform> real) : real_(std::move(real)) {}
    std::function<void()> afterSync;
    Expected<std::vector<Drive>> listDrives() override { return real_->listDrives(); }
    Expected<Mounts> partition(const Context& c, const LogFunc& l, const Drive& d) override {
        return real_->partition(c, l, d);
    }
    Expected<Mounts> locate(const Context& c, const LogFunc& l, const Drive& d) override {
        return real_->locate(c, l, d);
    }
    Expected<std::unique_ptr<Reader>> openUncached(const std::string& p) override { return real_->openUncached(p); }
    void syncAll() override {
        real_->syncAll();
        if (afterSync) afterSync();
    }
    Status finish(const Context& c, const Drive& d) override { return real_->finish(c, d); }
    Status writeBootCode(const Context& c, std::span<const uint8_t> b, const LogFunc& l, const Drive& d) override {
        return real_->writeBootCode(c, b, l, d);
    }

private:
    std::shared_ptr<LinuxPlatform> real_;
};

struct Sticks : ::testing::Test {
    TempDir dir;
    MountsUnder mounts{dir.path()};
    std::shared_ptr<RecordingFrontend> fe = std::make_shared<RecordingFrontend>();
    std::shared_ptr<Tampering> platform;
    App app;
    Operations ops = operations(app);
    fs::path iso;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        ::setenv("VESK_USB_LOOP_DISKS", "1", 1);
        auto linux = std::make_shared<LinuxPlatform>();
        linux->setMountRoot((dir / "mnt").string());
        linux->setExecutable(VESK_USB_BIN);
        linux->setPrivileged(true);
        platform = std::make_shared<Tampering>(linux);
        setPlatform(platform);
        app.startup({Context::background(), fe});
    }
    void TearDown() override {
        setPlatform(nullptr);
        ::unsetenv("VESK_USB_LOOP_DISKS");
    }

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
        auto r = ops["Drives"](Json::array({true}));
        EXPECT_TRUE(r) << r.error().message();
        if (!r) return Json();
        for (const auto& d : **r)
            if (d["id"] == id) return d;
        ADD_FAILURE() << id << " not listed";
        return Json();
    }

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
        for (const auto& e : fe->events("log")) lines.push_back(e.value.get<std::string>());
        return lines;
    }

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
        auto dump = runCommand({"sfdisk", "--dump", stick.device()});
        ASSERT_EQ(dump.status, 0) << dump.err;
        std::string p1 = stick.partition(1), p2 = stick.partition(2);
        EXPECT_NE(dump.out.find(p1 + " : start=        2048, size=     8388608, type=c, bootable"), std::string::npos)
            << dump.out;
        EXPECT_NE(dump.out.find(p2 + " : start=     8390656, size=    25163776, type=7"), std::string::npos)
            << dump.out;
        auto fat = runCommand({"fsck.vfat", "-n", p1});
        EXPECT_EQ(fat.status, 0) << fat.out << fat.err;
        auto exfat = runCommand({"fsck.exfat", "-n", p2});
        EXPECT_EQ(exfat.status, 0) << exfat.out << exfat.err;

        fs::path want = dir / "extracted";
        fs::remove_all(want);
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
        EXPECT_TRUE(std::regex_match(marker, std::regex("\\{\n  \"version\": \"v0.7 \\\\u003crc\\\\u003e \\\\u0026 more\",\n"
                                                        "  \"prepared\": \"[0-9T:.-]+Z\",\n  \"tool\": \"usb-v1.1\"\n\\}\n")))
            << marker;
        fs::path data = mountReadOnly(p2, false);
        EXPECT_TRUE(fs::is_directory(data / "vesk-logs"));
        EXPECT_TRUE(fs::is_directory(data / "vesk-certs"));
        mounts.release();

        std::string blob = bootBlob();
        std::string head(2048, '\0');
        std::ifstream(stick.image(), std::ios::binary).read(head.data(), 2048);
        EXPECT_EQ(head.substr(0, 440), blob.substr(0, 440));
        EXPECT_EQ(uint8_t(head[446]), 0x80);
        EXPECT_EQ(uint8_t(head[446 + 16]), 0);
        EXPECT_EQ(uint8_t(head[510]), 0x55);
        EXPECT_EQ(uint8_t(head[511]), 0xAA);
        EXPECT_EQ(head.substr(512, 1024), blob.substr(512, 1024));
    }
};

} // namespace

TEST_F(Sticks, FreshThenUpdateMakeAStickThatPassesEveryOutsideCheckAndKeepTheData) {
    LoopDisk stick(16 * GiB, "vesk-e2e.img");
    chooseImage();
    auto r = prepare(pageDrive(stick.id()), "fresh");
    ASSERT_TRUE(r) << r.error().message();
    // A loop device cannot be ejected; the run still succeeds and says so.
    EXPECT_EQ((**r)["ejected"], false);
    auto lines = logs();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "Erasing vesk-e2e.img (17.2 GB, " + stick.device() + ") and creating VESKBOOT + VESK");
    EXPECT_TRUE(lines[1].starts_with("mkfs.exfat: ")) << lines[1];
    EXPECT_EQ(lines[3], "Copied 9 files (25 MB)");
    EXPECT_EQ(lines[4], "All files verified");
    EXPECT_EQ(lines[5], "Legacy BIOS boot code installed");
    EXPECT_TRUE(lines[6].starts_with("Could not eject automatically: eject " + stick.device())) << lines[6];
    EXPECT_TRUE(lines[7].starts_with("Finished in ")) << lines[7];
    checkStick(stick);

    // Plant a backup on VESK, then update: only the installer is replaced.
    {
        fs::path data = dir / "plant";
        fs::create_directories(data);
        ASSERT_EQ(runCommand({"mount.exfat-fuse", stick.partition(2), data.string()}).status, 0);
        fs::create_directories(data / "backups");
        std::ofstream(data / "backups/oven-2026-12-01.tar") << "the oven's settings";
        mounts.release();
    }
    fe = std::make_shared<RecordingFrontend>();
    app.startup({Context::background(), fe});
    Json drive = pageDrive(stick.id());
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
    std::string content = pseudoRandom(24 << 20, 11);
    platform->afterSync = [&] {
        // Below the file system: find the file's bytes on the partition and flip one bit.
        int fd = ::open(stick.partition(1).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::string area(64 << 20, '\0');
        ASSERT_EQ(::pread(fd, area.data(), area.size(), 0), ssize_t(area.size()));
        auto at = area.find(content.substr(4096, 64));
        ASSERT_NE(at, std::string::npos);
        char c = char(area[at + 10] ^ 0x10);
        ASSERT_EQ(::pwrite(fd, &c, 1, off_t(at + 10)), 1);
        ::fsync(fd);
        ::close(fd);
    };
    auto r = prepare(pageDrive(stick.id()), "fresh");
    ASSERT_FALSE(r);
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
    ASSERT_EQ(runCommand({"mount", "-t", "tmpfs", "-o", "size=48m", "none", small.string()}).status, 0);
    struct Unmount {
        fs::path p;
        ~Unmount() { runCommand({"umount", "-l", p.string()}); }
    } unmountSmall{small};
    std::string image = (small / "tiny.img").string();
    { std::ofstream create(image); }
    fs::resize_file(image, uint64_t(16 * GiB));
    auto att = runCommand({"losetup", "--find", "--partscan", "--show", image});
    ASSERT_EQ(att.status, 0) << att.err;
    std::string dev = att.out.substr(0, att.out.find('\n'));
    struct Detach {
        std::string dev;
        MountsUnder& m;
        ~Detach() {
            m.release();
            runCommand({"partx", "--delete", dev});
            runCommand({"losetup", "--detach", dev});
        }
    } detach{dev, mounts};

    chooseImage(64 << 20);
    auto r = prepare(pageDrive(dev.substr(5)), "fresh");
    ASSERT_FALSE(r);
    // The lost writes surface when the copy is read back from the stick.
    EXPECT_TRUE(r.error().message().starts_with("writing live/vmlinuz to the stick: ") ||
                r.error().message() == "live/vmlinuz on the stick does not match the ISO; the stick may be faulty")
        << r.error().message();
    for (const auto& line : logs()) EXPECT_FALSE(line.starts_with("Finished in")) << line;
}

TEST_F(Sticks, AVanishedDriveFailsBeforeAnythingIsWritten) {
    auto stick = std::make_unique<LoopDisk>(16 * GiB, "vesk-gone.img");
    chooseImage();
    std::string image = stick->image();
    Json drive = pageDrive(stick->id());
    fe->answerQuestion("Erase");
    ASSERT_TRUE(ops["ConfirmErase"](Json::array({drive})));
    // Keep the image file to look at afterwards.
    fs::path kept = dir / "kept.img";
    fs::create_hard_link(image, kept);
    stick.reset();
    auto r = ops["Prepare"](Json::array({drive, "fresh"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the selected drive is no longer connected");
    std::string head(1 << 20, 'x');
    std::ifstream(kept, std::ios::binary).read(head.data(), 1 << 20);
    EXPECT_EQ(head, std::string(1 << 20, '\0'));
}
