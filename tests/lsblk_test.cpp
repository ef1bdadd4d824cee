// Linux drive discovery from lsblk answers captured on real machines.
#include <gtest/gtest.h>

#include "stick/drives.h"
#include "stick/platform/linux.h"
#include "support/temp_dir.h"

using namespace vesk;

namespace {

// Reads the captured lsblk answer as raw bytes, so a byte-order mark or other odd bytes reach the
// parser unchanged.
std::string fixture(const std::string& name) {
    auto bytes = test::readFile(std::string(VESK_FIXTURES_DIR) + "/lsblk/" + name);
    return std::string(bytes.begin(), bytes.end());
}

// Loop devices included and no root device named by numbers.
const LsblkFilter kWithLoops{true, ""};

std::vector<std::string> ids(const std::vector<Drive>& drives) {
    std::vector<std::string> out;
    for (const auto& d : drives)
        out.push_back(d.ID);
    return out;
}

// A parse failure is recorded as a test failure and an empty list is returned, so the checks that
// follow fail instead of touching an error value.
std::vector<Drive> drives(std::string_view json, LsblkFilter filter = {}, const ProbeFunc& probe = {}) {
    auto got = drivesFromLsblk(json, filter, probe);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<Drive>{};
}

} // namespace

TEST(Lsblk, RealAnswersGiveWholePhysicalDisksWithTheirPartitions) {
    // sdb is the USB stick; its one partition is 16384 bytes smaller than the disk.
    auto found = drives(fixture("hst-lsblk-rpi-usb-stick-and-ssd-rm.json"));
    ASSERT_EQ(ids(found), (std::vector<std::string>{"sda", "sdb"}));
    const Drive& stick = found[1];
    EXPECT_EQ(stick.Device, "/dev/sdb");
    EXPECT_EQ(stick.Name, "Cruzer_Fit");
    EXPECT_EQ(stick.Size, 15682240512);
    EXPECT_TRUE(stick.Removable);
    EXPECT_EQ(stick.Volumes, (std::vector<Volume>{{"", "", "", 15682224128}}));
    // Its Removable stays false, yet it is still listed; the other tests show that a USB bus alone
    // is enough.
    EXPECT_FALSE(found[0].Removable) << "a USB SSD case that reports rm false";
    EXPECT_EQ(found[0].Name, "WDC_WDS500G2B0B-00YS70");

    // RAM disks reported as "disk", and loop devices, are never drives.
    EXPECT_EQ(ids(drives(fixture("hst-lsblk-rpi-ram-loop-usb-mmc.json"))),
              (std::vector<std::string>{"sda", "mmcblk0"}));

    // The optical drive and the loop devices in this answer must be dropped by default.
    auto ubuntu = fixture("hst-lsblk-ubuntu-vbox-loop-sata-rom-pretty.json"); // begins with a byte-order mark
    auto pc = drives(ubuntu);
    ASSERT_EQ(ids(pc), (std::vector<std::string>{"sda"})) << "the optical drive is left out";
    EXPECT_EQ(pc[0].Bus, "SATA");
    // Loop devices as USB sticks, for tests and stick images; those without a backing file (size 0) stay out.
    auto loops = drives(ubuntu, kWithLoops);
    ASSERT_GT(loops.size(), 1u);
    EXPECT_EQ(loops[0].ID, "loop0");
    EXPECT_EQ(loops[0].Bus, "USB");
    EXPECT_TRUE(loops[0].Removable);
    for (const auto& d : loops)
        EXPECT_GT(d.Size, 0) << d.ID;

    // Answers with PATH but without NAME.
    auto many = drives(fixture("hst-lsblk-rpi-256-loops-path-type-model-size.json"));
    ASSERT_FALSE(many.empty());
    EXPECT_EQ(many.back().Device, "/dev/" + many.back().ID);
    EXPECT_EQ(ids(many).size(), 1u);
}

