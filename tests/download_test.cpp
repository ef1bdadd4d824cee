/*
 * Exercises Download of a release image into a cache path, along with its ".part" and ".lock"
 * companions, against a loopback ImageServer whose Mode decides how it misbehaves. Each test sets
 * the mode, calls Download with a context, a Release, a path, an optional progress callback and
 * options. It then checks the error text, the finished image, the size of the ".part" file, and
 * the Range header of every request the server recorded. Mode and gate are atomics shared between
 * the test thread and the server's handler, so they can change between downloads or in the middle
 * of one. The Cache tests cover how versions become folder names, where the cache lives, and what
 * PruneCache removes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <random>
#include <sys/resource.h>
#include <thread>

#include "stick/release/hash.h"
#include "stick/release/release.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/file_lock.h"
#include "util/sha256.h"
#include "util/unique_fd.h"

using namespace vesk;
using namespace vesk::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Hex SHA-256 of the bytes; the write's status is ignored and hex() is dereferenced directly.
std::string sha256(std::string_view data) {
    Sha256Writer w;
    (void)w.write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    return *w.hex();
}

// A fixed seed gives the same bytes each run; each char keeps the low 8 bits of one generator
// output.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Returns `none` when the file cannot be stat'ed, so a missing ".part" (-1) is distinguishable
// from an empty one (0).
int64_t sizeOr(const fs::path& p, int64_t none = -1) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? none : static_cast<int64_t>(n);
}

enum class Mode {
    normal,      // honours ranges
    ignoreRange, // always the whole file with 200
    wrongRange,  // 206, but from another offset
    refuseRange, // 416 for any range
    notFound,    // 404
    halfThenEnd, // half the bytes, then a clean end of a body without length
    halfCut,     // announces the whole length, sends half, hangs up
    longer,      // 100 bytes more than the file
    endless,     // 3 MiB more than the file
    damaged,     // one byte changed
    stallAfter,  // 1.5 MiB, then nothing
    silent,      // not even a status line
    gated,       // half the bytes, then the rest once the gate opens
};

// Serves one release image over loopback, misbehaving as told.
struct ImageServer {
    // 2 MiB + 12345 is 2109497 bytes, so half is 1054748 bytes.
    std::string data = randomBytes(2 * 1024 * 1024 + 12345, 7);
    // Read by the server's handler on each request while tests write it, hence atomic.
    std::atomic<Mode> mode{Mode::normal};
    std::atomic<bool> gate{false};
    HttpServer server;

    explicit ImageServer(const TestCA* ca = nullptr)
        : server([this](const HttpRequest& req, HttpConn& c) { serve(req, c); }, ca) {}

    // A Release pointing at this server, with the true digest and size of `data`.
    Release release(const std::string& version = "1.0") const {
        return {version, server.url("/vesk.iso"), sha256(data), static_cast<int64_t>(data.size()), ""};
    }

    // Only the start of a "bytes=N-" header is used; stoll stops at the '-'. Every partial answer
    // runs from `start` to the last byte, and Content-Range states that span.
    void serve(const HttpRequest& req, HttpConn& c) {
        int64_t from = 0;
        std::string range = req.header("range");
        if (range.starts_with("bytes=")) from = std::stoll(range.substr(6));
        const int64_t size = static_cast<int64_t>(data.size());
        auto partial = [&](int64_t start) {
            return httpResponse("206 Partial Content", data.substr(static_cast<size_t>(start)),
                                {fmt::format("Content-Range: bytes {}-{}/{}", start, size - 1, size)});
        };
        switch (mode.load()) {
        case Mode::normal:
            c.send(range.empty() ? httpResponse("200 OK", data) : partial(from));
            break;
        case Mode::ignoreRange:
            c.send(httpResponse("200 OK", data));
            break;
        case Mode::wrongRange:
            // Asked for 1000, this sends from 500 and says so in Content-Range.
            c.send(range.empty() ? httpResponse("200 OK", data) : partial(from / 2));
            break;
        case Mode::refuseRange:
            c.send(range.empty() ? httpResponse("200 OK", data)
                                 : httpResponse("416 Range Not Satisfiable", "",
                                                {fmt::format("Content-Range: bytes */{}", size)}));
            break;
        case Mode::notFound:
            c.send(httpResponse("404 Not Found", "no such release"));
            break;
        case Mode::halfThenEnd:
            // No Content-Length, so the body ends when the connection closes, after 1054748 bytes.
            c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + data.substr(0, data.size() / 2));
            break;
        case Mode::halfCut:
            c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size) +
                   data.substr(0, data.size() / 2));
            break;
        case Mode::longer:
            c.send(httpResponse("200 OK", data + std::string(100, 'x')));
            break;
        case Mode::endless:
            c.send(httpResponse("200 OK", data + std::string(3 << 20, 'x')));
            break;
        case Mode::damaged: {
            std::string bad = data;
            // Flips the lowest bit of the byte at one third, leaving the length unchanged.
            bad[bad.size() / 3] ^= 1;
            c.send(httpResponse("200 OK", bad));
            break;
        }
        case Mode::silent:
            c.stall();
            break;
        case Mode::gated: {
            const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size);
            // Stops when the client is gone; otherwise polls the gate every 5 ms before sending
            // the second half.
            if (!c.send(head + data.substr(0, data.size() / 2))) break;
            while (!gate.load())
                std::this_thread::sleep_for(5ms);
            c.send(data.substr(data.size() / 2));
            break;
        }
        case Mode::stallAfter:
            // 3 << 19 is 1572864 bytes (1.5 MiB), sent under the full Content-Length.
            c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size) + data.substr(0, 3 << 19));
            c.stall();
            break;
        }
    }

    // One entry per recorded request, in order, with "" where no Range was sent.
    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            out.push_back(r.header("range"));
        return out;
    }
};

