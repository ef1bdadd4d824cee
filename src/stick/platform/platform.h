#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stick/platform/writer.h"
#include "stick/records.h"
#include "util/error.h"

namespace vesk {

// The reading half of the platform: which drives are attached. Read-only and
// unprivileged on every system.
class DriveLister {
public:
    virtual ~DriveLister() = default;

    // Every external physical drive with its volumes, in the tool's order,
    // neither filtered nor judged. Fails only when the listing itself fails.
    virtual Expected<std::vector<Drive>> listDrives() = 0;
};

// What the program needs from the operating system's disk tools. One
// implementation per system; both are plain POSIX, so each builds and is
// tested on Linux (the macOS one against a stand-in disk tool).
class Platform : public DriveLister, public StickWriter {};

// A new platform of this build ("/usr/sbin/diskutil" on macOS, lsblk on Linux).
std::shared_ptr<Platform> nativePlatform();

} // namespace vesk
