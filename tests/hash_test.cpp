// Copying with progress and hashing files.
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "stick/release/hash.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "util/sha256.h"

using namespace vesk;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

// Hands out scripted chunks (or failures), optionally sleeping before each.
class ScriptReader : public Reader {
public:
    // Each read pops the front entry. An entry holding an error is returned as it is, and an empty
    // deque yields 0, which the copy treats as end of input.
    std::deque<Expected<size_t>> script;
    // Zero means no sleep. The slow-chunk case sets 110 ms so that every read crosses the 100 ms
    // report spacing.
    Clock::duration delay{};
    // Runs after `reads` is bumped, so a hook sees the number of the read in progress; the
    // cancellation test cancels while `reads` is 2.
    std::function<void()> onRead;
    int reads = 0;

    // Fills the first `*next` bytes with 'x' so the writer gets data. EXPECT_LE fails the test if
    // a scripted chunk is larger than the buffer the copier passed, so MiB-sized chunks also check
    // that the copier reads in buffers of at least kCopyChunk.
    Expected<size_t> read(std::span<uint8_t> buf) override {
        ++reads;
        if (onRead) onRead();
        if (delay.count()) std::this_thread::sleep_for(delay);
        if (script.empty()) return 0;
        auto next = script.front();
        script.pop_front();
        if (next) {
            EXPECT_LE(*next, buf.size());
            std::fill_n(buf.begin(), *next, uint8_t('x'));
        }
        return next;
    }
};

// Counts only writes that succeed. `failOn` is compared with the index before the increment, so
// `failOn = 2` fails the third write and that write's bytes are not added; -1 never matches.
class CountingWriter : public Writer {
public:
    int64_t bytes = 0;
    int writes = 0;
    int failOn = -1; // index of the write that fails
    Status write(std::span<const uint8_t> buf) override {
        if (writes++ == failOn) return failf("disk full");
        bytes += int64_t(buf.size());
        return {};
    }
};

// One progress callback with its arrival time, so the spacing between reports can be checked.
struct Report {
    int64_t done, total;
    Clock::time_point at;
};

struct Recorder {
    std::vector<Report> reports;
    // The lambda captures `this`, so the Recorder must outlive every copy that is still calling
    // the returned function.
    ProgressFunc fn() {
        return [this](int64_t d, int64_t t) { reports.push_back({d, t, Clock::now()}); };
    }
    std::vector<std::pair<int64_t, int64_t>> values() const {
        std::vector<std::pair<int64_t, int64_t>> v;
        for (const auto& r : reports)
            v.emplace_back(r.done, r.total);
        return v;
    }
};

// Equal to the copy chunk size, so each scripted MiB entry is exactly one full read.
constexpr size_t MiB = kCopyChunk;

} // namespace

TEST(CopyWithProgress, ReportsFirstChunkThenThrottledThenAtTheEnd) {
    // Fast chunks: the first reports, the rest fall inside 100 ms, the end reports.
    {
        ScriptReader src;
        // Three full chunks and a 5-byte tail, 3*kCopyChunk+5 bytes in all. The total of 999 has
        // nothing to do with the data, which shows the callback gets it unchanged.
        src.script = {MiB, MiB, MiB, size_t(5)};
        CountingWriter dst;
        Recorder rec;
        auto n = copyWithProgress(Context::background(), dst, src, 999, rec.fn());
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, int64_t(3 * MiB + 5));
        EXPECT_EQ(dst.bytes, *n);
        // At least the report for the first chunk and the report at the end.
        ASSERT_GE(rec.reports.size(), 2u);
        EXPECT_EQ(rec.values().front(), (std::pair<int64_t, int64_t>(MiB, 999))) << "total is only passed on";
        EXPECT_EQ(rec.values().back(), (std::pair<int64_t, int64_t>(*n, 999)));
        // Between the first and the final report, every report is more than 100 ms after the one before.
        for (size_t i = 1; i + 1 < rec.reports.size(); ++i)
            EXPECT_GT(rec.reports[i].at - rec.reports[i - 1].at, 100ms);
    }
    // Slow chunks: each one is more than 100 ms after the last report, so each reports.
    {
        ScriptReader src;
        src.script = {size_t(10), size_t(20), size_t(30)};
        // With a 110 ms sleep before each read, every chunk reports. The running totals are 10, 30
        // and 60, and the end-of-copy report repeats 60 although nothing changed.
        src.delay = 110ms;
        CountingWriter dst;
        Recorder rec;
        ASSERT_TRUE(copyWithProgress(Context::background(), dst, src, 60, rec.fn()));
        EXPECT_EQ(rec.values(), (std::vector<std::pair<int64_t, int64_t>>{{10, 60}, {30, 60}, {60, 60}, {60, 60}}));
    }
}

