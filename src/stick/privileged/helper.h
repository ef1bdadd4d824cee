#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace vesk {

// The stick-writing helper: reads one request on standard input, prepares
// the stick and writes JSON lines on standard output. Runs as root, started
// through pkexec or directly by root. Returns the exit status.
int RunPrepareHelper();

// Where every run makes its own mount folder; only root may enter it.
inline constexpr const char* kHelperMountRoot = "/run/vesk-usb";

// The user on whose behalf the helper runs: PKEXEC_UID when pkexec started
// it, else the real user.
struct Invoker {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
Expected<Invoker> invokingUser();

// Opens a file with the invoker's rights only (file-system user and groups
// switched for the open, then back), so root's rights never reach it.
Expected<UniqueFd> openAsUser(const std::string& path, int flags, const Invoker& who);

// Whether the user could write the file behind a loop device ("loopN")
// themselves: then writing the device grants them nothing new.
Status userOwnsLoop(const std::string& id, const Invoker& who);

} // namespace vesk
