#include <sys/sysctl.h>
#include <sys/types.h>

#include "stick/hostarch.h"

namespace vesk {

// An x86-64 build under Rosetta still sees the machine's answer here.
bool HostIsARM() {
    unsigned char value[8] = {};
    size_t len = sizeof value;
    if (sysctlbyname("hw.optional.arm64", value, &len, nullptr, 0) != 0) return false;
    return len > 0 && value[0] == 1;
}

} // namespace vesk