struct Events {
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> list;
    ProgressFunc func() {
        return [this](int64_t done, int64_t total) {
            // Progress calls append under the mutex; tests read `list` only after Download has
            // returned.
            std::lock_guard lock(mu);
            list.emplace_back(done, total);
        };
    }
};

} // namespace

// Every way a download can meet the cache and the server, from one state to the next.
TEST(Download, CacheStatesAndServerAnswers) {
    enum class Cached { none, good, damaged };
    struct Case {
        std::string name;
        Cached cached = Cached::none;
        int64_t partial = -1; // bytes of a correct prefix already there; -1 none
        Mode mode = Mode::normal;
        std::string error;               // empty: success; ending in "…": a prefix
        std::vector<std::string> ranges; // Range header of each request ("" none)
        int64_t partialAfter = -1;       // length of the partial image afterwards; -1 none
    };
    ImageServer img;
    // The image is small enough to copy and check whole in every case.
    const int64_t S = static_cast<int64_t>(img.data.size());
    const int64_t half = S / 2;
    const std::string R = std::to_string(S);
    // A 200 answer to a Range rewrites the partial from byte 0. A 206 from another offset, or a
    // 416, fails. A partial longer than the image is dropped and fetched whole. A partial of
    // exactly S is checked and renamed with no request. A 404 leaves an empty partial (0), and a
    // wrong digest leaves none (-1).
    std::vector<Case> cases = {
        {"fresh download", Cached::none, -1, Mode::normal, "", {""}},
        {"complete cached image is reused without a request", Cached::good, -1, Mode::notFound, "", {}},
        {"damaged cached image is fetched again", Cached::damaged, -1, Mode::normal, "", {""}},
        {"partial image resumes",
         Cached::none,
         (1 << 20) + 17,
         Mode::normal,
         "",
         {fmt::format("bytes={}-", (1 << 20) + 17)}},
        {"range answered with 200 restarts in place", Cached::none, 1000, Mode::ignoreRange, "", {"bytes=1000-"}},
        {"range answered elsewhere",
         Cached::none,
         1000,
         Mode::wrongRange,
         "download failed: server answered 206 Partial Content",
         {"bytes=1000-"},
         -1},
        {"range refused with 416",
         Cached::none,
         1000,
         Mode::refuseRange,
         "download failed: server answered 416 Range Not Satisfiable",
         {"bytes=1000-"},
         -1},
        {"404 without a partial keeps the empty one",
         Cached::none,
         -1,
         Mode::notFound,
         "download failed: server answered 404 Not Found",
         {""},
         0},
        {"oversized partial starts over", Cached::none, S + 10, Mode::normal, "", {""}},
        {"partial of full length is renamed without a request", Cached::none, S, Mode::notFound, "", {}},
        {"clean end after half",
         Cached::none,
         -1,
         Mode::halfThenEnd,
         fmt::format("download incomplete: got {} of {} bytes", half, S),
         {""},
         half},
        {"hang-up after half of an announced length",
         Cached::none,
         -1,
         Mode::halfCut,
         "download failed: …",
         {""},
         half},
        {"wrong digest",
         Cached::none,
         -1,
         Mode::damaged,
         fmt::format(
             "the downloaded file is damaged (SHA256 {}, expected {}); please try again",
             [&] {
                 // The same byte flip the damaged mode sends, so the expected "SHA256" value is
                 // that body's digest.
                 std::string bad = img.data;
                 bad[bad.size() / 3] ^= 1;
                 return sha256(bad);
             }(),
             sha256(img.data)),
         {""},
         -1},
        {"body longer than the size",
         Cached::none,
         -1,
         Mode::longer,
         fmt::format("download incomplete: got {} of {} bytes", S + 100, S),
         {""},
         S + 100},
        {"damaged cache, refused download keeps the cached file",
         Cached::damaged,
         -1,
         Mode::notFound,
         "download failed: server answered 404 Not Found",
         {""},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The image lives in a version folder, and its partial is the same path plus ".part".
        fs::path path = dir / "1.0" / kImageName;
        fs::path part = path.string() + ".part";
        fs::create_directories(path.parent_path());
        std::string damaged = img.data;
        // A cached image that differs from the server's damaged body, so the test can show this
        // exact file survives a failed download.
        damaged[5] ^= 0x40;
        if (c.cached != Cached::none) writeFile(path, c.cached == Cached::good ? img.data : damaged);
        if (c.partial >= 0)
            writeFile(part, c.partial <= S ? img.data.substr(0, static_cast<size_t>(c.partial))
                                           : img.data + std::string(static_cast<size_t>(c.partial - S), 'z'));
        img.mode = c.mode;
        // The server is shared by all cases, so only requests made after this point are compared.
        size_t before = img.server.requests().size();
        Events ev;

        auto s = Download(Context::background(), img.release(), path.string(), ev.func());

        if (c.error.empty()) {
            ASSERT_TRUE(s) << s.error().message();
            EXPECT_EQ(readText(path), img.data);
            ASSERT_FALSE(ev.list.empty());
            // The last progress report is the full size over the full size.
            EXPECT_EQ(ev.list.back(), std::pair(S, S));
        } else {
            ASSERT_FALSE(s);
            // "…" is three bytes in UTF-8, so dropping three bytes leaves the prefix.
            if (c.error.ends_with("…"))
                EXPECT_TRUE(s.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
                    << s.error().message();
            else
                EXPECT_EQ(s.error().message(), c.error);
            // A failed download never leaves a finished image that was not there.
            if (c.cached == Cached::none) {
                EXPECT_FALSE(fs::exists(path));
            } else {
                // Only a damaged cache is ever present when a case fails, and it must be left byte
                // for byte.
                EXPECT_EQ(readText(path), damaged);
            }
        }
        // Every report, successful or not, carries the release size as the total.
        for (const auto& [done, total] : ev.list)
            EXPECT_EQ(total, S);
        auto ranges = img.ranges();
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<ptrdiff_t>(before), ranges.end()), c.ranges);
        EXPECT_EQ(sizeOr(part), c.partialAfter);
        // Only partials within the image length can be prefixes; the S + 100 case is checked by
        // size alone.
        if (c.partialAfter > 0 && c.partialAfter <= S) {
            EXPECT_EQ(readText(part), img.data.substr(0, static_cast<size_t>(c.partialAfter)))
                << "a prefix as received";
        }
    }
}

