#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "stick/records.h"
#include "util/error.h"

namespace vesk {

// The first argument that starts the program as the stick-writing helper.
inline constexpr const char* kPrepareHelperFlag = "--prepare-stick";

// A request larger than this is refused unread.
inline constexpr size_t kMaxHelperRequest = 64 * 1024;

// What the wizard asks of the helper, one JSON object on the helper's
// standard input. Only the drive's identity travels: the helper finds
// everything else about the drive itself.
struct HelperRequest {
    Drive drive;         // ID, Name, Serial and Size
    std::string mode;    // "fresh" or "update"
    std::string image;   // absolute path, opened with the invoking user's rights
    std::string consent; // the erase consent for this drive; empty for "update"
    bool loopDisks = false;
};

std::string encodeRequest(const HelperRequest& req);
// Refuses anything but exactly the known fields with their types.
Expected<HelperRequest> parseRequest(std::string_view text);

// One line of the helper's standard output.
struct HelperLine {
    std::optional<Progress> progress;
    std::optional<std::string> log;
    std::optional<Result> result;
    std::optional<Error> error; // the run's failure, cancelled or not
};

std::string progressLine(const Progress& p);
std::string logLine(const std::string& line);
std::string resultLine(const Result& r);
std::string errorLine(const Error& e);
// Nothing for a line that is not one of the above.
std::optional<HelperLine> parseLine(std::string_view line);

} // namespace vesk
