// The preparation pipeline on folders standing in for the stick's partitions.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "stick/iso/iso.h"
#include "stick/prepare.h"
#include "support/fake_platform.h"
#include "support/iso_builder.h"
#include "support/raw_iso.h"
#include "support/temp_dir.h"
#include "util/file_lock.h"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;

namespace {

// A boot code file with its signature and code in sectors 0 and 1.
std::string bootBlob() {
    // The blob is 2048 zero bytes with bytes 0-439 filled, the signature at 510-511 and one byte
    // at 600, inside the second 512-byte sector. The fresh-run test compares the platform's boot
    // code with all 2048 bytes, so it would notice if only sector 0 were handed on.
    std::string b(2048, '\0');
    for (size_t i = 0; i < 440; ++i)
        b[i] = char(0x90);
    b[510] = char(0x55);
    b[511] = char(0xAA);
    b[600] = 'x';
    return b;
}

// Each test gets a fresh temporary folder whose boot and data subfolders the FakePlatform treats
// as the stick's two mounted partitions. The vectors record every progress report, every log line
// and their interleaving, so tests can check both content and order.
struct Pipeline : ::testing::Test {
    TempDir dir;
    fs::path boot = dir / "boot", data = dir / "data";
    std::shared_ptr<FakePlatform> fake;
    std::vector<Progress> reports;
    std::vector<std::string> logs;
    // Lets a test see whether a log line came before or after a given progress report.
    std::vector<std::string> order; // "log:..." and "step:N" interleaved

    void SetUp() override {
        fs::create_directories(boot);
        fs::create_directories(data);
        fake = std::make_shared<FakePlatform>(boot, data);
        // Only disk3 and disk4 are listed at first. Requests default to disk4, and tests that use
        // disk5 or disk6 push those drives before preparing, because a drive missing from this
        // list is refused as no longer connected.
        fake->drives = {stickDrive("disk3"), stickDrive("disk4")};
    }

    // Every call writes to the same dir/vesk.iso. The 3 MiB pseudo-random kernel gives the copy
    // something to measure, empty.txt covers a zero-length file, and bios=false leaves out
    // boot/grub/vesk-bios.img so the UEFI-only path runs.
    std::string image(bool bios = true) {
        auto tree = IsoTree::installer()
                        .file("vesk-version.txt", "v0.7\n")
                        .file("live/vmlinuz", pseudoRandom(3 << 20, 7))
                        .file("empty.txt", "");
        if (bios) tree.file("boot/grub/vesk-bios.img", bootBlob());
        return buildISO(tree, dir / "vesk.iso").string();
    }

    // The defaults give a fresh run on disk4. The callbacks capture this, so the request must not
    // outlive the fixture.
    Request request(const std::string& iso, const std::string& mode = "fresh", Drive d = stickDrive("disk4")) {
        Request r;
        r.drive = std::move(d);
        r.ISOPath = iso;
        r.Mode = mode;
        // Each report is kept whole and is also entered in order as "step:N", next to the
        // "log:..." entries.
        r.OnProgress = [this](const Progress& p) {
            reports.push_back(p);
            order.push_back("step:" + std::to_string(p.Step));
        };
        r.OnLog = [this](const std::string& line) {
            logs.push_back(line);
            order.push_back("log:" + line);
        };
        return r;
    }

