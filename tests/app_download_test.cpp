// Downloading a release through App, as the page and the command line do it.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "stick/release/hash.h"
#include "stick/release/release.h"
#include "support/http_server.h"
#include "support/iso_builder.h"
#include "support/recording_frontend.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "util/sha256.h"

using namespace vesk;
using namespace vesk::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Hashes with the app's own Sha256Writer, so the digest a published release carries is the one App
// computes when it verifies the download.
std::string sha256(const std::string& data) {
    Sha256Writer w;
    (void)w.write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    return *w.hex();
}

// An HTTPS server with the release list and the installer images it names.
struct ReleaseSite {
    // Members are built in declaration order: the CA first, then SSL_CERT_FILE pointing at its
    // file so the app's HTTPS client accepts this server, then the server last. Being last, the
    // server is also destroyed before the map and mutex its handler reads.
    TestCA ca;
    ScopedEnv trust{"SSL_CERT_FILE", ca.caFile()};
    std::mutex mu;
    std::map<std::string, std::string> files;
    // When set, image requests get half a body and then a stalled connection, so a download stays
    // in progress until it is cancelled.
    std::atomic<bool> stallImages{false};
    HttpServer server{[this](const HttpRequest& req, HttpConn& c) { serve(req, c); }, &ca};

    void serve(const HttpRequest& req, HttpConn& c) {
        std::string body;
        {
            std::lock_guard lock(mu);
            // Any target not published (including the release lists before list() runs) answers
            // 404.
            auto it = files.find(req.target);
            if (it == files.end()) {
                c.send(httpResponse("404 Not Found", ""));
                return;
            }
            body = it->second;
        }
        // The header promises the full Content-Length but only the first half is sent before
        // stalling, leaving a partly written file on the client side.
        if (req.target.ends_with(".iso") && stallImages) {
            c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) +
                   body.substr(0, body.size() / 2));
            return c.stall();
        }
        std::string range = req.header("range");
        if (range.starts_with("bytes=")) {
            // stoul stops at the '-', so "bytes=4-" gives 4; with a 10-byte body the reply carries
            // 6 bytes and "Content-Range: bytes 4-9/10". Only open-ended ranges are served, which
            // is the form a resumed download sends.
            size_t from = std::stoul(range.substr(6));
            c.send(httpResponse("206 Partial Content", body.substr(from),
                                {fmt::format("Content-Range: bytes {}-{}/{}", from, body.size() - 1, body.size())}));
        } else {
            c.send(httpResponse("200 OK", body));
        }
    }

    Release publish(const std::string& version, const std::string& image) {
        // Each image gets a numbered path, so the same bytes can be published under several
        // versions.
        std::string path = "/images/" + std::to_string(files.size()) + ".iso";
        std::lock_guard lock(mu);
        files[path] = image;
        // The Release holds the digest and size the app must match, and the URL of this server.
        return {version, server.url(path), sha256(image), static_cast<int64_t>(image.size()), "2026-10-05"};
    }
    // The release list, newest first.
    void list(const std::vector<Release>& releases) {
        std::string doc = R"({"releases":[)";
        for (size_t i = 0; i < releases.size(); ++i) {
            const auto& r = releases[i];
            // The doubled braces are literal braces for fmt; the leading comma goes on every entry
            // but the first.
            doc += fmt::format(R"({}{{"version":"{}","url":"{}","sha256":"{}","size":{}}})", i ? "," : "", r.Version,
                               r.URL, r.SHA256, r.Size);
        }
        std::lock_guard lock(mu);
        files["/releases.json"] = doc + "]}";
        // latest.json is the first object alone: from just after '[' through the first '}', which
        // closes the newest release, e.g. {"version":"1.4",...}.
        files["/latest.json"] = doc.substr(doc.find('[') + 1, doc.find('}') - doc.find('['));
    }
    size_t imageRequests() const {
        size_t n = 0;
        // Counts only requests for images, so a fetch shows up as an increase here while list
        // reads do not.
        for (const auto& r : server.requests())
            n += r.target.ends_with(".iso");
        return n;
    }
};

