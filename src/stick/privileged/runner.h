#pragma once

#include "stick/prepare.h"

namespace vesk {

// A preparation on this system: on Linux with the system's own disks in the
// privileged helper, otherwise (macOS, a platform handed in by tests) in
// this process through `drives` and `writer`. Both give the same calls and
// the same Result.
Expected<Result> prepareStick(const Context& ctx, DriveLister& drives, StickWriter& writer, const Request& req,
                              bool systemDisks);

} // namespace vesk