    // Every file of the image is on the boot folder with its content.
    void expectInstallerCopied() {
        // The first four paths are not added by image(), so they come from IsoTree::installer().
        // Only their existence is checked; content is compared only for the large file and the
        // empty one.
        for (const char* p : {"live/filesystem.squashfs", "EFI/boot/bootx64.efi", "boot/grub/grub.cfg", ".disk/info",
                              "vesk-version.txt", "live/vmlinuz", "empty.txt"})
            EXPECT_TRUE(fs::is_regular_file(boot / p)) << p;
        EXPECT_EQ(readText(boot / "live/vmlinuz"), pseudoRandom(3 << 20, 7));
        EXPECT_EQ(fs::file_size(boot / "empty.txt"), 0u);
    }
};

// The reports of a whole run: step 0 twice without measure, copy and verify
// from 0 to 1, step 3, step 4 twice; the overall figure never goes back.
void expectReportShape(const std::vector<Progress>& r) {
    // Guards the fixed indexes used below, which are r[1] and the last three reports.
    ASSERT_GE(r.size(), 8u);
    // Progress fields are step, fraction, overall and detail, in that order. A fraction of -1
    // marks a step reported without a measure, and a run starts at overall 0.
    EXPECT_EQ(r[0], (Progress{0, -1, 0, "Checking the drive"}));
    EXPECT_EQ(r[1].Step, 0);
    EXPECT_EQ(r[1].Fraction, -1);
    for (size_t i = 1; i < r.size(); ++i) {
        EXPECT_GE(r[i].Step, r[i - 1].Step) << i;
        // Overall is summed from step weights, so a drop of up to 1e-12 is taken as rounding and
        // not as going back.
        EXPECT_GE(r[i].Overall, r[i - 1].Overall - 1e-12) << i;
    }
    // Step 1 is the copy and step 2 the verify. Each opens with fraction 0 and no detail, every
    // later report names something, and each ends at fraction 1. The overall values at their ends,
    // 0.60 and 0.93, together with 0.95 before Done, give the verify 0.33 of the run, the boot
    // code 0.02, and writing out plus ejecting 0.05.
    for (int64_t s : {1, 2}) {
        std::vector<Progress> of;
        for (const auto& p : r)
            if (p.Step == s) of.push_back(p);
        ASSERT_GE(of.size(), 2u);
        EXPECT_EQ(of.front().Fraction, 0);
        EXPECT_EQ(of.front().Detail, "");
        EXPECT_DOUBLE_EQ(of.back().Fraction, 1);
        EXPECT_DOUBLE_EQ(of.back().Overall, s == 1 ? 0.60 : 0.93);
        for (size_t i = 1; i < of.size(); ++i)
            EXPECT_FALSE(of[i].Detail.empty());
    }
    // A run ends with three fixed reports: boot code at 0.93, writing out at 0.95, then Done at
    // step 4 with both fraction and overall at 1.
    const Progress& last = r.back();
    EXPECT_EQ(last, (Progress{4, 1, 1, "Done"}));
    const Progress& before = r[r.size() - 2];
    EXPECT_EQ(before.Step, 4);
    EXPECT_EQ(before.Detail, "Writing out and ejecting");
    EXPECT_DOUBLE_EQ(before.Overall, 0.95);
    const Progress& boot = r[r.size() - 3];
    EXPECT_EQ(boot.Step, 3);
    EXPECT_EQ(boot.Detail, "Installing the boot code");
    EXPECT_DOUBLE_EQ(boot.Overall, 0.93);
}

} // namespace

TEST_F(Pipeline, FreshRunCopiesVerifiesMarksInstallsBootCodeAndEjects) {
    auto iso = image();
    // The fake fills both of Prepare's platform arguments.
    auto res = Prepare(Context::background(), *fake, *fake, request(iso));
    ASSERT_TRUE(res) << res.error().message();
    // Result{true, ""} is a run that ejected the stick and carries no note; the eject-refusal case
    // further down gives false and a note.
    EXPECT_EQ(*res, (Result{true, ""}));

    // The log follows the run's order. "Copied 8 files (3 MB)" counts the installer's four files,
    // the three that image() adds, and the boot code file; the 3 MiB kernel, 3,145,728 bytes,
    // rounds to 3 MB.
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "Erasing SanDisk Ultra (15.5 GB, /dev/disk4) and creating VESKBOOT + VESK",
                        "diskutil: Finished partitioning on disk4",
                        "Boot partition: " + boot.string() + ", data partition: " + data.string(),
                        "Copied 8 files (3 MB)",
                        "All files verified",
                        "Legacy BIOS boot code installed",
                        "Ejected; safe to unplug",
                    }));
    expectReportShape(reports);
    EXPECT_EQ(reports[1].Detail, "Erasing and partitioning SanDisk Ultra");
    // Partitioning comes first, and the boot code is written only after the sync that follows the
    // copy. finish, the eject, is the last call and receives the device path.
    EXPECT_EQ(fake->calls(),
              (std::vector<std::string>{"partition disk4", "sync", "bootcode disk4", "finish /dev/disk4"}));
    // The whole boot code file reaches the platform, not only its first sector.
    EXPECT_EQ(fake->bootCode(), [] {
        auto b = bootBlob();
        return std::vector<uint8_t>(b.begin(), b.end());
    }());

    expectInstallerCopied();
    std::string marker = readText(boot / "vesk-usb.json");
    // The marker is fixed-format JSON. Its version is vesk-version.txt without the newline,
    // prepared is a UTC time whose optional fraction ends in a non-zero digit, and tool is a fixed
    // string.
    EXPECT_TRUE(std::regex_match(
        marker, std::regex("\\{\n  \"version\": \"v0.7\",\n  \"prepared\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"
                           "(\\.\\d*[1-9])?Z\",\n  \"tool\": \"usb-v1.1\"\n\\}\n")))
        << marker;
    EXPECT_TRUE(fs::is_directory(data / "vesk-logs"));
    EXPECT_TRUE(fs::is_directory(data / "vesk-certs"));
}

