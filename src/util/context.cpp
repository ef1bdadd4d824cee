/*
 * Implements contexts as a chain of shared states, each holding its parent, which a child never
 * changes; err() and deadline() walk from the context to the root on every call, so a parent's
 * cancellation or deadline reaches each descendant without any notification.
 */
#include "util/context.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace vesk {

struct Context::State {
    std::shared_ptr<State> parent;
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
};

Context Context::background() {
    // All background contexts share this one state, which has no deadline and no cancel function.
    static const auto root = std::make_shared<State>();
    return Context(root);
}

std::pair<Context, std::function<void()>> Context::withCancel() const {
    auto s = std::make_shared<State>();
    s->parent = state_;
    // The cancel function holds only a weak reference, so it does not keep the state alive and
    // does nothing once every copy is gone.
    std::weak_ptr<State> weak = s;
    return {Context(s), [weak] {
                if (auto st = weak.lock()) st->cancelled = true;
            }};
}

std::pair<Context, std::function<void()>> Context::withDeadline(Clock::time_point deadline) const {
    auto [ctx, cancel] = withCancel();
    ctx.state_->deadline = deadline;
    return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
}

std::optional<Error> Context::err() const {
    auto now = Clock::now();
    for (const State* s = state_.get(); s; s = s->parent.get()) {
        // Cancellation is tested before the deadline at each level, nearest first, so a cancelled
        // child under an expired parent reports cancelled.
        if (s->cancelled) return Error::cancelled();
        if (s->deadline && now >= *s->deadline) return Error::deadlineExceeded();
    }
    return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const {
    std::optional<Clock::time_point> best;
    for (const State* s = state_.get(); s; s = s->parent.get())
        if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
    return best;
}

void Context::sleepFor(Clock::duration d) const {
    auto until = Clock::now() + d;
    while (!done()) {
        auto now = Clock::now();
        if (now >= until) return;
        // Sleeps in slices of at most 10 ms so an ended context is noticed quickly; 25 ms sleeps
        // as 10, 10 and 5.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
}

} // namespace vesk
