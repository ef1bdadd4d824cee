// macOS drive discovery, run here against a stand-in disk tool that answers
// with property lists captured from real Macs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/json.h"
#include "stick/drives.h"
#include "stick/platform/darwin.h"
#include "support/scripted_tool.h"
#include "support/temp_dir.h"

using namespace vesk;
using vesk::test::ScriptedTool;
using vesk::test::TempDir;

namespace {

// Reads the named file from the diskutil folder under VESK_FIXTURES_DIR and copies its bytes into
// a string, so answers and expectations can be built from it.
std::string fixture(const std::string& name) {
    auto bytes = test::readFile(std::string(VESK_FIXTURES_DIR) + "/diskutil/" + name);
    return std::string(bytes.begin(), bytes.end());
}

// The plist with one key's value replaced by `value` (XML), as another Mac might answer.
std::string withKey(std::string xml, const std::string& key, const std::string& value) {
    // Matches the key element, any whitespace, then either a paired element with no '<' inside
    // (its name captured as group 2 so the closing tag must agree) or a self-closing element such
    // as <true/>. Nested arrays and dicts therefore never match. The key goes into the pattern
    // unescaped, so only plain key names work.
    std::regex re("<key>" + key + "</key>\\s*(<(\\w+)>[^<]*</\\2>|<\\w+/>)");
    // Fails the test when the key is absent, so a changed fixture cannot leave the answer silently
    // unedited.
    EXPECT_TRUE(std::regex_search(xml, re)) << key;
    // regex_replace changes every occurrence, so a key repeated in several dicts is changed in all
    // of them; a '$' in `value` would be read as a replacement marker.
    return std::regex_replace(xml, re, "<key>" + key + "</key>" + value);
}

// Wraps text as a plist string element without escaping, so `s` must not hold '&' or '<'.
std::string str(const std::string& s) { return "<string>" + s + "</string>"; }

// The scripted tool keys its answers by the exact argument vector, so the platform code must ask
// with these arguments, in this order, to get the list answer.
const std::vector<std::string> kList = {"list", "-plist", "external", "physical"};
std::vector<std::string> infoArgs(const std::string& id) { return {"info", "-plist", id}; }

} // namespace

// Decodes captured answers into duList and duInfo and checks each mapped field, including renamed
// keys such as IORegistryEntryName to IORegistryName and DeviceBlockSize to BlockSize.
TEST(PropertyList, RealListAndInfoAnswersFillTheRecords) {
    duList list;
    ASSERT_TRUE(decodePlist(fixture("hst-list-usb-stick-mbr-windows-fat32.plist"), list));
    ASSERT_EQ(list.AllDisksAndPartitions.size(), 1u);
    const duDisk& disk = list.AllDisksAndPartitions[0];
    EXPECT_EQ(disk.DeviceIdentifier, "disk2");
    EXPECT_EQ(disk.Size, 15682240512);
    ASSERT_EQ(disk.Partitions.size(), 1u);
    const duPartition& p = disk.Partitions[0];
    EXPECT_EQ(p.DeviceIdentifier, "disk2s1");
    EXPECT_EQ(p.VolumeName, "NO NAME");
    EXPECT_EQ(p.Content, "Windows_FAT_32");
    EXPECT_EQ(p.MountPoint, "/Volumes/NO NAME");
    // The partition is 16384 bytes smaller than its disk (15682240512 - 15682224128).
    EXPECT_EQ(p.Size, 15682224128);

    // A disk formatted without a partition table has no Partitions key at all.
    duList floppy;
    ASSERT_TRUE(decodePlist(fixture("hst-list-external-usb-stick-superfloppy-fat32.plist"), floppy));
    ASSERT_EQ(floppy.AllDisksAndPartitions.size(), 1u);
    EXPECT_TRUE(floppy.AllDisksAndPartitions[0].Partitions.empty());

    duInfo info;
    ASSERT_TRUE(decodePlist(fixture("hst-info-usb-ide-adapter-whole-disk-fixed-media.plist"), info));
    EXPECT_EQ(info.DeviceIdentifier, "disk2");
    EXPECT_EQ(info.MediaName, "SSD PM830 mSATA");
    EXPECT_EQ(info.IORegistryName, "SAMSUNG SSD PM830 mSATA Media");
    EXPECT_EQ(info.Size, 128035676160);
    EXPECT_EQ(info.TotalSize, 128035676160);
    EXPECT_EQ(info.BusProtocol, "USB");
    EXPECT_FALSE(info.Internal);
    EXPECT_TRUE(info.Removable) << "taken from RemovableMediaOrExternalDevice, not Removable";
    EXPECT_EQ(info.BlockSize, 512);
    // Read from the VirtualOrPhysical key and kept as the tool's text; the listing compares it
    // with "Virtual".
    EXPECT_EQ(info.Virtual, "Physical");

    duInfo apfs;
    ASSERT_TRUE(decodePlist(fixture("hst-info-apfs-container-virtual-disk.plist"), apfs));
    EXPECT_EQ(apfs.Virtual, "Virtual");
    EXPECT_EQ(apfs.BlockSize, 4096);
}