struct AppDownload : ::testing::Test {
    TempDir dir;
    ReleaseSite site;
    // The cache and both list URLs are pointed at this test's directory and server; site is
    // declared before these members so its server already has a URL.
    ScopedEnv cache{"VESK_USB_CACHE", (dir / "cache").string()};
    ScopedEnv releasesURL{"VESK_USB_RELEASES", site.server.url("/releases.json")};
    ScopedEnv latestURL{"VESK_USB_MANIFEST", site.server.url("/latest.json")};
    std::shared_ptr<RecordingFrontend> fe = std::make_shared<RecordingFrontend>();
    App app;
    // A real installer image padded with 3 MiB (3 << 20 bytes) of zeros, large enough to produce
    // several progress events.
    std::string image = readText(buildISO(IsoTree::installer().zeros("pad", 3 << 20), dir / "vesk.iso"));

    void SetUp() override { app.startup({Context::background(), fe}); }

    fs::path cached(const std::string& version) const { return dir / "cache" / safeVersion(version) / kImageName; }
    // Turns the recorded "bytes" events into ByteEvents so sequences can be compared by phase and
    // count.
    std::vector<ByteEvent> bytes() const {
        std::vector<ByteEvent> out;
        for (const auto& e : fe->events("bytes"))
            out.push_back(
                {e.value["done"].get<int64_t>(), e.value["total"].get<int64_t>(), e.value["phase"].get<std::string>()});
        return out;
    }
    static std::set<std::string> phases(const std::vector<ByteEvent>& events) {
        std::set<std::string> s;
        for (const auto& e : events)
            s.insert(e.Phase);
        return s;
    }
};

} // namespace

TEST_F(AppDownload, DownloadsProvesPrunesAndThenReusesWithoutNetwork) {
    auto r4 = site.publish("1.1", image);
    // Listed newest first, with 1.1 last; only 1.1 carries a real image.
    site.list({site.publish("1.4", "other"), site.publish("1.3", "other"), site.publish("1.2", "other"), r4});
    ASSERT_TRUE(app.Releases());

    // Left from earlier: an old release, a folder with a file of the user's, and a plain file.
    fs::create_directories(dir / "cache" / "1.0");
    writeFile(dir / "cache" / "1.0" / kImageName, std::string("old image"));
    fs::create_directories(dir / "cache" / "0.9");
    writeFile(dir / "cache" / "0.9" / (std::string(kImageName) + ".part"), std::string("old part"));
    writeFile(dir / "cache" / "0.9" / "mine.txt", std::string("keep me"));
    writeFile(dir / "cache" / "readme", std::string("keep me too"));
    fs::create_directories(dir / "cache" / "1.3");
    // Left in place because 1.3 is still listed, even though its file is not a valid image.
    writeFile(dir / "cache" / "1.3" / kImageName, std::string("kept, as listed"));

    auto info = app.Download("1.1");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Path, cached("1.1").string());
    EXPECT_EQ(info->Version, "1.1");
    EXPECT_TRUE(info->Verified);
    EXPECT_EQ(info->SHA256, r4.SHA256);
    EXPECT_EQ(info->Size, r4.Size);
    EXPECT_EQ(app.imageInUse(), info.value());
    EXPECT_EQ(readText(cached("1.1")), image);

    auto events = bytes();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(phases(events), std::set<std::string>{"download"});
    // The final progress event reports the whole size as done.
    EXPECT_EQ(events.back(), (ByteEvent{r4.Size, r4.Size, "download"}));

    // Pruned: only the listed releases' folders keep their images.
    EXPECT_FALSE(fs::exists(dir / "cache" / "1.0"));
    // In a folder of an unlisted release only the image and its .part go; files of the user's
    // there and at the top of the cache stay.
    EXPECT_FALSE(fs::exists(dir / "cache" / "0.9" / (std::string(kImageName) + ".part")));
    EXPECT_EQ(readText(dir / "cache" / "0.9" / "mine.txt"), "keep me");
    EXPECT_EQ(readText(dir / "cache" / "readme"), "keep me too");
    EXPECT_EQ(readText(dir / "cache" / "1.3" / kImageName), "kept, as listed");

    // Again: hashed, not fetched.
    size_t requests = site.imageRequests();
    auto before = fe->events("bytes").size();
    info = app.Download("1.1");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->Verified);
    EXPECT_EQ(site.imageRequests(), requests);
    auto again = bytes();
    // Drops the events of the first download so only the second run's events are checked.
    again.erase(again.begin(), again.begin() + static_cast<ptrdiff_t>(before));
    ASSERT_FALSE(again.empty());
    // A cached image is proved by hashing it, reported under "check", and no image request is
    // made.
    EXPECT_EQ(phases(again), std::set<std::string>{"check"});
}

