#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vesk::test {

// Writes ISO 9660 structures byte by byte, for images no mastering tool
// makes: hostile records, 4 GB sizes over a sparse file, odd layouts.
class RawISO {
public:
    struct Rec {
        std::string id; // raw identifier bytes
        uint32_t lba = 0;
        uint32_t size = 0;
        uint8_t flags = 0;       // 0x02 directory, 0x80 more extents follow
        std::vector<uint8_t> su; // system use area
    };
    static Rec file(std::string id, uint32_t lba, uint32_t size, std::vector<uint8_t> su = {}) {
        return {std::move(id), lba, size, 0, std::move(su)};
    }
    static Rec dir(std::string id, uint32_t lba, uint32_t size = 2048, std::vector<uint8_t> su = {}) {
        return {std::move(id), lba, size, 0x02, std::move(su)};
    }

    // Primary volume descriptor at block 16 (root directory at `rootLba`),
    // then a terminator at block 17.
    void primary(uint32_t rootLba, uint32_t rootSize = 2048);
    // A directory at `lba`: "." (with `dotSU`) and "..", then the records.
    // Records are kept inside blocks unless `tight`, where they run on
    // across block ends. Returns the directory's size in bytes.
    uint32_t directory(uint32_t lba, uint32_t parentLba, const std::vector<Rec>& recs,
                       const std::vector<uint8_t>& dotSU = {}, bool tight = false);
    void put(int64_t offset, const std::vector<uint8_t>& bytes);
    void put(int64_t offset, const std::string& text) { put(offset, std::vector<uint8_t>(text.begin(), text.end())); }
    // Writes the image, sparse, at least `size` bytes long.
    void save(const std::filesystem::path& path, int64_t size = 0) const;

    static std::vector<uint8_t> record(const Rec& r);

private:
    std::map<int64_t, std::vector<uint8_t>> chunks_;
};

// The four files every installer image must hold, as plain records with
// their data at block 40, and a root that takes more records. Blocks: 18
// root, 19 on folders.
struct RawInstaller {
    RawISO raw;
    std::vector<RawISO::Rec> root;
    uint32_t next = 19;
    void installer();
    // Writes the image (sparse, at least `size` bytes); `rootSU` goes into the root's "." record.
    std::filesystem::path save(const std::filesystem::path& p, int64_t size = 0,
                               const std::vector<uint8_t>& rootSU = {});
};

// System use entries.
namespace susp {
std::vector<uint8_t> sp();                                           // SUSP in use (root ".")
std::vector<uint8_t> er();                                           // Rock Ridge announced (root ".")
std::vector<uint8_t> nm(const std::string& name, uint8_t flags = 0); // 1 continues, 2 ".", 4 ".."
std::vector<uint8_t> px(uint32_t mode);
std::vector<uint8_t> ce(uint32_t lba, uint32_t offset, uint32_t length);
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);
} // namespace susp

// The root "." entries that announce Rock Ridge.
extern const std::vector<uint8_t> kRockRidgeRoot;

} // namespace vesk::test
