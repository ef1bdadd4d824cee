/*
 * Turns the records into ordered JSON objects for events and results, and reads a drive record
 * back from the JSON the page returns. The writers give each field under a fixed key, except for
 * keys that depend on content: Release date, Progress done and total, and Drive volumes. The
 * reader goes key by key and keeps the defaults for anything absent or of the wrong type, so
 * malformed input yields a partly empty drive rather than a failure.
 */
#include "app/json.h"

namespace vesk {

Json toJson(const Info& v) {
    return Json{{"version", v.Version}, {"os", v.OS}, {"guideUrl", v.GuideURL}, {"arm", v.ARM}};
}

Json toJson(const Release& v) {
    Json j{{"version", v.Version}, {"url", v.URL}, {"sha256", v.SHA256}, {"size", v.Size}};
    // An empty date leaves out the key, so the page sees no date instead of an empty string.
    if (!v.Date.empty()) j["date"] = v.Date;
    return j;
}

Json toJson(const ISOInfo& v) {
    return Json{{"path", v.Path}, {"version", v.Version},   {"sha256", v.SHA256},
                {"size", v.Size}, {"verified", v.Verified}, {"bios", v.BIOS}};
}

Json toJson(const Volume& v) { return Json{{"label", v.Label}, {"fs", v.FS}, {"mount", v.Mount}, {"size", v.Size}}; }

Json toJson(const Drive& v) {
    // A drive with no volumes gives "volumes": null rather than []; driveFromJson reads volumes
    // only from an array, so a null reads back as no volumes.
    Json volumes = nullptr;
    if (!v.Volumes.empty()) {
        volumes = Json::array();
        for (const auto& vol : v.Volumes)
            volumes.push_back(toJson(vol));
    }
    return Json{
        {"id", v.ID},         {"device", v.Device},       {"name", v.Name},           {"size", v.Size},
        {"bus", v.Bus},       {"serial", v.Serial},       {"removable", v.Removable}, {"sectorSize", v.SectorSize},
        {"volumes", volumes}, {"veskStick", v.VeskStick}, {"eligible", v.Eligible},   {"reason", v.Reason}};
}

Json toJson(const Progress& v) {
    Json j{{"step", v.Step}, {"fraction", v.Fraction}, {"overall", v.Overall}, {"detail", v.Detail}};
    // Only the steps that pass over bytes carry their counts.
    if (v.Total > 0) {
        j["done"] = v.Done;
        j["total"] = v.Total;
    }
    return j;
}

Json toJson(const Result& v) { return Json{{"ejected", v.Ejected}, {"ejectError", v.EjectError}}; }

Json toJson(const ByteEvent& v) { return Json{{"done", v.Done}, {"total", v.Total}, {"phase", v.Phase}}; }

// Always yields an array, so an empty vector becomes [].
template <typename T> static Json listJson(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& it : items)
        out.push_back(toJson(it));
    return out;
}

Json toJson(const std::vector<Release>& v) { return listJson(v); }
Json toJson(const std::vector<Drive>& v) { return listJson(v); }

namespace {

// These readers leave out untouched when the key is missing or of another type, which keeps the
// record's defaults.
void readText(const Json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

void readInt(const Json& j, const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_number_integer()) out = it->get<int64_t>();
    // Whole numbers may arrive as floats from a script; fractions are not sizes.
    else if (it->is_number_float()) {
        double d = it->get<double>();
        // A float is taken only when converting it to int64 and back loses nothing: 512.0 becomes
        // 512, while 512.5 leaves the field unchanged.
        if (d == static_cast<double>(static_cast<int64_t>(d))) out = static_cast<int64_t>(d);
    }
}

void readBool(const Json& j, const char* key, bool& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}

} // namespace

Drive driveFromJson(const Json& j) {
    Drive d;
    // Input that is not an object gives a drive with every field at its default.
    if (!j.is_object()) return d;
    readText(j, "id", d.ID);
    readText(j, "device", d.Device);
    readText(j, "name", d.Name);
    readInt(j, "size", d.Size);
    readText(j, "bus", d.Bus);
    readText(j, "serial", d.Serial);
    readBool(j, "removable", d.Removable);
    readInt(j, "sectorSize", d.SectorSize);
    if (auto it = j.find("volumes"); it != j.end() && it->is_array()) {
        for (const auto& vj : *it) {
            Volume v;
            // A volume entry that is not an object still adds a default Volume, so the count of
            // volumes equals the array's length.
            if (vj.is_object()) {
                readText(vj, "label", v.Label);
                readText(vj, "fs", v.FS);
                readText(vj, "mount", v.Mount);
                readInt(vj, "size", v.Size);
            }
            d.Volumes.push_back(v);
        }
    }
    readBool(j, "veskStick", d.VeskStick);
    readBool(j, "eligible", d.Eligible);
    readText(j, "reason", d.Reason);
    return d;
}

} // namespace vesk
