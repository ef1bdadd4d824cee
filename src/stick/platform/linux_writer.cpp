// Linux: the stick's layout with sfdisk and mkfs, mounting through the
// kernel or FUSE, and the boot code through pkexec (directly as root).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "stick/platform/linux.h"
#include "util/process.h"
#include "util/text.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Every tool runs detached (a FUSE daemon it starts outlives it), in the C
// locale where its answer is read, and within a time that fits its work.
ProcessOptions tool(std::chrono::milliseconds limit, std::string input = {}) {
    return toolOptions(limit, true, true, std::move(input));
}

struct Part {
    std::string name;   // e.g. sdb1, loop0p2
    int number = 0;     // 1 for the first MBR entry
    std::string devnum; // "major:minor"
    std::string device() const { return "/dev/" + name; }
};

std::string readLine(const fs::path& p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return trimSpace(s);
}

// The partitions the kernel knows of a whole disk, by number.
Expected<std::vector<Part>> partitionsOf(const std::string& id) {
    std::error_code ec;
    fs::path disk = fs::path("/sys/class/block") / id;
    std::vector<Part> parts;
    for (const auto& e : fs::directory_iterator(disk, ec)) {
        std::string num = readLine(e.path() / "partition");
        if (num.empty()) continue;
        parts.push_back({e.path().filename().string(), std::atoi(num.c_str()), readLine(e.path() / "dev")});
    }
    if (ec) return fail(Error::wrap(fmt::format("reading the partitions of {}", id), Error(ec.message())));
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
    return parts;
}

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescapeMount(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto oct = s.substr(i + 1, 3);
            if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += char((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

struct MountEntry {
    std::string devnum, point, source;
};

std::vector<MountEntry> mountTable() {
    std::vector<MountEntry> table;
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            auto sp = rest.find(' ');
            fields.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 2 >= fields.end()) continue;
        table.push_back({std::string(fields[2]), unescapeMount(fields[4]), unescapeMount(*(dash + 2))});
    }
    return table;
}

// Where a partition is mounted: by the kernel (its device number) or by a
// FUSE daemon that names it as its source.
std::vector<std::string> mountPointsOf(const Part& p) {
    std::vector<std::string> points;
    for (const auto& m : mountTable())
        if (m.devnum == p.devnum || m.source == p.device()) points.push_back(m.point);
    return points;
}

// The volume label as blkid reads it from the disk itself; empty when none.
Expected<std::string> labelOf(const Context& ctx, const std::string& blkid, const Part& p) {
    auto r = runProcess(ctx, {blkid, "-p", "-o", "export", p.device()}, tool(30s));
    if (!r) return fail(r.error());
    std::istringstream lines(r->output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("LABEL=")) continue;
        std::string v;
        for (size_t i = 6; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            v += line[i];
        }
        return v;
    }
    return std::string();
}

bool isBlockDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

} // namespace

Status LinuxPlatform::unmountPartitions(const Context& ctx, const Drive& drive) {
    auto parts = partitionsOf(drive.ID);
    if (!parts) return fail(parts.error());
    for (const auto& p : *parts)
        for (const auto& point : mountPointsOf(p))
            if (auto r = runTool(ctx, {"umount", point}, tool(2min)); !r) return fail(r.error());
    return {};
}

// Where this program keeps its mounts and locks unless told otherwise.
std::string LinuxPlatform::stateFolder() const {
    std::error_code ec;
    return privileged_ ? "/run/vesk-usb"
                       : (fs::temp_directory_path(ec) / fmt::format("vesk-usb-{}", ::getuid())).string();
}

// Keyed by the whole disk's device number, which every path to it shares.
Expected<std::string> LinuxPlatform::diskLockPath(const Drive& drive) {
    struct stat st {};
    if (::stat(drive.Device.c_str(), &st) != 0) return fail(systemError(fmt::format("stat {}", drive.Device), errno));
    if (!S_ISBLK(st.st_mode)) return failf("{} is not a block device", drive.Device);
    std::string folder = stateFolder();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(systemError(fmt::format("creating {}", folder), errno));
    return fmt::format("{}/disk-{}-{}.lock", folder, major(st.st_rdev), minor(st.st_rdev));
}

Expected<std::string> LinuxPlatform::mountPartition(const Context& ctx, const std::string& name, bool boot) {
    std::string root = mountRoot_.empty() ? stateFolder() : mountRoot_;
    fs::path dir = fs::path(root) / name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::wrap(fmt::format("creating {}", dir.string()), Error(ec.message())));
    std::string dev = "/dev/" + name;
    // The kernel first; where it lacks the file system, the FUSE one, with
    // writes of more than 4 KiB per request (twice as fast for the image).
    if (auto r = runTool(ctx, {"mount", dev, dir.string()}, tool(1min)); r) return dir.string();
    std::vector<std::string> fuse =
        boot ? std::vector<std::string>{"fusefat", "-o", "rw+,big_writes,fsname=" + dev, dev, dir.string()}
             : std::vector<std::string>{"mount.exfat-fuse", dev, dir.string()};
    if (auto r = runTool(ctx, fuse, tool(1min)); !r) return fail(r.error());
    return dir.string();
}

