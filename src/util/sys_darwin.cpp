#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "util/sys.h"

namespace vesk {

// macOS has no pipe2. A child spawned by another thread before the flags are
// set would not keep the ends open: every spawn here sets
// POSIX_SPAWN_CLOEXEC_DEFAULT.
Status openPipe(int fds[2]) {
    if (::pipe(fds) != 0) return fail(systemError("creating a pipe", errno));
    for (int i = 0; i < 2; ++i)
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            int err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            fds[0] = fds[1] = -1;
            return fail(systemError("creating a pipe", err));
        }
    return {};
}

// Children inherit only the descriptors their file actions give them.
short spawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

// macOS has no parent-death signal: a tool outliving a killed program ends
// by its own time limit only when the program is there to enforce it.
Expected<std::optional<pid_t>> spawnTied(char* const[], char* const[], int, int) { return std::nullopt; }

} // namespace vesk
