#pragma once

#include <string>
#include <string_view>

namespace vesk {

// ASCII letters upper-cased; other bytes as they are.
std::string upper(std::string_view s);
// Equal ignoring ASCII letter case (labels, buses, header names).
bool equalFold(std::string_view a, std::string_view b);
// Surrounding white space removed.
std::string trimSpace(std::string_view s);

} // namespace vesk
