/*
 * Chooses where a preparation runs: on Linux with system disks, through the privileged helper with
 * its default launch; otherwise in this process through Prepare.
 */
#include "stick/privileged/runner.h"

#include "stick/platform/platform.h"
#if defined(__linux__)
#include "stick/privileged/client.h"
#endif

namespace vesk {

Expected<Result> prepareStick(const Context& ctx, DriveLister& drives, StickWriter& writer, const Request& req,
                              bool systemDisks) {
#if defined(__linux__)
    if (systemDisks) return prepareThroughHelper(ctx, req, defaultHelperLaunch());
#else
    (void)systemDisks;
#endif
    return Prepare(ctx, drives, writer, req);
}

} // namespace vesk
