#pragma once

// What macOS and Linux offer in different ways; each system has its own file.

#include <optional>
#include <sys/types.h>

#include "util/error.h"

namespace vesk {

// A pipe whose ends close on exec.
Status openPipe(int fds[2]);

// posix_spawn flags that every spawn adds to its own.
short spawnFlags();

// Starts a child that dies with this process however it ends, where the
// system offers that: argv[0] found through PATH, standard input from
// `input` (-1: /dev/null), output and errors to `output`, a process group of
// its own, signals at their defaults and none blocked. None where the system
// has no such tie; the caller then spawns as usual.
Expected<std::optional<pid_t>> spawnTied(char* const argv[], char* const envp[], int input, int output);

} // namespace vesk
