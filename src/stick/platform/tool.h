#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/process.h"

namespace vesk {

// Runs a program directly (no shell) with `input` as its standard input.
// Output and errors are collected in a file, not a pipe, and only the
// program itself is waited for: a mount daemon it leaves behind keeps
// nothing of ours open.
Expected<ProcessResult> runDetached(const Context& ctx, const std::vector<std::string>& argv,
                                    std::string_view input = {});

// runDetached that fails with "ARGV: OUTPUT" (trimmed) unless the program exits with 0.
Expected<std::string> runTool(const Context& ctx, const std::vector<std::string>& argv, std::string_view input = {});

} // namespace vesk
