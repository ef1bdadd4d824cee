/*
 * Tests how release manifests are fetched and checked, using a local HTTP server whose answer for
 * each path is set by the test. ManifestServer maps request targets to raw HTTP answers. Each test
 * fills those answers, then calls FetchRelease, FetchReleases or fetchJSON and compares the result
 * or the exact error text. The AppReleases fixture starts an App with a recording frontend and
 * points it at the server through environment settings. AppTestPeer reaches findRelease, so the
 * tests can see which releases stay known after lists, single manifests and failed reads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "app/app.h"
#include "app/operations.h"
#include "stick/release/release.h"
#include "support/http_server.h"
#include "support/recording_frontend.h"
#include "support/scoped_env.h"

using namespace vesk;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace vesk {
// Gives the tests access to App::findRelease; either argument may be empty, in which case the
// search goes by the other one alone, and both empty finds nothing.
struct AppTestPeer {
    static std::optional<vesk::Release> find(App& app, const std::string& version, const std::string& digest) {
        return app.findRelease(version, digest);
    }
};
} // namespace vesk

namespace {

// The default digest: 64 lower-case hex characters, the form the checks accept; 63 characters or a
// non-hex character is rejected below.
const std::string kDigest(64, 'a');

// Builds one release object as JSON text with a fixed date; the doubled braces are fmt's escapes
// for literal braces, so only the four placeholders are filled.
std::string entry(const std::string& version, const std::string& digest = kDigest, int64_t size = 1000,
                  const std::string& url = "https://example.test/x.iso") {
    return fmt::format(R"({{"version":"{}","url":"{}","sha256":"{}","size":{},"date":"2026-10-05"}})", version, url,
                       digest, size);
}

// Serves fixed raw answers by path.
struct ManifestServer {
    // Keyed by the exact request target; the value is sent as raw bytes, or is the marker "stall".
    std::map<std::string, std::string> answers;
    // The handler runs on the server's thread while the test thread calls set(), so both sides
    // take this lock.
    std::mutex mu;
    // Copies the answer under the lock and sends it after releasing it, so a stalled connection
    // never blocks a later set().
    HttpServer server{[this](const HttpRequest& req, HttpConn& c) {
        std::string answer;
        {
            std::lock_guard lock(mu);
            auto it = answers.find(req.target);
            // Any path not set gets a plain 404, which the client reports as a server error, not a
            // JSON error.
            answer = it == answers.end() ? httpResponse("404 Not Found", "nothing here") : it->second;
        }
        // Sends nothing at all, so the client can only give up at its deadline.
        if (answer == "stall") return c.stall();
        c.send(answer);
        if (answer.ends_with("\r\n\r\n")) c.stall(); // headers only: the body never comes
    }};
    // Stores raw bytes so tests can craft any status line, headers or truncated response.
    void set(const std::string& path, const std::string& raw) {
        std::lock_guard lock(mu);
        answers[path] = raw;
    }
    // Wraps a body in a 200 answer with a JSON content type, the common case.
    void json(const std::string& path, const std::string& body) {
        set(path, httpResponse("200 OK", body, {"Content-Type: application/json"}));
    }
    std::string url(const std::string& path) { return server.url(path); }
};

} // namespace

TEST(LatestManifest, EntriesAreCheckedAndNormalised) {
    ManifestServer m;
    struct Case {
        std::string name, body, error;
    };
    // Leading spaces and an escaped tab around upper-case hex; the expected digest is 64
    // lower-case 'a', so the value is trimmed and lower-cased.
    std::string upper = "  " + std::string(64, 'A') + "\\t"; // a JSON-escaped tab
    std::vector<Case> cases = {
        {"upper-case digest with spaces", entry("1.0", upper), ""},
        {"trailing bytes after the first value", entry("1.0") + " trailing {nonsense", ""},
        {"unknown keys of any shape", R"({"extra":[[[{"a":null}]]],"n":1.5,)" + entry("1.0").substr(1), ""},
        {"null counts as absent",
         R"({"version":"1.0","url":"https://example.test/x.iso","sha256":")" + kDigest +
             R"(","size":1000,"date":null})",
         ""},
        {"no version", entry(""), "the release manifest has no version"},
        {"plain http", entry("1.0", kDigest, 1000, "http://example.test/x.iso"),
         "the release manifest has no https download URL"},
        {"HTTPS in capitals", entry("1.0", kDigest, 1000, "HTTPS://example.test/x.iso"),
         "the release manifest has no https download URL"},
        {"short digest", entry("1.0", std::string(63, 'a')), "the release manifest has no valid SHA256"},
        {"digest not hex", entry("1.0", std::string(63, 'a') + "g"), "the release manifest has no valid SHA256"},
        {"size 0", entry("1.0", kDigest, 0), "the release manifest has no size"},
        {"negative size", entry("1.0", kDigest, -5), "the release manifest has no size"},
        {"a size near the 64-bit limit", entry("1.0", kDigest, INT64_MAX - 1000),
         "the release manifest gives a size larger than any disk holds"},
        {"empty object", "{}", "the release manifest has no version"},
    };
    // Every case rewrites the same path, so each fetch sees only that case's body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.json("/latest.json", c.body);
        auto r = FetchRelease(Context::background(), m.url("/latest.json"));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->Version, "1.0");
            // Only the upper-case case differs, because normalising it yields the same text as
            // kDigest.
            EXPECT_EQ(r->SHA256, c.name.starts_with("upper") ? std::string(64, 'a') : kDigest);
            EXPECT_EQ(r->Size, 1000);
            // A null date reads as empty, just like an absent one.
            EXPECT_EQ(r->Date, c.name.starts_with("null") ? "" : "2026-10-05");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(LatestManifest, BadDocumentsAndAnswersFailWithTheirMessage) {
    ManifestServer m;
    // The pad string alone is kManifestLimit bytes, so reading stops before the document closes
    // and the parse fails.
    std::string big = R"({"version":"1.0","pad":")" + std::string(kManifestLimit, 'x') + R"("})";
    struct Case {
        std::string name, raw, prefix; // prefix of the error; "=" prefix means the whole text
    };
    const std::string invalid = "the release manifest is not valid JSON: ";
    std::vector<Case> cases = {
        {"size as a string", httpResponse("200 OK", R"({"version":"1","size":"5"})"),
         "=" + invalid + "\"size\" is a string where an integer belongs"},
        {"size as a fraction", httpResponse("200 OK", R"({"version":"1","size":1.5})"),
         "=" + invalid + "\"size\" is a fraction where an integer belongs"},
        {"size beyond 64 bits", httpResponse("200 OK", R"({"version":"1","size":18446744073709551616})"),
         "=" + invalid + "\"size\" is too large"},
        {"size in exponent form beyond 64 bits", httpResponse("200 OK", R"({"version":"1","size":1e30})"),
         "=" + invalid + "\"size\" is too large"},
        {"size far below zero", httpResponse("200 OK", R"({"version":"1","size":-1e30})"),
         "=" + invalid + "\"size\" is too small"},
        {"version as a number", httpResponse("200 OK", R"({"version":1})"),
         "=" + invalid + "\"version\" is a number where a string belongs"},
        {"an array at the top", httpResponse("200 OK", "[" + entry("1.0") + "]"),
         "=" + invalid + "a release is an array where an object belongs"},
        {"an HTML page", httpResponse("200 OK", "<!doctype html><p>hello</p>", {"Content-Type: text/html"}),
         invalid + "parse error"},
        {"an empty body", httpResponse("200 OK", ""), invalid},
        {"cut by the size limit", httpResponse("200 OK", big), invalid},
        {"404", httpResponse("404 Not Found", "gone"),
         "=the download server answered 404 Not Found for " + m.url("/doc")},
        {"500 with its own reason", httpResponse("500 Oven On Fire", entry("1.0")),
         "=the download server answered 500 Oven On Fire for " + m.url("/doc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.set("/doc", c.raw);
        auto r = FetchRelease(Context::background(), m.url("/doc"));
        ASSERT_FALSE(r);
        // An "=" prefix means the whole message must match; otherwise the parser's detail may
        // follow the prefix.
        if (c.prefix.starts_with("="))
            EXPECT_EQ(r.error().message(), c.prefix.substr(1));
        else
            EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    }
}

// Only the first JSON value has to fit within the limit. Twice the limit of trailing spaces and
// junk is ignored, not read or rejected.
TEST(LatestManifest, FirstValueWithinTheLimitIsEnoughAndRedirectsAreFollowed) {
    ManifestServer m;
    m.json("/long.json", entry("2.0") + std::string(2 * kManifestLimit, ' ') + "junk");
    auto r = FetchRelease(Context::background(), m.url("/long.json"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Version, "2.0");

    // A relative Location is resolved against the server, and the redirected fetch returns the
    // same release.
    m.set("/moved", httpResponse("302 Found", "see elsewhere", {"Location: /long.json"}));
    r = FetchRelease(Context::background(), m.url("/moved"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Version, "2.0");
}

TEST(LatestManifest, UnreachableStalledAndMalformedAddresses) {
    ManifestServer m;
    // Nothing arrives: no answer at all.
    m.set("/silent", "stall");
    auto start = Clock::now();
    // fetchJSON is given a checker that accepts anything and a 300 ms deadline, so only the
    // transport can fail.
    auto s = fetchJSON(
        Context::background(), m.url("/silent"), [](const nlohmann::json&) -> Status { return {}; }, 300ms);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "could not reach the download server: deadline exceeded");
    // The error is also classified as a deadline, not just worded like one.
    EXPECT_TRUE(isDeadline(s.error()));
    // The generous 5 s bound shows the short deadline was honoured.
    EXPECT_LT(Clock::now() - start, 5s);

    // The head arrives, the body never does: the deadline covers the body too.
    m.set("/slow", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    // Here the deadline expires while the body is being read, and it surfaces as a JSON error
    // rather than a reach error.
    s = fetchJSON(
        Context::background(), m.url("/slow"), [](const nlohmann::json&) -> Status { return {}; }, 300ms);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "the release manifest is not valid JSON: deadline exceeded");

    // A closed port.
    int port;
    {
        // The server is destroyed at the end of this block, leaving a port that refuses
        // connections.
        HttpServer gone([](const HttpRequest&, HttpConn&) {});
        port = gone.port();
    }
    auto r = FetchRelease(Context::background(), fmt::format("http://127.0.0.1:{}/latest.json", port));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("could not reach the download server: ")) << r.error().message();

    // A malformed address is the request builder's own error.
    r = FetchRelease(Context::background(), "not an address");
    ASSERT_FALSE(r);
    // A malformed address fails before any connection, so its message must not be the reach error.
    EXPECT_FALSE(r.error().message().starts_with("could not reach")) << r.error().message();
}

TEST(LatestManifest, CertificatesAreCheckedAgainstTheConfiguredAuthority) {
    TestCA ca;
    // A TLS server whose certificate comes from the test authority.
    HttpServer tls([](const HttpRequest&, HttpConn& c) { c.send(httpResponse("200 OK", entry("3.0"))); }, &ca);
    {
        // Points the client's trust store at the test authority for this block only.
        ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
        auto r = FetchRelease(Context::background(), tls.url("/latest.json"));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Version, "3.0");
    }
    // Without the test authority the same server is not trusted.
    ScopedEnv systemOnly("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    auto r = FetchRelease(Context::background(), tls.url("/latest.json"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("could not reach the download server: ")) << r.error().message();
}

TEST(ReleaseList, KeepsValidEntriesInOrderAndFailsWhenNoneIsValid) {
    ManifestServer m;
    struct Case {
        std::string name, body;
        std::vector<std::string> versions; // empty: expect `error`
        std::string error;
    };
    // Rejected only for its digest; such entries are dropped while valid ones keep their order.
    std::string bad = entry("0.9", "nothex");
    std::vector<Case> cases = {
        {"first invalid, second valid",
         R"({"releases":[)" + bad + "," + entry("1.1") + "," + entry("1.0") + "]}",
         {"1.1", "1.0"},
         ""},
        {"null entries are dropped", R"({"releases":[null,)" + entry("1.1") + "]}", {"1.1"}, ""},
        {"none valid", R"({"releases":[)" + bad + "]}", {}, "the release list has no valid releases"},
        {"empty list", R"({"releases":[]})", {}, "the release list has no valid releases"},
        {"missing list", R"({"other":1})", {}, "the release list has no valid releases"},
        {"list of the wrong type", R"({"releases":{}})", {}, "the release manifest is not valid JSON: "},
        {"an entry key of the wrong type",
         R"({"releases":[)" + entry("1.1") + R"(,{"version":"1.0","size":"big"}]})",
         {},
         "the release manifest is not valid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.json("/releases.json", c.body);
        auto r = FetchReleases(Context::background(), m.url("/releases.json"));
        if (!c.versions.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            std::vector<std::string> got;
            for (const auto& rel : *r)
                got.push_back(rel.Version);
            EXPECT_EQ(got, c.versions);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
            // Expected errors ending in ": " are prefixes only; all others must match in full.
            if (!c.error.ends_with(": ")) {
                EXPECT_EQ(r.error().message(), c.error);
            }
        }
    }
}

struct AppReleases : ::testing::Test {
    ManifestServer m;
    std::shared_ptr<RecordingFrontend> fe = std::make_shared<RecordingFrontend>();
    App app;
    // Starts the app before each test with a background context and the recording frontend.
    void SetUp() override { app.startup({Context::background(), fe}); }
    static std::string digest(char c) { return std::string(64, c); }
};

TEST_F(AppReleases, ListOfFiveGivesThreeButAllStayKnown) {
    std::string list = R"({"releases":[)";
    for (int i = 5; i >= 1; --i)
        list += entry(fmt::format("1.{}", i), digest(static_cast<char>('0' + i))) + (i > 1 ? "," : "");
    m.json("/releases.json", list + "]}");
    ScopedEnv env("VESK_USB_RELEASES", m.url("/releases.json"));

    // Through the operations table, as the page and the CLI call it.
    auto ops = operations(app);
    // Called through the operations table with an empty argument array, the same route the page
    // and the CLI use.
    auto r = ops.at("Releases")(Json::array());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    // Only the first three releases are returned, yet the finds below still locate 1.1 and 1.2, so
    // all five stay known.
    ASSERT_EQ((*r)->size(), 3u);
    EXPECT_EQ((**r)[0]["version"], "1.5");
    EXPECT_EQ((**r)[2]["version"], "1.3");

    auto oldest = AppTestPeer::find(app, "", digest('1'));
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->Version, "1.1");
    EXPECT_EQ(AppTestPeer::find(app, "1.2", "")->SHA256, digest('2'));
    EXPECT_FALSE(AppTestPeer::find(app, "", ""));
    EXPECT_FALSE(AppTestPeer::find(app, "9.9", ""));

    // A failed read later changes nothing.
    m.set("/releases.json", httpResponse("503 Service Unavailable", ""));
    auto failed = app.Releases();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "the download server answered 503 Service Unavailable for " + m.url("/releases.json"));
    EXPECT_TRUE(AppTestPeer::find(app, "1.1", ""));
    EXPECT_EQ(AppTestPeer::find(app, "", digest('5'))->Version, "1.5");
}

TEST_F(AppReleases, LatestAloneIsFoundByVersionAndDigest) {
    // Leading spaces and upper-case 'B' are normalised to 64 lower-case 'b'.
    m.json("/latest.json", entry("2.0", "  " + std::string(64, 'B')));
    ScopedEnv env("VESK_USB_MANIFEST", m.url("/latest.json"));
    auto r = app.Release();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->SHA256, digest('b'));
    EXPECT_EQ(AppTestPeer::find(app, "2.0", "")->Version, "2.0");
    EXPECT_EQ(AppTestPeer::find(app, "", digest('b'))->Version, "2.0");
    EXPECT_FALSE(AppTestPeer::find(app, "", std::string(64, 'B'))) << "digests match exactly";

    // The list, once read, takes precedence; the latest release stays a fallback.
    m.json("/releases.json", R"({"releases":[)" + entry("3.0", digest('c')) + "]}");
    ScopedEnv list("VESK_USB_RELEASES", m.url("/releases.json"));
    // Reading the list replaces the release known from the single manifest, so 2.0 can no longer
    // be found by version.
    ASSERT_TRUE(app.Releases());
    EXPECT_EQ(AppTestPeer::find(app, "", digest('c'))->Version, "3.0");
    EXPECT_FALSE(AppTestPeer::find(app, "2.0", "")) << "the latest release is now the list's first";
}

TEST_F(AppReleases, EmptySettingCountsAsUnset) {
    // The default address is the download server, which is unreachable here;
    // an empty setting must not be taken as the address itself.
    ScopedEnv env("VESK_USB_RELEASES", "");
    auto r = app.Releases();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("could not reach the download server: ")) << r.error().message();
    // The error names the default host, which shows the empty setting fell back to the default
    // address.
    EXPECT_NE(r.error().message().find(VESK_DOWNLOAD_HOST), std::string::npos) << r.error().message();
}
