/*
 * Runs the macOS disk tool with a time limit chosen by its subcommand, and decodes its
 * property-list answers into the list and info records. Diskutil::run builds the command line from
 * the configured path and turns a failed start or a non-zero exit into an error naming the
 * arguments. Diskutil::plist feeds that output to the decodePlist overload that matches the
 * record. Each decoder maps the root dictionary key by key onto record fields, and disks and
 * partitions nest through readDisk and readPartition.
 */
#include "stick/platform/diskutil.h"

#include <fmt/ranges.h>

#include "stick/platform/plist.h"
#include "util/process.h"

namespace vesk {

using plist::Field;
using plist::into;

namespace {

// Fills one element of a disk's Partitions array; readDisk passes it as the reader for each
// element.
Status readPartition(plist::Value v, duPartition& p) {
    return plist::dict(v, {
                              Field{"DeviceIdentifier", into(p.DeviceIdentifier)},
                              Field{"VolumeName", into(p.VolumeName)},
                              Field{"Content", into(p.Content)},
                              Field{"MountPoint", into(p.MountPoint)},
                              Field{"Size", into(p.Size)},
                          });
}

// Reads one element of AllDisksAndPartitions, decoding its Partitions array element by element
// through readPartition.
Status readDisk(plist::Value v, duDisk& d) {
    return plist::dict(v, {
                              Field{"DeviceIdentifier", into(d.DeviceIdentifier)},
                              Field{"Size", into(d.Size)},
                              Field{"Partitions", plist::arrayInto(d.Partitions, readPartition)},
                          });
}

} // namespace

// Only the root's AllDisksAndPartitions array is read, with each element going through readDisk.
Status decodePlist(std::string_view xml, duList& out) {
    return plist::decode(xml, [&out](plist::Value v) {
        return plist::dict(v, {Field{"AllDisksAndPartitions", plist::arrayInto(out.AllDisksAndPartitions, readDisk)}});
    });
}

Status decodePlist(std::string_view xml, duInfo& out) {
    return plist::decode(xml, [&out](plist::Value v) {
        return plist::dict(v, {
                                  Field{"DeviceIdentifier", into(out.DeviceIdentifier)},
                                  Field{"MediaName", into(out.MediaName)},
                                  Field{"IORegistryEntryName", into(out.IORegistryName)},
                                  Field{"Size", into(out.Size)},
                                  Field{"TotalSize", into(out.TotalSize)},
                                  Field{"BusProtocol", into(out.BusProtocol)},
                                  Field{"Internal", into(out.Internal)},
                                  Field{"RemovableMediaOrExternalDevice", into(out.Removable)},
                                  Field{"DeviceBlockSize", into(out.BlockSize)},
                                  Field{"VirtualOrPhysical", into(out.Virtual)},
                                  Field{"MountPoint", into(out.MountPoint)},
                                  Field{"VolumeName", into(out.VolumeName)},
                                  Field{"FilesystemType", into(out.FilesystemType)},
                                  Field{"PartitionMapPartitionOffset", into(out.PartitionOffset)},
                              });
    });
}

Expected<std::string> Diskutil::run(const Context& ctx, const std::vector<std::string>& args) const {
    // The tool's path is argv[0], and the caller's arguments follow it unchanged.
    std::vector<std::string> argv{path_};
    argv.insert(argv.end(), args.begin(), args.end());
    using namespace std::chrono_literals;
    // Erasing or partitioning gets 10 minutes, and ejecting, unmounting or mounting gets 2
    // minutes. Anything else, such as {"info","-plist","disk4"}, keeps readLimit_, and so does an
    // empty args list.
    std::chrono::milliseconds limit = readLimit_;
    if (!args.empty() && (args[0] == "partitionDisk" || args[0] == "eraseDisk"))
        limit = 10min;
    else if (!args.empty() && (args[0] == "eject" || args[0] == "unmountDisk" || args[0] == "mount"))
        limit = 2min;
    auto res = runProcess(ctx, argv, toolOptions(limit, true));
    // A time limit's message names the tool already.
    if (!res)
        return isDeadline(res.error()) ? fail(res.error()) : wrapf(res.error(), "diskutil {}", fmt::join(args, " "));
    // A tool that started but exited non-zero fails with the message toolMessage builds. On
    // success the captured output is moved out.
    if (!res->ok()) return failf("diskutil {}: {}", fmt::join(args, " "), toolMessage(argv, *res));
    return std::move(res->output);
}

} // namespace vesk
