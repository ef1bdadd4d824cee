#include "stick/privileged/runner.h"

#include "stick/platform/platform.h"
#if defined(__linux__)
#include "stick/privileged/client.h"
#endif

namespace vesk {

Expected<Result> prepareStick(const Context& ctx, const Request& req) {
#if defined(__linux__)
    if (!platformReplaced()) return prepareThroughHelper(ctx, req, defaultHelperLaunch());
#endif
    return Prepare(ctx, req);
}

} // namespace vesk
