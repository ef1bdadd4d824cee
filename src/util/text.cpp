/*
 * Small text helpers: ASCII-only uppercasing and case-insensitive comparison, whitespace trimming
 * and last-line extraction, plus UTF-8 decoding, encoding and repair.
 */
#include "util/text.h"

namespace vesk {

namespace {
// Only ASCII a to z change, so bytes of multibyte UTF-8 sequences pass through untouched.
char upperOf(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
} // namespace

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = upperOf(c);
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upperOf(a[i]) != upperOf(b[i])) return false;
    return true;
}

std::string trimSpace(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::pair<uint32_t, size_t> decodeUTF8(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. Continuation
    // and other bytes give 0.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // Invalid or truncated sequences yield U+FFFD with length 1, so a caller resumes at the next
    // byte.
    if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
    uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
        c = c << 6 | (cb & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes to
    // 0, below 0x80, the least two-byte value.
    if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return {0xFFFD, 1};
    return {c, n};
}

std::string validUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Each invalid piece is replaced with the three bytes of U+FFFD.
    forEachUTF8(s, [&out](uint32_t, std::string_view bytes, bool ok) { out.append(ok ? bytes : "\xEF\xBF\xBD"); });
    return out;
}

void appendUTF8(std::string& out, uint32_t cp) {
    // Chooses the form by range: 0xE9 takes the two-byte form C3 A9.
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | cp >> 6));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | cp >> 12));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | cp >> 18));
        out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

std::string lastLine(std::string_view text) {
    // Trimming first keeps a trailing newline from counting, so "x\ny\n" gives "y".
    std::string t = trimSpace(text);
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

} // namespace vesk
