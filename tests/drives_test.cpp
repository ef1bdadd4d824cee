// Which drives the page is offered, whether each may be used, and in what order.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/operations.h"
#include "stick/drives.h"
#include "stick/platform/platform.h"

using namespace vesk;

namespace {

// A platform that reports a fixed set of drives, or a fixed failure.
struct CannedPlatform : DriveLister {
    // Each listDrives call returns this field as it stands, so a test can assign a new answer,
    // either a list or an error, before each call it makes.
    Expected<std::vector<Drive>> answer;
    Expected<std::vector<Drive>> listDrives() override { return answer; }
};

// Each test gets its own canned platform, held in a shared_ptr so the same object can be handed to
// App and still be changed from the test afterwards.
struct Listing : ::testing::Test {
    std::shared_ptr<CannedPlatform> canned = std::make_shared<CannedPlatform>();
};

// Builds a drive with Device "/dev/<id>" and Name "Stick <id>", and turns each label into one
// msdos volume. The sector size defaults to 512, which the cases treat as supported.
Drive drive(std::string id, std::string bus, int64_t size, int64_t sector = 512, std::vector<std::string> labels = {}) {
    Drive d;
    d.ID = id;
    d.Device = "/dev/" + id;
    d.Name = "Stick " + id;
    d.Bus = std::move(bus);
    d.Size = size;
    d.SectorSize = sector;
    for (auto& l : labels)
        d.Volumes.push_back(Volume{l, "msdos", "", 1});
    return d;
}

} // namespace

