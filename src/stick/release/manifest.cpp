// Reading and checking the release manifests.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>

#include "stick/release/http.h"
#include "stick/release/release.h"

namespace vesk {

using nlohmann::json;

// An unset variable and one set to the empty string both give an empty string, so callers cannot
// tell them apart.
std::string envSetting(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

namespace {

// A petabyte: no disk holds an image this large, and sums of sizes and offsets stay far from overflow.
constexpr int64_t kMaxReleaseSize = int64_t(1) << 50;

// Accepts exactly 64 lowercase hex characters, two for each byte of a SHA-256 digest; uppercase
// fails here, which is why check() normalises first.
bool isHexDigest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Trims ASCII whitespace at both ends and lowercases A to Z only, so " AB12…\n" becomes "ab12…";
// inner spaces are kept and later fail the length or digit test.
std::string normaliseDigest(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The JSON type with its article, for messages.
const char* aType(const json& j) {
    // Any type not listed, including the integer, unsigned and floating kinds, reads as "a
    // number".
    switch (j.type()) {
    case json::value_t::object:
        return "an object";
    case json::value_t::array:
        return "an array";
    case json::value_t::string:
        return "a string";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::null:
        return "null";
    default:
        return "a number";
    }
}

// A key present with the wrong JSON type fails the whole document; null
// counts as absent.
Status readText(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return failf("\"{}\" is {} where a string belongs", key, aType(*it));
    out = it->get<std::string>();
    return {};
}

// Leaves out unchanged when the key is missing or null; otherwise only an integer within int64_t
// range is stored, and every other value fails with a message saying why.
Status readSize(const json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    // Parsed non-negative integers arrive as unsigned, so this branch mostly takes negative
    // values; they pass here and check() rejects them later.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        out = it->get<int64_t>();
        return {};
    }
    // Example: 9223372036854775807 is stored, while 9223372036854775808 is unsigned but above the
    // limit and fails on the next line.
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(it->get<uint64_t>());
        return {};
    }
    if (it->is_number_unsigned()) return failf("\"{}\" is too large", key);
    // Integers beyond 64 bits reach us as floating-point numbers.
    if (double v = it->is_number_float() ? it->get<double>() : 0; v == std::trunc(v) && std::fabs(v) >= 0x1p63)
        return failf("\"{}\" is too {}", key, v > 0 ? "large" : "small");
    return failf("\"{}\" is {} where an integer belongs", key, it->is_number() ? "a fraction" : aType(*it));
}

// A null release decodes to an empty record, which check() later rejects for its missing version;
// fields are read version, url, sha256, date, size, and the first bad one stops decoding with the
// earlier ones already filled.
Status decodeRelease(const json& j, Release& r) {
    if (j.is_null()) return {};
    if (!j.is_object()) return failf("a release is {} where an object belongs", aType(j));
    for (auto [key, field] :
         {std::pair{"version", &r.Version}, {"url", &r.URL}, {"sha256", &r.SHA256}, {"date", &r.Date}})
        if (auto s = readText(j, key, *field); !s) return s;
    return readSize(j, "size", r.Size);
}

// A null document, or a missing or null "releases" key, gives an empty list that FetchReleases
// reports as having no valid releases; one entry of the wrong type fails the whole list, while an
// entry that only breaks a rule is dropped later.
Status decodeReleaseList(const json& j, std::vector<Release>& list) {
    if (j.is_null()) return {};
    if (!j.is_object()) return failf("the release list is {} where an object belongs", aType(j));
    auto it = j.find("releases");
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_array()) return failf("\"releases\" is {} where an array belongs", aType(*it));
    for (const auto& entry : *it) {
        Release r;
        if (auto s = decodeRelease(entry, r); !s) return s;
        list.push_back(std::move(r));
    }
    return {};
}

// The parser's text without its exception prefix.
std::string parseMessage(const std::exception& e) {
    // Drops everything up to and including the first "] " after the library's bracketed exception
    // id; other messages pass unchanged.
    std::string s = e.what();
    if (s.starts_with("[json.exception.")) {
        auto close = s.find("] ");
        if (close != std::string::npos) s.erase(0, close + 2);
    }
    return s;
}

} // namespace

