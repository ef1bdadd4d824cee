#pragma once

// What macOS and Linux offer in different ways; each system has its own file.

#include "util/error.h"

namespace vesk {

// A pipe whose ends close on exec.
Status openPipe(int fds[2]);

// posix_spawn flags that every spawn adds to its own.
short spawnFlags();

} // namespace vesk