TEST(Download, ResumeHashesTheKeptBytesThenContinues) {
    ImageServer img;
    const int64_t S = static_cast<int64_t>(img.data.size());
    TempDir dir;
    fs::path path = dir / "v" / kImageName;
    img.mode = Mode::halfThenEnd;
    // Leaves exactly half the image in the ".part" file.
    ASSERT_FALSE(Download(Context::background(), img.release(), path.string(), nullptr));
    const int64_t kept = sizeOr(path.string() + ".part");
    ASSERT_EQ(kept, S / 2);

    img.mode = Mode::normal;
    Events ev;
    auto s = Download(Context::background(), img.release(), path.string(), ev.func());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(img.ranges().back(), fmt::format("bytes={}-", kept));
    EXPECT_EQ(readText(path), img.data);
    // Climbing from 0 to the kept length while hashing, then on to the end.
    ASSERT_GE(ev.list.size(), 3u);
    // The first report past the kept length; the report just before it must equal that length,
    // showing hashing stopped there.
    auto firstAbove = std::find_if(ev.list.begin(), ev.list.end(), [&](auto e) { return e.first > kept; });
    ASSERT_NE(firstAbove, ev.list.begin());
    EXPECT_EQ((firstAbove - 1)->first, kept) << "hashing ends at the kept length";
    // Reports never go backwards across the hashing and transfer phases.
    for (size_t i = 1; i < ev.list.size(); ++i)
        EXPECT_LE(ev.list[i - 1].first, ev.list[i].first);

    // A body that ran past the size is started over from byte 0.
    fs::remove(path);
    img.mode = Mode::longer;
    // Leaves a partial of S + 100 bytes; the next attempt must send no Range.
    ASSERT_FALSE(Download(Context::background(), img.release(), path.string(), nullptr));
    img.mode = Mode::normal;
    ASSERT_TRUE(Download(Context::background(), img.release(), path.string(), nullptr));
    EXPECT_EQ(img.ranges().back(), "");
    EXPECT_EQ(readText(path), img.data);
}

