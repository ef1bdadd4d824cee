/*
 * Decodes XML property lists with pugixml into readers that the caller supplies. decode parses the
 * text, checks that the root is <plist> and hands its first element to the top reader. dict walks
 * key and value pairs and gives each key to the fields that match it. The read overloads convert
 * single leaf elements. The helpers skip text, comments and other non-element nodes, so only
 * elements count as values.
 */
#include "stick/platform/plist.h"

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>

#include "util/process.h"

namespace vesk::plist {

namespace {

bool isElement(Value v) { return v.type() == pugi::node_element; }

// Skips every non-element sibling and returns a null node when no element follows, which ends the
// callers' loops.
Value nextElement(Value v) {
    for (v = v.next_sibling(); v && !isElement(v); v = v.next_sibling()) {
    }
    return v;
}

Value firstElement(Value v) {
    Value c = v.first_child();
    // Returns the first child itself when it is already an element, because nextElement would step
    // past it.
    return c && !isElement(c) ? nextElement(c) : c;
}

// Character data of an element, CDATA sections included.
std::string textOf(Value v) {
    std::string s;
    for (Value c = v.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
    return s;
}

// Names the element actually found, for example "expected dict, found array".
std::unexpected<Error> mismatch(std::string_view want, Value v) {
    return failf("expected {}, found {}", want, v.name());
}

} // namespace

Status decode(std::string_view xml, const Reader& read) {
    pugi::xml_document doc;
    // Keep white space inside values: a name of spaces is a name of spaces.
    auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    if (!res) return failf("property list: {} at offset {}", res.description(), res.offset);
    Value root = doc.document_element();
    if (std::string_view(root.name()) != "plist") return failf("property list: expected plist, found {}", root.name());
    // Only the first element under <plist> is read; any elements after it are ignored.
    Value top = firstElement(root);
    if (!top) return failf("property list: empty");
    if (auto st = read(top); !st) return wrapf(st.error(), "property list");
    return {};
}

Status dict(Value v, std::initializer_list<Field> fields) {
    if (std::string_view(v.name()) != "dict") return mismatch("dict", v);
    // Advances two elements on each turn, a key and then its value. A trailing key with no value
    // reaches the check below.
    for (Value k = firstElement(v); k; k = nextElement(nextElement(k))) {
        if (std::string_view(k.name()) != "key") return mismatch("key", k);
        Value value = nextElement(k);
        if (!value) return failf("key {} has no value", textOf(k));
        std::string key = textOf(k);
        // Every field whose key matches reads the value. If a key appears twice in the dict, it is
        // read twice and the later value overwrites the earlier one.
        for (const auto& f : fields) {
            if (f.key != key) continue;
            if (auto st = f.read(value); !st) return wrapf(st.error(), "{}", key);
        }
    }
    return {};
}

Status read(Value v, std::string& out) {
    if (std::string_view(v.name()) != "string") return mismatch("string", v);
    out = textOf(v);
    return {};
}

// Accepts an optional sign and a 0x prefix. The magnitude is parsed as unsigned so that the most
// negative value fits: "-9223372036854775808" gives INT64_MAX+1, which is allowed only with the
// minus sign.
Status read(Value v, int64_t& out) {
    std::string_view name = v.name();
    std::string text = trimSpace(textOf(v));
    if (name == "integer") {
        std::string_view digits = text;
        int base = 10;
        bool negative = false;
        if (digits.starts_with('-') || digits.starts_with('+')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            base = 16;
            digits.remove_prefix(2);
        }
        uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
        // Rejects an empty digit run, such as "-" or "0x" alone, and trailing characters, such as
        // "12abc".
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
            return failf("bad integer \"{}\"", text);
        if (negative ? magnitude > uint64_t(INT64_MAX) + 1 : magnitude > uint64_t(INT64_MAX))
            return failf("integer {} out of range", text);
        // 0 - magnitude wraps in unsigned arithmetic and then converts to the negative value, so a
        // magnitude of 5 gives -5.
        out = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        return {};
    }
    if (name == "real") {
        // Some tools write whole byte counts as reals; anything else is not a count.
        // A stream in the classic locale, not floating from_chars: libc++ has none.
        double d = 0;
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        in >> std::noskipws >> d;
        // Accepts only whole values whose magnitude is below 9.2e18, so the conversion to int64
        // cannot overflow. NaN and infinity fail these tests. Examples: "1024.0" gives 1024, while
        // "1.5" and "1e19" fail. The peek check also rejects any text left after the number.
        if (text.empty() || in.fail() || in.peek() != std::char_traits<char>::eof() || d != std::floor(d) ||
            std::fabs(d) >= 9.2e18)
            return failf("bad integer \"{}\"", text);
        out = int64_t(d);
        return {};
    }
    return mismatch("integer", v);
}

Status read(Value v, bool& out) {
    std::string_view name = v.name();
    // Booleans are the empty elements <true/> and <false/>, so the element's name is the value.
    if (name == "true" || name == "false") {
        out = name == "true";
        return {};
    }
    return mismatch("true or false", v);
}

} // namespace vesk::plist
