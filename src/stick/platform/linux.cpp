#include "stick/platform/linux.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "util/process.h"

namespace vesk {

using nlohmann::json;

namespace {

const std::vector<std::string> kColumns = {"NAME",  "TYPE",   "TRAN",   "RM",    "HOTPLUG", "SIZE",       "LOG-SEC",
                                           "MODEL", "VENDOR", "SERIAL", "LABEL", "FSTYPE",  "MOUNTPOINT", "MAJ:MIN"};

// Older lsblk writes every value as a string; newer ones use JSON types.
std::string text(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

int64_t number(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        char* end = nullptr;
        long long v = std::strtoll(s.c_str(), &end, 10);
        return end && *end == '\0' ? v : 0;
    }
    return 0;
}

bool flag(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<int64_t>() != 0;
    if (it->is_string()) return it->get_ref<const std::string&>() == "1";
    return false;
}

// RAM disks, compressed swap, device mapper and software RAID are not hardware.
bool isVirtual(const std::string& name, const std::string& type) {
    for (const char* prefix : {"ram", "zram", "dm-", "md"})
        if (name.starts_with(prefix)) return true;
    return type != "disk";
}

// True when the device or anything below it (partition, mapper, RAID) holds the root file system.
bool holdsRoot(const json& dev, const std::string& rootDevice) {
    if (text(dev, "mountpoint") == "/") return true;
    if (auto it = dev.find("mountpoints"); it != dev.end() && it->is_array())
        for (const auto& m : *it)
            if (m.is_string() && m.get<std::string>() == "/") return true;
    if (!rootDevice.empty() && text(dev, "maj:min") == rootDevice) return true;
    if (auto it = dev.find("children"); it != dev.end() && it->is_array())
        for (const auto& c : *it)
            if (holdsRoot(c, rootDevice)) return true;
    return false;
}

// The image file behind a loop device, as its name.
std::string loopName(const std::string& name) {
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string path;
    std::getline(in, path);
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Kernel name; answers without NAME still have PATH.
std::string nameOf(const json& dev) {
    std::string name = text(dev, "name");
    if (name.empty()) {
        name = text(dev, "path");
        if (name.starts_with("/dev/")) name.erase(0, 5);
    }
    return name;
}

std::string rootDevice() {
    struct stat st {};
    if (::stat("/", &st) != 0) return {};
    return fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
}

} // namespace

Expected<std::vector<Drive>> drivesFromLsblk(std::string_view input, const LsblkFilter& filter,
                                             const ProbeFunc& probe) {
    // The answer shares its stream with lsblk's warnings: read the JSON object only.
    auto open = input.find('{');
    auto close = input.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return failf("lsblk: unreadable answer");
    json doc = json::parse(input.substr(open, close - open + 1), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return failf("lsblk: unreadable answer");
    auto blockdevices = doc.find("blockdevices");
    if (blockdevices == doc.end() || !blockdevices->is_array()) return failf("lsblk: unreadable answer");

    std::vector<Drive> drives;
    std::vector<std::vector<std::string>> devices; // partition paths of each drive, volume by volume
    for (const auto& dev : *blockdevices) {
        if (!dev.is_object()) continue;
        std::string name = nameOf(dev);
        std::string type = text(dev, "type");
        bool loop = type == "loop" || name.starts_with("loop");
        if (name.empty() || (loop ? !filter.loopDisks : isVirtual(name, type))) continue;
        int64_t size = number(dev, "size");
        // Empty card readers and unattached loop devices.
        if (size <= 0) continue;
        if (holdsRoot(dev, filter.rootDevice)) continue;

        Drive d;
        d.ID = name;
        d.Device = "/dev/" + name;
        d.Size = size;
        d.Serial = trimSpace(text(dev, "serial"));
        d.SectorSize = number(dev, "log-sec");
        if (loop) {
            d.Bus = "USB";
            d.Removable = true;
            d.Name = loopName(name);
        } else {
            d.Bus = upper(text(dev, "tran"));
            d.Removable = flag(dev, "rm") || flag(dev, "hotplug");
            d.Name = trimSpace(text(dev, "model"));
            if (d.Name.empty()) d.Name = trimSpace(text(dev, "vendor"));
        }
        if (d.Name.empty()) d.Name = name;
        std::vector<std::string> partitions;
        if (auto kids = dev.find("children"); kids != dev.end() && kids->is_array())
            for (const auto& part : *kids) {
                if (!part.is_object() || text(part, "type") != "part") continue;
                d.Volumes.push_back(
                    Volume{text(part, "label"), text(part, "fstype"), text(part, "mountpoint"), number(part, "size")});
                partitions.push_back("/dev/" + nameOf(part));
            }
        drives.push_back(std::move(d));
        devices.push_back(std::move(partitions));
    }

    if (probe) {
        std::vector<std::string> unknown;
        for (size_t i = 0; i < drives.size(); ++i)
            for (size_t j = 0; j < drives[i].Volumes.size(); ++j)
                if (drives[i].Volumes[j].FS.empty()) unknown.push_back(devices[i][j]);
        if (!unknown.empty()) {
            auto found = probe(unknown);
            for (size_t i = 0; i < drives.size(); ++i)
                for (size_t j = 0; j < drives[i].Volumes.size(); ++j) {
                    Volume& v = drives[i].Volumes[j];
                    auto it = found.find(devices[i][j]);
                    if (!v.FS.empty() || it == found.end()) continue;
                    v.FS = it->second.type;
                    if (v.Label.empty()) v.Label = it->second.label;
                }
        }
    }
    return drives;
}

std::map<std::string, Probed> parseBlkidExport(std::string_view out) {
    std::map<std::string, Probed> found;
    std::string device;
    size_t start = 0;
    while (start <= out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = out.substr(start, end - start);
        start = end + 1;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        // Values are shell-escaped with backslashes.
        std::string value;
        for (size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        if (key == "DEVNAME")
            device = value;
        else if (key == "LABEL" && !device.empty())
            found[device].label = value;
        else if (key == "TYPE" && !device.empty())
            found[device].type = value;
    }
    return found;
}

Expected<std::vector<Drive>> LinuxPlatform::listDrives() {
    std::vector<std::string> argv{lsblk_, "--json", "--bytes", "--output", fmt::format("{}", fmt::join(kColumns, ","))};
    // Never cancelled, but a hung tool must not freeze the drive list.
    const ProcessOptions info = toolOptions(std::chrono::seconds(30), true);
    auto res = runProcess(Context::background(), argv, info);
    if (!res) return fail(res.error());
    if (!res->ok()) return failf("lsblk: {}", toolMessage(argv, *res));
    const char* loops = std::getenv("VESK_USB_LOOP_DISKS");
    // Without udev (containers, small systems) lsblk knows no labels: ask blkid, which reads the partitions.
    auto probe = [this, info](const std::vector<std::string>& partitions) {
        std::vector<std::string> argv{blkid_, "-c", "/dev/null", "-o", "export"};
        argv.insert(argv.end(), partitions.begin(), partitions.end());
        auto res = runProcess(Context::background(), argv, info);
        return res ? parseBlkidExport(res->output) : std::map<std::string, Probed>();
    };
    bool loopDisks = loopDisks_ ? *loopDisks_ : loops && std::string_view(loops) == "1";
    return drivesFromLsblk(res->output, LsblkFilter{loopDisks, rootDevice()}, probe);
}

} // namespace vesk
