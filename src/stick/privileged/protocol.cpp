/*
 * Encodes and decodes the one-line JSON messages between the wizard and the privileged helper. The
 * request built by encodeRequest is checked strictly by parseRequest: each field present with the
 * right type, no extra field, a positive size and an absolute image path. Replies are one-key
 * objects from progressLine, logLine, resultLine and errorLine; parseLine reads them back
 * leniently, giving absent or mistyped fields empty or zero values.
 */
#include "stick/privileged/protocol.h"

#include <nlohmann/json.hpp>

namespace vesk {

using nlohmann::ordered_json;

namespace {

// Indent -1 keeps the message on one line, with newlines inside strings escaped; invalid UTF-8 is
// replaced instead of throwing, so a drive name with bad bytes still yields a line. The newline
// ends each message.
std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// Names the first field that is missing, extra or of the wrong type.
Status exactFields(const ordered_json& obj, std::initializer_list<std::pair<const char*, ordered_json::value_t>> want,
                   std::string_view where) {
    if (!obj.is_object()) return failf("helper request: {} is not an object", where);
    for (const auto& [key, type] : want) {
        auto it = obj.find(key);
        if (it == obj.end()) return failf("helper request: {} has no field {}", where, key);
        // nlohmann stores a parsed non-negative integer as number_unsigned, so "size": 8 must pass
        // an integer check.
        bool ok = it->type() == type || (type == ordered_json::value_t::number_integer && it->is_number_unsigned());
        if (!ok) return failf("helper request: field {} of {} has the wrong type", key, where);
    }
    // Only after all wanted fields are found are extra keys rejected, so a missing field is named
    // first.
    for (const auto& [key, value] : obj.items()) {
        bool known = false;
        for (const auto& w : want)
            known = known || key == w.first;
        if (!known) return failf("helper request: unknown field {} in {}", key, where);
    }
    return {};
}

} // namespace

std::string encodeRequest(const HelperRequest& r) {
    ordered_json drive{{"id", r.drive.ID}, {"name", r.drive.Name}, {"serial", r.drive.Serial}, {"size", r.drive.Size}};
    return dump(ordered_json{
        {"drive", drive}, {"mode", r.mode}, {"image", r.image}, {"consent", r.consent}, {"loopDisks", r.loopDisks}});
}

Expected<HelperRequest> parseRequest(std::string_view text) {
    // Checked before parsing; with exceptions off, bad JSON comes back discarded instead of
    // throwing.
    if (text.size() > kMaxHelperRequest) return failf("helper request: larger than {} bytes", kMaxHelperRequest);
    auto j = ordered_json::parse(text, nullptr, false);
    if (j.is_discarded()) return failf("helper request: not JSON");
    using T = ordered_json::value_t;
    if (auto r = exactFields(j,
                             {{"drive", T::object},
                              {"mode", T::string},
                              {"image", T::string},
                              {"consent", T::string},
                              {"loopDisks", T::boolean}},
                             "the request");
        !r)
        return fail(r.error());
    const auto& d = j["drive"];
    if (auto r =
            exactFields(d, {{"id", T::string}, {"name", T::string}, {"serial", T::string}, {"size", T::number_integer}},
                        "the drive");
        !r)
        return fail(r.error());
    // Zero and negative sizes fail here, since the type check above accepts them.
    if (!d["size"].is_number_integer() || d["size"].get<int64_t>() <= 0)
        return failf("helper request: the drive's size is not a positive number");
    HelperRequest req;
    req.drive.ID = d["id"].get<std::string>();
    req.drive.Name = d["name"].get<std::string>();
    req.drive.Serial = d["serial"].get<std::string>();
    req.drive.Size = d["size"].get<int64_t>();
    req.mode = j["mode"].get<std::string>();
    req.image = j["image"].get<std::string>();
    req.consent = j["consent"].get<std::string>();
    req.loopDisks = j["loopDisks"].get<bool>();
    if (req.drive.ID.empty()) return failf("helper request: the drive has no identifier");
    if (!req.image.starts_with('/')) return failf("helper request: the image path is not absolute");
    if (req.image.find('\0') != std::string::npos) return failf("helper request: the image path holds a NUL byte");
    return req;
}

std::string progressLine(const Progress& p) {
    return dump(ordered_json{{"progress",
                              {{"step", p.Step},
                               {"fraction", p.Fraction},
                               {"overall", p.Overall},
                               {"detail", p.Detail},
                               {"done", p.Done},
                               {"total", p.Total}}}});
}

std::string logLine(const std::string& line) { return dump(ordered_json{{"log", line}}); }

std::string resultLine(const Result& r) {
    return dump(ordered_json{{"result", {{"ejected", r.Ejected}, {"ejectError", r.EjectError}}}});
}

std::string errorLine(const Error& e) {
    return dump(ordered_json{{"error", {{"message", e.message()}, {"cancelled", isCancelled(e)}}}});
}

// The line must be an object with exactly one key; an unknown key or wrong value type gives
// nullopt.
std::optional<HelperLine> parseLine(std::string_view line) {
    auto j = ordered_json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.size() != 1) return std::nullopt;
    const auto& [key, v] = *j.items().begin();
    auto str = [](const ordered_json& o, const char* k) {
        auto it = o.find(k);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto num = [](const ordered_json& o, const char* k) {
        auto it = o.find(k);
        return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    auto flag = [](const ordered_json& o, const char* k) {
        auto it = o.find(k);
        return it != o.end() && it->is_boolean() && it->get<bool>();
    };
    HelperLine out;
    if (key == "log" && v.is_string()) {
        out.log = v.get<std::string>();
    } else if (key == "progress" && v.is_object()) {
        // Counts take only integers, while step goes through num and is truncated: step 2.7
        // becomes 2, but done 5.0 becomes 0.
        auto count = [](const ordered_json& o, const char* k) {
            auto it = o.find(k);
            return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t(0);
        };
        out.progress = Progress{static_cast<int64_t>(num(v, "step")),
                                num(v, "fraction"),
                                num(v, "overall"),
                                str(v, "detail"),
                                count(v, "done"),
                                count(v, "total")};
    } else if (key == "result" && v.is_object()) {
        out.result = Result{flag(v, "ejected"), str(v, "ejectError")};
    } else if (key == "error" && v.is_object()) {
        std::string message = str(v, "message");
        // A true cancelled flag drops the message and yields Error::cancelled(); otherwise the
        // message is used even when empty.
        out.error = flag(v, "cancelled") ? Error::cancelled() : Error(message);
    } else {
        return std::nullopt;
    }
    return out;
}

} // namespace vesk
