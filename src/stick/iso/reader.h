#pragma once

// A read-only ISO 9660 reader over an open file: primary and Joliet volume
// descriptors, directory records (multi-extent files included) and Rock Ridge
// names and types through SUSP. It never reads outside the image.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::iso9660 {

inline constexpr int64_t kBlock = 2048;
// More entries than any installer holds; one walk of an image lists no more,
// so that what it holds follows the image's entry count.
inline constexpr size_t kMaxEntries = size_t(1) << 20;
// Name bytes one walk may hold: long names cannot make a listing huge either.
inline constexpr size_t kMaxNameBytes = size_t(128) << 20;

// What one walk of an image may still list; every listing of the walk draws on it.
struct Budget {
    size_t entries = kMaxEntries;
    size_t nameBytes = kMaxNameBytes;
};

enum class FileType { regular, directory, symlink, blockDevice, charDevice, fifo, socket, other };

// A run of bytes in the image.
struct Extent {
    int64_t offset = 0;
    int64_t length = 0;
};

struct Entry {
    std::string name;
    FileType type = FileType::regular;
    // Sum of the extents' lengths: a multi-extent file's parts add up.
    int64_t size = 0;
    std::vector<Extent> extents;
    bool isDir() const { return type == FileType::directory; }
};

// Which names the reader gives.
enum class Naming { rockRidge, joliet, plain };

class Image {
public:
    // Reads the volume descriptors; fails when the data is not an ISO 9660
    // image of 2048-byte blocks that fits in `size` bytes. `fd` stays owned by
    // the caller and must outlive the Image.
    static Expected<Image> open(int fd, int64_t size);

    const Entry& root() const { return root_; }
    Naming naming() const { return naming_; }
    int64_t size() const { return size_; }

    // The entries of a directory in record order, "." and ".." left out,
    // drawn from `budget`. `path` names the directory in errors.
    Expected<std::vector<Entry>> list(const Entry& dir, const std::string& path, Budget& budget) const;

    // Exactly buf.size() bytes at `offset`, or an error; never past the end.
    Status readAt(std::span<uint8_t> buf, int64_t offset) const;

private:
    Image(int fd, int64_t size) : fd_(fd), size_(size) {}
    // The directory whose "." record starts at block `lba`.
    Expected<Entry> dirAt(int64_t lba) const;
    struct SUSPInfo;
    void readSUSP(std::span<const uint8_t> area, SUSPInfo& info, int hops) const;

    int fd_;
    int64_t size_;
    Naming naming_ = Naming::plain;
    int suspSkip_ = 0;
    Entry root_;
};

// A plain or Joliet identifier without its ";1" version and, for a name
// without extension, its trailing ".".
std::string plainName(std::string_view id);
// UCS-2 (UTF-16) big-endian to UTF-8; broken pairs become U+FFFD.
std::string jolietName(std::span<const uint8_t> id);

} // namespace vesk::iso9660