TEST(Download, EndlessBodyStopsSoonAfterTheSize) {
    ImageServer img;
    const int64_t S = static_cast<int64_t>(img.data.size());
    TempDir dir;
    fs::path path = dir / kImageName;
    img.mode = Mode::endless;
    auto s = Download(Context::background(), img.release(), path.string(), nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("download incomplete: got ")) << s.error().message();
    EXPECT_GT(sizeOr(path.string() + ".part"), S);
    // The server sends 3 MiB extra, but reading stops within two copy chunks past the size.
    EXPECT_LE(sizeOr(path.string() + ".part"), S + 2 * static_cast<int64_t>(kCopyChunk));
}

TEST(Download, CancellationEndsTheTransferAndKeepsWhatArrived) {
    ImageServer img;
    TempDir dir;
    fs::path path = dir / kImageName;
    fs::path part = path.string() + ".part";

    // Cancelled while bytes arrive: the bytes so far stay for the resume.
    img.mode = Mode::stallAfter;
    auto [ctx, cancel] = Context::background().withCancel();
    int64_t reported = 0;
    // Records the first reported count and cancels on the first progress call.
    auto s = Download(ctx, img.release(), path.string(), [&, cancel = cancel](int64_t done, int64_t) {
        if (reported == 0) reported = done;
        cancel();
    });
    ASSERT_FALSE(s);
    EXPECT_TRUE(isCancelled(s.error())) << s.error().message();
    EXPECT_TRUE(s.error().message().starts_with("download failed: ")) << s.error().message();
    const int64_t kept = sizeOr(part);
    EXPECT_GT(reported, 0);
    // The partial holds at least what had been reported when cancellation came.
    EXPECT_GE(kept, reported);
    EXPECT_EQ(readText(part), img.data.substr(0, static_cast<size_t>(kept)));

    // Cancelled while the server sends nothing at all: the wait ends promptly.
    img.mode = Mode::silent;
    auto [ctx2, cancel2] = Context::background().withCancel();
    // Cancels after 200 ms while the server sends nothing; the call must return well within 3 s.
    std::thread later([&, cancel2 = cancel2] {
        std::this_thread::sleep_for(200ms);
        cancel2();
    });
    auto start = Clock::now();
    s = Download(ctx2, img.release(), path.string(), nullptr);
    later.join();
    ASSERT_FALSE(s);
    EXPECT_TRUE(isCancelled(s.error()));
    EXPECT_LT(Clock::now() - start, 3s);

    // Cancelled while the kept bytes are hashed again.
    auto [ctx3, cancel3] = Context::background().withCancel();
    // Cancelled before the call, so it stops while rehashing the kept partial. The message is just
    // "cancelled", with no "download failed: " prefix.
    cancel3();
    s = Download(ctx3, img.release(), path.string(), nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(isCancelled(s.error()));
    EXPECT_EQ(s.error().message(), "cancelled");

    img.mode = Mode::normal;
    ASSERT_TRUE(Download(Context::background(), img.release(), path.string(), nullptr));
    // Neither cancelled attempt lost bytes; the resume starts at the first attempt's length.
    EXPECT_EQ(img.ranges().back(), fmt::format("bytes={}-", kept));
    EXPECT_EQ(readText(path), img.data);
}

TEST(Download, UnreachableServerAndUnwritableCache) {
    ImageServer img;
    TempDir dir;
    Release r = img.release();
    int port;
    {
        // The server is destroyed at the end of this block, so its port is no longer served.
        HttpServer gone([](const HttpRequest&, HttpConn&) {});
        port = gone.port();
    }
    r.URL = fmt::format("http://127.0.0.1:{}/vesk.iso", port);
    auto s = Download(Context::background(), r, (dir / "a" / kImageName).string(), nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("download failed: ")) << s.error().message();
    // The empty partial exists, so it is created before the connection is tried.
    EXPECT_EQ(sizeOr(dir / "a" / (std::string(kImageName) + ".part")), 0);

    // A plain file where the version folder belongs: the system's error, unchanged.
    writeFile(dir / "b", std::string("not a folder"));
    s = Download(Context::background(), img.release(), (dir / "b" / kImageName).string(), nullptr);
    ASSERT_FALSE(s);
    // The folder cannot be created under a plain file, and that file's contents stay untouched.
    EXPECT_FALSE(s.error().message().starts_with("download failed")) << s.error().message();
    EXPECT_EQ(readText(dir / "b"), "not a folder");
}

// A disk that fills up partway: the error says why, the bytes written stay,
// and the next attempt goes on from them.
TEST(Download, FailedWriteKeepsWhatWasWrittenForTheResume) {
    ImageServer img;
    TempDir dir;
    fs::path path = dir / kImageName;
    rlimit old{};
    // Limits file size to 1 MiB. Ignoring SIGXFSZ turns the oversized write into an error ("File
    // too large") instead of ending the process.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1 << 20; // writes past 1 MiB fail, as on a full disk
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto s = Download(Context::background(), img.release(), path.string(), nullptr);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("download failed: ")) << s.error().message();
    EXPECT_NE(s.error().message().find("too large"), std::string::npos) << s.error().message();
    fs::path part = path.string() + ".part";
    ASSERT_EQ(sizeOr(part), 1 << 20);
    EXPECT_EQ(readText(part), img.data.substr(0, 1 << 20));
    EXPECT_FALSE(fs::exists(path));

    // Resumes from exactly 1 MiB.
    auto again = Download(Context::background(), img.release(), path.string(), nullptr);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(img.ranges().back(), fmt::format("bytes={}-", 1 << 20));
    EXPECT_EQ(readText(path), img.data);
}