TEST_F(AppDownload, DamagedCachedImageIsCheckedThenFetchedAgain) {
    auto r = site.publish("2.0", image);
    site.list({r});
    ASSERT_TRUE(app.Releases());
    fs::create_directories(cached("2.0").parent_path());
    std::string damaged = image;
    // Flipping one bit keeps the size, so only the hash can tell the file is damaged.
    damaged[damaged.size() - 1] ^= 1;
    writeFile(cached("2.0"), damaged);

    auto info = app.Download("2.0");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(readText(cached("2.0")), image);
    // One request in all: the damaged file is replaced by a full fetch, not resumed from its
    // length.
    EXPECT_EQ(site.imageRequests(), 1u);
    // Each event names what is being done: the rate counts only what is received.
    auto events = bytes();
    auto firstDownload = std::find_if(events.begin(), events.end(), [](auto& e) { return e.Phase == "download"; });
    ASSERT_NE(firstDownload, events.begin());
    ASSERT_NE(firstDownload, events.end());
    // Events before the first download are the failed check of the cached file; after it, only
    // received bytes.
    EXPECT_EQ(phases({events.begin(), firstDownload}), std::set<std::string>{"check"});
    EXPECT_EQ(phases({firstDownload, events.end()}), std::set<std::string>{"download"});
}

TEST_F(AppDownload, RefusalsLeaveEverythingAsItWas) {
    auto r = site.publish("2.0", image);
    site.list({r});

    // Nothing read yet: not known, and no job slot taken.
    auto unknown = app.Download("2.0");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "release 2.0 is not known yet");

    ASSERT_TRUE(app.Releases());
    auto job = app.startJob();
    ASSERT_TRUE(job);
    // An unknown version is refused as unknown even while the slot is held, so the lookup comes
    // before the busy check.
    EXPECT_EQ(app.Download("9.9").error().message(), "release 9.9 is not known yet");
    EXPECT_EQ(app.Download("2.0").error().message(), "another task is still running");
    job->release();
    EXPECT_EQ(site.imageRequests(), 0u);
    // None of the refusals fetched anything or changed the image in use.
    EXPECT_FALSE(app.imageInUse());
}