// Pins how values are read: unknown keys are skipped even when nested or unparsable, text is kept
// untrimmed, entities and CDATA are decoded and joined, integers may be negative, padded or
// hexadecimal, a whole real fills an integer field, and a repeated key keeps its last value.
TEST(PropertyList, ValuesAreReadAsPropertyListsWriteThem) {
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)";
    duInfo info;
    ASSERT_TRUE(decodePlist(head + R"(
        <key>Unknown</key><array><dict><key>x</key><data>AAEC</data></dict><date>2020-01-01T00:00:00Z</date></array>
        <key>Huge</key><integer>99999999999999999999999</integer>
        <key>Odd</key><real>not a number</real>
        <key>MediaName</key><string>  </string>
        <key>IORegistryEntryName</key><string>Tom &amp; Jerry &lt;1&gt;<![CDATA[ & more]]></string>
        <key>Size</key><integer>-42</integer>
        <key>TotalSize</key><integer> 0x10 </integer>
        <key>DeviceBlockSize</key><real>512.0</real>
        <key>Internal</key><true/>
        <key>Internal</key><false/>
        </dict></plist>)",
                            info))
        << "unknown keys are skipped whatever they hold";
    EXPECT_EQ(info.MediaName, "  ");
    EXPECT_EQ(info.IORegistryName, "Tom & Jerry <1> & more");
    EXPECT_EQ(info.Size, -42);
    // " 0x10 " reads as 16: the padding is dropped and the 0x prefix is taken as hexadecimal.
    EXPECT_EQ(info.TotalSize, 16);
    EXPECT_EQ(info.BlockSize, 512);
    EXPECT_FALSE(info.Internal) << "a repeated key: the later value holds";

    struct Case {
        const char* what;
        std::string xml;
        const char* error;
    };
    // Each error starts with "property list: "; known keys add their own name. For malformed XML
    // only that prefix is checked, because the rest is the XML parser's wording.
    // 9223372036854775808 is one past the largest int64.
    const Case bad[] = {
        {"malformed XML", head + "<key>Size</key><integer>1</integer>", "property list: "},
        {"not a property list", "<html><body/></html>", "property list: expected plist, found html"},
        {"empty", "<plist version=\"1.0\"></plist>", "property list: empty"},
        {"wrong type for a known key", head + "<key>TotalSize</key><string>16 GB</string></dict></plist>",
         "property list: TotalSize: expected integer, found string"},
        {"integer out of range", head + "<key>Size</key><integer>9223372036854775808</integer></dict></plist>",
         "property list: Size: integer 9223372036854775808 out of range"},
        {"fraction as a size", head + "<key>Size</key><real>1.5</real></dict></plist>",
         "property list: Size: bad integer \"1.5\""},
        {"boolean as text", head + "<key>Internal</key><string>yes</string></dict></plist>",
         "property list: Internal: expected true or false, found string"},
        {"key without value", head + "<key>Internal</key></dict></plist>", "property list: key Internal has no value"},
        {"top level not a dict", "<plist><array/></plist>", "property list: expected dict, found array"},
    };
    for (const auto& c : bad) {
        // A fresh record for each case, so fields left over from one case cannot hide another
        // case's failure.
        duInfo out;
        auto st = decodePlist(c.xml, out);
        ASSERT_FALSE(st) << c.what;
        // Compared as a prefix, so text after the documented start may vary.
        EXPECT_TRUE(st.error().message().starts_with(c.error)) << c.what << ": " << st.error().message();
    }
    duList list;
    // The element type of an array is checked too: each entry of AllDisksAndPartitions must be a
    // dict.
    auto st = decodePlist(head + "<key>AllDisksAndPartitions</key><array><string>disk2</string></array></dict></plist>",
                          list);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "property list: AllDisksAndPartitions: expected dict, found string");
}

