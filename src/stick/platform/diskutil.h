#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

// macOS's disk tool: how it is run and the records decoded from its
// property-list answers ("list -plist", "info -plist").
namespace vesk {

struct duPartition {
    std::string DeviceIdentifier;
    std::string VolumeName;
    std::string Content;
    std::string MountPoint;
    int64_t Size = 0;
};

// One whole disk of a listing.
struct duDisk {
    std::string DeviceIdentifier;
    int64_t Size = 0;
    std::vector<duPartition> Partitions;
};

struct duList {
    std::vector<duDisk> AllDisksAndPartitions;
};

struct duInfo {
    std::string DeviceIdentifier;
    std::string MediaName;
    std::string IORegistryName; // IORegistryEntryName
    int64_t Size = 0;
    int64_t TotalSize = 0; // 0 when the tool gives none
    std::string BusProtocol;
    bool Internal = false;
    bool Removable = false; // RemovableMediaOrExternalDevice
    int64_t BlockSize = 0;  // DeviceBlockSize
    std::string Virtual;    // VirtualOrPhysical
    std::string MountPoint;
    std::string VolumeName;
    std::string FilesystemType;
    int64_t PartitionOffset = 0; // PartitionMapPartitionOffset
};

// Fill a record from the tool's XML answer; unknown keys are ignored.
Status decodePlist(std::string_view xml, duList& out);
Status decodePlist(std::string_view xml, duInfo& out);

// The disk tool at a given path (tests point it at a stand-in).
class Diskutil {
public:
    // `readLimit` bounds listing and information; changes to disks get longer.
    explicit Diskutil(std::string path = "/usr/sbin/diskutil",
                      std::chrono::milliseconds readLimit = std::chrono::seconds(30))
        : path_(std::move(path)), readLimit_(readLimit) {}

    // Output and errors together. Fails with "diskutil ARGS: OUTPUT" when the
    // tool cannot start or exits non-zero.
    Expected<std::string> run(const Context& ctx, const std::vector<std::string>& args) const;

    // Runs the tool and decodes its answer into `out`.
    template <typename Record>
    Status plist(const Context& ctx, Record& out, const std::vector<std::string>& args) const {
        auto output = run(ctx, args);
        if (!output) return fail(output.error());
        return decodePlist(*output, out);
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::chrono::milliseconds readLimit_;
};

} // namespace vesk
