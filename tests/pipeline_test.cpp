#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "util/pipeline.h"

using namespace vesk;

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
    return s;
}

// Hands out a string in reads of at most `piece` bytes; fails at `failAt`.
class StringReader : public Reader {
public:
    StringReader(std::string data, size_t piece, int64_t failAt = -1)
        : data_(std::move(data)), piece_(piece), failAt_(failAt) {}
    Expected<size_t> read(std::span<uint8_t> buf) override {
        if (failAt_ >= 0 && pos_ >= static_cast<size_t>(failAt_)) return failf("read broke");
        size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        ++reads;
        return n;
    }
    std::atomic<int> reads = 0;

private:
    std::string data_;
    size_t piece_;
    int64_t failAt_;
    size_t pos_ = 0;
};

// Keeps what it is given; fails once it holds `failAfter` bytes or more.
class Collect : public Writer {
public:
    explicit Collect(int64_t failAfter = -1) : failAfter_(failAfter) {}
    Status write(std::span<const uint8_t> buf) override {
        if (failAfter_ >= 0 && static_cast<int64_t>(got.size()) >= failAfter_) return failf("disk full");
        got.append(reinterpret_cast<const char*>(buf.data()), buf.size());
        sizes.push_back(buf.size());
        return {};
    }
    std::string got;
    std::vector<size_t> sizes;

private:
    int64_t failAfter_;
};

constexpr PipelineShape kSmall{.chunk = 4096, .slots = 4, .run = 2};

} // namespace

// Every byte reaches the hash and the sink once, in order, for streams of
// any length, fed by reads or by pushed pieces, with either stage alone.
TEST(Pipeline, EveryStageSeesTheWholeStreamInOrder) {
    for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(10 * 4096 + 3)}) {
        const std::string data = pattern(size);
        for (int stages : {1, 2, 3}) {
            for (bool pushing : {false, true}) {
                SCOPED_TRACE(testing::Message() << "size " << size << ", stages " << stages << ", push " << pushing);
                Collect hash, sink;
                std::vector<std::pair<int64_t, int64_t>> reports;
                Pipeline pipe(
                    kSmall, stages & 1 ? &hash : nullptr, stages & 2 ? &sink : nullptr, 0,
                    [&](int64_t d, int64_t t) { reports.emplace_back(d, t); }, 999);
                if (pushing) {
                    for (size_t at = 0; at < size; at += 1000)
                        ASSERT_TRUE(pipe.push(
                            {reinterpret_cast<const uint8_t*>(data.data()) + at, std::min<size_t>(1000, size - at)}));
                } else {
                    StringReader src(data, 3000);
                    ASSERT_TRUE(pipe.pump(Context::background(), src));
                }
                auto n = pipe.finish();
                ASSERT_TRUE(n);
                EXPECT_EQ(*n, static_cast<int64_t>(size));
                EXPECT_EQ(pipe.received(), static_cast<int64_t>(size));
                if (stages & 1) {
                    EXPECT_TRUE(hash.got == data);
                }
                if (stages & 2) {
                    EXPECT_TRUE(sink.got == data);
                }
                for (size_t s : sink.sizes)
                    EXPECT_LE(s, kSmall.chunk * kSmall.run) << "a run never passes its bound";
                // Paced, so the first report comes at once and the rest may not.
                EXPECT_EQ(reports.empty(), size == 0);
                for (size_t i = 0; i < reports.size(); ++i) {
                    EXPECT_EQ(reports[i].second, 999);
                    EXPECT_LE(reports[i].first, static_cast<int64_t>(size));
                    if (i > 0) {
                        EXPECT_LT(reports[i - 1].first, reports[i].first);
                    }
                }
            }
        }
    }
}