TEST(CopyWithProgress, SmallAndEmptySources) {
    // Each case pairs a script with the reports expected. The total handed to the copy is the
    // `second` of the last expected report: 1000, or 0 for the empty source.
    const std::pair<std::deque<Expected<size_t>>, std::vector<std::pair<int64_t, int64_t>>> cases[] = {
        {{size_t(1000)}, {{1000, 1000}, {1000, 1000}}}, // one chunk: its report and the final one
        {{}, {{0, 0}}},                                 // nothing read: only the final report
    };
    for (const auto& [script, want] : cases) {
        ScriptReader src;
        src.script = script;
        CountingWriter dst;
        Recorder rec;
        // For the empty script no chunk reports, so only the final (0, 0) report remains.
        auto n = copyWithProgress(Context::background(), dst, src, want.back().second, rec.fn());
        ASSERT_TRUE(n);
        EXPECT_EQ(rec.values(), want);
        // Without a callback the copy is the same.
        ScriptReader again;
        again.script = script;
        // Same script with a null callback and total 0. The writer is reused, so its byte count is
        // not checked here.
        auto m = copyWithProgress(Context::background(), dst, again, 0, nullptr);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, *n);
    }
}

TEST(CopyWithProgress, CancellationIsTestedBeforeEachRead) {
    // Cancelled during the second read: that chunk is still written, no third read happens.
    auto [ctx, cancel] = Context::background().withCancel();
    ScriptReader src;
    src.script = {MiB, MiB, MiB};
    // The hook fires inside the second read, before that read returns its chunk, so the second
    // chunk is still written.
    src.onRead = [&, cancel = cancel] {
        if (src.reads == 2) cancel();
    };
    CountingWriter dst;
    // The counted form returns the error together with the bytes done. Two full chunks were
    // written before the check ahead of the third read saw the cancellation.
    auto r = copyWithProgressCounted(ctx, dst, src, 0, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isCancelled(r.error().err));
    EXPECT_EQ(r.error().done, int64_t(2 * MiB));
    EXPECT_EQ(src.reads, 2);
    EXPECT_EQ(dst.bytes, int64_t(2 * MiB));

    // Already ended: not a single read.
    ScriptReader idle;
    idle.script = {MiB};
    // A negative timeout gives a context whose deadline has already passed, so the check before
    // the first read fails with a deadline error.
    auto [dead, stop] = Context::background().withTimeout(-1s);
    auto r2 = copyWithProgressCounted(dead, dst, idle, 0, nullptr);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(isDeadline(r2.error().err));
    EXPECT_EQ(idle.reads, 0);
    stop();
}

