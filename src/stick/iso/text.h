#pragma once

#include <string>
#include <string_view>

namespace vesk {

// The text without leading and trailing Unicode white space (UTF-8).
std::string trimUnicodeSpace(std::string_view s);

} // namespace vesk
