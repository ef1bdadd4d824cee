/*
 * Opens an installer ISO, lists its files and checks they fit the stick's FAT32 boot partition.
 * openImage parses the image, then Walker walks its folders recursively, rejecting names, paths,
 * sizes and extents FAT32 or the copy cannot take. It fills the file list, the parallel extent
 * lists, Total and BootSpace. OpenISO adds the required-file and space checks. OpenFile then
 * serves a file through ExtentReader, which preads its extents on the ISO's shared descriptor, so
 * readers need the ISO open.
 */
#include "stick/iso/iso.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "stick/iso/text.h"
#include "util/humansize.h"

namespace vesk {

namespace {

using iso9660::Entry;
using iso9660::Extent;
using iso9660::FileType;
using iso9660::Image;

// Version files are a line of text; a bigger one is not read.
constexpr int64_t kMaxVersionFile = 1 << 20;
// FAT32 keeps a path of at most 255 UTF-16 units. Names are never empty, so
// this also bounds how deep the walk goes.
constexpr size_t kMaxPathUnits = 255;
// A FAT directory entry; a long name takes one more for each 13 UTF-16 units.
constexpr int64_t kDirEntry = 32;
// Written into the root by the preparation; a few hundred bytes.
constexpr std::string_view kMarkerFile = "vesk-usb.json";

// check matches these paths exactly, letter case included.
const char* const kRequired[] = {"live/filesystem.squashfs", "EFI/boot/bootx64.efi", "boot/grub/grub.cfg",
                                 ".disk/info"};

// A name that would leave its folder once written to the stick.
bool unsafeName(const std::string& name) {
    // Joined into a path, any of these would change where the file lands.
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
           name.find('\0') != std::string::npos;
}

// Rounds up to whole clusters: 0 stays 0, and a single byte takes one full cluster.
int64_t clusters(int64_t bytes) { return (bytes + kBootCluster - 1) / kBootCluster * kBootCluster; }

// Room one name takes in its FAT folder: its short entry and its long-name entries.
int64_t entrySpace(std::string_view name) { return kDirEntry * (1 + (int64_t(utf16Length(name)) + 12) / 13); }

// Walker adds into the ISO's fields through references, so it must not outlive them. budget_ is
// shared by every listing and by the paths kept, and seen_ holds the folder offsets already
// visited.
class Walker {
public:
    Walker(const Image& img, std::vector<ISOFile>& files, std::vector<std::vector<Extent>>& extents, int64_t& total,
           int64_t& space)
        : img_(img), files_(files), extents_(extents), total_(total), space_(space) {}