// A server that stops sending with the connection still open: after the
// stall limit the download fails saying so, and the bytes stay for the resume.
TEST(Download, AStalledServerEndsTheDownloadAndTheNextResumes) {
    ImageServer img;
    TempDir dir;
    fs::path path = dir / kImageName;
    fs::path part = path.string() + ".part";
    // Designated initializers must follow member order: onPhase, then stallAfter.
    const DownloadOptions opts{.onPhase = {}, .stallAfter = 1s};
    // The silent attempt resumes from the first one's partial, gets nothing, and must keep it
    // unchanged at 1572864 bytes.
    for (Mode m : {Mode::stallAfter, Mode::silent}) {
        img.mode = m;
        auto s = Download(Context::background(), img.release(), path.string(), nullptr, opts);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(),
                  "the download stalled: nothing arrived for 1 s; try again to resume where it stopped");
    }
    EXPECT_EQ(sizeOr(part), 3 << 19) << "the silent attempt resumed and kept what the first one got";
    img.mode = Mode::normal;
    ASSERT_TRUE(Download(Context::background(), img.release(), path.string(), nullptr, opts));
    EXPECT_EQ(img.ranges().back(), fmt::format("bytes={}-", 3 << 19));
    EXPECT_EQ(readText(path), img.data);
}

