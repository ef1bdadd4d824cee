#pragma once

namespace vesk {

// Whether the computer itself has an ARM processor, whatever this build's architecture.
bool HostIsARM();

} // namespace vesk