// A failure names its stage and where in the stream it happened; the stages
// before it still got everything up to there, and the producer stops.
TEST(Pipeline, FailuresCarryStageAndOffset) {
    const std::string data = pattern(20 * 4096);
    struct Case {
        const char* name;
        int64_t readFailsAt, hashFailsAfter, sinkFailsAfter;
        Stage stage;
        int64_t offset;
        const char* message;
    };
    const Case cases[] = {
        {"source", 8 * 4096, -1, -1, Stage::source, 8 * 4096, "read broke"},
        {"hash", -1, 6 * 4096, -1, Stage::hash, 6 * 4096, "disk full"},
        {"sink", -1, -1, 4 * 4096, Stage::sink, 4 * 4096, "disk full"},
        {"sink before a later read failure", 12 * 4096, -1, 4 * 4096, Stage::sink, 4 * 4096, "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collect hash(c.hashFailsAfter), sink(c.sinkFailsAfter);
        StringReader src(data, 4096, c.readFailsAt);
        Pipeline pipe(kSmall, &hash, &sink, 1 << 20);
        EXPECT_FALSE(pipe.pump(Context::background(), src));
        auto r = pipe.finish();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().stage, c.stage);
        EXPECT_EQ(r.error().offset, (1 << 20) + c.offset) << "offsets count from where the stream starts";
        EXPECT_EQ(r.error().err.message(), c.message);
        EXPECT_TRUE(data.starts_with(sink.got));
        EXPECT_LE(static_cast<int64_t>(sink.got.size()), c.offset);
        EXPECT_LE(src.reads.load(), static_cast<int>((c.offset / 4096) + kSmall.slots + 2))
            << "the producer stops within the ring's length of the failure";
        EXPECT_FALSE(pipe.push({reinterpret_cast<const uint8_t*>(data.data()), 10})) << "later pieces are refused";
    }
}

// Cancellation is tested before each read; what was read is still hashed.
TEST(Pipeline, CancellationStopsTheSourceAndKeepsWhatWasRead) {
    const std::string data = pattern(50 * 4096);
    auto [ctx, cancel] = Context::background().withCancel();
    Collect hash;
    std::atomic<int64_t> seen = 0;
    Pipeline pipe(kSmall, &hash, nullptr, 0, [&, cancel = cancel](int64_t d, int64_t) {
        seen = d;
        if (d > 0) cancel();
    });
    StringReader src(data, 4096);
    auto s = pipe.pump(ctx, src);
    ASSERT_FALSE(s);
    EXPECT_TRUE(isCancelled(s.error()));
    auto r = pipe.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, Stage::source);
    EXPECT_TRUE(isCancelled(r.error().err));
    EXPECT_EQ(static_cast<int64_t>(hash.got.size()), r.error().offset) << "every byte read was hashed";
    EXPECT_LT(src.reads.load(), 50);
}

// The producer never gets more than the ring ahead of the slowest stage.
TEST(Pipeline, MemoryIsBoundedByTheRing) {
    struct Gate : Writer {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int writes = 0;
        // The first chunk passes on the producer's thread; the rest wait.
        Status write(std::span<const uint8_t>) override {
            std::unique_lock lock(mu);
            if (writes++ > 0) cv.wait(lock, [&] { return open; });
            return {};
        }
    } gate;
    const std::string data = pattern(40 * 4096);
    StringReader src(data, 4096);
    Pipeline pipe(kSmall, nullptr, &gate);
    std::thread producer([&] { (void)pipe.pump(Context::background(), src); });
    for (int i = 0; i < 50 && src.reads.load() < static_cast<int>(kSmall.slots) + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(src.reads.load(), static_cast<int>(kSmall.slots) + 1) << "a full ring holds the producer";
    {
        std::lock_guard lock(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    producer.join();
    auto r = pipe.finish();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, static_cast<int64_t>(data.size()));
}

// Pushed bytes that start mid-block end their first chunk on a block
// boundary of the file, so every later write can bypass the cache.
TEST(Pipeline, PushedStreamAlignsToTheFileOffset) {
    Collect sink;
    const std::string data = pattern(3 * 4096);
    Pipeline pipe(kSmall, nullptr, &sink, 100);
    ASSERT_TRUE(pipe.push({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
    ASSERT_TRUE(pipe.finish());
    ASSERT_FALSE(sink.sizes.empty());
    EXPECT_EQ(sink.sizes.front(), 4096u - 100);
    EXPECT_TRUE(sink.got == data);
}
