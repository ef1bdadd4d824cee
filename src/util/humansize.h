#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// Byte counts as people read them, in decimal units: "15.5 GB", "2 MB", "999999 bytes".
std::string HumanSize(int64_t n);

} // namespace vesk
