#include "util/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/file_hints.h"

namespace vesk {

void Pipeline::Free::operator()(uint8_t* p) const { std::free(p); }

Pipeline::Pipeline(PipelineShape shape, Writer* hash, Writer* sink, int64_t offset, ProgressFunc progress,
                   int64_t total)
    : shape_(shape), base_(offset), progress_(std::move(progress)), total_(total), lens_(shape.slots),
      starts_(shape.slots) {
    if (hash) stages_.push_back({hash, Stage::hash});
    if (sink) stages_.push_back({sink, Stage::sink});
    size_t bytes = shape_.chunk * shape_.slots;
    size_t align = shape_.hugePages ? kHugePageSize : shape_.align;
    ring_.reset(static_cast<uint8_t*>(std::aligned_alloc(align, (bytes + align - 1) / align * align)));
    if (ring_ && shape_.hugePages) adviseHugePages(ring_.get(), bytes);
    size_t head = static_cast<size_t>(offset % static_cast<int64_t>(shape_.align));
    cap_ = head == 0 ? shape_.chunk : shape_.align - head;
}

Pipeline::~Pipeline() {
    if (!finished_) (void)finish();
}

int64_t Pipeline::done() const {
    std::lock_guard lock(mu_);
    return bytes_[stages_.size()];
}

Status Pipeline::failed() {
    std::lock_guard lock(mu_);
    if (failure_) return fail(failure_->err);
    return {};
}

// Waits until the slot to fill next has gone through every stage.
Status Pipeline::waitFree() {
    if (!ring_) return fail(systemError(ENOMEM));
    if (sourceFailure_) return fail(sourceFailure_->err);
    std::unique_lock lock(mu_);
    auto room = [&] { return counts_[0] - counts_[stages_.size()] < shape_.slots || failure_; };
    if (!room()) {
        producerWaits_ = true;
        cv_[0].wait(lock, room);
        producerWaits_ = false;
    }
    if (failure_) return fail(failure_->err);
    return {};
}

void Pipeline::hand() {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        uint64_t n = counts_[0];
        lens_[n % shape_.slots] = used_;
        starts_[n % shape_.slots] = received_ - static_cast<int64_t>(used_);
        counts_[0] = n + 1;
        bytes_[0] += static_cast<int64_t>(used_);
        // One chunk alone is handled at the end on this thread: threads
        // cost more than a small stream.
        if (threads_.empty() && counts_[0] > 1 && !stages_.empty()) {
            for (size_t k = 0; k < stages_.size(); ++k)
                threads_.emplace_back([this, k] { stageLoop(k); });
        }
        wake = counts_[0] >= wakeAt_[1];
    }
    // Waking a stage for every chunk would cost more than the chunk's work.
    if (wake) cv_[1].notify_one();
    used_ = 0;
    cap_ = shape_.chunk;
    // The first chunk goes through every stage here, so the first report
    // comes right after it, before the next read.
    if (counts_[0] == 1) {
        for (size_t k = 0; k < stages_.size(); ++k)
            if (!runStage(k, 0, 1)) break;
        report();
    }
}

Status Pipeline::push(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        if (used_ == 0)
            if (auto s = waitFree(); !s) return s;
        size_t take = std::min(bytes.size(), cap_ - used_);
        std::memcpy(slot(counts_[0]) + used_, bytes.data(), take);
        used_ += take;
        received_ += static_cast<int64_t>(take);
        bytes = bytes.subspan(take);
        if (used_ == cap_) hand();
    }
    report();
    return failed();
}

Status Pipeline::pump(const Context& ctx, Reader& src) {
    for (;;) {
        if (auto s = waitFree(); !s) return s;
        // What was read before stays in the ring and still goes through.
        if (auto e = ctx.err()) {
            sourceFailure_ = StageFailure{Stage::source, base_ + received_, *e};
            return fail(*e);
        }
        auto n = src.read({slot(counts_[0]), cap_});
        if (!n) {
            sourceFailure_ = StageFailure{Stage::source, base_ + received_, n.error()};
            return fail(n.error());
        }
        if (*n == 0) return {};
        used_ = *n;
        received_ += static_cast<int64_t>(*n);
        hand();
        report();
    }
}

void Pipeline::tick() { report(); }

// At once the first time bytes went through, then when strictly more than
// 100 ms have passed.
void Pipeline::report() {
    if (!progress_) return;
    int64_t now = done();
    if (now == reported_) return;
    if (!pacer_.due()) return;
    reported_ = now;
    progress_(base_ + now, total_);
}

