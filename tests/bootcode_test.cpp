/*
 * Tests WriteBootCode, which puts a BIOS boot code blob onto an MBR stick, and the program's
 * --write-bootcode helper mode. Blobs and disk images are built in memory. makeBlob gives a blob
 * with boot code, a signature and marked sectors; makeDisk gives a 64-sector image with chosen
 * partition entries; MemDisk serves an image as a Disk and counts writes. The tests check how many
 * sectors bootCodeArea covers, that every refused input leaves the disk unchanged, which bytes a
 * successful write keeps from the stick and which it takes from the blob, and that a bad read-back
 * is reported.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "stick/bootcode.h"
#include "support/run.h"
#include "support/temp_dir.h"

using namespace vesk;
using vesk::test::readFile;
using vesk::test::runCommand;
using vesk::test::TempDir;
using vesk::test::writeFile;

namespace {

using Bytes = std::vector<uint8_t>;

// A blob of `sectors` sectors with the boot signature, a boot program
// pattern, and a non-zero byte in each sector listed.
Bytes makeBlob(size_t sectors, std::initializer_list<size_t> filled) {
    // Bytes 0 to 439, the MBR boot code field, get a recognisable pattern, and bytes 510 and 511
    // get the 0x55 0xAA boot signature. Everything else stays zero unless a sector is listed.
    Bytes b(sectors * 512, 0);
    for (size_t i = 0; i < 440; ++i)
        b[i] = static_cast<uint8_t>(0xB0 + i % 7);
    b[510] = 0x55;
    b[511] = 0xAA;
    // The marker at offset 17 is s + 1, so it is never zero and differs from sector to sector;
    // sector 5 gets 6.
    for (size_t s : filled)
        b[s * 512 + 17] = static_cast<uint8_t>(s + 1);
    return b;
}

// One MBR partition entry: its status byte, its type byte and its starting sector.
struct Part {
    uint8_t status, type;
    uint32_t first;
};

// A 64-sector disk image whose sector 0 holds an MBR with these entries.
Bytes makeDisk(std::initializer_list<Part> parts, bool signature = true) {
    // Sectors past the MBR are filled with 0xEE, so any write there shows up as a change.
    Bytes d(64 * 512, 0xEE);
    std::fill(d.begin(), d.begin() + 512, 0);
    // Bytes 440 to 445 get distinct non-zero values, so a merge that overwrote them would be seen.
    for (int i = 440; i < 446; ++i)
        d[i] = static_cast<uint8_t>(0x11 * (i - 439));
    int i = 0;
    for (const auto& p : parts) {
        // Entries are 16 bytes each, starting at offset 446. Byte 0 is the status, byte 4 the
        // type, and bytes 8 to 11 the start sector in little-endian order.
        uint8_t* e = &d[446 + 16 * i++];
        e[0] = p.status;
        // Bytes 1 and 12 are filler that a merge must leave unchanged.
        e[1] = 0xA1;
        e[4] = p.type;
        for (int k = 0; k < 4; ++k)
            e[8 + k] = static_cast<uint8_t>(p.first >> (8 * k));
        e[12] = 0x42;
    }
    // With signature false, sector 0 lacks 0x55 0xAA, which WriteBootCode must refuse as having no
    // MBR.
    if (signature) {
        d[510] = 0x55;
        d[511] = 0xAA;
    }
    return d;
}

class MemDisk : public Disk {
public:
    explicit MemDisk(Bytes d) : data(std::move(d)) {}
    Bytes data;
    int writes = 0;
    Expected<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
        size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(off));
        std::copy_n(data.begin() + off, n, buf.begin());
        return n;
    }
    Expected<size_t> WriteAt(std::span<const uint8_t> buf, int64_t off) override {
        // Writes are counted per call, so a refusal can be shown to write nothing at all.
        ++writes;
        std::copy(buf.begin(), buf.end(), data.begin() + off);
        return buf.size();
    }
};

} // namespace

// The area runs from sector 0 to the last sector with any non-zero byte. In an 8-sector blob with
// sectors 1 and 5 marked it is 6. A two-sector blob that uses only sector 0 gives 1.
TEST(BootCode, AreaCountsUpToTheLastNonZeroSector) {
    EXPECT_EQ(bootCodeArea(makeBlob(2, {})), 1);
    EXPECT_EQ(bootCodeArea(makeBlob(8, {1})), 2);
    EXPECT_EQ(bootCodeArea(makeBlob(8, {1, 5})), 6);
    EXPECT_EQ(bootCodeArea(makeBlob(8, {7})), 8);
}

TEST(BootCode, RefusalsLeaveTheDiskUntouched) {
    // The sizes below show that a blob must be a whole number of 512-byte sectors, and at least
    // two of them. good has an area of 2 sectors, so a partition starting at sector 1 lies inside
    // it.
    Bytes good = makeBlob(8, {1});
    Bytes noSig = good;
    noSig[511] = 0;
    struct Case {
        const char* what;
        Bytes blob;
        Bytes disk;
        std::string message;
    } cases[] = {
        {"1023 bytes", Bytes(1023, 0), makeDisk({{0, 0x0C, 2048}}), "BIOS boot code has an invalid size"},
        {"1000 bytes", Bytes(1000, 0), makeDisk({{0, 0x0C, 2048}}), "BIOS boot code has an invalid size"},
        {"one sector", makeBlob(1, {}), makeDisk({{0, 0x0C, 2048}}), "BIOS boot code has an invalid size"},
        {"no signature", noSig, makeDisk({{0, 0x0C, 2048}}), "BIOS boot code has no boot signature"},
        {"no MBR", good, makeDisk({{0, 0x0C, 2048}}, false), "the stick has no MBR partition table"},
        {"GPT", good, makeDisk({{0, 0xEE, 1}}), "the stick uses GPT, not MBR"},
        {"inside area", good, makeDisk({{0, 0x0C, 1}}),
         "partition 1 starts at sector 1, inside the boot code area (2 sectors)"},
        {"second inside area", good, makeDisk({{0, 0x0C, 2048}, {0, 0x83, 1}}),
         "partition 2 starts at sector 1, inside the boot code area (2 sectors)"},
        {"NTFS", good, makeDisk({{0, 0x07, 2048}}), "partition 1 has type 0x07, expected FAT32"},
        {"Linux", good, makeDisk({{0, 0x83, 2048}}), "partition 1 has type 0x83, expected FAT32"},
    };
    // Each case must fail with its message before any WriteAt call, and the image must still equal
    // the original.
    for (auto& c : cases) {
        MemDisk disk(c.disk);
        auto r = WriteBootCode(disk, c.blob);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
        EXPECT_EQ(disk.writes, 0) << c.what;
        EXPECT_EQ(disk.data, c.disk) << c.what;
    }
}

TEST(BootCode, MergeKeepsTheStickBytesAndWritesOnlyTheArea) {
    // The cases vary the area from 1 to 6 sectors and place the active flag, the types and an
    // empty entry differently. As the last case shows, an entry of type 0 may start inside the
    // area.
    struct Case {
        const char* what;
        Bytes blob;
        Bytes disk;
        int64_t area;
    } cases[] = {
        {"n=1, 1024-byte blob", makeBlob(2, {}), makeDisk({{0x80, 0x0C, 2048}, {0, 0x07, 8390656}}), 1},
        {"n=2 of 4096", makeBlob(8, {1}), makeDisk({{0, 0x0B, 2}, {0x80, 0x83, 4096}}), 2},
        {"n=6 of 4096", makeBlob(8, {1, 5}), makeDisk({{0, 0x0C, 2048}, {0, 0, 0}, {0x80, 0x0C, 6}}), 6},
        {"empty entry below area", makeBlob(8, {3}), makeDisk({{0, 0x0C, 4}, {0, 0, 1}}), 4},
    };
    for (auto& c : cases) {
        MemDisk disk(c.disk);
        auto r = WriteBootCode(disk, c.blob);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        const Bytes& out = disk.data;
        EXPECT_TRUE(std::equal(c.blob.begin(), c.blob.begin() + 440, out.begin())) << c.what;
        EXPECT_TRUE(std::equal(c.disk.begin() + 440, c.disk.begin() + 446, out.begin() + 440)) << c.what;
        // After the merge, the first entry is active with type 0x0C and every other entry is
        // inactive, whatever they were before. All other entry bytes come from the stick.
        for (int i = 0; i < 4; ++i) {
            const uint8_t* before = &c.disk[446 + 16 * i];
            const uint8_t* after = &out[446 + 16 * i];
            EXPECT_EQ(after[0], i == 0 ? 0x80 : 0x00) << c.what << " status " << i;
            EXPECT_EQ(after[4], i == 0 ? 0x0C : before[4]) << c.what << " type " << i;
            for (int k : {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
                EXPECT_EQ(after[k], before[k]) << c.what << " entry " << i << " byte " << k;
        }
        EXPECT_EQ(out[510], 0x55);
        EXPECT_EQ(out[511], 0xAA);
        // Sectors 1 up to the area's end come from the blob; from the end of the area on, the
        // image must be as it was.
        auto areaEnd = static_cast<size_t>(c.area) * 512;
        EXPECT_TRUE(std::equal(c.blob.begin() + 512, c.blob.begin() + areaEnd, out.begin() + 512)) << c.what;
        EXPECT_TRUE(std::equal(c.disk.begin() + areaEnd, c.disk.end(), out.begin() + areaEnd))
            << c.what << ": nothing written past the boot code area";
    }
}

TEST(BootCode, FaultyReadBackIsReported) {
    // The first read is returned intact and every later one has one bit flipped. So the data read
    // back after the write never matches what was written.
    struct LyingDisk : MemDisk {
        using MemDisk::MemDisk;
        int reads = 0;
        Expected<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
            auto n = MemDisk::ReadAt(buf, off);
            if (++reads > 1) buf[600 % buf.size()] ^= 1;
            return n;
        }
    } disk(makeDisk({{0, 0x0C, 2048}}));
    auto r = WriteBootCode(disk, makeBlob(8, {1}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the boot code did not read back correctly; the stick may be faulty");
}

// The helper mode of the real program, with a disk image file standing in for the raw device.
TEST(BootCodeHelper, ProgramEntryDispatchAndExitStatus) {
    TempDir dir;
    auto device = dir / "stick.img", blob = dir / "vesk-bios.img";
    Bytes disk = makeDisk({{0, 0x0B, 2048}});
    // Growing the image to 4 MiB gives the helper a device-sized file to write through its real
    // path.
    disk.resize(4 << 20, 0);
    writeFile(device, disk);
    writeFile(blob, makeBlob(8, {1, 5}));

    auto ok = runCommand({VESK_USB_BIN, "--write-bootcode", device.string(), blob.string()});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    auto written = readFile(device);
    // Sector 0 shows that entry 0 was made active with type 0x0C, though it was 0x0B. The marker 6
    // in sector 5 shows the full 6-sector area was written.
    EXPECT_EQ(written[446], 0x80);
    EXPECT_EQ(written[446 + 4], 0x0C);
    EXPECT_EQ(written[5 * 512 + 17], 6);

    // Too few and too many arguments both give the usage line and status 1.
    auto usage = runCommand({VESK_USB_BIN, "--write-bootcode"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "usage: --write-bootcode DEVICE BLOBFILE\n");
    auto three = runCommand({VESK_USB_BIN, "--write-bootcode", device.string(), blob.string(), "x"});
    EXPECT_EQ(three.status, 1);
    EXPECT_EQ(three.err, "usage: --write-bootcode DEVICE BLOBFILE\n");

    // A missing device fails with the system's error text.
    auto missing = runCommand({VESK_USB_BIN, "--write-bootcode", (dir / "none").string(), blob.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;

    // A 1000-byte blob is refused with WriteBootCode's message, printed alone on standard error.
    writeFile(blob, Bytes(1000, 1));
    auto bad = runCommand({VESK_USB_BIN, "--write-bootcode", device.string(), blob.string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "BIOS boot code has an invalid size\n");
}

TEST(BootCodeHelper, OtherFirstArgumentsStartTheWizard) {
    // Without a display the wizard fails to open its window, but it is the wizard that answers.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Only an exact --write-bootcode as the first argument selects the helper. A different case,
    // or the same word in a later position, must not print the helper's usage.
    for (std::vector<std::string> args : {std::vector<std::string>{"--WRITE-BOOTCODE", "a", "b"},
                                          std::vector<std::string>{"x", "--write-bootcode", "a", "b"}}) {
        args.insert(args.begin(), VESK_USB_BIN);
        auto r = runCommand(args);
        EXPECT_EQ(r.err.find("usage: --write-bootcode"), std::string::npos) << r.err;
    }
}
