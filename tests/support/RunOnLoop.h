#pragma once

#include <future>
#include <utility>

#include "platform/EventLoop.h"

namespace velmora::testing {

/// Runs `fn` on `loop` and waits for its result: how a test thread reads or drives what lives
/// on a session's main loop. Called on the loop itself, it runs `fn` at once.
template <class Fn>
auto runOn(EventLoop& loop, Fn fn) -> decltype(fn()) {
    if (loop.isCurrent()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    loop.post([&task] { task(); });
    return result.get();
}

}  // namespace velmora::testing