// The two answers below cover both value styles: strings everywhere, and native booleans and
// numbers.
TEST(Lsblk, FieldsFromEitherValueStyle) {
    // util-linux before 2.33 writes every value as a string.
    const std::string old = R"({"blockdevices": [
      {"name":"sdb", "type":"disk", "tran":"usb", "rm":"1", "hotplug":"0", "size":"15682240512", "log-sec":"512",
       "model":"Cruzer Fit      ", "vendor":"SanDisk ", "serial":"4C530001230101117472",
       "label":null, "fstype":null, "mountpoint":null, "maj:min":"8:16",
       "children": [
         {"name":"sdb1", "type":"part", "size":"4294967296", "label":"VESKBOOT", "fstype":"vfat",
          "mountpoint":"/media/u/VESKBOOT", "maj:min":"8:17"},
         {"name":"sdb2", "type":"part", "size":"11387256832", "label":null, "fstype":null, "mountpoint":null}]}]})";
    const std::string current = R"({"blockdevices": [
      {"name":"sdc", "type":"disk", "tran":"nvme", "rm":false, "hotplug":true, "size":512110190592, "log-sec":4096,
       "model":null, "vendor":" ACME ", "serial":null, "maj:min":"8:32"},
      {"name":"mmcblk0", "type":"disk", "tran":"mmc", "rm":true, "hotplug":false, "size":31914983424, "log-sec":512,
       "model":null, "vendor":null, "serial":"0x1234abcd", "maj:min":"179:0"},
      {"name":"sdd", "type":"disk", "tran":"sata", "rm":false, "hotplug":false, "size":250059350016, "log-sec":512,
       "model":"Samsung SSD 860", "vendor":"ATA", "serial":"S3Z", "maj:min":"8:48"}]})";

    // "1" and "512" as strings must parse the same as true and 512. The padded model is trimmed,
    // and the partitions with null fields come out blank.
    auto a = drives(old);
    ASSERT_EQ(a.size(), 1u);
    Drive want;
    want.ID = "sdb";
    want.Device = "/dev/sdb";
    want.Name = "Cruzer Fit";
    want.Size = 15682240512;
    want.Bus = "USB";
    want.Serial = "4C530001230101117472";
    want.Removable = true;
    want.SectorSize = 512;
    want.Volumes = {{"VESKBOOT", "vfat", "/media/u/VESKBOOT", 4294967296}, {"", "", "", 11387256832}};
    EXPECT_EQ(a[0], want);

    auto b = drives(current);
    ASSERT_EQ(ids(b), (std::vector<std::string>{"sdc", "mmcblk0", "sdd"}));
    EXPECT_EQ(b[0].Bus, "NVME");
    // The vendor " ACME " is trimmed; "ATA" is not used for sdd because it has a model.
    EXPECT_EQ(b[0].Name, "ACME") << "the vendor when there is no model";
    EXPECT_TRUE(b[0].Removable) << "hot-pluggable counts as removable";
    EXPECT_EQ(b[0].SectorSize, 4096);
    EXPECT_EQ(b[1].Bus, "MMC");
    EXPECT_EQ(b[1].Name, "mmcblk0") << "the kernel name when nothing else names it";
    EXPECT_EQ(b[1].Serial, "0x1234abcd");
    EXPECT_TRUE(b[1].Removable);
    EXPECT_EQ(b[2].Bus, "SATA");
}

