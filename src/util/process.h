#pragma once

#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/text.h"

namespace vesk {

struct ProcessResult {
    int exitCode = 0;   // -1 when the process died of a signal
    std::string output; // standard output and standard error, interleaved as written
    bool ok() const { return exitCode == 0; }
};

// Runs argv[0] (looked up in PATH when it has no slash) with the given
// arguments, never through a shell. Fails only when the program cannot be
// started or the context ends first; the child is killed then.
Expected<ProcessResult> runProcess(const Context& ctx, const std::vector<std::string>& argv);

} // namespace vesk
