/*
 * Unicode helpers for image names held as UTF-8: trimming white space, escaping names for
 * messages, counting UTF-16 units and folding case the way FAT32 compares names. They decode and
 * encode through decodeUTF8, forEachUTF8 and appendUTF8, and the folding rests on fatUpper's small
 * per-alphabet mapping.
 */
#include "stick/iso/text.h"

#include <cstdint>

#include <fmt/format.h>

#include "util/text.h"

namespace vesk {

namespace {

// White space as Unicode defines it, including NEL, the no-break spaces, the Ogham space mark and
// the separators from 0x2000 on.
bool isSpace(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

uint32_t fatUpper(uint32_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    // Latin-1 small letters sit 0x20 above their capitals; 0xF7, the division sign, is skipped,
    // and 0xFF maps to 0x178.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20; // Latin-1
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) { // Latin Extended-A pairs upper, lower
        bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        // Odd code points are lower case except in the two ranges where pairs start on an odd
        // point: 0x101 gives 0x100 and 0x13A gives 0x139; the letters listed without a pair stay
        // as they are.
        return ((c & 1) != 0) == !oddUpper ? c - 1 : c;
    }
    // Final sigma 0x3C2 has no capital of its own and is left as it is.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20; // Greek
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;               // Cyrillic
    // Cyrillic 0x450 to 0x45F map to 0x400 to 0x40F.
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

} // namespace

std::string trimUnicodeSpace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        auto [c, n] = decodeUTF8(s, begin);
        if (!isSpace(c)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back to the lead byte of the last sequence.
        size_t lead = end - 1;
        // Steps back over at most three continuation bytes; if the sequence found there does not
        // end exactly at end, it is not counted as space and trimming stops.
        while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80)
            --lead;
        auto [c, n] = decodeUTF8(s, lead);
        if (lead + n != end || !isSpace(c)) break;
        end = lead;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string shownName(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    forEachUTF8(s, [&out](uint32_t c, std::string_view bytes, bool ok) {
        if (ok && c >= 0x20 && !(c >= 0x7F && c < 0xA0))
            out.append(bytes);
        else
            for (char b : bytes)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(b));
    });
    return out;
}

size_t utf16Length(std::string_view s) {
    size_t units = 0;
    forEachUTF8(s, [&units](uint32_t c, std::string_view, bool) { units += c >= 0x10000 ? 2 : 1; });
    return units;
}

std::string fatFold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    forEachUTF8(s, [&out](uint32_t c, std::string_view bytes, bool ok) {
        if (ok)
            appendUTF8(out, fatUpper(c));
        else
            out.append(bytes);
    });
    return out;
}

} // namespace vesk
