#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/io.h"

namespace vesk {

// The records exchanged with the page; field names as the page knows them.

struct Info {
    std::string Version;
    std::string OS;
    std::string GuideURL;
    bool ARM = false;
};

struct Release {
    std::string Version;
    std::string URL;
    std::string SHA256;
    int64_t Size = 0;
    std::string Date; // key left out of JSON when empty
    bool operator==(const Release&) const = default;
};

struct ISOInfo {
    std::string Path;
    std::string Version;
    std::string SHA256;
    int64_t Size = 0;
    bool Verified = false;
    bool BIOS = false;
    bool operator==(const ISOInfo&) const = default;
};

struct Volume {
    std::string Label;
    std::string FS;
    std::string Mount;
    int64_t Size = 0;
    bool operator==(const Volume&) const = default;
};

struct Drive {
    std::string ID;
    std::string Device;
    std::string Name;
    int64_t Size = 0;
    std::string Bus;
    std::string Serial;
    bool Removable = false;
    int64_t SectorSize = 0;
    std::vector<Volume> Volumes; // null in JSON when empty
    bool VeskStick = false;
    bool Eligible = false;
    std::string Reason;
    bool operator==(const Drive&) const = default;
};

struct Progress {
    int64_t Step = 0;
    double Fraction = 0;
    double Overall = 0;
    std::string Detail;
    // Bytes done and in total while copying or verifying; 0 in other steps.
    int64_t Done = 0;
    int64_t Total = 0;
    bool operator==(const Progress&) const = default;
};

// Outcome of a preparation that succeeded.
struct Result {
    bool Ejected = false;
    std::string EjectError;
    bool operator==(const Result&) const = default;
};

struct ByteEvent {
    int64_t Done = 0;
    int64_t Total = 0;
    std::string Phase; // "check", "wait", "resume" or "download"
    bool operator==(const ByteEvent&) const = default;
};

// Program-wide values.
inline constexpr const char* kVersion = "usb-v1.1";
#ifndef VESK_GUIDE_URL
#define VESK_GUIDE_URL "https://quarn.org/vesk/usb-guide"
#endif
inline constexpr const char* kGuideURL = VESK_GUIDE_URL;

#if defined(__APPLE__)
inline constexpr const char* kHostOS = "darwin";
#else
inline constexpr const char* kHostOS = "linux";
#endif

inline const std::vector<std::string>& stepNames() {
    static const std::vector<std::string> names = {"Prepare the stick", "Copy the installer", "Verify the copy",
                                                   "Make it bootable", "Finish"};
    return names;
}

} // namespace vesk
