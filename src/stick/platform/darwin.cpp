/*
 * Builds the macOS drive list from the disk tool's plist output. One list call finds the external
 * physical disks, then one info call per disk drops the internal and virtual ones, and each
 * remaining disk's partitions are attached as volumes.
 */
#include "stick/platform/darwin.h"

#include "util/process.h"

namespace vesk {

Expected<std::vector<Drive>> DarwinPlatform::listDrives() {
    const Context ctx = Context::background();
    duList list;
    if (auto st = tool_.plist(ctx, list, {"list", "-plist", "external", "physical"}); !st) return fail(st.error());
    std::vector<Drive> drives;
    for (const auto& disk : list.AllDisksAndPartitions) {
        // A disk that cannot be described is left out: it may be going away.
        auto drive = driveInfo(ctx, disk.DeviceIdentifier);
        // A failed info call and a disk that must not be listed are both skipped rather than
        // failing the whole list.
        if (!drive || !*drive) continue;
        for (const auto& p : disk.Partitions)
            (*drive)->Volumes.push_back(Volume{p.VolumeName, p.Content, p.MountPoint, p.Size});
        drives.push_back(std::move(**drive));
    }
    return drives;
}

Expected<std::optional<Drive>> DarwinPlatform::driveInfo(const Context& ctx, const std::string& id) const {
    duInfo info;
    if (auto st = tool_.plist(ctx, info, {"info", "-plist", id}); !st) return fail(st.error());
    if (info.Internal || info.Virtual == "Virtual") return std::optional<Drive>();
    Drive d;
    d.ID = info.DeviceIdentifier;
    d.Device = "/dev/" + info.DeviceIdentifier;
    d.Name = trimSpace(info.MediaName);
    // Falls back to the I/O registry name when the media name is blank or only spaces.
    if (d.Name.empty()) d.Name = info.IORegistryName;
    // TotalSize is preferred, and Size is used when TotalSize reads 0.
    d.Size = info.TotalSize != 0 ? info.TotalSize : info.Size;
    d.Bus = info.BusProtocol;
    d.Removable = info.Removable;
    d.SectorSize = info.BlockSize;
    return std::optional<Drive>(std::move(d));
}

} // namespace vesk
