#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stick/platform/writer.h"
#include "stick/records.h"
#include "util/error.h"

namespace vesk {

// What the program needs from the operating system's disk tools. One
// implementation per system; both are plain POSIX, so each builds and is
// tested on Linux (the macOS one against a stand-in disk tool).
class Platform : public StickWriter {
public:
    virtual ~Platform() = default;

    // Every external physical drive with its volumes, in the tool's order,
    // neither filtered nor judged. Fails only when the listing itself fails.
    virtual Expected<std::vector<Drive>> listDrives() = 0;
};

// The platform of this build ("/usr/sbin/diskutil" on macOS, lsblk on Linux),
// or the one installed with setPlatform.
std::shared_ptr<Platform> platform();

// Replaces the platform for the whole process (tests); null restores the default.
void setPlatform(std::shared_ptr<Platform> p);
// Whether setPlatform has put another platform in place.
bool platformReplaced();

} // namespace vesk
