#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/text.h"

namespace vesk {

struct ProcessResult {
    int exitCode = 0;   // -1 when the process died of a signal
    int signal = 0;     // the signal that ended it, else 0
    std::string output; // standard output and standard error, interleaved as written
    bool ok() const { return exitCode == 0; }
};

struct ProcessOptions {
    // Standard input; empty: /dev/null.
    std::string input;
    // Set in the child's environment over the program's own, e.g. {"LC_ALL", "C"}.
    std::vector<std::pair<std::string, std::string>> env;
    // Past this the program and its whole process group are killed; zero: no limit of its own.
    std::chrono::milliseconds timeLimit{0};
    // Output goes to an unlinked file and only the program itself is waited
    // for, in a session of its own: a daemon it starts (a FUSE mount) keeps
    // nothing of ours open and lives on after it.
    bool detached = false;
};

// A time limit, the C locale for tools whose answer is read, and detached
// for tools that may leave a daemon behind.
ProcessOptions toolOptions(std::chrono::milliseconds limit, bool cLocale, bool detached = false,
                           std::string input = {});

// Runs argv[0] (looked up in PATH when it has no slash) with the given
// arguments, never through a shell. Fails only when the program cannot be
// started, its time limit passes or the context ends first; its process
// group is killed then. A program still running when this process exits
// is killed too.
Expected<ProcessResult> runProcess(const Context& ctx, const std::vector<std::string>& argv,
                                   const ProcessOptions& opts = {});

// runProcess that also fails when the program does not exit with 0, naming it once.
Expected<std::string> runTool(const Context& ctx, const std::vector<std::string>& argv,
                              const ProcessOptions& opts = {});

// What a tool that did not exit with 0 said, without its own name in front,
// or its exit status when it said nothing.
std::string toolMessage(const std::vector<std::string>& argv, const ProcessResult& r);

// "ARGV: MESSAGE": the tool named once.
std::string toolFailure(const std::vector<std::string>& argv, const ProcessResult& r);

// The last part of argv[0], as messages name the program.
std::string toolName(const std::vector<std::string>& argv);

// Kills every program still running under runProcess; at exit, this runs by itself.
void killRunningProcesses();

} // namespace vesk
