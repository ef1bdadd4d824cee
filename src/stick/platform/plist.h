#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "util/error.h"

// A reader for XML property lists that fills records by key. Values are
// checked only where a record asks for them, so keys nobody reads (whatever
// they hold) never make decoding fail.
namespace vesk::plist {

using Value = pugi::xml_node;
using Reader = std::function<Status(Value)>;

struct Field {
    std::string_view key;
    Reader read;
};

// Parses the document and hands the value inside <plist> to `read`.
Status decode(std::string_view xml, const Reader& read);

// A <dict>: each known key's value goes to its field; other keys are skipped.
Status dict(Value v, std::initializer_list<Field> fields);

Status read(Value v, std::string& out);
Status read(Value v, int64_t& out);
Status read(Value v, bool& out);

// A reader that stores into `out`.
template <typename T> Reader into(T& out) {
    return [&out](Value v) { return read(v, out); };
}

// An <array> whose elements are read by `each`.
template <typename T, typename Each> Reader arrayInto(std::vector<T>& out, Each each) {
    return [&out, each](Value v) -> Status {
        if (std::string_view(v.name()) != "array") return failf("expected array, found {}", v.name());
        out.clear();
        for (Value e = v.first_child(); e; e = e.next_sibling()) {
            if (e.type() != pugi::node_element) continue;
            T item{};
            if (auto st = each(e, item); !st) return st;
            out.push_back(std::move(item));
        }
        return {};
    };
}

} // namespace vesk::plist
