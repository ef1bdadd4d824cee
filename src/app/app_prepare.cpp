// Erase confirmation and preparation: filled in with the stick writer.
#include "app/app.h"

namespace vesk {

Expected<bool> App::ConfirmErase(const Drive&) { return failf("preparing sticks is not available in this build"); }

Expected<vesk::Result> App::Prepare(const Drive&, const std::string&) {
    return failf("preparing sticks is not available in this build");
}

} // namespace vesk
