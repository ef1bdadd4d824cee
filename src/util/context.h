#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "util/error.h"

namespace vesk {

using Clock = std::chrono::steady_clock;

// Cancellation plus an optional deadline, derived from a parent. Copies share
// state. Work polls done()/err() between chunks; children see a parent's end.
class Context {
public:
    // Never cancelled and without a deadline.
    static Context background();

    // A child that ends when the returned cancel function is called or the parent ends.
    std::pair<Context, std::function<void()>> withCancel() const;
    // A child that also ends at the given time (or the parent's, whichever is first).
    std::pair<Context, std::function<void()>> withDeadline(Clock::time_point deadline) const;
    std::pair<Context, std::function<void()>> withTimeout(Clock::duration timeout) const;

    bool done() const { return err().has_value(); }
    // cancelled or deadline exceeded once ended, else nothing.
    std::optional<Error> err() const;
    // The earliest deadline along the chain.
    std::optional<Clock::time_point> deadline() const;
    // Blocks up to `d`; returns early when the context ends.
    void sleepFor(Clock::duration d) const;

    struct State;

private:
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

} // namespace vesk
