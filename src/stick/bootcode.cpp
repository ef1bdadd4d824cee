/*
 * Installs legacy BIOS boot code on a stick that already has an MBR partition table. WriteBootCode
 * checks the blob, reads sector 0 and checks each partition entry against the blob's used area,
 * which bootCodeArea finds. It writes sectors 1 and up, then a merged sector 0, and reads the
 * whole area back to compare it. All device I/O goes through Disk via readFull and writeFull,
 * which turn short transfers into errors.
 */
#include "stick/bootcode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace vesk {

namespace {

constexpr size_t kSector = 512;

// Partition entries store their start sector as a little-endian 32-bit value.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A short read or write is a failure: every transfer here covers whole sectors.
Status readFull(Disk& disk, std::span<uint8_t> buf, int64_t offset) {
    auto n = disk.ReadAt(buf, offset);
    if (!n) return fail(n.error());
    if (*n != buf.size()) return failf("unexpected end of device");
    return {};
}

Status writeFull(Disk& disk, std::span<const uint8_t> buf, int64_t offset) {
    auto n = disk.WriteAt(buf, offset);
    if (!n) return fail(n.error());
    if (*n != buf.size()) return failf("short write");
    return {};
}

} // namespace

// Scans back from the last whole sector, dropping all-zero sectors but never sector 0; e.g. a
// 4-sector blob whose sectors 2 and 3 are zero gives 2.
int64_t bootCodeArea(std::span<const uint8_t> blob) {
    auto n = static_cast<int64_t>(blob.size() / kSector);
    while (n > 1) {
        auto sector = blob.subspan(static_cast<size_t>(n - 1) * kSector, kSector);
        if (std::any_of(sector.begin(), sector.end(), [](uint8_t b) { return b != 0; })) break;
        --n;
    }
    return n;
}

Status WriteBootCode(Disk& disk, std::span<const uint8_t> blob) {
    // The blob needs sector 0 plus at least one more, in whole sectors.
    if (blob.size() < 2 * kSector || blob.size() % kSector != 0) return failf("BIOS boot code has an invalid size");
    if (blob[510] != 0x55 || blob[511] != 0xAA) return failf("BIOS boot code has no boot signature");
    const int64_t n = bootCodeArea(blob);

    std::array<uint8_t, kSector> mbr{};
    if (auto r = readFull(disk, mbr, 0); !r) return wrapf(r.error(), "reading the partition table");
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return failf("the stick has no MBR partition table");

    // Four 16-byte entries start at offset 446: the type is at byte 4 and the first sector at byte
    // 8; type 0 marks an unused entry.
    for (int i = 0; i < 4; ++i) {
        const uint8_t* entry = &mbr[446 + 16 * i];
        uint8_t type = entry[4];
        if (type == 0) continue;
        if (type == 0xEE) return failf("the stick uses GPT, not MBR");
        uint32_t first = le32(entry + 8);
        // Sectors 1 to n-1 are about to be overwritten, so a partition starting there would be
        // damaged; e.g. n = 3 rejects a start at sector 2.
        if (first < n)
            return failf("partition {} starts at sector {}, inside the boot code area ({} sectors)", i + 1, first, n);
        if (i == 0 && type != 0x0B && type != 0x0C) return failf("partition 1 has type 0x{:02x}, expected FAT32", type);
    }

    // Empty when only sector 0 of the blob holds code, and then nothing but sector 0 is written.
    const auto rest = blob.subspan(kSector, static_cast<size_t>(n - 1) * kSector);
    if (!rest.empty())
        if (auto r = writeFull(disk, rest, kSector); !r) return wrapf(r.error(), "writing the BIOS boot code");

    std::array<uint8_t, kSector> merged = mbr;
    // Only the 440-byte bootstrap area comes from the blob; the stick's bytes from 440 on,
    // partition entries included, are kept.
    std::memcpy(merged.data(), blob.data(), 440);
    // Only each entry's status byte is cleared; entry 1 is then marked active and given type 0x0C,
    // and the other entries keep their types and start sectors.
    for (int i = 0; i < 4; ++i)
        merged[446 + 16 * i] = 0;
    merged[446] = 0x80;
    merged[446 + 4] = 0x0C;
    // Sector 0 goes last: any earlier failure leaves the old MBR in place.
    if (auto r = writeFull(disk, merged, 0); !r) return wrapf(r.error(), "writing the boot sector");

    // Sector 0 is compared with the merged sector, and the sectors after it with the blob's.
    std::vector<uint8_t> back(static_cast<size_t>(n) * kSector);
    if (auto r = readFull(disk, back, 0); !r) return wrapf(r.error(), "reading back the boot code");
    if (!std::equal(merged.begin(), merged.end(), back.begin()) ||
        !std::equal(rest.begin(), rest.end(), back.begin() + kSector))
        return failf("the boot code did not read back correctly; the stick may be faulty");
    return {};
}

} // namespace vesk