TEST_F(Pipeline, WithoutBootCodeItSaysSoFirstAndSkipsOnlyThatStep) {
    auto iso = image(false);
    auto res = Prepare(Context::background(), *fake, *fake, request(iso));
    ASSERT_TRUE(res) << res.error().message();
    // The UEFI-only warning must be the very first callback, ahead of the step 0 report, so it is
    // seen before the drive is touched.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order[0], "log:This ISO has no boot/grub/vesk-bios.img; the stick will boot on UEFI computers only.");
    EXPECT_EQ(order[1], "step:0");
    expectReportShape(reports);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Legacy BIOS boot code installed"), 0);
    // Without the boot code file only the bootcode call is dropped; the other calls stay the same.
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"partition disk4", "sync", "finish /dev/disk4"}));
}

TEST_F(Pipeline, DriveChecksAndModeRefuseBeforeAnythingIsWritten) {
    auto iso = image();
    // Same id as the listed disk4 but a different name, so the drive looks swapped since it was
    // chosen.
    Drive renamed = stickDrive("disk4");
    renamed.Name = "Kingston";
    // 8,000,000,000 bytes is shown as 8.0 GB, which is below the 16 GB minimum.
    Drive tiny = stickDrive("disk5");
    tiny.Size = 8000000000;
    // The true argument makes disk6 count as a Vesk stick. The empty-mode case therefore shows
    // that the mode is checked even where an update would be allowed.
    Drive vesk = stickDrive("disk6", true);
    struct Case {
        const char* name;
        Drive requested;
        std::string mode;
        std::string error;
    };
    std::vector<Case> cases = {
        {"unplugged", stickDrive("disk9"), "fresh", "the selected drive is no longer connected"},
        {"replaced", renamed, "fresh",
         "the selected drive changed (was Kingston 15.5 GB, now SanDisk Ultra 15.5 GB); please choose it again"},
        {"too small now", tiny, "fresh", "Too small: at least 16 GB is needed (this drive has 8.0 GB)"},
        {"update without both labels", stickDrive("disk4"), "update",
         "this drive is not a Vesk stick; choose \"Erase\" instead"},
        {"mode with a capital", stickDrive("disk4"), "Fresh", "unknown mode \"Fresh\""},
        {"empty mode on a Vesk stick", vesk, "", "unknown mode \"\""},
    };
    // The drive checks read the current listing, so tiny is listed with its 8 GB size while disk9
    // is absent.
    fake->drives.push_back(tiny);
    fake->drives.push_back(vesk);
    // A file on the data partition that every refusal must leave unchanged.
    fs::create_directories(data / "backups");
    std::ofstream(data / "backups/oven.tar") << "keep";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = Prepare(Context::background(), *fake, *fake, request(iso, c.mode, c.requested));
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(), c.error);
    }
    // Not a single platform call is made: every refusal happens before partitioning or locating.
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_TRUE(fs::is_empty(boot));
    EXPECT_EQ(readText(data / "backups/oven.tar"), "keep");
}

