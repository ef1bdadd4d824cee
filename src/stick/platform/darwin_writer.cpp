// macOS: laying out, finding and finishing a stick through the disk tool,
// and the boot code through the administrator prompt.
#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "stick/platform/darwin.h"
#include "util/process.h"

namespace vesk {

namespace {

// Shown in the administrator password dialog that writeBootCode raises.
constexpr const char* kPrompt = "Vesk USB needs your password to make the stick start on older computers.";

} // namespace

// In the user's temporary folder, keyed by the disk's identifier.
Expected<std::string> DarwinPlatform::diskLockPath(const Drive& drive) {
    auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    // Only ASCII letters and digits are allowed, so the identifier cannot put a separator or '..'
    // into the lock file name; an empty identifier is refused.
    if (drive.ID.empty() || !std::all_of(drive.ID.begin(), drive.ID.end(), plain))
        return failf("unexpected disk identifier {:?}", drive.ID);
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return fail(Error::wrap("finding the temporary folder", Error(ec.message())));
    // Identifier disk4 gives vesk-usb-disk4.lock in the temporary folder.
    return (tmp / fmt::format("vesk-usb-{}.lock", drive.ID)).string();
}

Expected<Located> DarwinPlatform::partition(const Context& ctx, const LogFunc& log, const Drive& drive) {
    // One disk tool call repartitions the whole drive with an MBR table: a FAT32 boot partition
    // whose size in sectors is given by the S suffix, then an ExFAT data partition that takes the
    // rest (R).
    auto out = tool_.run(ctx, {"partitionDisk", drive.Device, "MBR", "MS-DOS FAT32", kBootLabel,
                               fmt::format("{}S", kBootSectors), "ExFAT", kDataLabel, "R"});
    if (!out) return fail(out.error());
    if (log) log(fmt::format("diskutil: {}", lastLine(*out)));
    // The new partitions are then found and mounted by locate, so partition and locate return the
    // same kind of result.
    return locate(ctx, log, drive);
}

Expected<Located> DarwinPlatform::locate(const Context& ctx, const LogFunc&, const Drive& drive) {
    duList list;
    // Labels are matched ignoring case, and both partitions must be present.
    if (auto st = tool_.plist(ctx, list, {"list", "-plist", drive.ID}); !st) return fail(st.error());
    std::string boot, data;
    for (const auto& disk : list.AllDisksAndPartitions)
        for (const auto& p : disk.Partitions) {
            // The later match wins.
            if (equalFold(p.VolumeName, kBootLabel))
                boot = p.DeviceIdentifier;
            else if (equalFold(p.VolumeName, kDataLabel))
                data = p.DeviceIdentifier;
        }
    if (boot.empty() || data.empty()) return failf("{} has no {} and {} partitions", drive.ID, kBootLabel, kDataLabel);

    // Asks for the mount point, mounts the partition once if it has none, then asks again; still
    // having none is an error.
    auto mountPoint = [&](const std::string& id) -> Expected<std::string> {
        duInfo info;
        if (auto st = tool_.plist(ctx, info, {"info", "-plist", id}); !st) return fail(st.error());
        if (info.MountPoint.empty()) {
            if (auto r = tool_.run(ctx, {"mount", id}); !r) return fail(r.error());
            if (auto st = tool_.plist(ctx, info, {"info", "-plist", id}); !st) return fail(st.error());
        }
        if (info.MountPoint.empty()) return failf("{} could not be mounted", id);
        return info.MountPoint;
    };
    Located stick{drive, {}, {"/dev/" + boot, "/dev/" + data}};
    auto b = mountPoint(boot);
    if (!b) return fail(b.error());
    stick.mounts.Boot = *b;
    auto d = mountPoint(data);
    if (!d) return fail(d.error());
    stick.mounts.Data = *d;
    return stick;
}

Expected<std::unique_ptr<Reader>> DarwinPlatform::openUncached(const std::string& path) {
    return openUncachedFile(path);
}

// sync flushes every file system, not only the stick's.
void DarwinPlatform::syncAll(const Located&) { ::sync(); }

Status DarwinPlatform::finish(const Context& ctx, const Located& stick) {
    // Buffers are flushed before the eject so that the stick is complete once it can be pulled
    // out.
    syncAll(stick);
    if (auto r = tool_.run(ctx, {"eject", stick.drive.Device}); !r) return fail(r.error());
    return {};
}

Status DarwinPlatform::writeBootCode(const Context& ctx, std::span<const uint8_t> code, const LogFunc&,
                                     const Located& stick) {
    const Drive& drive = stick.drive;
    // The handoff gives the program to run and a file that holds the boot code for it.
    auto handoff = bootCodeHandoff(executable_, code);
    if (!handoff) return fail(handoff.error());

    // The one shell command of the program: every value single-quoted.
    std::string command = fmt::format("/usr/sbin/diskutil unmountDisk force {} && {} {} {} {}",
                                      shellQuote(drive.Device), shellQuote(handoff->program), "--write-bootcode",
                                      shellQuote("/dev/r" + drive.ID), shellQuote(handoff->code.path()));
    std::string script = fmt::format("do shell script {} with administrator privileges with prompt {}",
                                     appleScriptString(command), appleScriptString(kPrompt));
    // The user may take a while over the password.
    auto res = runProcess(ctx, {osascript_, "-e", script}, toolOptions(std::chrono::minutes(30), false));
    if (!res) return wrapf(res.error(), "writing the boot code");
    if (res->ok()) return {};
    std::string out = trimSpace(res->output);
    // Output containing -128 is reported as a cancelled prompt; any other failure carries the
    // trimmed output.
    if (out.find("-128") != std::string::npos) return failf("{}", kPromptCancelled);
    return failf("writing the boot code: {}", out);
}

} // namespace vesk
