#pragma once

#include "app/app.h"
#include "util/error.h"

namespace vesk {

// Opens the wizard window bound to `app` and blocks until the program quits.
Status runWindow(App& app, int argc, char** argv);

} // namespace vesk
