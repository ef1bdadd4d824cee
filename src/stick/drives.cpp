/*
 * Decides which attached drives to offer as install targets, and checks that a chosen drive has
 * not changed. ListDrives filters the lister's records by bus and size, marks each kept one with
 * judge and sorts them by ID. lookupDrive fetches one drive fresh by ID, and sameDrive compares it
 * with the copy the page sent back; consentToken builds the string a consent is tied to.
 */
#include "stick/drives.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "util/humansize.h"
#include "util/text.h"

namespace vesk {

namespace {

constexpr int64_t kShownWithoutShowAll = 300'000'000'000;
// Sticks sold as 16 GB hold a little less.
constexpr int64_t kSmallest = 14'000'000'000;
// 2^41 bytes is 2^32 sectors of 512 bytes, the most a 32-bit MBR sector number reaches.
constexpr int64_t kLargest = int64_t(1) << 41; // the MBR's reach with 512-byte sectors

// Matched against the upper-cased bus name, so case does not matter; any bus not listed, an empty
// one included, counts as external.
constexpr std::array<std::string_view, 9> kInternalBuses = {"ATA",  "SAS",    "SATA",        "NVME",       "PCIE",
                                                            "RAID", "SPACES", "PCI EXPRESS", "PCI-EXPRESS"};

bool onInternalBus(const Drive& d) {
    return std::find(kInternalBuses.begin(), kInternalBuses.end(), upper(d.Bus)) != kInternalBuses.end();
}

} // namespace

// VeskStick needs both labels among the volumes, in any case, and does not affect eligibility.
// Only the first failing size check sets Reason. A sector size of 0 is accepted like 512.
void judge(Drive& d) {
    bool boot = false, data = false;
    for (const auto& v : d.Volumes) {
        boot = boot || equalFold(v.Label, kBootLabel);
        data = data || equalFold(v.Label, kDataLabel);
    }
    d.VeskStick = boot && data;

    if (d.Size < kSmallest)
        d.Reason = fmt::format("Too small: at least 16 GB is needed (this drive has {})", HumanSize(d.Size));
    else if (d.Size > kLargest)
        d.Reason = "Too large: drives over 2 TB are not supported";
    else if (d.SectorSize < 0)
        d.Reason = "Unreadable sector size";
    else if (d.SectorSize != 0 && d.SectorSize != 512)
        d.Reason = fmt::format("Unsupported sector size {}", d.SectorSize);
    else
        d.Eligible = true;
}

Expected<std::vector<Drive>> ListDrives(DriveLister& lister, bool showAll) {
    auto all = lister.listDrives();
    if (!all) return fail(all.error());
    std::vector<Drive> offered;
    for (auto& d : *all) {
        if (onInternalBus(d)) continue;
        // Internal drives are already gone here; without showAll, a drive must also be on USB and
        // at most 300 GB.
        if (!showAll && (upper(d.Bus) != "USB" || d.Size > kShownWithoutShowAll)) continue;
        judge(d);
        offered.push_back(std::move(d));
    }
    // Drives with equal IDs keep the lister's order.
    std::stable_sort(offered.begin(), offered.end(), [](const Drive& a, const Drive& b) { return a.ID < b.ID; });
    return offered;
}

Expected<Drive> lookupDrive(DriveLister& lister, const std::string& id) {
    // The lister is queried again, so a drive removed since the list was shown gives an error.
    auto all = lister.listDrives();
    if (!all) return fail(all.error());
    // A drive that is never offered cannot be the chosen one, whatever a request names.
    for (auto& d : *all)
        if (d.ID == id && !onInternalBus(d)) return std::move(d);
    return failf("the selected drive is no longer connected");
}

// Any change in ID, serial, name or size gives a different token.
std::string consentToken(const Drive& d) { return fmt::format("{}|{}|{}|{}", d.ID, d.Serial, d.Name, d.Size); }

// The ID is not compared here; only the size, the serial and the name are.
Status sameDrive(const Drive& requested, const Drive& current) {
    // The page's copy went through JSON, which carries bytes that are not UTF-8 as U+FFFD: compare that form.
    if (requested.Size == current.Size && validUTF8(requested.Serial) == validUTF8(current.Serial) &&
        validUTF8(requested.Name) == validUTF8(current.Name))
        return {};
    return failf("the selected drive changed (was {} {}, now {} {}); please choose it again", requested.Name,
                 HumanSize(requested.Size), current.Name, HumanSize(current.Size));
}

} // namespace vesk
