#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace vesk {

// The stages a stream passes through, in this order.
enum class Stage { source, hash, sink };

// A failure of the stream: which stage, at which byte, and why.
struct StageFailure {
    Stage stage;
    int64_t offset;
    Error err;
};

// How the ring is laid out and how its stages take their chunks.
struct PipelineShape {
    size_t chunk = kCopyChunk; // bytes per slot, a multiple of `align`
    size_t slots = 4;
    size_t run = 1;                      // slots a stage takes at once at most, side by side in the ring
    std::chrono::milliseconds gather{0}; // how long a stage waits for a whole run before taking less
    size_t align = 4096;                 // of the slots' memory, and of file offsets for direct writes
    bool hugePages = false;              // worth it for rings of many MiB touched again and again
};

// One bounded stream of bytes: a producer fills a fixed ring of aligned
// slots, a hash stage and a sink stage (either may be absent) take them in
// order on threads of their own, so that reading, hashing and writing
// overlap while memory stays at the ring's size. A stream of one chunk runs
// on the caller's thread alone. A failing stage stops every stage; the
// source's failure stops only the source, and what it read before still
// goes through. The failure first in stream order is the one returned.
class Pipeline {
public:
    // `offset` is where the stream starts in its file: with push(), the first
    // chunk ends where the file offset is aligned, so every later run can be
    // written directly. Offsets in failures and progress count from it.
    Pipeline(PipelineShape shape, Writer* hash, Writer* sink, int64_t offset = 0, ProgressFunc progress = {},
             int64_t total = 0);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Copies bytes into the ring; fails once any stage has failed.
    Status push(std::span<const uint8_t> bytes);
    // Reads the source into the ring until it ends, testing the context
    // before each read. Fails at the first failure of any stage.
    Status pump(const Context& ctx, Reader& src);
    // Reports bytes through every stage meanwhile, also while nothing arrives.
    void tick();
    // Hands on the last chunk and waits for the stages, then reports what
    // is done if it is due. The bytes through every stage, or the failure
    // that came first in the stream.
    std::expected<int64_t, StageFailure> finish();

    // Bytes taken in by the producer, and bytes through every stage.
    int64_t received() const { return received_; }
    int64_t done() const;

private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    static constexpr uint64_t kNever = UINT64_MAX;
    static constexpr size_t kMaxStages = 2;

    uint8_t* slot(uint64_t n) const { return ring_.get() + (n % shape_.slots) * shape_.chunk; }
    Status waitFree();
    Status failed();
    void hand();
    void stageLoop(size_t k);
    Status runStage(size_t k, uint64_t from, uint64_t to);
    void report();

    PipelineShape shape_;
    struct StageOf {
        Writer* writer;
        Stage kind;
    };
    std::vector<StageOf> stages_;
    int64_t base_;
    ProgressFunc progress_;
    int64_t total_;
    ReportPacer pacer_;
    std::unique_ptr<uint8_t, Free> ring_;
    std::vector<size_t> lens_;
    std::vector<int64_t> starts_; // stream offset of each slot's first byte

    // The producer's own.
    size_t cap_;      // of the slot being filled
    size_t used_ = 0; // of the slot being filled
    int64_t received_ = 0;
    int64_t reported_ = 0;
    bool finished_ = false;
    std::optional<StageFailure> sourceFailure_;

    mutable std::mutex mu_;
    std::array<std::condition_variable, kMaxStages + 1> cv_; // [0] the producer, [k + 1] stage k
    // counts_[0]: slots handed by the producer; counts_[k + 1]: slots through stage k.
    std::array<uint64_t, kMaxStages + 1> counts_{};
    std::array<int64_t, kMaxStages + 1> bytes_{};
    std::array<uint64_t, kMaxStages + 1> wakeAt_{kNever, kNever, kNever};
    std::array<bool, kMaxStages + 1> ended_{};
    bool producerWaits_ = false;
    std::optional<StageFailure> failure_;
    std::vector<std::thread> threads_;
};

} // namespace vesk
