#pragma once

#include <string>
#include <vector>

namespace vesk::test {

struct Run {
    int status = -1;
    std::string out; // standard output
    std::string err; // standard error
};

// Runs a program directly (no shell) and collects its two streams apart.
Run runCommand(const std::vector<std::string>& argv);

} // namespace vesk::test
