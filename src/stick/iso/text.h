#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// The text without leading and trailing Unicode white space (UTF-8).
std::string trimUnicodeSpace(std::string_view s);

// A name from an image as it is, for messages: control characters and bytes
// that are not UTF-8 become \xNN, so a NUL or an escape sequence cannot
// cut or garble the text around it.
std::string shownName(std::string_view s);

// Length in UTF-16 units, the measure of FAT32's long names; a byte that is
// not UTF-8 counts as one unit.
size_t utf16Length(std::string_view s);

// The name as FAT32 compares names: letters of the Latin, Greek and Cyrillic
// alphabets upper-cased; everything else as it is.
std::string fatFold(std::string_view s);

} // namespace vesk
