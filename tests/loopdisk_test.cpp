// Linux drive discovery on real loop-device sticks (needs root; runs alone).
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "app/json.h"
#include "stick/drives.h"
#include "stick/platform/linux.h"
#include "support/loop_disk.h"
#include "support/run.h"

using namespace vesk;
using vesk::test::LoopDisk;

namespace {

// 1 << 30 bytes; the sizes below are exact binary multiples of it.
constexpr int64_t GiB = int64_t(1) << 30;

// Skips without root, since attaching loop devices needs it. Otherwise it sets VESK_USB_LOOP_DISKS
// so the platform lists loop devices as sticks, and TearDown clears it so later tests are not
// affected.
struct LoopDisks : ::testing::Test {
    LinuxPlatform linux;
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        ::setenv("VESK_USB_LOOP_DISKS", "1", 1);
    }
    void TearDown() override { ::unsetenv("VESK_USB_LOOP_DISKS"); }
};

// Returns a pointer into the given vector, so it is valid only while that vector lives; returns
// null when no drive has the id.
const Drive* byID(const std::vector<Drive>& drives, const std::string& id) {
    for (const auto& d : drives)
        if (d.ID == id) return &d;
    return nullptr;
}

} // namespace

TEST_F(LoopDisks, AFormattedStickShowsItsTwoVolumesAndIsAVeskStick) {
    // A 16 GiB image, the smallest size the eligibility check accepts.
    LoopDisk stick(16 * GiB, "vesk-stick.img");
    stick.formatAsStick();

    auto all = LinuxPlatform().listDrives();
    ASSERT_TRUE(all) << all.error().message();
    const Drive* d = byID(*all, stick.id());
    ASSERT_NE(d, nullptr) << stick.id() << " not listed";
    Drive want;
    want.ID = stick.id();
    want.Device = stick.device();
    want.Name = "vesk-stick.img";
    want.Size = 16 * GiB;
    want.Bus = "USB";
    want.Removable = true;
    want.SectorSize = 512;
    // VESKBOOT takes 4 GiB and VESK takes the rest less 2048 sectors of 512 bytes: 17179869184 -
    // 4294967296 - 1048576 = 12883853312 bytes.
    want.Volumes = {{"VESKBOOT", "vfat", "", 4 * GiB}, {"VESK", "exfat", "", 16 * GiB - 4 * GiB - 2048 * 512}};
    // Compared as pretty-printed JSON so that a mismatch shows field by field.
    EXPECT_EQ(toJson(*d).dump(1), toJson(want).dump(1));

    // Without show-all, as the page asks by default; a formatted stick of the right size must be
    // both recognised and eligible.
    auto offered = ListDrives(linux, false);
    ASSERT_TRUE(offered) << offered.error().message();
    d = byID(*offered, stick.id());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->VeskStick);
    EXPECT_TRUE(d->Eligible);
    EXPECT_EQ(d->Reason, "");

    // Looking the drive up again by its id must give one that sameDrive accepts as the listed one.
    auto again = lookupDrive(linux, stick.id());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(sameDrive(*d, *again));

    ::unsetenv("VESK_USB_LOOP_DISKS");
    // With the variable unset, the loop-backed stick must vanish from the list. The variable is
    // set again afterwards because the lookup after detach relies on it.
    auto plain = LinuxPlatform().listDrives();
    ASSERT_TRUE(plain);
    EXPECT_EQ(byID(*plain, stick.id()), nullptr) << "loop devices are listed only when asked for";
    ::setenv("VESK_USB_LOOP_DISKS", "1", 1);

    stick.detach();
    // want.ID is used because the stick's id cannot be asked for once it is detached.
    auto gone = lookupDrive(linux, want.ID);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "the selected drive is no longer connected");
}

TEST_F(LoopDisks, AFourGigabyteStickIsOfferedAsTooSmall) {
    LoopDisk small(4 * GiB);
    auto offered = ListDrives(linux, false);
    ASSERT_TRUE(offered) << offered.error().message();
    const Drive* d = byID(*offered, small.id());
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->Eligible);
    EXPECT_FALSE(d->VeskStick);
    // 4 GiB is 4294967296 bytes, shown in decimal gigabytes as 4.3 GB; an ineligible drive still
    // appears with the reason.
    EXPECT_EQ(d->Reason, "Too small: at least 16 GB is needed (this drive has 4.3 GB)");
    EXPECT_TRUE(d->Volumes.empty());
}

TEST_F(LoopDisks, TheCommandLineListsDrivesWithAndWithoutShowAll) {
    LoopDisk stick(16 * GiB);
    stick.formatAsStick();
    for (const char* showAll : {"[false]", "[true]"}) {
        // Runs the command-line binary with the op name and its arguments as a JSON array. It must
        // print one JSON line echoing the op, with the drive list under "result".
        auto run = test::runCommand({VESK_USB_CLI_BIN, "Drives", showAll});
        ASSERT_EQ(run.status, 0) << run.err;
        auto line = Json::parse(run.out, nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << run.out;
        EXPECT_EQ(line["op"], "Drives");
        ASSERT_TRUE(line["result"].is_array()) << run.out;
        bool found = false;
        for (const auto& d : line["result"])
            if (d["id"] == stick.id()) {
                found = true;
                EXPECT_EQ(d["veskStick"], true);
                EXPECT_EQ(d["eligible"], true);
                EXPECT_EQ(d["volumes"][0]["label"], "VESKBOOT");
            }
        EXPECT_TRUE(found) << showAll << ": " << run.out;
    }
}