// sda holds / through an LVM volume two levels down. sdb has / among several mountpoints, and vda
// is mounted at / directly. sdf has size 0, and zram, ram, dm, md, loop and rom devices are
// virtual or not disks. sde is mounted at /mnt/root, not /, so it stays.
TEST(Lsblk, TheDiskHoldingTheRunningSystemAndVirtualDevicesAreNeverListed) {
    const std::string answer = R"({"blockdevices": [
      {"name":"sda", "type":"disk", "tran":"usb", "size":64000000000, "maj:min":"8:0",
       "children":[{"name":"sda1", "type":"part", "size":1000, "mountpoint":"/boot/efi", "maj:min":"8:1"},
                   {"name":"sda2", "type":"part", "size":1000, "maj:min":"8:2",
                    "children":[{"name":"vg-root", "type":"lvm", "size":1000, "mountpoint":"/", "maj:min":"254:0"}]}]},
      {"name":"sdb", "type":"disk", "tran":"usb", "size":64000000000, "maj:min":"8:16",
       "children":[{"name":"sdb1", "type":"part", "size":1000, "mountpoints":[null, "/"], "maj:min":"8:17"}]},
      {"name":"sdc", "type":"disk", "tran":"usb", "size":64000000000, "maj:min":"8:32",
       "children":[{"name":"sdc1", "type":"part", "size":1000, "maj:min":"8:33"}]},
      {"name":"vda", "type":"disk", "size":64000000000, "mountpoint":"/", "maj:min":"254:16"},
      {"name":"sde", "type":"disk", "tran":"usb", "size":64000000000, "mountpoint":"/mnt/root", "maj:min":"8:64"},
      {"name":"sdf", "type":"disk", "tran":"usb", "size":0, "maj:min":"8:80"},
      {"name":"zram0", "type":"disk", "size":4000000000, "mountpoint":"[SWAP]", "maj:min":"252:0"},
      {"name":"ram0", "type":"disk", "size":4194304, "maj:min":"1:0"},
      {"name":"dm-0", "type":"disk", "size":64000000000, "maj:min":"254:1"},
      {"name":"md0", "type":"raid1", "size":64000000000, "maj:min":"9:0"},
      {"name":"nvme0n1", "type":"disk", "tran":"nvme", "size":64000000000, "maj:min":"259:0"},
      {"name":"loop3", "type":"loop", "size":16000000000, "mountpoint":"/", "maj:min":"7:3"},
      {"name":"sr0", "type":"rom", "tran":"sata", "rm":true, "size":1073741312, "maj:min":"11:0"}]})";

    // nvme0n1 stays because an NVMe bus counts as external here, unlike mmc or no bus.
    EXPECT_EQ(ids(drives(answer)), (std::vector<std::string>{"sdc", "sde", "nvme0n1"}));
    // The root device found by its numbers, when the mount table names it otherwise.
    EXPECT_EQ(ids(drives(answer, {.rootDevice = "8:33"})), (std::vector<std::string>{"sde", "nvme0n1"}));
    // A loop device holding the running system stays out even when loop devices are listed.
    EXPECT_EQ(ids(drives(answer, kWithLoops)), (std::vector<std::string>{"sdc", "sde", "nvme0n1"}));
}

// Disks built into the computer, and disks the running system uses, are
// never drives: show-all or not, they cannot be chosen.
TEST(Lsblk, BuiltInAndSystemDisksAreNeverListed) {
    // A Raspberry Pi: its board's card slot reports no bus and is not removable.
    EXPECT_EQ(ids(drives(fixture("hst-lsblk-rpi-usb-stick-tran.json"))), (std::vector<std::string>{"sda"}));
    // Only one of the adapter fixture's disks is expected, despite its rm being false.
    EXPECT_EQ(ids(drives(fixture("hst-lsblk-rpi-usb-ide-adapter-tran.json"))).size(), 1u)
        << "a USB adapter that reports rm false is still a drive";

    // With no bus, or an mmc one, a disk is kept only if it is hot-pluggable, and string "0"
    // counts as false. A partition mounted at a system path, /boot, under /home, swap or an LVM
    // /var/lib, excludes its disk. sde stays because /homes and /media/u/usr only share a prefix
    // with system paths, not a whole path component.
    const std::string answer = R"({"blockdevices": [
      {"name":"mmcblk0", "type":"disk", "tran":"mmc", "rm":false, "hotplug":false, "size":31914983424},
      {"name":"mmcblk1", "type":"disk", "tran":"mmc", "rm":false, "hotplug":true, "size":31914983424},
      {"name":"vda", "type":"disk", "tran":null, "rm":false, "hotplug":false, "size":64000000000},
      {"name":"vdb", "type":"disk", "tran":"", "rm":"0", "hotplug":"0", "size":64000000000},
      {"name":"vdc", "type":"disk", "tran":null, "rm":false, "hotplug":true, "size":64000000000},
      {"name":"sda", "type":"disk", "tran":"usb", "size":64000000000,
       "children":[{"name":"sda1", "type":"part", "size":1000, "mountpoint":"/boot"}]},
      {"name":"sdb", "type":"disk", "tran":"usb", "size":64000000000,
       "children":[{"name":"sdb1", "type":"part", "size":1000, "mountpoints":["/home/u/media", null]}]},
      {"name":"sdc", "type":"disk", "tran":"usb", "size":64000000000,
       "children":[{"name":"sdc1", "type":"part", "size":1000, "mountpoint":"[SWAP]"}]},
      {"name":"sdd", "type":"disk", "tran":"usb", "size":64000000000,
       "children":[{"name":"sdd1", "type":"part", "size":1000,
                    "children":[{"name":"vg-var", "type":"lvm", "size":1000, "mountpoint":"/var/lib"}]}]},
      {"name":"sde", "type":"disk", "tran":"usb", "size":64000000000,
       "children":[{"name":"sde1", "type":"part", "size":1000, "mountpoint":"/media/u/usr"},
                   {"name":"sde2", "type":"part", "size":1000, "mountpoint":"/homes"}]}]})";
    EXPECT_EQ(ids(drives(answer)), (std::vector<std::string>{"mmcblk1", "vdc", "sde"}));
}