// Diskutil::run returns standard output on success. On failure the message is "diskutil", the
// arguments joined by spaces, ": ", then the whole output trimmed at both ends.
TEST(DiskTool, FailuresNameTheCommandAndTheToolsOwnWords) {
    ScriptedTool fake;
    Diskutil tool(fake.path());
    const auto ctx = Context::background();

    fake.answer({"eject", "/dev/disk4"}, "Disk /dev/disk4 ejected\n");
    auto ok = tool.run(ctx, {"eject", "/dev/disk4"});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, "Disk /dev/disk4 ejected\n");

    // The error reply of `info` is a property list on standard output; exit status is not part of the text.
    fake.answer(infoArgs("/Volumes/SMB"), fixture("crystal-info-error-could-not-find-disk.plist"), 1);
    // Exit status 1 makes this a failure even though the output is a well-formed property list.
    auto err = tool.run(ctx, infoArgs("/Volumes/SMB"));
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().message().starts_with("diskutil info -plist /Volumes/SMB: <?xml version=\"1.0\""));
    EXPECT_TRUE(err.error().message().ends_with("</plist>")) << "output trimmed";

    fake.answer({"unmountDisk", "force", "/dev/disk4"},
                "\n  Unmount of disk4 failed: at least one volume could not be unmounted  \n\n", 1);
    auto unmount = tool.run(ctx, {"unmountDisk", "force", "/dev/disk4"});
    ASSERT_FALSE(unmount);
    EXPECT_EQ(
        unmount.error().message(),
        "diskutil unmountDisk force /dev/disk4: Unmount of disk4 failed: at least one volume could not be unmounted");

    // A path with nothing behind it: the process cannot start, and the message keeps the command
    // prefix followed by the system's error text.
    Diskutil missing(fake.path() + "-missing");
    auto nostart = missing.run(ctx, kList);
    ASSERT_FALSE(nostart);
    EXPECT_TRUE(nostart.error().message().starts_with("diskutil list -plist external physical: "));
    EXPECT_NE(nostart.error().message().find("no such file or directory"), std::string::npos);

    // A decoding failure comes up unchanged.
    fake.answer(infoArgs("disk9"), "Could not find disk: disk9\n");
    duInfo info;
    // plist() runs the tool and then decodes. Here the exit status is 0 but the output is not a
    // property list, so the decoder's error is returned with no command prefix.
    auto undecodable = tool.plist(ctx, info, infoArgs("disk9"));
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().message().starts_with("property list: "));
}

// A hung disk tool ends the call at its limit, named once; the drive list never freezes.
TEST(DiskTool, AHungToolIsStoppedAtItsLimitAndNamedOnce) {
    TempDir dir;
    const auto script = dir / "diskutil";
    // The script replaces itself with a 60-second sleep; with the 1 s limit the test ends after
    // about a second.
    std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
    // owner_all replaces the file's permissions so the script can be executed.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    Diskutil tool(script.string(), std::chrono::seconds(1));
    auto r = tool.run(Context::background(), kList);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "diskutil did not finish within 1 s");
}

// The expected results match trimming the whole text at both ends and then keeping what follows
// the last newline. "  padded last  " loses its padding because it is the whole text, while "
// indented last" and "   #: TYPE" keep their indentation. "\r\n" endings leave no '\r' behind, and
// empty input gives an empty string.
TEST(DiskTool, LastLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"Started partitioning on disk4\nFinished partitioning on disk4\n/dev/disk4 (external, physical):\n   #: "
         "TYPE\n",
         "   #: TYPE"},
        {"one line", "one line"},
        {"\n\n  padded last  \n\n", "padded last"},
        {"first\n  indented last", "  indented last"},
        {"", ""},
        {"a\r\nb\r\n", "b"},
    };
    for (auto [in, want] : cases)
        EXPECT_EQ(lastLine(in), want) << in;
}

// Each test gets its own scripted tool and a DarwinPlatform that runs diskutil through it.
struct DarwinListing : ::testing::Test {
    ScriptedTool fake;
    std::shared_ptr<DarwinPlatform> mac = std::make_shared<DarwinPlatform>(Diskutil(fake.path()));