// The rules are tested in the order shown, so an entry lacking both version and URL is reported
// for the version; the two size tests keep sizes within 1 to 2^50.
Status check(Release& r) {
    // Normalising before the digest test lets an uppercase digest, or one with surrounding
    // whitespace, pass; the normalised form stays in the record.
    r.SHA256 = normaliseDigest(r.SHA256);
    if (r.Version.empty()) return failf("the release manifest has no version");
    if (!r.URL.starts_with("https://")) return failf("the release manifest has no https download URL");
    if (!isHexDigest(r.SHA256)) return failf("the release manifest has no valid SHA256");
    if (r.Size <= 0) return failf("the release manifest has no size");
    if (r.Size > kMaxReleaseSize) return failf("the release manifest gives a size larger than any disk holds");
    return {};
}

Status fetchJSON(const Context& ctx, const std::string& url, const std::function<Status(const json&)>& decode,
                 std::chrono::steady_clock::duration deadline) {
    // The child context bounds the whole read, body included, and the guard below calls its cancel
    // function on every return path, so the child is marked cancelled once fetchJSON ends.
    auto [dctx, release] = ctx.withTimeout(deadline);
    struct Release_ {
        std::function<void()> f;
        ~Release_() { f(); }
    } releaseOnExit{release};
    if (auto s = checkURL(url); !s) return s;

    bool responded = false;
    bool full = false;
    std::optional<Error> refused;
    std::string body;
    HttpHandler handler{
        .onResponse = [&](const HttpResponse& resp) -> Status {
            responded = true;
            if (resp.code != 200) {
                refused = Error(fmt::format("the download server answered {} for {}", resp.status, url));
                return fail(*refused);
            }
            return {};
        },
        .onBody = [&](std::span<const uint8_t> piece) -> Status {
            // The body never exceeds kManifestLimit, so the subtraction cannot wrap: with the 1
            // MiB limit and 1,048,000 bytes held, a 4,096-byte piece adds only 576 bytes and fills
            // the body.
            size_t take = std::min(piece.size(), kManifestLimit - body.size());
            body.append(reinterpret_cast<const char*>(piece.data()), take);
            if (body.size() < kManifestLimit) return {};
            full = true; // the rest is never read
            return failf("manifest limit reached");
        },
        .onTick = nullptr,
    };
    // A failure caused by the limit is expected, so the truncated body goes on to parsing;
    // otherwise a refused status comes first, then no response at all, then any failure after the
    // response began.
    if (auto got = httpGet(dctx, url, {}, handler); !got && !full) {
        if (refused) return fail(*refused);
        if (!responded) return wrapf(got.error(), "could not reach the download server");
        return wrapf(got.error(), "the release manifest is not valid JSON");
    }

    json doc;
    try {
        // Only the first value counts: whatever follows it is left unread.
        std::istringstream in(body);
        in >> doc;
    } catch (const std::exception& e) {
        // A body cut at the limit parses only if its first value ended before the cut; otherwise
        // the parser's own message is wrapped here.
        return wrapf(Error(parseMessage(e)), "the release manifest is not valid JSON");
    }
    if (auto s = decode(doc); !s) return wrapf(s.error(), "the release manifest is not valid JSON");
    return {};
}

Expected<Release> FetchRelease(const Context& ctx, const std::string& url) {
    Release r;
    // The decoder writes straight into r, and check() runs only after the whole document has
    // decoded.
    if (auto s = fetchJSON(ctx, url, [&](const json& j) { return decodeRelease(j, r); }); !s) return fail(s.error());
    if (auto s = check(r); !s) return fail(s.error());
    return r;
}

Expected<std::vector<Release>> FetchReleases(const Context& ctx, const std::string& url) {
    std::vector<Release> all;
    if (auto s = fetchJSON(ctx, url, [&](const json& j) { return decodeReleaseList(j, all); }); !s)
        return fail(s.error());
    std::vector<Release> kept;
    // check() both filters the entries and normalises the digest of each kept one before it is
    // moved; entries that break a rule are dropped without a message.
    for (auto& r : all)
        if (check(r)) kept.push_back(std::move(r));
    // Reached by an empty or null list as well as by a list in which every entry fails check().
    if (kept.empty()) return failf("the release list has no valid releases");
    return kept;
}

} // namespace vesk