TEST_F(Listing, EligibilityEdgeCases) {
    struct Case {
        const char* what;
        Drive d;
        bool showAll;
        bool offered;
        bool eligible;
        std::string reason;
        // The expected VeskStick flag, false unless a case sets it.
        bool vesk = false;
    };
    // Each too-small case appends the drive's own size and the closing bracket, for example "14.0
    // GB)" for 13,999,999,999 bytes. A 14,000,000,000-byte drive passes even though the text says
    // 16 GB.
    const std::string small = "Too small: at least 16 GB is needed (this drive has ";
    const std::string large = "Too large: drives over 2 TB are not supported";
    // The bounds are inclusive: 14,000,000,000 and 2,199,023,255,552 bytes pass, and one byte
    // beyond either fails. Size reasons win over sector reasons. A sector size of 0 passes, while
    // -1 and 4096 fail. Drives over 300 GB, card readers and drives with an empty or lookalike bus
    // are offered only with show all. Only an exact case-insensitive "USB" is offered without it.
    // Internal buses are never offered, but only as whole names, so "SATA Bridge" is still
    // offered. A drive is a vesk stick only when it has both a VESKBOOT and a VESK volume, in any
    // case.
    const Case cases[] = {
        {"16 GB stick", drive("disk4", "USB", 15'502'147'584), false, true, true, ""},
        {"smallest eligible", drive("disk4", "USB", 14'000'000'000), false, true, true, ""},
        {"one byte too small", drive("disk4", "USB", 13'999'999'999), false, true, false, small + "14.0 GB)"},
        {"tiny", drive("disk4", "USB", 4'000'000), false, true, false, small + "4 MB)"},
        {"empty medium", drive("disk4", "USB", 0), true, true, false, small + "0 bytes)"},
        {"largest eligible", drive("disk4", "Thunderbolt", 2'199'023'255'552), true, true, true, ""},
        {"one byte too large", drive("disk4", "USB", 2'199'023'255'553), true, true, false, large},
        {"too large wins over sector size", drive("disk4", "USB", 2'199'023'255'553, 4096), true, true, false, large},
        {"too small wins over sector size", drive("disk4", "USB", 8'000'000'000, 4096), false, true, false,
         small + "8.0 GB)"},
        {"4096-byte sectors", drive("disk4", "USB", 64'000'000'000, 4096), false, true, false,
         "Unsupported sector size 4096"},
        {"unknown sector size", drive("disk4", "USB", 64'000'000'000, 0), false, true, true, ""},
        {"unreadable sector size", drive("disk4", "USB", 64'000'000'000, -1), false, true, false,
         "Unreadable sector size"},
        {"300 GB offered", drive("disk4", "USB", 300'000'000'000), false, true, true, ""},
        {"above 300 GB hidden", drive("disk4", "USB", 300'000'000'001), false, false, false, ""},
        {"above 300 GB with show all", drive("disk4", "USB", 300'000'000'001), true, true, true, ""},
        {"card reader hidden", drive("disk4", "Secure Digital", 32'000'000'000), false, false, false, ""},
        {"card reader with show all", drive("disk4", "Secure Digital", 32'000'000'000), true, true, true, ""},
        {"no bus hidden", drive("disk4", "", 32'000'000'000), false, false, false, ""},
        {"usb in any case", drive("disk4", "uSb", 32'000'000'000), false, true, true, ""},
        {"USB lookalike", drive("disk4", "USB 3", 32'000'000'000), false, false, false, ""},
        {"sata never", drive("disk4", "SATA", 32'000'000'000), true, false, false, ""},
        {"nvme never, any case", drive("disk4", "NVMe", 32'000'000'000), true, false, false, ""},
        {"pci-express never", drive("disk4", "PCI-Express", 32'000'000'000), true, false, false, ""},
        {"pci express never", drive("disk4", "pci express", 32'000'000'000), true, false, false, ""},
        {"other internal buses", drive("disk4", "ata", 32'000'000'000), true, false, false, ""},
        {"sas", drive("disk4", "Sas", 32'000'000'000), true, false, false, ""},
        {"pcie", drive("disk4", "PCIe", 32'000'000'000), true, false, false, ""},
        {"raid", drive("disk4", "RAID", 32'000'000'000), true, false, false, ""},
        {"spaces", drive("disk4", "spaces", 32'000'000'000), true, false, false, ""},
        {"internal name inside another", drive("disk4", "SATA Bridge", 32'000'000'000), true, true, true, ""},
        {"vesk stick, any case", drive("disk4", "USB", 16'000'000'000, 512, {"veskBoot", "Vesk"}), false, true, true,
         "", true},
        {"vesk stick that is too small", drive("disk4", "USB", 8'000'000'000, 512, {"VESK", "X", "VESKBOOT"}), false,
         true, false, small + "8.0 GB)", true},
        {"only the boot label", drive("disk4", "USB", 16'000'000'000, 512, {"VESKBOOT", "VESKBOOT2"}), false, true,
         true, "", false},
        {"only the data label", drive("disk4", "USB", 16'000'000'000, 512, {"VESK", "VESK"}), false, true, true, "",
         false},
    };
    // Each case lists exactly one drive, so the result holds either that drive or nothing.
    for (const auto& c : cases) {
        canned->answer = std::vector<Drive>{c.d};
        auto got = ListDrives(*canned, c.showAll);
        ASSERT_TRUE(got) << c.what;
        ASSERT_EQ(got->size(), c.offered ? 1u : 0u) << c.what;
        if (!c.offered) continue;
        const Drive& d = got->front();
        EXPECT_EQ(d.Eligible, c.eligible) << c.what;
        EXPECT_EQ(d.Reason, c.reason) << c.what;
        EXPECT_EQ(d.VeskStick, c.vesk) << c.what;
        // Clears the three fields the judgement sets and compares with the input, which proves
        // ListDrives changes no other field, such as Volumes or Name.
        Drive unjudged = d;
        unjudged.Eligible = false;
        unjudged.Reason.clear();
        unjudged.VeskStick = false;
        EXPECT_EQ(unjudged, c.d) << c.what << ": nothing else changes";
    }
}

// The sort compares raw bytes: 'D' (0x44) sorts before 'd', so "Disk9" comes first, and '1' sorts
// before '2', so "disk10" precedes "disk2". The SATA drive is dropped.
TEST_F(Listing, SortedByIdentifierAsBytesKeepingTheToolsOrderForEqualOnes) {
    Drive a = drive("disk2", "USB", 16'000'000'000);
    Drive b = drive("disk10", "USB", 16'000'000'000);
    Drive c1 = drive("disk3", "USB", 16'000'000'000);
    c1.Name = "first";
    Drive c2 = c1;
    c2.Name = "second";
    Drive hidden = drive("disk1", "SATA", 16'000'000'000);
    Drive upper = drive("Disk9", "USB", 16'000'000'000);
    // c1 reaches the lister before c2, and the same ID must keep that order, so the sort has to be
    // stable.
    canned->answer = std::vector<Drive>{c1, a, hidden, c2, b, upper};
    auto got = ListDrives(*canned, false);
    ASSERT_TRUE(got);
    std::vector<std::string> order;
    for (const auto& d : *got)
        order.push_back(d.ID + ":" + d.Name);
    EXPECT_EQ(order, (std::vector<std::string>{"Disk9:Stick Disk9", "disk10:Stick disk10", "disk2:Stick disk2",
                                               "disk3:first", "disk3:second"}));
}

TEST_F(Listing, ThePageGetsAnEmptyListOrTheListingsFailureUnchanged) {
    App app(canned, nullptr);
    auto ops = operations(app);

    canned->answer = std::vector<Drive>{};
    // An empty listing is a successful "[]", not an error.
    auto none = ops["Drives"](Json::array({true}));
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->dump(), "[]");

    canned->answer = std::vector<Drive>{drive("disk4", "USB", 13'999'999'999, 512, {"VESKBOOT", "VESK"})};
    auto one = ops["Drives"](Json::array({false}));
    ASSERT_TRUE(one);
    // A drive reaches the page with the keys id, veskStick, eligible and reason, and the judgement
    // is applied on this path too.
    EXPECT_EQ((**one)[0]["id"], "disk4");
    EXPECT_EQ((**one)[0]["veskStick"], true);
    EXPECT_EQ((**one)[0]["eligible"], false);
    EXPECT_EQ((**one)[0]["reason"], "Too small: at least 16 GB is needed (this drive has 14.0 GB)");

    // The lister's error message must reach the caller word for word.
    canned->answer = std::unexpected(Error("diskutil list -plist external physical: busy"));
    auto failed = app.Drives(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "diskutil list -plist external physical: busy");

    // Listing needs no job slot: it answers while a job runs.
    auto job = app.startJob();
    // Holds the job slot for the rest of the test to show that listing does not wait on it.
    ASSERT_TRUE(job);
    canned->answer = std::vector<Drive>{drive("disk4", "USB", 16'000'000'000)};
    auto during = app.Drives(false);
    ASSERT_TRUE(during);
    EXPECT_EQ(during->size(), 1u);
    // Frees the slot taken above.
    job->release();
}

TEST_F(Listing, FindingTheChosenDriveAgainIgnoresTheShowAllLimitsButNeverFindsAnInternalDrive) {
    Drive big = drive("sdc", "USB", 1'000'000'000'000);
    Drive twin = big;
    twin.Name = "second with the same identifier";
    canned->answer = std::vector<Drive>{drive("sda", "SATA", 500'000'000'000), big, twin,
                                        drive("nvme0n1", "nvme", 64'000'000'000), drive("sdd", "USB", 4'000'000'000)};

    // The first sdc is returned even though 1 TB is above the 300 GB show-all limit, and it is
    // returned unjudged, so it equals the input exactly.
    auto found = lookupDrive(*canned, "sdc");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, big) << "the first with that identifier, unjudged";
    // Too-small drives are still found, because lookup applies no size rule.
    auto small = lookupDrive(*canned, "sdd");
    ASSERT_TRUE(small) << "eligibility is judged by the caller";
    EXPECT_FALSE(small->Eligible);

    // Internal buses, unknown IDs and an ID differing only in case all give the same not-connected
    // error, so the ID match is case-sensitive.
    for (const char* id : {"sda", "nvme0n1", "sdz", "SDC"}) {
        auto missing = lookupDrive(*canned, id);
        ASSERT_FALSE(missing) << id;
        EXPECT_EQ(missing.error().message(), "the selected drive is no longer connected") << id;
    }

    // A listing failure comes back as its own error, not as the not-connected message.
    canned->answer = std::unexpected(Error("lsblk: unreadable answer"));
    auto failed = lookupDrive(*canned, "sdc");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "lsblk: unreadable answer");
}