    // Six external disks: two usable drives and four that the listing must leave out.
    void attachMixedDisks() {
        fake.answer(kList, fixture("list-mixed-external-disks.plist"));
        // The captured answer is reused with its DeviceIdentifier renamed, so it describes disk7.
        fake.answer(infoArgs("disk7"), withKey(fixture("hst-info-usb-ide-adapter-whole-disk-fixed-media.plist"),
                                               "DeviceIdentifier", str("disk7")));
        fake.answer(infoArgs("disk2"), fixture("hst-info-usb-stick-whole-disk-superfloppy-fat32.plist"));
        fake.answer(infoArgs("disk3"), withKey(withKey(fixture("hst-info-usb-stick-whole-disk-mbr.plist"),
                                                       "DeviceIdentifier", str("disk3")),
                                               "VirtualOrPhysical", str("Virtual")));
        fake.answer(infoArgs("disk4"),
                    withKey(fixture("hst-info-internal-nvme-whole-disk.plist"), "DeviceIdentifier", str("disk4")));
        // Built in steps: a media name of only spaces and a tab, TotalSize 0, and an explicit Size
        // to fall back on.
        std::string blank = fixture("hst-info-usb-stick-whole-disk-mbr.plist");
        blank = withKey(blank, "DeviceIdentifier", str("disk5"));
        blank = withKey(blank, "MediaName", str(" \t "));
        blank = withKey(blank, "TotalSize", "<integer>0</integer>");
        blank = withKey(blank, "Size", "<integer>31914983424</integer>");
        fake.answer(infoArgs("disk5"), blank);
        // An error property list with exit status 1: disk6's info call fails.
        fake.answer(infoArgs("disk6"), fixture("crystal-info-error-could-not-find-disk.plist"), 1);
    }
};

TEST_F(DarwinListing, ExternalPhysicalDrivesWithTheirVolumesInTheToolsOrder) {
    attachMixedDisks();
    auto drives = mac->listDrives();
    ASSERT_TRUE(drives) << drives.error().message();

    // All three are USB drives with 512-byte sectors that report themselves removable.
    auto usb = [](std::string id, std::string name, int64_t size, std::vector<Volume> volumes) {
        Drive d;
        d.ID = id;
        d.Device = "/dev/" + id;
        d.Name = std::move(name);
        d.Size = size;
        d.Bus = "USB";
        d.Removable = true;
        d.SectorSize = 512;
        d.Volumes = std::move(volumes);
        return d;
    };
    Drive adapter = usb("disk7", "SSD PM830 mSATA", 128035676160,
                        {{"PC", "DOS_FAT_32", "/Volumes/PC", 12623921664}, {"", "Windows_NTFS", "", 115411738624}});
    Drive stick = usb(
        "disk2", "Cruzer Fit", 15665463296 /* TotalSize, not Size */,
        {{"VESKBOOT", "Windows_FAT_32", "/Volumes/VESKBOOT", 4294967296}, {"vesk", "Windows_NTFS", "", 11387256832}});
    // The registry name when the media name is blank; Size when TotalSize is 0.
    Drive bare = usb("disk5", "SanDisk' Cruzer Fit Media", 31914983424, {});
    // Comparing the JSON dumps checks every field and the order together (disk7, disk2, disk5),
    // and a mismatch prints readable text.
    EXPECT_EQ(toJson(*drives).dump(1), toJson(std::vector<Drive>{adapter, stick, bare}).dump(1))
        << "the disk image, the internal disk and the one whose info failed are left out";

    auto calls = fake.calls();
    // One list call plus one info call for each of the six disks. The first info call is for
    // disk7, so info calls follow the list's order.
    ASSERT_EQ(calls.size(), 7u) << "one list and one info per disk";
    EXPECT_EQ(calls[0], kList);
    EXPECT_EQ(calls[1], infoArgs("disk7"));
}

