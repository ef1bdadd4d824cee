// Builds without the Qt window (servers, CI images without a display stack).
#include "shell/window.h"

namespace vesk {

Status runWindow(App&, int, char**) { return failf("this build of vesk-usb has no window; use vesk-usb-cli"); }

} // namespace vesk