// Two downloads of one release at once, as from the window and the command
// line: the second never touches the first one's partial image. It fails at
// once when asked not to wait; else it waits, saying so, and then uses the
// image the first one finished without fetching anything.
TEST(Download, ASecondDownloadOfTheSameReleaseWaitsOrRefuses) {
    ImageServer img;
    TempDir dir;
    fs::path path = dir / "1.0" / kImageName;
    fs::path part = path.string() + ".part";
    img.mode = Mode::gated;
    Status first;
    std::thread firstRun([&] { first = Download(Context::background(), img.release(), path.string(), nullptr); });
    // Waits up to 10 s. Gated mode sends 1054748 bytes, which is past the 1 MiB awaited.
    for (int i = 0; i < 1000 && sizeOr(part, 0) < (1 << 20); ++i)
        std::this_thread::sleep_for(10ms);
    const std::string kept = readText(part);
    EXPECT_GE(kept.size(), 1u << 20);

    auto refused =
        Download(Context::background(), img.release(), path.string(), nullptr, {.onPhase = {}, .waitForOther = false});
    EXPECT_FALSE(refused);
    // Guarded so the error is read only from a failed status.
    if (!refused) {
        EXPECT_EQ(refused.error().message(), "another download of this release is running");
    }
    // The refused attempt made no request.
    EXPECT_EQ(img.server.requests().size(), 1u);
    EXPECT_TRUE(readText(part) == kept) << "the part is left alone";

    std::vector<DownloadPhase> phases;
    Events ev;
    // Written from the second download's phase callback and polled by the test thread.
    std::atomic<bool> waiting = false;
    Status second;
    std::thread secondRun([&] {
        DownloadOptions opts{.onPhase = [&](DownloadPhase p) {
            phases.push_back(p);
            if (p == DownloadPhase::wait) waiting = true;
        }};
        second = Download(Context::background(), img.release(), path.string(), ev.func(), opts);
    });
    // Opens the gate only after the second download reports that it is waiting.
    for (int i = 0; i < 1000 && !waiting; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(waiting.load());
    img.gate = true;
    firstRun.join();
    secondRun.join();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(readText(path), img.data);
    EXPECT_EQ(img.server.requests().size(), 1u) << "the second used the first one's image";
    // Only waiting and checking; it never reaches a transfer phase.
    EXPECT_EQ(phases, (std::vector<DownloadPhase>{DownloadPhase::wait, DownloadPhase::check}));
    ASSERT_FALSE(ev.list.empty());
    // Checking the finished image still reports progress up to its full size.
    EXPECT_EQ(ev.list.back().first, static_cast<int64_t>(img.data.size()));

    EXPECT_FALSE(fs::exists(path.string() + ".lock")) << "the lock's file goes with the lock";

    // A wait ends with the context.
    auto held = FileLock::tryTake(path.string() + ".lock");
    ASSERT_TRUE(held && *held);
    fs::remove(path);
    auto [ctx, cancel] = Context::background().withCancel();
    std::thread later([&, cancel = cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
    });
    auto cancelled = Download(ctx, img.release(), path.string(), nullptr);
    later.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(isCancelled(cancelled.error()));
}

// A size within a chunk of the largest 64-bit value: the check for a body
// running past the size must not overflow and stop a normal body early.
TEST(Download, SizeNearTheIntegerLimitDoesNotOverflowTheLengthCheck) {
    ImageServer img;
    TempDir dir;
    fs::path path = dir / kImageName;
    Release r = img.release();
    // The server sends only 2109497 bytes under its own length. The download must take them all
    // and report them as incomplete; a length check that added a chunk to this size would wrap
    // negative and stop early.
    r.Size = std::numeric_limits<int64_t>::max() - 100;
    auto s = Download(Context::background(), r, path.string(), nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), fmt::format("download incomplete: got {} of {} bytes", img.data.size(), r.Size));
    EXPECT_EQ(readText(path.string() + ".part"), img.data);
}

// A Release with only its version set, enough for the cache functions.
Release named(const std::string& version) {
    Release r;
    r.Version = version;
    return r;
}