// While one run holds the drive, another of the same drive, in either mode,
// is refused before it writes; other drives and later runs are not held up.
TEST_F(Pipeline, ASecondRunOfTheSameDriveIsRefusedWhileTheFirstHoldsIt) {
    auto iso = image();
    // disk6 is a Vesk stick, so update is allowed and only the lock can refuse it. old.txt stands
    // in for the first run's files.
    fake->drives.push_back(stickDrive("disk6", true));
    std::ofstream(boot / "old.txt") << "the first run's";
    {
        // The platform gives the lock path for the drive, and tryTake holds the lock until the end
        // of this block.
        auto path = fake->diskLockPath(stickDrive("disk6"));
        auto held = FileLock::tryTake(*path);
        ASSERT_TRUE(held && *held);
        // Both modes are refused with the same message, and neither calls() nor the boot folder
        // changes.
        for (const std::string mode : {"fresh", "update"}) {
            auto res = Prepare(Context::background(), *fake, *fake, request(iso, mode, stickDrive("disk6", true)));
            ASSERT_FALSE(res) << mode;
            EXPECT_EQ(res.error().message(), "another preparation of this stick is running");
        }
        EXPECT_TRUE(fake->calls().empty());
        EXPECT_EQ(readText(boot / "old.txt"), "the first run's");
        // The lock is per drive, so disk4 prepares fully while disk6 is held.
        EXPECT_TRUE(Prepare(Context::background(), *fake, *fake, request(iso, "fresh", stickDrive("disk4"))));
    }
    // Once held is released at the end of the block, the same update succeeds, and the run removes
    // its own lock file.
    EXPECT_TRUE(Prepare(Context::background(), *fake, *fake, request(iso, "update", stickDrive("disk6", true))));
    EXPECT_FALSE(fs::exists(*fake->diskLockPath(stickDrive("disk6")))) << "the lock goes with the run";
}

// An image the boot partition cannot take is found out before the stick is
// touched: names FAT32 takes for one, or more than the partition holds.
TEST_F(Pipeline, ImagesTheBootPartitionCannotTakeAreRefusedBeforeAnythingIsWritten) {
    // Two names that differ only in case, kept apart by Rock Ridge names in the ISO, cannot both
    // be stored on FAT32.
    auto clash = buildISO(IsoTree::installer().file("docs/A.txt", "1").file("docs/a.txt", "2"), dir / "clash.iso",
                          IsoNames::rockRidge);
    RawInstaller l;
    l.installer();
    // room is the boot partition's size in bytes. Each file is one byte over half of it, so the
    // two files together always exceed it.
    const int64_t room = kBootCluster * kBootClusters, half = room / 2 + 1;
    l.root.push_back(RawISO::file("A", 64, uint32_t(half)));
    l.root.push_back(RawISO::file("B", 64, uint32_t(half)));
    // The saved image is only 64 sectors plus one file's length, far less than the two files
    // claim, so the refusal rests on the sizes the directory records.
    auto full = l.save(dir / "full.iso", 64 * 2048 + half);
    fake->drives.push_back(stickDrive("disk6", true));
    // Only the endings of the messages are compared. The size message gives the needed and
    // available bytes, with the need being room plus 14 boot clusters; both figures round to 4.3
    // GB.
    const std::pair<fs::path, std::string> images[] = {
        {clash, " in the ISO differ only in letter case, and FAT32 cannot store both"},
        {full, fmt::format("this ISO needs 4.3 GB ({} bytes) on the stick's boot partition, which holds 4.3 GB ({} "
                           "bytes)",
                           room + 14 * kBootCluster, room)},
    };
    // Both modes are refused on a drive that would allow an update, before the stick is touched.
    for (const auto& [image, error] : images)
        for (const char* mode : {"fresh", "update"}) {
            SCOPED_TRACE(image.filename().string() + " " + mode);
            auto res =
                Prepare(Context::background(), *fake, *fake, request(image.string(), mode, stickDrive("disk6", true)));
            ASSERT_FALSE(res);
            EXPECT_TRUE(res.error().message().ends_with(error)) << res.error().message();
        }
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_TRUE(fs::is_empty(boot));
}