// Both loop partitions and sdb2 have null label and fstype, so they are probed. sdb1, which lsblk
// already named, is not.
TEST(Lsblk, LabelsLsblkDoesNotKnowAreProbedOnce) {
    const std::string answer = R"({"blockdevices": [
      {"name":"loop0", "type":"loop", "size":17179869184, "log-sec":512,
       "children":[{"name":"loop0p1", "type":"part", "size":4294967296, "label":null, "fstype":null},
                   {"name":"loop0p2", "type":"part", "size":12883853312, "label":null, "fstype":null}]},
      {"name":"sdb", "type":"disk", "tran":"usb", "size":64000000000,
       "children":[{"name":"sdb1", "type":"part", "size":1000, "label":"Photos", "fstype":"exfat"},
                   {"name":"sdb2", "type":"part", "size":1000, "label":null, "fstype":null}]}]})";
    std::vector<std::vector<std::string>> asked;
    auto probe = [&](const std::vector<std::string>& devices) {
        asked.push_back(devices);
        return parseBlkidExport("DEVNAME=/dev/loop0p1\nLABEL_FATBOOT=VESKBOOT\nLABEL=VESKBOOT\nUUID=3155-BEE1\n"
                                "TYPE=vfat\nPARTUUID=bd3ebad3-01\n\nDEVNAME=/dev/loop0p2\nLABEL=My\\ VESK\\$\n"
                                "TYPE=exfat\n\nDEVNAME=/dev/sdb1\nLABEL=Other\nTYPE=vfat\n");
    };
    auto got = drives(answer, kWithLoops, probe);
    // A single probe call carries every unknown partition across all drives.
    ASSERT_EQ(asked, (std::vector<std::vector<std::string>>{{"/dev/loop0p1", "/dev/loop0p2", "/dev/sdb2"}}));
    ASSERT_EQ(got.size(), 2u);
    // blkid escapes spaces and "$" with backslashes; the probe result unescapes them to "My
    // VESK$".
    EXPECT_EQ(got[0].Volumes,
              (std::vector<Volume>{{"VESKBOOT", "vfat", "", 4294967296}, {"My VESK$", "exfat", "", 12883853312}}));
    // blkid calls sdb1 "Other", but lsblk's label and type win. sdb2 gets no blkid record, so it
    // stays blank.
    EXPECT_EQ(got[1].Volumes, (std::vector<Volume>{{"Photos", "exfat", "", 1000}, {"", "", "", 1000}}))
        << "what lsblk knows stays; an unformatted partition stays blank";

    asked.clear();
    // The only partition already has a filesystem type, so the probe must not run at all.
    drives(
        R"({"blockdevices":[{"name":"sdb","type":"disk","size":9,"children":[{"name":"sdb1","type":"part","fstype":"vfat"}]}]})",
        {}, probe);
    EXPECT_TRUE(asked.empty()) << "nothing to probe, nothing run";
}