Expected<Located> LinuxPlatform::partition(const Context& ctx, const LogFunc& log, const Drive& drive) {
    // The disk tool on macOS unmounts before erasing; do the same.
    if (auto r = unmountPartitions(ctx, drive); !r) return fail(r.error());
    std::string table =
        fmt::format("label: dos\nstart=2048, size={}, type=c\nstart={}, type=7\n", kBootSectors, 2048 + kBootSectors);
    if (auto r = runTool(ctx, {"sfdisk", "--wipe", "always", "--wipe-partitions", "always", drive.Device},
                         tool(2min, table));
        !r)
        return fail(r.error());

    // Without udev the partition nodes may be late, or missing altogether.
    std::vector<Part> parts;
    bool nudged = false;
    for (int i = 0; i < 100; ++i) {
        auto found = partitionsOf(drive.ID);
        if (found && found->size() >= 2 && (*found)[0].number == 1 && (*found)[1].number == 2) {
            parts = *found;
            bool ready = true;
            for (int k = 0; k < 2; ++k) {
                const Part& p = parts[size_t(k)];
                if (isBlockDevice(p.device())) continue;
                unsigned maj = 0, min = 0;
                if (std::sscanf(p.devnum.c_str(), "%u:%u", &maj, &min) == 2)
                    ::mknod(p.device().c_str(), S_IFBLK | 0660, makedev(maj, min));
                ready = ready && isBlockDevice(p.device());
            }
            if (ready) break;
        } else if (!nudged && i >= 5) {
            (void)runProcess(ctx, {"partx", "-a", drive.Device}, tool(30s));
            nudged = true;
        }
        parts.clear();
        ctx.sleepFor(std::chrono::milliseconds(100));
    }
    if (parts.empty()) return failf("{}: the new partitions did not appear", drive.Device);

    if (auto r = runTool(ctx, {"mkfs.vfat", "-F", "32", "-n", kBootLabel, parts[0].device()}, tool(5min)); !r)
        return fail(r.error());
    auto out = runTool(ctx, {"mkfs.exfat", "-L", kDataLabel, parts[1].device()}, tool(5min));
    if (!out) return fail(out.error());
    if (log) log(fmt::format("mkfs.exfat: {}", lastLine(*out)));
    return locate(ctx, log, drive);
}

Expected<Located> LinuxPlatform::locate(const Context& ctx, const LogFunc&, const Drive& drive) {
    auto parts = partitionsOf(drive.ID);
    if (!parts) return fail(parts.error());
    const Part *boot = nullptr, *data = nullptr;
    for (const auto& p : *parts) {
        auto label = labelOf(ctx, blkid_, p);
        if (!label) return fail(label.error());
        // The later match wins.
        if (equalFold(*label, kBootLabel))
            boot = &p;
        else if (equalFold(*label, kDataLabel))
            data = &p;
    }
    if (!boot || !data) return failf("{} has no {} and {} partitions", drive.ID, kBootLabel, kDataLabel);

    auto mountPoint = [&](const Part& p, bool isBoot) -> Expected<std::string> {
        auto points = mountPointsOf(p);
        if (points.empty()) {
            if (auto r = mountPartition(ctx, p.name, isBoot); !r) return fail(r.error());
            points = mountPointsOf(p);
        }
        if (points.empty()) return failf("{} could not be mounted", p.name);
        return points.front();
    };
    Located stick{drive, {}, {boot->device(), data->device()}};
    auto b = mountPoint(*boot, true);
    if (!b) return fail(b.error());
    stick.mounts.Boot = *b;
    auto d = mountPoint(*data, false);
    if (!d) return fail(d.error());
    stick.mounts.Data = *d;
    return stick;
}

Expected<std::unique_ptr<Reader>> LinuxPlatform::openUncached(const std::string& path) {
    return openUncachedFile(path);
}

void LinuxPlatform::syncAll(const Located& stick) {
    ::sync();
    // Written pages are clean now; dropping them makes the next reads come
    // from the stick itself, and a write the stick lost shows as a mismatch.
    for (const auto& dev : stick.partitions) {
        int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::fsync(fd);
        (void)::ioctl(fd, BLKFLSBUF, 0);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

Status LinuxPlatform::finish(const Context& ctx, const Located& stick) {
    syncAll(stick);
    if (auto r = unmountPartitions(ctx, stick.drive); !r) return fail(r.error());
    if (auto r = runTool(ctx, {"eject", stick.drive.Device}, tool(2min)); !r) return fail(r.error());
    return {};
}

Status LinuxPlatform::writeBootCode(const Context& ctx, std::span<const uint8_t> code, const LogFunc&,
                                    const Located& stick) {
    const Drive& drive = stick.drive;
    auto handoff = bootCodeHandoff(executable_, code);
    if (!handoff) return fail(handoff.error());
    syncAll(stick);
    // As on macOS, the volumes go before the helper opens the whole disk.
    if (auto r = unmountPartitions(ctx, drive); !r) return wrapf(r.error(), "writing the boot code");

    std::vector<std::string> argv = {handoff->program, "--write-bootcode", drive.Device, handoff->code.path()};
    if (!privileged_) argv.insert(argv.begin(), pkexec_);
    // The user may take a while over the password.
    auto res = runProcess(ctx, argv, tool(30min));
    if (!res) return wrapf(res.error(), "writing the boot code");
    if (res->ok()) return {};
    // pkexec ends with 126 when the user dismissed its dialog.
    if (!privileged_ && res->exitCode == 126) return failf("{}", kPromptCancelled);
    return failf("writing the boot code: {}", trimSpace(res->output));
}

} // namespace vesk