TEST_F(Pipeline, UpdateEmptiesTheBootPartitionButKeepsItsSystemFolderAndEveryDataFile) {
    auto iso = image();
    // Only disk4 is listed, now as a Vesk stick, so an update is allowed.
    fake->drives = {stickDrive("disk4", true)};
    // An old marker, a hidden file and an old file in a subfolder must all be removed; the system
    // folder and both data files must stay.
    std::ofstream(boot / "vesk-usb.json") << "{\"version\": \"v0.6\"}\n";
    std::ofstream(boot / ".hidden") << "old";
    fs::create_directories(boot / "live");
    std::ofstream(boot / "live/old.squashfs") << "old";
    fs::create_directories(boot / "system volume information");
    std::ofstream(boot / "system volume information/IndexerVolumeGuid") << "x";
    fs::create_directories(data / "vesk-logs");
    std::ofstream(data / "vesk-logs/2026-12-01.log") << "oven log";
    std::ofstream(data / "backup.tar") << "backup";

    auto res = Prepare(Context::background(), *fake, *fake, request(iso, "update", stickDrive("disk4", true)));
    ASSERT_TRUE(res) << res.error().message();
    // An update logs the removal first, naming the boot folder and saying VESK is kept.
    EXPECT_EQ(logs.at(0), "Removing the old installer from " + boot.string() + " (VESK is kept)");
    EXPECT_EQ(reports.at(1).Detail, "Finding the Vesk partitions");
    // An update finds the existing partitions instead of partitioning.
    EXPECT_EQ(fake->calls().front(), "locate disk4");
    expectInstallerCopied();
    EXPECT_FALSE(fs::exists(boot / ".hidden"));
    EXPECT_FALSE(fs::exists(boot / "live/old.squashfs"));
    EXPECT_EQ(readText(boot / "system volume information/IndexerVolumeGuid"), "x");
    EXPECT_NE(readText(boot / "vesk-usb.json").find("\"v0.7\""), std::string::npos);
    EXPECT_EQ(readText(data / "vesk-logs/2026-12-01.log"), "oven log");
    EXPECT_EQ(readText(data / "backup.tar"), "backup");
    // vesk-certs did not exist before, so an update also creates the data folders.
    EXPECT_TRUE(fs::is_directory(data / "vesk-certs"));
}

TEST_F(Pipeline, ChangesBetweenCopyAndVerifyAreCaughtNamingTheFile) {
    auto iso = image();
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string error;
    };
    // Each damage runs from the fake's onSync hook, between copy and verify, and each must fail
    // the verify with a message that names the file.
    std::vector<Case> cases = {
        {"one bit flipped",
         [&] {
             // Flips the low bit of the byte at offset 123456, well inside the 3 MiB kernel. The
             // length stays the same, so only a content comparison finds the change.
             std::fstream f(boot / "live/vmlinuz", std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(123456);
             char c = 0;
             f.get(c);
             f.seekp(123456);
             f.put(char(c ^ 1));
         },
         "live/vmlinuz on the stick does not match the ISO; the stick may be faulty"},
        {"one byte longer", [&] { std::ofstream(boot / "boot/grub/grub.cfg", std::ios::app) << "#"; },
         "boot/grub/grub.cfg on the stick does not match the ISO; the stick may be faulty"},
        {"removed", [&] { fs::remove(boot / "EFI/boot/bootx64.efi"); }, "verifying EFI/boot/bootx64.efi: "},
    };
    // calls() accumulates across all three runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that each case checks only its own run's log.
        logs.clear();
        fake->onSync = c.damage;
        auto res = Prepare(Context::background(), *fake, *fake, request(iso));
        ASSERT_FALSE(res);
        EXPECT_TRUE(res.error().message().starts_with(c.error)) << res.error().message();
        EXPECT_EQ(std::count(logs.begin(), logs.end(), "All files verified"), 0);
    }
    // None of the three failed runs reaches the eject.
    auto calls = fake->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish /dev/disk4"), 0) << "a failed run is not ejected";
}

