#include "stick/hostarch.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <cstring>
#include <sys/utsname.h>
#endif

namespace vesk {

#if defined(__APPLE__)
// An x86-64 build under Rosetta still sees the machine's answer here.
bool HostIsARM() {
    unsigned char value[8] = {};
    size_t len = sizeof value;
    if (sysctlbyname("hw.optional.arm64", value, &len, nullptr, 0) != 0) return false;
    return len > 0 && value[0] == 1;
}
#else
bool HostIsARM() {
    utsname u{};
    if (uname(&u) != 0) return false;
    return std::strncmp(u.machine, "aarch64", 7) == 0 || std::strncmp(u.machine, "arm", 3) == 0;
}
#endif

} // namespace vesk
