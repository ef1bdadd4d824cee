#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

// ASCII letters upper-cased; other bytes as they are.
std::string upper(std::string_view s);
// Equal ignoring ASCII letter case (labels, buses, header names).
bool equalFold(std::string_view a, std::string_view b);
// Surrounding white space removed.
std::string trimSpace(std::string_view s);
// The last line of text with surrounding white space removed (a tool's summary).
std::string lastLine(std::string_view text);

// The code point that starts at s[i] and its length in bytes. A byte that
// begins no well-formed UTF-8 sequence (broken, overlong, a surrogate) is
// given as U+FFFD with length 1.
std::pair<uint32_t, size_t> decodeUTF8(std::string_view s, size_t i);
// True when decodeUTF8 gave a byte that is not UTF-8 rather than a real U+FFFD.
inline bool notUTF8(std::pair<uint32_t, size_t> d) { return d.first == 0xFFFD && d.second == 1; }
// Walks s a character at a time: each(codepoint, bytes, wellFormed). A byte
// that begins no well-formed sequence comes alone, with wellFormed false.
template <typename Each> void forEachUTF8(std::string_view s, Each each) {
    for (size_t i = 0; i < s.size();) {
        auto d = decodeUTF8(s, i);
        each(d.first, s.substr(i, d.second), !notUTF8(d));
        i += d.second;
    }
}
// The text with every byte that is not UTF-8 replaced by U+FFFD: one form
// for text that tools print raw and that JSON carries replaced.
std::string validUTF8(std::string_view s);

// The UTF-8 bytes of one code point.
void appendUTF8(std::string& out, uint32_t cp);

} // namespace vesk
