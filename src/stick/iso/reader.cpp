/*
 * Reads an ISO 9660 image with pread on a descriptor the caller owns, and checks every offset
 * against the image size before reading. Image::open scans the volume descriptors from block 16
 * and takes the primary root. It then looks for a Rock Ridge SP entry in that root's first record,
 * and otherwise switches to the Joliet root when there is one. The chosen Naming then decides how
 * list names every record. list walks one directory's records through a sliding window, reads SUSP
 * areas and their continuation chains with readSUSP, follows relocated directories with dirAt,
 * joins multi-extent parts and charges each kept record to the walk's Budget.
 */
#include "stick/iso/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "stick/iso/text.h"
#include "util/text.h"

namespace vesk::iso9660 {

namespace {

// Blocks 0 to 15 are the system area that the standard reserves, so the first volume descriptor
// starts at byte 16 * 2048 = 32768.
constexpr int64_t kFirstDescriptor = 16;
// Images carry a handful of descriptors; the cap keeps a hostile image from
// making us scan it whole.
constexpr int kMaxDescriptors = 64;
// Continuation areas chained from one record.
constexpr int kMaxContinuations = 16;
// Bytes read at once while walking a directory; a record is at most 255 bytes, so one read usually
// serves many records.
constexpr size_t kDirWindow = 64 * 1024;

// Both-endian ISO fields store the little-endian copy first, and only that half is read.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Compares length against size - offset instead of adding, so a huge offset plus length cannot
// overflow; offset == size with length 0 passes, which is an empty read at the very end.
bool inside(int64_t offset, int64_t length, int64_t size) {
    return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

// Takes the POSIX file-type bits of a Rock Ridge PX mode; for 0100644 the masked value is 0100000,
// which gives regular.
FileType typeOfMode(uint32_t mode) {
    switch (mode & 0170000) {
    case 0100000:
        return FileType::regular;
    case 0040000:
        return FileType::directory;
    case 0120000:
        return FileType::symlink;
    case 0060000:
        return FileType::blockDevice;
    case 0020000:
        return FileType::charDevice;
    case 0010000:
        return FileType::fifo;
    case 0140000:
        return FileType::socket;
    default:
        return FileType::other;
    }
}

// One directory record's fields that the reader uses.
struct Record {
    // Whole record length from byte 0; the next record starts this many bytes further on.
    uint8_t length;
    int64_t dataOffset; // (extent + extended attribute length) in bytes
    uint32_t dataLength;
    uint8_t flags;
    // Set when the file unit size byte or the interleave gap byte is non-zero.
    bool interleaved;
    // Both spans point into the caller's buffer, so they are valid only while that buffer lives.
    std::span<const uint8_t> id;
    std::span<const uint8_t> systemUse;
};

// The directory bit, the associated-file bit and the bit saying that more extents of the same file
// follow.
enum : uint8_t { kFlagDir = 0x02, kFlagAssociated = 0x04, kFlagMultiExtent = 0x80 };

// `p` holds at least `avail` bytes; fails on a record that does not fit.
bool parseRecord(const uint8_t* p, size_t avail, Record& r) {
    // 34 bytes is the smallest record: 33 fixed bytes and a one-byte identifier.
    if (avail < 34 || p[0] < 34 || p[0] > avail) return false;
    r.length = p[0];
    uint8_t idLen = p[32];
    // The identifier must end inside the record's own length.
    if (33 + size_t(idLen) > r.length) return false;
    // Data begins after the extended attribute record, whose block count is in byte 1; extent 20
    // with 1 such block gives (20 + 1) * 2048 = 43008.
    r.dataOffset = (int64_t(le32(p + 2)) + p[1]) * kBlock;
    r.dataLength = le32(p + 10);
    r.flags = p[25];
    r.interleaved = p[26] != 0 || p[27] != 0;
    r.id = {p + 33, idLen};
    // An even-length identifier is followed by a pad byte so that the system use area starts at an
    // even offset: identifier length 1 gives 34, length 2 gives 36.
    size_t su = 33 + idLen + (idLen % 2 == 0 ? 1 : 0);
    r.systemUse = su < r.length ? std::span<const uint8_t>(p + su, r.length - su) : std::span<const uint8_t>();
    return true;
}

} // namespace

// Cuts at the last ';' only when everything after it is digits: "README.TXT;1" becomes
// "README.TXT" and "A;B" stays as it is; a bare trailing ';' is an empty digit run and is cut too.
std::string plainName(std::string_view id) {
    std::string name(id);
    if (auto semi = name.rfind(';');
        semi != std::string::npos &&
        std::all_of(name.begin() + long(semi) + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        name.resize(semi);
    // "README." is README; ".." stays itself, to be refused by name.
    if (!name.empty() && name.back() == '.' && name.find_first_not_of('.') != std::string::npos) name.pop_back();
    return name;
}

std::string jolietName(std::span<const uint8_t> id) {
    std::string out;
    // Walks big-endian 16-bit units; the loop bound drops a trailing odd byte.
    for (size_t i = 0; i + 1 < id.size(); i += 2) {
        uint32_t u = uint32_t(id[i]) << 8 | id[i + 1];
        // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < id.size()) {
            uint32_t lo = uint32_t(id[i + 2]) << 8 | id[i + 3];
            if (lo >= 0xDC00 && lo < 0xE000) {
                appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A lone surrogate of either half becomes U+FFFD.
        appendUTF8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return out;
}

// Collects what readSUSP finds in one record's system use area and its continuations; list uses a
// fresh one per record because the name is appended to.
struct Image::SUSPInfo {
    bool sp = false, rockRidge = false;
    // Bytes to skip at the start of every later system use area, taken from the SP entry.
    int spSkip = 0;
    bool hasName = false;
    uint8_t nameFlags = 0;
    std::string name;
    bool hasMode = false;
    uint32_t mode = 0;
    bool symlink = false;
    bool relocated = false;
    bool hasChild = false;
    uint32_t child = 0;
    // Set when a continuation area cannot be followed; callers then reject the whole record or
    // drop Rock Ridge.
    bool broken = false;
};

// Checks the whole range first, then loops on pread because pread may return fewer bytes than
// asked; EINTR retries, and 0 means the file is shorter than the size given to open.
Status Image::readAt(std::span<uint8_t> buf, int64_t offset) const {
    if (!inside(offset, int64_t(buf.size()), size_)) return failf("read past the end of the image");
    size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + int64_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(systemError(errno));
        if (n == 0) return failf("unexpected end of the image file");
        done += size_t(n);
    }
    return {};
}

void Image::readSUSP(std::span<const uint8_t> area, SUSPInfo& info, int hops) const {
    // Only the last CE entry of this area is followed, and only after the area has been parsed in
    // full.
    int64_t ceOffset = -1, ceLength = 0;
    for (size_t i = 0; i + 4 <= area.size();) {
        const uint8_t* p = area.data() + i;
        size_t len = p[2];
        // The entry length is in byte 2; a length under 4 would never advance, and one past the
        // rest would read outside the area, so either ends the scan.
        if (len < 4 || len > area.size() - i) break;
        std::span<const uint8_t> d(p + 4, len - 4);
        auto is = [&](const char* sig) { return p[0] == sig[0] && p[1] == sig[1]; };
        if (is("ST")) break;
        if (is("CE") && d.size() >= 24) {
            // CE holds both-endian block, offset and length fields 8 bytes apart; block 30 with
            // offset 100 gives 30 * 2048 + 100 = 61540.
            ceOffset = int64_t(le32(d.data())) * kBlock + le32(d.data() + 8);
            ceLength = le32(d.data() + 16);
        } else if (is("NM") && !d.empty()) {
            info.hasName = true;
            info.nameFlags |= d[0];
            // NM entries may be split; their text parts are joined and their flag bytes are OR-ed
            // together.
            info.name.append(reinterpret_cast<const char*>(d.data() + 1), d.size() - 1);
        } else if (is("PX") && d.size() >= 8) {
            info.hasMode = true;
            info.mode = le32(d.data());
            // A PX entry on its own also marks the image as Rock Ridge.
            info.rockRidge = true;
        } else if (is("SL")) {
            info.symlink = true;
        } else if (is("CL") && d.size() >= 8) {
            info.hasChild = true;
            info.child = le32(d.data());
        } else if (is("RE")) {
            info.relocated = true;
        } else if (is("ER") || is("RR")) {
            info.rockRidge = true;
        } else if (is("SP") && d.size() >= 3 && d[0] == 0xBE && d[1] == 0xEF) {
            info.sp = true;
            info.spSkip = d[2];
        }
        i += len;
    }
    if (ceOffset < 0) return;
    // A chain stops after kMaxContinuations hops, and one area may span at most one block, so a
    // looping or huge chain cannot run on.
    if (hops >= kMaxContinuations || ceLength > kBlock || !inside(ceOffset, ceLength, size_)) {
        info.broken = true;
        return;
    }
    std::vector<uint8_t> more(static_cast<size_t>(ceLength));
    if (!readAt(more, ceOffset)) {
        info.broken = true;
        return;
    }
    // The recursive call fills the same info, so entries from every area of the chain are merged.
    readSUSP(more, info, hops + 1);
}

Expected<Image> Image::open(int fd, int64_t size) {
    // The file must hold the 16 system blocks plus one descriptor: 17 * 2048 = 34816 bytes.
    if (size < (kFirstDescriptor + 1) * kBlock) return failf("the file is too small to be an ISO 9660 image");
    Image img(fd, size);
    std::vector<uint8_t> sector(kBlock);
    bool havePrimary = false, haveJoliet = false;
    Record primaryRoot{}, jolietRoot{};
    std::vector<uint8_t> primaryRaw(34), jolietRaw(34);
    for (int i = 0; i < kMaxDescriptors; ++i) {
        int64_t at = (kFirstDescriptor + i) * kBlock;
        // A descriptor is read only when all of it lies inside the file.
        if (at + kBlock > size) break;
        if (auto r = img.readAt(sector, at); !r) return fail(r.error());
        // Every descriptor carries the standard identifier in bytes 1 to 5; if the first lacks it
        // the file is not ISO 9660, and if a later one lacks it the descriptor set simply ends.
        if (std::memcmp(sector.data() + 1, "CD001", 5) != 0) {
            if (i == 0) return failf("no ISO 9660 volume descriptor");
            break;
        }
        uint8_t type = sector[0];
        // Type 255 terminates the descriptor set.
        if (type == 255) break;
        if (type == 1 && !havePrimary) {
            // The logical block size is at byte 128; only 2048 is accepted, since every offset is
            // computed as block * kBlock.
            if (le16(sector.data() + 128) != kBlock)
                return failf("unsupported logical block size {}", le16(sector.data() + 128));
            // The root directory record starts at byte 156 and is 34 bytes long.
            std::copy_n(sector.begin() + 156, 34, primaryRaw.begin());
            if (!parseRecord(primaryRaw.data(), 34, primaryRoot)) return failf("damaged root directory record");
            havePrimary = true;
        } else if (type == 2 && !haveJoliet && sector[88] == '%' && sector[89] == '/' &&
                   (sector[90] == '@' || sector[90] == 'C' || sector[90] == 'E') &&
                   le16(sector.data() + 128) == kBlock) {
            // Only a supplementary descriptor whose escape sequence at byte 88 names a Joliet
            // level is taken; a damaged Joliet root leaves haveJoliet false instead of failing the
            // open.
            std::copy_n(sector.begin() + 156, 34, jolietRaw.begin());
            haveJoliet = parseRecord(jolietRaw.data(), 34, jolietRoot);
        }
    }
    if (!havePrimary) return failf("no primary volume descriptor");

    auto rootOf = [&](const Record& r) -> Expected<Entry> {
        // A root must be a directory that holds at least one 34-byte record, all of it inside the
        // image.
        if (!(r.flags & kFlagDir) || r.dataLength < 34 || !inside(r.dataOffset, r.dataLength, size))
            return failf("the root directory lies outside the image");
        Entry e;
        e.type = FileType::directory;
        e.size = r.dataLength;
        e.extents = {{r.dataOffset, r.dataLength}};
        return e;
    };
    auto root = rootOf(primaryRoot);
    if (!root) return fail(root.error());

    // Rock Ridge announces itself with an SP entry in the root's "." record.
    std::vector<uint8_t> first(std::min<int64_t>(root->extents[0].length, kBlock));
    // Only the first block is read, or less for a shorter root, because the '.' record comes
    // first.
    if (auto r = img.readAt(first, root->extents[0].offset); !r) return fail(r.error());
    Record dot{};
    // An SP entry is 7 bytes long, so a shorter area cannot hold one; no skip is applied here
    // because SP itself opens the area.
    if (parseRecord(first.data(), first.size(), dot) && dot.systemUse.size() >= 7) {
        SUSPInfo info;
        img.readSUSP(dot.systemUse, info, 0);
        // Rock Ridge needs SP plus an entry that marks it (ER, RR or PX); a broken continuation
        // keeps plain or Joliet names.
        if (info.sp && info.rockRidge && !info.broken) {
            img.naming_ = Naming::rockRidge;
            img.suspSkip_ = info.spSkip;
        }
    }
    // Rock Ridge wins over Joliet; when Joliet is used, the walk starts from the Joliet root,
    // whose records carry UCS-2 names.
    if (img.naming_ != Naming::rockRidge && haveJoliet) {
        auto jroot = rootOf(jolietRoot);
        if (!jroot) return fail(jroot.error());
        img.naming_ = Naming::joliet;
        root = std::move(jroot);
    }
    img.root_ = std::move(*root);
    return img;
}

// Reads up to 255 bytes, the largest record, or fewer near the end of the image, and takes the
// directory's extent from its '.' record.
Expected<Entry> Image::dirAt(int64_t lba) const {
    uint8_t buf[255];
    int64_t at = lba * kBlock;
    if (!inside(at, 34, size_)) return failf("a relocated directory lies outside the image");
    size_t avail = size_t(std::min<int64_t>(sizeof buf, size_ - at));
    if (auto r = readAt({buf, avail}, at); !r) return fail(r.error());
    Record dot{};
    if (!parseRecord(buf, avail, dot) || !(dot.flags & kFlagDir)) return failf("a relocated directory is damaged");
    Entry e;
    e.type = FileType::directory;
    e.size = dot.dataLength;
    e.extents = {{dot.dataOffset, dot.dataLength}};
    return e;
}

Expected<std::vector<Entry>> Image::list(const Entry& dir, const std::string& path, Budget& budget) const {
    // shownName escapes the path so that a name taken from the image cannot garble the message.
    std::string what = path.empty() ? "the root directory" : "directory " + shownName(path);
    // Only directories with one extent that lies inside the image are walked.
    if (dir.extents.size() != 1 || !inside(dir.extents[0].offset, dir.extents[0].length, size_))
        return failf("{} lies outside the image", what);
    const int64_t base = dir.extents[0].offset, len = dir.extents[0].length;

    // Directories are read through a window, so a huge one costs no more memory than its entries.
    std::vector<uint8_t> win;
    int64_t winStart = 0;
    // Returns a pointer to `need` bytes at directory position pos and rereads the window from pos
    // when they are not all inside it; the pointer is valid only until the next call.
    auto bytesAt = [&](int64_t pos, size_t need) -> Expected<const uint8_t*> {
        if (pos < winStart || pos + int64_t(need) > winStart + int64_t(win.size())) {
            // The window never reaches past the directory: at pos 100 of a 3000-byte directory it
            // holds 2900 bytes.
            win.resize(size_t(std::min<int64_t>(std::max(need, kDirWindow), len - pos)));
            winStart = pos;
            if (auto r = readAt(win, base + pos); !r) return fail(r.error());
        }
        return win.data() + (pos - winStart);
    };

    std::vector<Entry> out;
    std::optional<Entry> pending; // a multi-extent file awaiting its last part
    std::vector<uint8_t> pendingId;
    auto damaged = [&] { return failf("{} holds a damaged record", what); };
    for (int64_t pos = 0; pos < len;) {
        auto head = bytesAt(pos, 1);
        if (!head) return fail(head.error());
        uint8_t recLen = **head;
        if (recLen == 0) { // the rest of this block is padding
            // A zero length byte ends the records of a block: pos 2100 jumps to (2100 / 2048 + 1)
            // * 2048 = 4096.
            pos = (pos / kBlock + 1) * kBlock;
            continue;
        }
        if (pos + recLen > len) return damaged();
        auto p = bytesAt(pos, recLen);
        if (!p) return fail(p.error());
        Record r{};
        if (!parseRecord(*p, recLen, r)) return damaged();
        pos += recLen;
        // Identifier byte 0 is '.' and byte 1 is '..'.
        if (r.id.size() == 1 && (r.id[0] == 0 || r.id[0] == 1)) continue; // "." and ".."
        if (r.flags & kFlagAssociated) continue;

        SUSPInfo info;
        // Each record's area is read only after the SP skip bytes.
        if (naming_ == Naming::rockRidge && r.systemUse.size() > size_t(suspSkip_)) {
            readSUSP(r.systemUse.subspan(size_t(suspSkip_)), info, 0);
            if (info.broken) return failf("{} holds damaged Rock Ridge data", what);
        }
        // The original record of a relocated directory is skipped; the directory appears through
        // the CL placeholder that points at it.
        if (info.relocated) continue; // shown where its CL entry stands

        Entry e;
        std::string_view raw(reinterpret_cast<const char*>(r.id.data()), r.id.size());
        // Joliet names also pass through plainName, which drops ';1'; NM flags 0x02 and 0x04 give
        // '.' and '..' instead of the name text.
        if (naming_ == Naming::joliet)
            e.name = plainName(jolietName(r.id));
        else if (info.hasName)
            e.name = info.nameFlags & 0x02 ? "." : info.nameFlags & 0x04 ? ".." : info.name;
        else
            e.name = plainName(raw);

        // Every record kept, each part of a multi-extent file too, is charged before it is kept.
        if (budget.entries == 0) return failf("the ISO holds more than {} entries", kMaxEntries);
        // The check comes before the subtraction, so the unsigned budget cannot wrap.
        if (e.name.size() > budget.nameBytes)
            return failf("the names in the ISO take more than {} MiB", kMaxNameBytes >> 20);
        --budget.entries;
        budget.nameBytes -= e.name.size();

        bool flagDir = r.flags & kFlagDir;
        // A CL placeholder becomes the relocated directory read from its block, under the
        // placeholder's name; the placeholder's own type and extent are dropped.
        if (info.hasChild) {
            auto child = dirAt(info.child);
            if (!child) return fail(child.error());
            child->name = std::move(e.name);
            out.push_back(std::move(*child));
            continue;
        }
        if (info.symlink)
            e.type = FileType::symlink;
        else if (info.hasMode)
            e.type = typeOfMode(info.mode);
        else
            e.type = flagDir ? FileType::directory : FileType::regular;
        // A record whose two type sources disagree, or an interleaved file, is nothing we can copy.
        if (flagDir != (e.type == FileType::directory) || r.interleaved) e.type = FileType::other;
        e.extents = {{r.dataOffset, r.dataLength}};
        e.size = r.dataLength;

        // While a file is pending, each following record must have the same identifier and must
        // not be a directory; its extent is appended, so parts of 3000 and 500 bytes give size
        // 3500 with two extents, and the file is kept at the first part without the multi-extent
        // flag.
        if (pending) {
            if (!std::equal(r.id.begin(), r.id.end(), pendingId.begin(), pendingId.end()) || flagDir)
                return failf("{} holds a broken multi-extent file", what);
            pending->extents.push_back(e.extents[0]);
            pending->size += e.size;
            if (!(r.flags & kFlagMultiExtent)) {
                out.push_back(std::move(*pending));
                pending.reset();
            }
            continue;
        }
        // The first part is held back together with its raw identifier and keeps its own type.
        if (r.flags & kFlagMultiExtent) {
            if (flagDir) return damaged();
            pending = std::move(e);
            pendingId.assign(r.id.begin(), r.id.end());
            continue;
        }
        out.push_back(std::move(e));
    }
    // A file whose last part never arrives is refused.
    if (pending) return failf("{} holds a broken multi-extent file", what);
    return out;
}

} // namespace vesk::iso9660
