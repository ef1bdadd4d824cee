/*
 * Detects an ARM host from uname's machine name, answering false when uname fails.
 */
#include <cstring>
#include <sys/utsname.h>

#include "stick/hostarch.h"

namespace vesk {

bool HostIsARM() {
    utsname u{};
    if (uname(&u) != 0) return false;
    return std::strncmp(u.machine, "aarch64", 7) == 0 || std::strncmp(u.machine, "arm", 3) == 0;
}

} // namespace vesk
