// Drive listing for the page's drive screen.
#include "app/app.h"
#include "stick/drives.h"

namespace vesk {

// No lock and no job slot: the page polls this while jobs run.
Expected<std::vector<Drive>> App::Drives(bool showAll) { return ListDrives(*drives_, showAll); }

} // namespace vesk
