#include "stick/platform/linux.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "util/process.h"
#include "util/text.h"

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

// A whole number as either value style writes it; none when it is not one or does not fit.
std::optional<int64_t> integer(const json& j) {
    if (j.is_number_unsigned())
        return j.get<uint64_t>() <= uint64_t(INT64_MAX) ? std::optional(int64_t(j.get<uint64_t>())) : std::nullopt;
    if (j.is_number_integer()) return j.get<int64_t>();
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        int64_t v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
    }
    return std::nullopt;
}

int64_t number(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    return integer(*it).value_or(0);
}

// Bytes per sector: 0 when lsblk gives none, -1 when what it gives cannot be a sector size.
int64_t sectorSize(const json& dev) {
    auto it = dev.find("log-sec");
    if (it == dev.end() || it->is_null()) return 0;
    auto v = integer(*it);
    return v && *v >= 0 && *v <= INT32_MAX ? *v : -1;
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

// Where the running system keeps itself: a disk with any of these mounted (or under them) is never offered.
constexpr std::string_view kSystemPaths[] = {"/boot", "/efi", "/home", "/usr", "/var", "/etc",
                                             "/opt",  "/srv", "/root", "/tmp", "/nix", "/snap"};

bool systemMount(std::string_view m) {
    if (m == "/" || m == "[SWAP]") return true;
    for (auto p : kSystemPaths)
        if (m.starts_with(p) && (m.size() == p.size() || m[p.size()] == '/')) return true;
    return false;
}

// True when the device or anything below it (partition, mapper, RAID) holds
// the root file system, another system path or active swap.
bool holdsSystem(const json& dev, const std::string& rootDevice) {
    if (systemMount(text(dev, "mountpoint"))) return true;
    if (auto it = dev.find("mountpoints"); it != dev.end() && it->is_array())
        for (const auto& m : *it)
            if (m.is_string() && systemMount(m.get_ref<const std::string&>())) return true;
    if (!rootDevice.empty() && text(dev, "maj:min") == rootDevice) return true;
    if (auto it = dev.find("children"); it != dev.end() && it->is_array())
        for (const auto& c : *it)
            if (holdsSystem(c, rootDevice)) return true;
    return false;
}

// Built into the computer: a card slot on the board (mmc, neither removable
// nor hot-pluggable), or a disk on no bus at all (virtio, Xen) that is neither
// either. Internal bus names are left out by the drive listing itself.
bool builtIn(const json& dev) {
    if (!dev.contains("tran")) return false; // an answer without the column tells nothing
    std::string tran = upper(text(dev, "tran"));
    return (tran.empty() || tran == "MMC") && !flag(dev, "rm") && !flag(dev, "hotplug");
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

Expected<std::vector<Drive>> drivesFromLsblk(std::string_view raw, const LsblkFilter& filter, const ProbeFunc& probe) {
    // lsblk prints names, models and mount points as the bytes it finds; one
    // that is not UTF-8 must not cost the whole list.
    std::string answer = validUTF8(raw);
    std::string_view input = answer;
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
        if (holdsSystem(dev, filter.rootDevice) || (!loop && builtIn(dev))) continue;

        Drive d;
        d.ID = name;
        d.Device = "/dev/" + name;
        d.Size = size;
        d.Serial = trimSpace(text(dev, "serial"));
        d.SectorSize = sectorSize(dev);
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
        // The backing file's name comes raw from the kernel; the page gets it as valid UTF-8.
        d.Name = validUTF8(d.Name);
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
