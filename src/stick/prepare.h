#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "stick/iso/iso.h"
#include "stick/platform/platform.h"
#include "stick/records.h"
#include "util/context.h"
#include "util/error.h"

namespace vesk {

// What the prepare request hands to the pipeline.
struct Request {
    Drive drive; // as the page chose it: ID, Name, Serial and Size are used
    std::string ISOPath;
    std::string Mode;                                // "fresh" or "update"
    std::function<void(const Progress&)> OnProgress; // may be empty
    std::function<void(const std::string&)> OnLog;   // may be empty
    // Opens the image in place of ISOPath (the privileged helper hands over
    // a file it opened with the user's rights); may be empty.
    std::function<Expected<ISO>()> OpenImage;
    // The erase consent the user gave for this drive; the helper checks it again.
    std::string Consent;
};

// The Result's eject error: the tool's own text goes to the log only.
inline constexpr const char* kAnotherPreparation = "another preparation of this stick is running";
inline constexpr const char* kEjectFailed = "the stick could not be ejected automatically";

// Share of the whole bar of each of the five steps.
inline constexpr double kStepWeights[] = {0.05, 0.55, 0.33, 0.02, 0.05};

// Prepares the stick, finding the drive again through `drives` and writing
// through `writer`; the Result means something only without an error.
Expected<Result> Prepare(const Context& ctx, DriveLister& drives, StickWriter& writer, const Request& req);

// The pipeline itself, filling `result`.
Status prepare(const Context& ctx, DriveLister& drives, StickWriter& writer, Result& result, const Request& req);

// The marker file's bytes for a version and a moment of writing.
std::string markerJSON(const std::string& version, std::chrono::system_clock::time_point prepared);

// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction left out.
std::string rfc3339Nano(std::chrono::system_clock::time_point t);

} // namespace vesk
