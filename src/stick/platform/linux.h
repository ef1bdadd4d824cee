#pragma once

#include <string>
#include <string_view>

#include "stick/platform/platform.h"

namespace vesk {

// What decides which of lsblk's block devices are drives.
struct LsblkFilter {
    // Loop devices count as USB sticks (tests, making stick images).
    bool loopDisks = false;
    // "major:minor" of the block device holding the root file system, if known.
    std::string rootDevice;
};

// Drives from the answer of `lsblk --json --bytes`: whole disks with their
// partitions as volumes. Virtual devices, empty ones and the disk holding
// the running system are left out.
Expected<std::vector<Drive>> drivesFromLsblk(std::string_view json, const LsblkFilter& filter);

// Linux: lsblk.
class LinuxPlatform : public Platform {
public:
    explicit LinuxPlatform(std::string lsblk = "lsblk") : lsblk_(std::move(lsblk)) {}

    Expected<std::vector<Drive>> listDrives() override;

private:
    std::string lsblk_;
};

} // namespace vesk
