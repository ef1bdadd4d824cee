#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stick/iso/reader.h"
#include "util/error.h"
#include "util/io.h"
#include "util/unique_fd.h"

namespace vesk {

// One regular file of an installer image.
struct ISOFile {
    std::string Path; // relative to the image root, "/"-separated, e.g. "EFI/boot/bootx64.efi"
    int64_t Size = 0; // at most 4294967295, the largest file FAT32 stores
    bool operator==(const ISOFile&) const = default;
};

inline constexpr int64_t kMaxFAT32File = 4294967295;
inline constexpr const char* kBIOSBootPath = "boot/grub/vesk-bios.img";
// The stick's boot partition as `mkfs.vfat -F 32` makes it on 8388608
// sectors: 1046524 clusters of 4 KiB for files and folders.
inline constexpr int64_t kBootCluster = 4096;
inline constexpr int64_t kBootClusters = 1046524;

// An opened installer image. Owns its file until Close (or destruction);
// never changes after opening. Used by one task at a time.
class ISO {
public:
    ISO(ISO&& other) noexcept;
    ISO& operator=(ISO&& other) noexcept;
    ISO(const ISO&) = delete;
    ISO& operator=(const ISO&) = delete;
    ~ISO();

    std::vector<ISOFile> Files; // every regular file, in walk order
    int64_t Total = 0;          // sum of the sizes of Files
    // What the image takes on the stick's boot partition: each file in whole
    // clusters, the folders, and the marker file the preparation adds.
    int64_t BootSpace = 0;

    // Closes the image file; the ISO must not be used afterwards.
    Status Close();
    // The installer's version text; "unknown" when the image says nothing.
    std::string Version() const;
    // The whole content of the file at an image path.
    Expected<std::vector<uint8_t>> ReadFile(const std::string& path) const;
    bool HasBIOSBoot() const;
    // The file at an image path as a sequential stream over its extents; the
    // stream reads through this ISO, which must stay open while it is used.
    Expected<std::unique_ptr<Reader>> OpenFile(const std::string& path) const;

    // Every required file is present.
    Status check() const;
    // The files fit on the stick's boot partition.
    Status fits() const;

    friend Expected<ISO> openImage(UniqueFd fd, const std::string& path);

private:
    ISO() = default;
    int fd_ = -1;
    // Extents of Files[i], by the same index.
    std::vector<std::vector<iso9660::Extent>> extents_;
    // Views of the paths in Files, which never change once open.
    std::unordered_map<std::string_view, size_t> index_;
};

// Opens, walks and checks an installer image.
Expected<ISO> OpenISO(const std::string& path);

// The same for a file already open; `path` names it in messages.
Expected<ISO> OpenISO(UniqueFd fd, const std::string& path);

// Opens and walks an image without the installer check: a listing of any image.
Expected<ISO> openImage(const std::string& path);
Expected<ISO> openImage(UniqueFd fd, const std::string& path);

} // namespace vesk