TEST(Cache, FolderNamesAndLocation) {
    // '/', '\\', ':' and NUL become '_'; "", "." and ".." become "_". "..." and ordinary text with
    // spaces and parentheses stay as they are.
    for (auto [version, folder] :
         std::vector<std::pair<std::string, std::string>>{{"1.0", "1.0"},
                                                          {"a/b\\c:d", "a_b_c_d"},
                                                          {"", "_"},
                                                          {".", "_"},
                                                          {"..", "_"},
                                                          {"...", "..."},
                                                          {"../../etc", ".._.._etc"},
                                                          {std::string("a\0b", 3), "a_b"},
                                                          {"Vesk Local 1.0 (beta)", "Vesk Local 1.0 (beta)"}})
        EXPECT_EQ(safeVersion(version), folder) << version;

    {
        ScopedEnv cache("VESK_USB_CACHE", "/some/cache");
        // VESK_USB_CACHE, then the sanitised version folder, then the image name.
        EXPECT_EQ(*CachePath(named("a/b")), "/some/cache/a_b/vesk-local-live.iso");
    }
    // An empty VESK_USB_CACHE counts as unset. XDG_CACHE_HOME is used only when it is absolute;
    // otherwise the folder is HOME/.cache/vesk-usb. ScopedEnv restores each variable when its
    // scope ends, and nullopt unsets it.
    ScopedEnv cache("VESK_USB_CACHE", "");
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "/xdg");
        EXPECT_EQ(*cacheDir(), "/xdg/vesk-usb");
    }
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "relative");
        EXPECT_EQ(*cacheDir(), "/home/someone/.cache/vesk-usb");
    }
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(*cacheDir(), "/home/someone/.cache/vesk-usb");
}

TEST(Cache, PruningRemovesOnlyOurFilesOfReleasesNoLongerKept) {
    TempDir dir;
    ScopedEnv cache("VESK_USB_CACHE", dir.path().string());
    // Creates the folder and writes a small file into it.
    auto image = [&](const std::string& folder, const std::string& name) {
        fs::create_directories(dir / folder);
        writeFile(dir / folder / name, std::string("bytes"));
    };
    image("1.4", kImageName);                        // kept
    image("1.3", std::string(kImageName) + ".part"); // kept
    image("a_b", kImageName);                        // kept through safeVersion
    image("0.9", kImageName);                        // goes
    image("0.8", std::string(kImageName) + ".part"); // goes
    image("0.7", kImageName);                        // loses its image, keeps the note
    writeFile(dir / "0.7" / "notes.txt", std::string("mine"));
    fs::create_directories(dir / "empty");               // goes
    writeFile(dir / "plain-file", std::string("stays")); // not a folder
    writeFile(dir / kImageName, std::string("stays too"));
    fs::create_directories(dir / "elsewhere");
    writeFile(dir / "elsewhere" / kImageName, std::string("not ours"));
    fs::create_symlink(dir / "elsewhere", dir / "link"); // a link is not a folder of ours
    image("0.6", std::string(kImageName) + ".part");     // being downloaded by another process: stays
    auto downloading = FileLock::tryTake((dir / "0.6" / kImageName).string() + ".lock");
    ASSERT_TRUE(downloading && *downloading);
    image("0.5", std::string(kImageName) + ".lock"); // a lock nobody holds goes

    // Kept releases are matched by their sanitised folder names. Removed: 0.9, 0.8, the empty
    // folder, 0.5 with its unheld lock, and 0.7's image. 0.7 itself stays because it still holds a
    // file that is not ours.
    ASSERT_TRUE(PruneCache({named("1.4"), named("1.3"), named("a/b"), named("elsewhere")}));

    std::set<std::string> left;
    // By default the iterator does not follow the symlink, so "link" appears without its target's
    // contents.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        left.insert(e.path().lexically_relative(dir.path()).string());
    EXPECT_EQ(left, (std::set<std::string>{"1.4", "1.4/vesk-local-live.iso", "1.3", "1.3/vesk-local-live.iso.part",
                                           "a_b", "a_b/vesk-local-live.iso", "0.7", "0.7/notes.txt", "plain-file",
                                           "vesk-local-live.iso", "elsewhere", "elsewhere/vesk-local-live.iso", "link",
                                           "0.6", "0.6/vesk-local-live.iso.part", "0.6/vesk-local-live.iso.lock"}));

    ScopedEnv missing("VESK_USB_CACHE", (dir / "absent").string());
    // A cache folder that does not exist is not an error.
    EXPECT_TRUE(PruneCache({}));
}
