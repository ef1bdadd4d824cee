#include "stick/iso/text.h"

#include <cstdint>

namespace vesk {

namespace {

bool isSpace(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] and its length; a broken sequence counts as one byte that is no space.
std::pair<uint32_t, size_t> decodeAt(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
    uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
        c = c << 6 | (cb & 0x3F);
    }
    return {c, n};
}

} // namespace

std::string trimUnicodeSpace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        auto [c, n] = decodeAt(s, begin);
        if (!isSpace(c)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back to the lead byte of the last sequence.
        size_t lead = end - 1;
        while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80)
            --lead;
        auto [c, n] = decodeAt(s, lead);
        if (lead + n != end || !isSpace(c)) break;
        end = lead;
    }
    return std::string(s.substr(begin, end - begin));
}

} // namespace vesk