TEST_F(DarwinListing, ListFailuresEndTheListingAndNoDiskIsNoFailure) {
    // Exit status 1 on the list call ends the listing with the command and the trimmed output.
    fake.answer(kList, "Unable to run because unable to use the DiskManagement framework.\n", 1);
    auto failed = mac->listDrives();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "diskutil list -plist external physical: Unable to run because unable to use "
                                        "the DiskManagement framework.");

    // The array is never closed, so decoding fails and that error is returned unchanged.
    fake.answer(kList, "<plist><dict><key>AllDisksAndPartitions</key><array></dict></plist>");
    auto garbled = mac->listDrives();
    ASSERT_FALSE(garbled);
    EXPECT_TRUE(garbled.error().message().starts_with("property list: ")) << garbled.error().message();

    std::string none = withKey(fixture("hst-list-usb-stick-mbr-windows-fat32.plist"), "Content", str("x"));
    // Non-greedy, so the match stops at the first closing array tag indented by one tab. The whole
    // disk array becomes empty.
    none = std::regex_replace(none, std::regex("<key>AllDisksAndPartitions</key>\\s*<array>[\\s\\S]*?\\n\\t</array>"),
                              "<key>AllDisksAndPartitions</key><array/>");
    fake.answer(kList, none);
    auto empty = mac->listDrives();
    ASSERT_TRUE(empty) << empty.error().message();
    // No external disk is a success with an empty list.
    EXPECT_TRUE(empty->empty());

    // A disk whose description cannot be decoded is left out without a word.
    fake.answer(kList, fixture("hst-list-usb-stick-mbr-windows-fat32.plist"));
    // A string where TotalSize needs an integer makes disk2's info undecodable. The answer
    // registered later for the same arguments replaces the earlier one.
    fake.answer(infoArgs("disk2"),
                withKey(fixture("hst-info-usb-stick-whole-disk-mbr.plist"), "TotalSize", "<string>16 GB</string>"));
    auto undecodable = mac->listDrives();
    ASSERT_TRUE(undecodable) << undecodable.error().message();
    EXPECT_TRUE(undecodable->empty());

    // ListDrives over the platform also returns an empty list with no error.
    auto offered = ListDrives(*mac, true);
    ASSERT_TRUE(offered);
    EXPECT_TRUE(offered->empty());
}

TEST_F(DarwinListing, FindingTheChosenDriveAgain) {
    attachMixedDisks();

    // Looks the ID up in a fresh listing and returns that drive with its volumes.
    auto found = lookupDrive(*mac, "disk2");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->Name, "Cruzer Fit");
    EXPECT_EQ(found->Volumes.size(), 2u);

    // Disks the listing leaves out (disk3, disk4, disk6) and an ID never listed (disk22) all get
    // the same message.
    for (const char* gone : {"disk3", "disk4", "disk6", "disk22"}) {
        auto missing = lookupDrive(*mac, gone);
        ASSERT_FALSE(missing) << gone;
        EXPECT_EQ(missing.error().message(), "the selected drive is no longer connected");
    }
}

// sameDrive compares size, serial and name. The ID, bus and volumes may differ.
TEST(SameDrive, SizeSerialAndNameMustAllMatch) {
    Drive chosen;
    chosen.ID = "disk4";
    chosen.Name = "Cruzer Fit";
    chosen.Size = 15665463296;
    chosen.Serial = "4C530001";
    struct Case {
        const char* what;
        Drive now;
        const char* error; // empty when it is the same drive
    };
    // Copies the chosen drive and applies one edit, so each case differs from `chosen` in only the
    // fields it names.
    auto changed = [&](auto edit) {
        Drive d = chosen;
        edit(d);
        return d;
    };
    const Case cases[] = {
        {"same", chosen, ""},
        {"volumes and bus do not matter", changed([](Drive& d) {
             d.Volumes = {{"X", "msdos", "/Volumes/X", 1}};
             d.Bus = "SATA";
             d.ID = "disk9";
         }),
         ""},
        {"other size", changed([](Drive& d) { d.Size = 31457280000; }),
         "the selected drive changed (was Cruzer Fit 15.7 GB, now Cruzer Fit 31.5 GB); please choose it again"},
        {"other serial", changed([](Drive& d) { d.Serial = "4C530002"; }),
         "the selected drive changed (was Cruzer Fit 15.7 GB, now Cruzer Fit 15.7 GB); please choose it again"},
        {"other name", changed([](Drive& d) { d.Name = "Cruzer Fit "; }),
         "the selected drive changed (was Cruzer Fit 15.7 GB, now Cruzer Fit  15.7 GB); please choose it again"},
    };
    for (const auto& c : cases) {
        auto st = sameDrive(chosen, c.now);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(st) << c.what << ": " << st.error().message();
        } else {
            ASSERT_FALSE(st) << c.what;
            EXPECT_EQ(st.error().message(), c.error) << c.what;
        }
    }
}
