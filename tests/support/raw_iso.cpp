/*
 * Assembles ISO 9660 images in memory as byte chunks keyed by file offset, then writes them into a
 * sparse file. record encodes one directory record, and directory packs "." and ".." plus the
 * given records into blocks. primary writes the volume descriptor and the terminator. The susp
 * helpers build Rock Ridge system use entries to attach to records. RawInstaller lays out the
 * installer folders; its save must run after all directories are placed, since the root's size
 * feeds the primary descriptor.
 */
#include "support/raw_iso.h"

#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace vesk::test {

namespace {

// Both-endian field: little-endian in the first four bytes, big-endian in the next four. For
// 0x0102 the bytes are 02 01 00 00 00 00 01 02.
void both32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = uint8_t(v >> (8 * i));
        b[at + 7 - i] = uint8_t(v >> (8 * i));
    }
}

// The same for 16 bits: a little-endian pair, then a big-endian pair.
void both16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

} // namespace

std::vector<uint8_t> RawISO::record(const Rec& r) {
    size_t idLen = r.id.size();
    // The length is 33 fixed bytes, then the identifier, one pad byte when the identifier length
    // is even, then the system use area. For "grub" with no system use: 33 + 4 + 1 = 38.
    size_t len = 33 + idLen + (idLen % 2 == 0 ? 1 : 0) + r.su.size();
    // The length must fit the one-byte field at offset 0.
    if (len > 255) throw std::runtime_error("directory record too long");
    std::vector<uint8_t> b(len, 0);
    b[0] = uint8_t(len);
    // Directory record layout: extent block at 2, data length at 10, flags at 25, volume sequence
    // number at 28, identifier length at 32.
    both32(b, 2, r.lba);
    both32(b, 10, r.size);
    b[25] = r.flags;
    both16(b, 28, 1);
    b[32] = uint8_t(idLen);
    std::copy(r.id.begin(), r.id.end(), b.begin() + 33);
    std::copy(r.su.begin(), r.su.end(), b.begin() + long(33 + idLen + (idLen % 2 == 0 ? 1 : 0)));
    return b;
}

void RawISO::primary(uint32_t rootLba, uint32_t rootSize) {
    std::vector<uint8_t> pvd(2048, 0);
    pvd[0] = 1;
    // Type 1 primary descriptor with the standard identifier and version 1; the block size 2048
    // goes at offset 128 and the root record at 156.
    std::copy_n("CD001", 5, pvd.begin() + 1);
    pvd[6] = 1;
    both16(pvd, 128, 2048);
    auto root = record({std::string(1, '\0'), rootLba, rootSize, 0x02, {}});
    std::copy(root.begin(), root.end(), pvd.begin() + 156);
    put(16 * 2048, pvd);
    std::vector<uint8_t> term(2048, 0);
    // Type 255 marks the end of the descriptor set.
    term[0] = 255;
    std::copy_n("CD001", 5, term.begin() + 1);
    term[6] = 1;
    put(17 * 2048, term);
}

uint32_t RawISO::directory(uint32_t lba, uint32_t parentLba, const std::vector<Rec>& recs,
                           const std::vector<uint8_t>& dotSU, bool tight) {
    std::vector<std::vector<uint8_t>> all;
    // "." is written with size 0 and patched once the final size is known; ".." keeps size 0.
    all.push_back(record({std::string(1, '\0'), lba, 0, 0x02, dotSU}));
    all.push_back(record({std::string(1, '\1'), parentLba, 0, 0x02, {}}));
    for (const auto& r : recs)
        all.push_back(record(r));
    std::vector<uint8_t> bytes;
    for (const auto& r : all) {
        // Unless tight, a record that would cross a 2048-byte block end starts the next block
        // instead. With 2040 bytes used and a 38-byte record, 2040/2048 is 0 but 2077/2048 is 1,
        // so bytes first grows to 2048.
        if (!tight && bytes.size() / 2048 != (bytes.size() + r.size() - 1) / 2048)
            bytes.resize((bytes.size() / 2048 + 1) * 2048, 0);
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    // Rounded up to whole blocks, so 2086 bytes become 4096.
    uint32_t size = uint32_t((bytes.size() + 2047) / 2048 * 2048);
    bytes.resize(size, 0);
    both32(bytes, 10, size); // "." carries the directory's own size
    put(int64_t(lba) * 2048, bytes);
    return size;
}

// A second put at the same offset replaces the first chunk; overlapping chunks at different
// offsets are written in offset order, so later ones land over earlier ones.
void RawISO::put(int64_t offset, const std::vector<uint8_t>& bytes) { chunks_[offset] = bytes; }

void RawISO::save(const std::filesystem::path& path, int64_t size) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("creating " + path.string());
    // The file ends at the larger of size and the end of the last chunk; ranges never written stay
    // holes.
    int64_t end = size;
    for (const auto& [off, b] : chunks_) {
        if (::pwrite(fd, b.data(), b.size(), off) != ssize_t(b.size())) throw std::runtime_error("pwrite");
        end = std::max(end, off + int64_t(b.size()));
    }
    if (::ftruncate(fd, end) != 0) throw std::runtime_error("ftruncate");
    ::close(fd);
}

