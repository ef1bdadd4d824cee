#pragma once

#include <string>

#include "stick/prepare.h"

namespace vesk {

// How the wizard starts the stick-writing helper.
struct HelperLaunch {
    std::string program;   // the vesk-usb program, by the exact path the polkit policy names
    bool viaPkexec = true; // false when this process is root already
    std::string pkexec = "pkexec";
    bool loopDisks = false; // loop devices count as sticks (tests)
};

// The installed program when this one is installed, else the vesk-usb
// next to it (a build tree); pkexec unless root; loop disks from
// VESK_USB_LOOP_DISKS=1.
HelperLaunch defaultHelperLaunch();

// Runs the preparation in the helper and turns its lines back into the
// request's progress and log calls and the same Result. Ending the context
// asks the helper to stop after its current chunk and clean up.
Expected<Result> prepareThroughHelper(const Context& ctx, const Request& req, const HelperLaunch& how);

inline constexpr const char* kAuthCancelled = "authentication was cancelled; nothing was written to the stick";
inline constexpr const char* kAuthFailed = "authorization failed; nothing was written to the stick";

} // namespace vesk