// lsblk prints what it finds as raw bytes; one that is not UTF-8 costs no
// drive, and the name the page sends back is the name listed.
TEST(Lsblk, BytesThatAreNotUTF8AreShownReplaced) {
    // \xff can never appear in UTF-8, \xc3 is a lead byte cut off by the closing quote, and \xe9
    // is a Latin-1 byte. Each one becomes a single U+FFFD.
    const std::string answer = "{\"blockdevices\": [\n"
                               "  {\"name\":\"sdb\", \"type\":\"disk\", \"tran\":\"usb\", \"size\":32000000000,"
                               " \"model\":\"cl\xff.img\", \"serial\":\"A\xc3\",\n"
                               "   \"children\":[{\"name\":\"sdb1\", \"type\":\"part\", \"size\":1000,"
                               " \"label\":\"F\xe9te\", \"mountpoint\":\"/media/u/F\xe9te\"}]},\n"
                               "  {\"name\":\"sdc\", \"type\":\"disk\", \"tran\":\"usb\", \"size\":32000000000}]}";
    auto got = drives(answer);
    ASSERT_EQ(ids(got), (std::vector<std::string>{"sdb", "sdc"}));
    EXPECT_EQ(got[0].Name, "cl\uFFFD.img");
    EXPECT_EQ(got[0].Serial, "A\uFFFD");
    EXPECT_EQ(got[0].Volumes, (std::vector<Volume>{{"F\uFFFDte", "", "/media/u/F\uFFFDte", 1000}}));

    // The page's copy, as JSON brings it back, and a raw copy, are the same drive.
    Drive raw = got[0];
    raw.Name = "cl\xff.img";
    raw.Serial = "A\xc3";
    for (const Drive& requested : {got[0], raw})
        EXPECT_TRUE(sameDrive(requested, got[0]));
    // Two bad bytes give two replacement characters, which do not compare equal to one.
    raw.Name = "cl\xfe\xfe.img";
    EXPECT_FALSE(sameDrive(raw, got[0])) << "two bad bytes are not one";
}

// A sector size lsblk gives that cannot be one is not taken as none.
TEST(Lsblk, SectorSizes) {
    // 0 means no sector size was given. -1 marks a value that cannot be one: negative, beyond 64
    // bits, text with a unit, a floating-point number, or 4294967296, one past the 32-bit range.
    const std::pair<const char*, int64_t> cases[] = {
        {R"("log-sec":512)", 512},
        {R"("log-sec":"4096")", 4096},
        {R"("log-sec":null)", 0},
        {"", 0},
        {R"("log-sec":-512)", -1},
        {R"("log-sec":99999999999999999999)", -1},
        {R"("log-sec":"99999999999999999999")", -1},
        {R"("log-sec":"512 bytes")", -1},
        {R"("log-sec":5.12e2)", -1},
        {R"("log-sec":4294967296)", -1},
    };
    for (auto [field, want] : cases) {
        // The field is added with its leading comma only when the case has one; the empty case
        // tests a missing key.
        std::string answer =
            std::string(R"({"blockdevices":[{"name":"sdb","type":"disk","tran":"usb","size":32000000000)") +
            (*field ? std::string(",") + field : "") + "}]}";
        auto got = drives(answer);
        ASSERT_EQ(got.size(), 1u) << field;
        EXPECT_EQ(got[0].SectorSize, want) << field;
    }
}

TEST(Lsblk, UnreadableAnswersFail) {
    // Empty output, a bare error line, a non-array list, truncated JSON and a top-level array all
    // give the same error.
    for (const char* bad :
         {"", "lsblk: unknown column: HOTPLUG", "{\"blockdevices\": 5}", "{\"blockdevices\": [", "[1, 2]"}) {
        auto got = drivesFromLsblk(bad, {});
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message(), "lsblk: unreadable answer") << bad;
    }
    // Warnings that share the stream with the answer do not spoil it.
    auto warned = drivesFromLsblk("lsblk: /dev/sdz: not a block device\n{\"blockdevices\": []}\n", {});
    ASSERT_TRUE(warned);
    EXPECT_TRUE(warned->empty());

    // An lsblk that cannot be run makes listing fail rather than return no drives.
    EXPECT_FALSE(LinuxPlatform("/nonexistent/lsblk").listDrives());
}
