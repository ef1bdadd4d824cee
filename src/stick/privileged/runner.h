#pragma once

#include "stick/prepare.h"

namespace vesk {

// A preparation on this system: on Linux with the system's own disks in the
// privileged helper, otherwise (macOS, a platform put in place by tests) in
// this process. Both give the same calls and the same Result.
Expected<Result> prepareStick(const Context& ctx, const Request& req);

} // namespace vesk
