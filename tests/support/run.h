#pragma once

#include <string>
#include <vector>

namespace vesk::test {

struct Run {
    int status = -1; // exit status; -1 when it did not exit
    int signal = 0;  // the signal that ended it, if one did
    std::string out; // standard output
    std::string err; // standard error
};

// Runs a program directly (no shell) and collects its two streams apart.
Run runCommand(const std::vector<std::string>& argv);

} // namespace vesk::test