TEST_F(AppDownload, CancelEndsWithCancelledAndTheNextDownloadResumes) {
    auto r = site.publish("2.0", image);
    site.list({r});
    ASSERT_TRUE(app.Releases());
    site.stallImages = true;
    std::thread canceller([&] {
        // Cancel once bytes have been written.
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            // file_size with an error code returns (uintmax_t)-1 on failure, which is above 0, so
            // the error must be checked too.
            if (fs::file_size(cached("2.0").string() + ".part", ec) > 0 && !ec) break;
            std::this_thread::sleep_for(10ms);
        }
        app.Cancel();
    });
    auto info = app.Download("2.0");
    canceller.join();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "cancelled");
    EXPECT_FALSE(app.imageInUse());
    auto kept = fs::file_size(cached("2.0").string() + ".part");
    EXPECT_GT(kept, 0u);

    site.stallImages = false;
    auto before = fe->events("bytes").size();
    info = app.Download("2.0");
    ASSERT_TRUE(info) << info.error().message();
    // The retry asks only for what is missing, from the kept length onwards.
    EXPECT_EQ(site.server.requests().back().header("range"), fmt::format("bytes={}-", kept));
    EXPECT_EQ(readText(cached("2.0")), image);

    // The kept part is checked under a phase of its own, up to its length;
    // only then do the received bytes follow.
    auto events = bytes();
    events.erase(events.begin(), events.begin() + static_cast<ptrdiff_t>(before));
    auto firstDownload = std::find_if(events.begin(), events.end(), [](auto& e) { return e.Phase == "download"; });
    ASSERT_NE(firstDownload, events.begin());
    ASSERT_NE(firstDownload, events.end());
    EXPECT_EQ(phases({events.begin(), firstDownload}), std::set<std::string>{"resume"});
    // The resume check ends exactly at the kept length, and every download event after it counts
    // beyond that.
    EXPECT_EQ((firstDownload - 1)->Done, static_cast<int64_t>(kept));
    for (auto it = firstDownload; it != events.end(); ++it) {
        EXPECT_EQ(it->Phase, "download");
        EXPECT_GT(it->Done, static_cast<int64_t>(kept));
    }
}

TEST_F(AppDownload, OnlyTheLatestReleaseKnownPrunesNothing) {
    auto r = site.publish("2.0", image);
    site.list({r});
    // Release reads only latest.json, so the app knows too little to tell which cached folders are
    // stale.
    ASSERT_TRUE(app.Release());
    fs::create_directories(dir / "cache" / "1.0");
    writeFile(dir / "cache" / "1.0" / kImageName, std::string("old image"));
    auto info = app.Download("2.0");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->Verified);
    EXPECT_TRUE(fs::exists(dir / "cache" / "1.0" / kImageName));
}

TEST_F(AppDownload, ImageThatFailsItsChecksStaysCached) {
    // An image whose tree holds a symbolic link downloads and matches its digest but fails the
    // image checks.
    std::string linked = readText(buildISO(IsoTree::installer().symlink("boot/link", "vmlinuz"), dir / "linked.iso"));
    auto r = site.publish("3.0", linked);
    site.list({r});
    ASSERT_TRUE(app.Releases());
    auto info = app.Download("3.0");
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().message().find("unsupported entry"), std::string::npos) << info.error().message();
    // The file stays cached because it matches the published digest; it is only not made the image
    // in use.
    EXPECT_EQ(readText(cached("3.0")), linked);
    EXPECT_FALSE(app.imageInUse());
    EXPECT_TRUE(app.startJob()) << "the job slot was released";
}

TEST_F(AppDownload, CommandLineListsAndDownloadsWithByteProgress) {
    auto r = site.publish("4.0", image);
    site.list({r});
    // Runs the command-line tool with events on: one JSON object per output line, the results of
    // Releases and Download as well as the events between them.
    auto run = runCommand({VESK_USB_CLI_BIN, "--events", "Releases", "Download", R"(["4.0"])"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<Json> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front()["op"], "Releases");
    EXPECT_EQ(lines.front()["result"][0]["version"], "4.0");
    EXPECT_EQ(lines.back()["op"], "Download");
    EXPECT_EQ(lines.back()["result"]["verified"], true);
    EXPECT_EQ(lines.back()["result"]["path"], cached("4.0").string());
    // The line before the Download result is its final progress event, showing the whole size
    // done.
    const Json& last = lines[lines.size() - 2];
    EXPECT_EQ(last["event"], "bytes");
    EXPECT_EQ(last["value"], (Json{{"done", r.Size}, {"total", r.Size}, {"phase", "download"}}));

    // A new process has read no release list, so Download alone reports the version as unknown on
    // stderr with status 1.
    auto unknown = runCommand({VESK_USB_CLI_BIN, "Download", R"(["4.0"])"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "release 4.0 is not known yet\n");
}