TEST_F(Pipeline, FailuresOfTheWritingStepsPassUpAndAnEjectRefusalStillSucceeds) {
    auto iso = image();
    // The platform's boot-code error is passed up word for word.
    fake->bootCodeError = Error("the password prompt was cancelled; the stick will still start on UEFI computers, "
                                "run again to add legacy BIOS support");
    auto res = Prepare(Context::background(), *fake, *fake, request(iso));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), fake->bootCodeError->message());
    // The failure stops the run right after the bootcode call, with no eject. The marker was
    // written before the boot code, so it stays.
    EXPECT_EQ(fake->calls().back(), "bootcode disk4");
    EXPECT_TRUE(fs::exists(boot / "vesk-usb.json")) << "the copied installer stays";

    fake->bootCodeError.reset();
    // An eject failure is not an error: the run succeeds with ejected false and a note, logs the
    // platform's message, and still ends with Done.
    fake->finishError = Error("diskutil eject /dev/disk4: Unmount of disk4 failed");
    logs.clear();
    reports.clear();
    res = Prepare(Context::background(), *fake, *fake, request(iso));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(*res, (Result{false, "the stick could not be ejected automatically"}));
    EXPECT_EQ(logs.back(), "Could not eject automatically: diskutil eject /dev/disk4: Unmount of disk4 failed");
    EXPECT_EQ(reports.back(), (Progress{4, 1, 1, "Done"}));

    // finishError is still set, but partitioning fails before the eject is reached, and its error
    // is passed up unchanged.
    fake->partitionError = Error("diskutil partitionDisk /dev/disk4: busy");
    res = Prepare(Context::background(), *fake, *fake, request(iso));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "diskutil partitionDisk /dev/disk4: busy");

    // An ISO path that does not exist fails with a message that names the file.
    auto missing = Prepare(Context::background(), *fake, *fake, request((dir / "gone.iso").string()));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("gone.iso"), std::string::npos);
}

TEST_F(Pipeline, WithoutCallbacksTheStickIsPreparedTheSame) {
    auto iso = image();
    // OnProgress and OnLog are left empty, so Prepare must run without calling them.
    Request r;
    r.drive = stickDrive("disk4");
    r.ISOPath = iso;
    r.Mode = "fresh";
    auto res = Prepare(Context::background(), *fake, *fake, r);
    ASSERT_TRUE(res) << res.error().message();
    expectInstallerCopied();
    EXPECT_TRUE(fs::exists(boot / "vesk-usb.json"));
}

TEST(Marker, BytesAreExactWithEscapesAndTrimmedNanoseconds) {
    using namespace std::chrono;
    // Builds a time point from nanoseconds since the epoch; duration_cast truncates to the clock's
    // own resolution.
    auto at = [](int64_t ns) {
        return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns)));
    };
    const int64_t base = 1796103839LL * 1000000000; // 2026-12-01T05:43:59Z
    struct Case {
        int64_t ns;
        std::string text;
    };
    // Fractions lose trailing zeros but keep leading ones, and a whole second has no fraction. For
    // example, 100000000 ns gives ".1", 120000 ns gives ".00012", and 1 ns keeps all nine digits.
    for (const auto& c : std::vector<Case>{{base, "2026-12-01T05:43:59Z"},
                                           {base + 123456789, "2026-12-01T05:43:59.123456789Z"},
                                           {base + 100000000, "2026-12-01T05:43:59.1Z"},
                                           {base + 1, "2026-12-01T05:43:59.000000001Z"},
                                           {base + 120000, "2026-12-01T05:43:59.00012Z"}})
        EXPECT_EQ(rfc3339Nano(at(c.ns)), c.text);

    EXPECT_EQ(markerJSON("v0.7 <beta> & \"x\"\n\\", at(base + 5000)),
              "{\n  \"version\": \"v0.7 \\u003cbeta\\u003e \\u0026 \\\"x\\\"\\n\\\\\",\n  \"prepared\": "
              "\"2026-12-01T05:43:59.000005Z\",\n  \"tool\": \"usb-v1.1\"\n}\n");
    // Bytes that are not UTF-8 still make a valid JSON file.
    EXPECT_EQ(markerJSON("v\xff\xc3\xa9", at(base)).substr(0, 24), "{\n  \"version\": \"v\xEF\xBF\xBD\xC3\xA9\",");
}
