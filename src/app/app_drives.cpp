// Drive listing: filled in with drive discovery.
#include "app/app.h"

namespace vesk {

Expected<std::vector<Drive>> App::Drives(bool) { return std::vector<Drive>{}; }

} // namespace vesk