TEST(CopyWithProgress, FailuresCarryTheBytesDoneBefore) {
    // A write failure counts only the chunks written before it.
    ScriptReader src;
    // `failOn = 2` fails the third write, the second full chunk, so `done` is MiB + 7.
    src.script = {MiB, size_t(7), MiB};
    CountingWriter dst;
    dst.failOn = 2;
    Recorder rec;
    auto r = copyWithProgressCounted(Context::background(), dst, src, 0, rec.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().err.message(), "disk full");
    EXPECT_EQ(r.error().done, int64_t(MiB + 7));
    // Only the first chunk reports. The 7-byte chunk falls inside the 100 ms spacing, and a failed
    // copy sends no closing report.
    EXPECT_EQ(rec.reports.size(), 1u) << "no final report after a failure";

    // A read failure counts every chunk before it.
    ScriptReader bad;
    // A 5-byte chunk, then an I/O error on the next read: `done` counts the 5 bytes already
    // written.
    bad.script = {size_t(5), Expected<size_t>(std::unexpected(Error("input/output error")))};
    CountingWriter sink;
    auto r2 = copyWithProgressCounted(Context::background(), sink, bad, 0, nullptr);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().err.message(), "input/output error");
    EXPECT_EQ(r2.error().done, 5);
    // The deque was emptied by the previous copy and is refilled with only an error, to check the
    // form without a byte count.
    bad.script = {Expected<size_t>(std::unexpected(Error("input/output error")))};
    auto r3 = copyWithProgress(Context::background(), sink, bad, 0, nullptr);
    EXPECT_FALSE(r3) << "the plain form fails alike";
}

TEST(HashFile, MatchesOpensslAndReportsTheFileSize) {
    TempDir dir;
    // 3*kCopyChunk+123 bytes span several full chunks plus a partial one. The pattern mixes `i*7`
    // with `i/4096`, so the contents differ from block to block.
    std::vector<uint8_t> data(3 * MiB + 123);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + i / 4096);
    writeFile(dir / "f", data);
    writeFile(dir / "empty", "");
    for (const char* name : {"f", "empty"}) {
        Recorder rec;
        auto h = HashFile(Context::background(), (dir / name).string(), rec.fn());
        ASSERT_TRUE(h);
        // `openssl dgst -r` prints the hex digest first and then the file name, so the first 64
        // characters are the digest.
        vesk::test::Run ref = runCommand({"openssl", "dgst", "-sha256", "-r", (dir / name).string()});
        EXPECT_EQ(*h, ref.out.substr(0, 64));
        EXPECT_EQ(h->size(), 64u);
        ASSERT_FALSE(rec.reports.empty());
        int64_t size = int64_t(std::filesystem::file_size(dir / name));
        // The last report is (size, size): HashFile passes the file's own size as the total,
        // including 0 for the empty file.
        EXPECT_EQ(rec.values().back(), (std::pair<int64_t, int64_t>(size, size)));
    }
    // The empty file, hashed without a callback, must give this fixed hex digest.
    EXPECT_EQ(*HashFile(Context::background(), (dir / "empty").string(), nullptr),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashFile, FailsOnMissingFileAndCancellation) {
    TempDir dir;
    // The error for a missing file carries the system's errno text.
    auto missing = HashFile(Context::background(), (dir / "gone.iso").string(), nullptr);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);

    writeFile(dir / "f", std::vector<uint8_t>(3 * MiB));
    auto [ctx, cancel] = Context::background().withCancel();
    // The callback cancels at the first report. The 3*kCopyChunk file guarantees that further
    // reads follow, so the cancellation is noticed.
    auto r = HashFile(ctx, (dir / "f").string(), [&, cancel = cancel](int64_t, int64_t) { cancel(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(isCancelled(r.error()));
}

TEST(OffsetProgress, ShiftsDoneOnly) {
    Recorder rec;
    // The wrapper adds 100 to `done` and leaves `total` as it is. Wrapping a null callback gives
    // an empty function, which converts to false.
    auto f = offsetProgress(rec.fn(), 100);
    f(5, 50);
    EXPECT_EQ(rec.values(), (std::vector<std::pair<int64_t, int64_t>>{{105, 50}}));
    EXPECT_FALSE(offsetProgress(nullptr, 100));
}
