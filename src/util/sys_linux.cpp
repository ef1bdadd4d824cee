#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "util/sys.h"

namespace vesk {

Status openPipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("creating a pipe", errno));
    return {};
}

short spawnFlags() { return 0; }

} // namespace vesk
