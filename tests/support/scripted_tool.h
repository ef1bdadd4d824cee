#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk::test {

// A stand-in for an outside program (the disk tool, the AppleScript runner):
// an executable that answers each argument list with the output and exit
// status given here and records every call. Arguments it was not given an
// answer for make it print "no answer for ARGS" and exit 1.
class ScriptedTool {
public:
    ScriptedTool();

    // The executable's path.
    std::string path() const;

    // Successive answers to the same arguments are given in turn; the last repeats.
    void answer(const std::vector<std::string>& args, const std::string& output, int status = 0);

    // The answer to any arguments that have none of their own.
    void fallback(const std::string& output, int status = 0);

    // Every call's arguments, oldest first.
    std::vector<std::vector<std::string>> calls() const;

private:
    TempDir dir_;
};

} // namespace vesk::test