namespace susp {

namespace {
std::vector<uint8_t> entry(const char* sig, std::vector<uint8_t> data) {
    // An entry is the two-letter signature, its total length (4 header bytes plus the data), and
    // version 1.
    std::vector<uint8_t> e = {uint8_t(sig[0]), uint8_t(sig[1]), uint8_t(4 + data.size()), 1};
    e.insert(e.end(), data.begin(), data.end());
    return e;
}
std::vector<uint8_t> both(uint32_t v) {
    std::vector<uint8_t> b(8);
    both32(b, 0, v);
    return b;
}
} // namespace

std::vector<uint8_t> sp() { return entry("SP", {0xBE, 0xEF, 0}); }

std::vector<uint8_t> er() {
    std::string id = "RRIP_1991A";
    // Identifier length, then a zero-length descriptor and source, then extension version 1, then
    // the identifier bytes.
    std::vector<uint8_t> d = {uint8_t(id.size()), 0, 0, 1};
    d.insert(d.end(), id.begin(), id.end());
    return entry("ER", d);
}

std::vector<uint8_t> nm(const std::string& name, uint8_t flags) {
    std::vector<uint8_t> d = {flags};
    d.insert(d.end(), name.begin(), name.end());
    return entry("NM", d);
}

std::vector<uint8_t> px(uint32_t mode) {
    std::vector<uint8_t> d;
    // Mode, link count 1, user 0 and group 0, each both-endian, making 4 + 32 = 36 bytes.
    for (uint32_t v : {mode, 1u, 0u, 0u}) {
        auto b = both(v);
        d.insert(d.end(), b.begin(), b.end());
    }
    return entry("PX", d);
}

std::vector<uint8_t> ce(uint32_t lba, uint32_t offset, uint32_t length) {
    std::vector<uint8_t> d;
    // Block, offset and length of the continuation area, each both-endian: 28 bytes in all.
    for (uint32_t v : {lba, offset, length}) {
        auto b = both(v);
        d.insert(d.end(), b.begin(), b.end());
    }
    return entry("CE", d);
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace susp

// SP comes first in the root "." area, as SUSP requires.
const std::vector<uint8_t> kRockRidgeRoot = susp::cat({susp::sp(), susp::px(040755), susp::er()});

void RawInstaller::installer() {
    // Every installer file points at these same four bytes at block 40.
    raw.put(40 * 2048, std::string("data"));
    for (auto [folder, name] :
         {std::pair{"live", "filesystem.squashfs"}, {"EFI", ""}, {"boot", "grub"}, {".disk", "info"}}) {
        // Blocks are handed out in order from next: live 19, EFI 20 with EFI/boot 21, boot 22 with
        // boot/grub 23, .disk 24, leaving next at 25 for callers.
        uint32_t lba = next++;
        if (std::string(folder) == "EFI") {
            uint32_t inner = next++;
            raw.directory(inner, lba, {RawISO::file("bootx64.efi", 40, 4)});
            // Top-level folders name block 18, the root, as their parent; a nested folder names
            // its containing folder.
            raw.directory(lba, 18, {RawISO::dir("boot", inner)});
        } else if (std::string(folder) == "boot") {
            uint32_t inner = next++;
            raw.directory(inner, lba, {RawISO::file("grub.cfg", 40, 4)});
            raw.directory(lba, 18, {RawISO::dir("grub", inner)});
        } else {
            raw.directory(lba, 18, {RawISO::file(name, 40, 4)});
        }
        root.push_back(RawISO::dir(folder, lba));
    }
}

std::filesystem::path RawInstaller::save(const std::filesystem::path& p, int64_t size,
                                         const std::vector<uint8_t>& rootSU) {
    // The root is its own parent. Its size must be known before the primary descriptor is written,
    // so the directory call comes first.
    raw.primary(18, raw.directory(18, 18, root, rootSU));
    raw.save(p, size);
    return p;
}

} // namespace vesk::test
