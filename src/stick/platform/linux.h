#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "stick/platform/platform.h"

namespace vesk {

// What decides which of lsblk's block devices are drives.
struct LsblkFilter {
    // Loop devices count as USB sticks (tests, making stick images).
    bool loopDisks = false;
    // "major:minor" of the block device holding the root file system, if known.
    std::string rootDevice;
};

// Label and file-system type of partitions, by device path.
struct Probed {
    std::string label;
    std::string type;
};
using ProbeFunc = std::function<std::map<std::string, Probed>(const std::vector<std::string>& devices)>;

// Drives from the answer of `lsblk --json --bytes`: whole disks with their
// partitions as volumes. Virtual devices, empty ones and the disk holding
// the running system are left out. lsblk takes labels from udev; where it
// knows none for a partition, `probe` (when given) is asked once for all of them.
Expected<std::vector<Drive>> drivesFromLsblk(std::string_view json, const LsblkFilter& filter,
                                             const ProbeFunc& probe = {});

// Reads `blkid -o export` output.
std::map<std::string, Probed> parseBlkidExport(std::string_view text);

// Linux: lsblk.
class LinuxPlatform : public Platform {
public:
    explicit LinuxPlatform(std::string lsblk = "lsblk", std::string blkid = "blkid")
        : lsblk_(std::move(lsblk)), blkid_(std::move(blkid)) {}

    Expected<std::vector<Drive>> listDrives() override;

    Expected<std::string> diskLockPath(const Drive& drive) override;
    Expected<Located> partition(const Context& ctx, const LogFunc& log, const Drive& drive) override;
    Expected<Located> locate(const Context& ctx, const LogFunc& log, const Drive& drive) override;
    Expected<std::unique_ptr<Reader>> openUncached(const std::string& path) override;
    Status finish(const Context& ctx, const Located& stick) override;
    // Also drops what the page cache holds of the stick's partitions, so
    // that verifying reads what reached the stick.
    void syncAll(const Located& stick) override;
    Status writeBootCode(const Context& ctx, std::span<const uint8_t> code, const LogFunc& log,
                         const Located& stick) override;

    // Where partitions that nobody has mounted get mounted, one folder each.
    void setMountRoot(std::string dir) { mountRoot_ = std::move(dir); }
    // Whether loop devices count as USB sticks; unset: VESK_USB_LOOP_DISKS=1.
    void setLoopDisks(bool on) { loopDisks_ = on; }
    // The program run as the boot-code helper; empty: the running program.
    void setExecutable(std::string path) { executable_ = std::move(path); }
    // Whether the helper runs directly (already root) or through pkexec.
    void setPrivileged(bool root, std::string pkexec = "pkexec") {
        privileged_ = root;
        pkexec_ = std::move(pkexec);
    }

private:
    Status unmountPartitions(const Context& ctx, const Drive& drive);
    Expected<std::string> mountPartition(const Context& ctx, const std::string& name, bool boot);
    std::string stateFolder() const;

    std::string lsblk_;
    std::string blkid_;
    std::string mountRoot_;
    std::optional<bool> loopDisks_;
    std::string executable_;
    bool privileged_ = ::geteuid() == 0;
    std::string pkexec_ = "pkexec";
};

} // namespace vesk