// Runs stage k over slots [from, to), in runs that lie side by side in the
// ring: a run ends at a short chunk, at `run` slots and at the ring's end.
Status Pipeline::runStage(size_t k, uint64_t from, uint64_t to) {
    uint64_t start = from;
    size_t bytes = 0;
    for (uint64_t n = from; n < to;) {
        size_t len = lens_[n % shape_.slots];
        ++n;
        bytes += len;
        if (len == shape_.chunk && n < to && n % shape_.run != 0 && n % shape_.slots != 0) continue;
        if (auto w = stages_[k].writer->write({slot(start), bytes}); !w) {
            std::lock_guard lock(mu_);
            StageFailure f{stages_[k].kind, base_ + starts_[start % shape_.slots], w.error()};
            if (!failure_ || failure_->offset > f.offset) failure_ = f;
            return fail(w.error());
        }
        {
            std::lock_guard lock(mu_);
            counts_[k + 1] = n;
            bytes_[k + 1] += static_cast<int64_t>(bytes);
        }
        start = n;
        bytes = 0;
    }
    return {};
}

void Pipeline::stageLoop(size_t k) {
    const bool last = k + 1 == stages_.size();
    uint64_t next;
    {
        std::lock_guard lock(mu_);
        next = counts_[k + 1];
    }
    for (;;) {
        uint64_t end;
        {
            std::unique_lock lock(mu_);
            auto ready = [&](uint64_t want) { return counts_[k] >= want || ended_[k] || failure_.has_value(); };
            uint64_t runEnd = next - next % shape_.run + shape_.run;
            wakeAt_[k + 1] = next + 1;
            cv_[k + 1].wait(lock, [&] { return ready(next + 1); });
            // Gather a whole run if it comes soon; a slow stream still goes
            // through, and is reported, as it arrives.
            if (shape_.gather.count() > 0 && !ready(runEnd)) {
                wakeAt_[k + 1] = runEnd;
                cv_[k + 1].wait_for(lock, shape_.gather, [&] { return ready(runEnd); });
            }
            wakeAt_[k + 1] = kNever;
            if (failure_ || counts_[k] == next) {
                ended_[k + 1] = true;
                lock.unlock();
                if (!last) cv_[k + 2].notify_one();
                cv_[0].notify_one();
                return;
            }
            end = std::min(counts_[k], runEnd);
        }
        auto s = runStage(k, next, end);
        bool wakeNext = false, wakeProducer = false;
        {
            std::lock_guard lock(mu_);
            next = counts_[k + 1];
            wakeNext = !last && (counts_[k + 1] >= wakeAt_[k + 2] || !s);
            wakeProducer = (last || !s) && producerWaits_;
        }
        if (wakeNext) cv_[k + 2].notify_one();
        if (wakeProducer || !s) cv_[0].notify_one();
        if (!s) {
            // Every stage and the producer stop at the failure.
            for (auto& cv : cv_)
                cv.notify_all();
            std::lock_guard lock(mu_);
            ended_[k + 1] = true;
            return;
        }
    }
}

std::expected<int64_t, StageFailure> Pipeline::finish() {
    if (finished_) {
        std::lock_guard lock(mu_);
        if (failure_) return std::unexpected(*failure_);
        if (sourceFailure_) return std::unexpected(*sourceFailure_);
        return bytes_[stages_.size()];
    }
    finished_ = true;
    if (used_ > 0) hand();
    if (threads_.empty()) {
        // Everything there is lies in the ring: run the stages here.
        uint64_t handed = counts_[0];
        for (size_t k = 0; k < stages_.size(); ++k) {
            bool stop;
            {
                std::lock_guard lock(mu_);
                stop = failure_.has_value();
            }
            if (stop || !runStage(k, counts_[k + 1], handed)) break;
        }
    } else {
        {
            std::lock_guard lock(mu_);
            ended_[0] = true;
        }
        cv_[1].notify_one();
        for (auto& t : threads_)
            t.join();
    }
    {
        // A stage's failure lies before anything the source had not read.
        std::lock_guard lock(mu_);
        if (failure_) return std::unexpected(*failure_);
    }
    if (sourceFailure_) return std::unexpected(*sourceFailure_);
    report();
    return done();
}

} // namespace vesk