    Status walk(const Entry& dir, const std::string& path) {
        // A folder is known by the offset of its first extent; meeting one again means a cycle
        // that would otherwise recurse forever.
        if (!seen_.insert(dir.extents[0].offset).second)
            return failf("the folders in the ISO loop back on themselves at {}", path.empty() ? "/" : shownName(path));
        auto entries = img_.list(dir, path, budget_);
        if (!entries) return fail(entries.error());
        if (auto r = sameNames(*entries, path); !r) return r;
        // "." and ".." in a subfolder; the volume label and the marker file in the root.
        int64_t folder = path.empty() ? kDirEntry + entrySpace(kMarkerFile) : 2 * kDirEntry;
        for (const auto& e : *entries)
            folder += entrySpace(e.name);
        space_ += clusters(folder);
        // Files are appended depth-first, so a subfolder's files come before the later entries of
        // its parent.
        for (auto& e : *entries) {
            std::string p = path.empty() ? e.name : path + "/" + e.name;
            if (unsafeName(e.name)) return failf("unsupported entry {} in the ISO", shownName(p));
            // Measured on the whole path from the root, so a deep folder can fail even with short
            // names.
            if (size_t units = utf16Length(p); units > kMaxPathUnits)
                return failf("the path {} in the ISO is {} characters long, longer than the {} that FAT32 can store",
                             shownName(p), units, kMaxPathUnits);
            if (e.isDir()) {
                if (auto r = walk(e, p); !r) return r;
                continue;
            }
            // Any entry that is neither a folder nor a regular file fails.
            if (e.type != FileType::regular) return failf("unsupported entry {} in the ISO", shownName(p));
            if (e.size > kMaxFAT32File)
                return failf("{} is larger than 4 GB and cannot be stored on FAT32", shownName(p));
            // Written as length > size - offset so that the bound check cannot overflow;
            // zero-length extents are not checked.
            for (const auto& x : e.extents)
                if (x.length > 0 && (x.offset > img_.size() || x.length > img_.size() - x.offset))
                    return failf("{} lies beyond the end of the image, which may be truncated", shownName(p));
            // The listing's budget covers the paths kept too.
            if (p.size() > budget_.nameBytes)
                return failf("the names in the ISO take more than {} MiB", iso9660::kMaxNameBytes >> 20);
            // Decremented only after the check, so it never drops below zero.
            budget_.nameBytes -= p.size();
            files_.push_back({std::move(p), e.size});
            // extents_ stays parallel to files_: index i in both is the same file, and index_
            // relies on that.
            extents_.push_back(std::move(e.extents));
            total_ += e.size;
            // fits later compares the estimate built here with the partition's room.
            space_ += clusters(e.size);
        }
        return {};
    }

private:
    // Two entries of one folder that FAT32 would take for one: the same name, or names that differ only in case.
    static Status sameNames(const std::vector<Entry>& entries, const std::string& path) {
        // Indices are sorted by key, stably, so equal keys keep folder order; the first two of
        // each run of equal keys form a clash. e.g. ["B", "a", "A"], if "a" and "A" share a key:
        // the sorted indices are 1, 2, 0, so the clash is (1, 2).
        std::vector<std::string> keys;
        keys.reserve(entries.size());
        for (const auto& e : entries)
            keys.push_back(fatFold(e.name));
        std::vector<uint32_t> order(entries.size());
        for (uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        // Of all clashes, the one whose second entry comes first in the folder.
        std::optional<std::pair<uint32_t, uint32_t>> first;
        for (size_t i = 1; i < order.size(); ++i)
            if (keys[order[i]] == keys[order[i - 1]] && (i == 1 || keys[order[i - 1]] != keys[order[i - 2]]) &&
                (!first || order[i] < first->second))
                first = {order[i - 1], order[i]};
        if (!first) return {};
        auto at = [&](uint32_t i) { return shownName(path.empty() ? entries[i].name : path + "/" + entries[i].name); };
        // The same raw name gives the duplicate message; otherwise the names differ only in how
        // fatFold maps them.
        if (entries[first->first].name == entries[first->second].name)
            return failf("the ISO holds two entries named {}", at(first->first));
        return failf("{} and {} in the ISO differ only in letter case, and FAT32 cannot store both", at(first->first),
                     at(first->second));
    }

    const Image& img_;
    std::vector<ISOFile>& files_;
    std::vector<std::vector<Extent>>& extents_;
    int64_t& total_;
    int64_t& space_;
    iso9660::Budget budget_;
    std::unordered_set<int64_t> seen_;
};

// A file of the image read in order across its extents.
class ExtentReader : public Reader {
public:
    ExtentReader(int fd, std::vector<Extent> extents) : fd_(fd), extents_(std::move(extents)) {}

    // Skips used-up and zero-length extents first, and returns 0 at the end or for an empty
    // buffer. Each call reads from at most one extent, so it may return less than asked; e.g. with
    // extents of 3 and 5 bytes and an 8-byte buffer, the first call returns 3 and the next 5. A
    // zero pread before an extent ends is an error.
    Expected<size_t> read(std::span<uint8_t> buf) override {
        while (i_ < extents_.size() && off_ == extents_[i_].length) {
            ++i_;
            off_ = 0;
        }
        if (i_ == extents_.size() || buf.empty()) return 0;
        size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), extents_[i_].length - off_));
        for (;;) {
            ssize_t n = ::pread(fd_, buf.data(), want, extents_[i_].offset + off_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(systemError(errno));
            if (n == 0) return failf("unexpected end of the image file");
            off_ += n;
            return size_t(n);
        }
    }

private:
    int fd_;
    std::vector<Extent> extents_;
    size_t i_ = 0;
    int64_t off_ = 0;
};

} // namespace

// The moved-from ISO is left with fd_ -1, so its destructor closes nothing and its OpenFile fails.
ISO::ISO(ISO&& o) noexcept
    : Files(std::move(o.Files)), Total(o.Total), BootSpace(o.BootSpace), fd_(std::exchange(o.fd_, -1)),
      extents_(std::move(o.extents_)), index_(std::move(o.index_)) {}

// This object's own descriptor is closed first, ignoring any close error, before it takes over the
// other's.
ISO& ISO::operator=(ISO&& o) noexcept {
    if (this != &o) {
        (void)Close();
        Files = std::move(o.Files);
        Total = o.Total;
        BootSpace = o.BootSpace;
        fd_ = std::exchange(o.fd_, -1);
        extents_ = std::move(o.extents_);
        index_ = std::move(o.index_);
    }
    return *this;
}

ISO::~ISO() { (void)Close(); }

Status ISO::Close() {
    if (fd_ < 0) return {};
    // fd_ is cleared before close, so a second Close does nothing even when the first close
    // failed.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(systemError(errno));
    return {};
}

Expected<ISO> openImage(const std::string& path) {
    // Non-blocking so that a named pipe picked by mistake cannot hang the open; regular files ignore it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(systemError(fmt::format("open {}", path), errno));
    return openImage(std::move(fd), path);
}

