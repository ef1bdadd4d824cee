#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace vesk {

// The privileged helper process: DEVICE BLOBFILE, the arguments after --write-bootcode.
Status RunBootCodeHelper(const std::vector<std::string>& args);

} // namespace vesk
