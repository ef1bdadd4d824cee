#pragma once

#include <string>

#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace vesk {

// SHA-256 of a whole file as 64 lowercase hexadecimal digits. Reading and
// hashing overlap; progress is paced like copyWithProgress's.
Expected<std::string> HashFile(const Context& ctx, const std::string& path, const ProgressFunc& progress);

} // namespace vesk