Expected<ISO> openImage(UniqueFd fd, const std::string& path) {
    ISO iso;
    // The ISO owns the descriptor from here, so its destructor closes it on every later failure
    // return.
    iso.fd_ = fd.release();
    struct stat st {};
    if (::fstat(iso.fd_, &st) != 0) return fail(systemError(fmt::format("stat {}", path), errno));
    auto img = Image::open(iso.fd_, st.st_size);
    if (!img)
        return wrapf(img.error(), "{} is not a readable ISO image", std::filesystem::path(path).filename().string());
    // The marker file the preparation adds beside the image's files.
    iso.BootSpace = kBootCluster;
    // The walk adds each folder's and file's clusters to BootSpace and each file's size to Total.
    Walker w(*img, iso.Files, iso.extents_, iso.Total, iso.BootSpace);
    if (auto r = w.walk(img->root(), ""); !r) return fail(r.error());
    // index_ maps each path to its position in both Files and extents_.
    iso.index_.reserve(iso.Files.size());
    for (size_t i = 0; i < iso.Files.size(); ++i)
        iso.index_.emplace(iso.Files[i].Path, i);
    return iso;
}

Expected<ISO> OpenISO(const std::string& path) {
    // check runs before fits, so an image that is not an installer fails on the missing file even
    // when it is also too large.
    auto iso = openImage(path);
    if (!iso) return iso;
    if (auto r = iso->check(); !r) return fail(r.error());
    if (auto r = iso->fits(); !r) return fail(r.error());
    return iso;
}

Expected<ISO> OpenISO(UniqueFd fd, const std::string& path) {
    auto iso = openImage(std::move(fd), path);
    if (!iso) return iso;
    if (auto r = iso->check(); !r) return fail(r.error());
    if (auto r = iso->fits(); !r) return fail(r.error());
    return iso;
}

Status ISO::fits() const {
    // BootSpace exactly equal to the room still fits.
    constexpr int64_t room = kBootCluster * kBootClusters;
    if (BootSpace <= room) return {};
    return failf("this ISO needs {} ({} bytes) on the stick's boot partition, which holds {} ({} bytes)",
                 HumanSize(BootSpace), BootSpace, HumanSize(room), room);
}

Status ISO::check() const {
    // The set holds views into Files' paths, which are valid only within this call.
    std::unordered_set<std::string_view> have;
    for (const auto& f : Files)
        have.insert(f.Path);
    for (const char* p : kRequired)
        if (!have.contains(p)) return failf("this ISO is not a Vesk Local installer (missing {})", p);
    return {};
}

bool ISO::HasBIOSBoot() const {
    for (const auto& f : Files)
        if (f.Path == kBIOSBootPath) return true;
    return false;
}

Expected<std::unique_ptr<Reader>> ISO::OpenFile(const std::string& path) const {
    if (fd_ < 0) return failf("the ISO is closed");
    auto it = index_.find(path);
    if (it == index_.end()) return failf("{} is not a file in the ISO", shownName(path));
    // Each reader gets its own copy of the file's extent list but shares fd_, so it must not be
    // used once the ISO is closed or moved.
    return std::unique_ptr<Reader>(new ExtentReader(fd_, extents_[it->second]));
}

Expected<std::vector<uint8_t>> ISO::ReadFile(const std::string& path) const {
    auto r = OpenFile(path);
    if (!r) return fail(r.error());
    std::vector<uint8_t> data;
    try {
        // The buffer is sized from the listed file size; a failed allocation becomes an error
        // instead of an exception.
        data.resize(size_t(Files[index_.at(path)].Size));
    } catch (const std::bad_alloc&) {
        return failf("{} is too large to read into memory", path);
    }
    size_t done = 0;
    // ExtentReader returns at most one extent per call, so this loops until the buffer is full.
    while (done < data.size()) {
        auto n = (*r)->read(std::span(data).subspan(done));
        if (!n) return fail(n.error());
        done += *n;
    }
    return data;
}

// Prefers vesk-version.txt when trimming leaves it non-empty. Otherwise it takes the last
// space-separated word of .disk/info as a build label, all of it when it has no space, or
// "unknown" when it cannot be read; e.g. "Vesk Local 42" gives "build 42". Files over 1 MiB count
// as missing.
std::string ISO::Version() const {
    auto readText = [this](const std::string& path) -> std::optional<std::string> {
        auto it = index_.find(path);
        if (it == index_.end() || Files[it->second].Size > kMaxVersionFile) return std::nullopt;
        auto data = ReadFile(path);
        if (!data) return std::nullopt;
        return std::string(data->begin(), data->end());
    };
    if (auto v = readText("vesk-version.txt")) {
        auto text = trimUnicodeSpace(*v);
        if (!text.empty()) return text;
    }
    auto info = readText(".disk/info");
    if (!info) return "unknown";
    auto text = trimUnicodeSpace(*info);
    auto space = text.rfind(' ');
    if (space == std::string::npos) return text;
    return "build " + text.substr(space + 1);
}

} // namespace vesk
