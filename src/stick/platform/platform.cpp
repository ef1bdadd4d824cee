/*
 * Picks the build's platform at compile time: DarwinPlatform on Apple systems, LinuxPlatform on
 * every other system.
 */
#include "stick/platform/platform.h"

#include "stick/platform/darwin.h"
#include "stick/platform/linux.h"

namespace vesk {

std::shared_ptr<Platform> nativePlatform() {
#if defined(__APPLE__)
    return std::make_shared<DarwinPlatform>();
#else
    return std::make_shared<LinuxPlatform>();
#endif
}

} // namespace vesk
