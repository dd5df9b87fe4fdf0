#pragma once
// Waits that the side stopping a module's pools can end at once: a job that blocks on a
// socket or a transfer registers how to break its wait (shut the socket down, cancel the
// transfer) for as long as it waits, and `StoppingWaits` (held while the module's pools
// stop) breaks every registered wait and every one registered until it ends. A job whose
// wait was broken sees its read fail as if the peer had gone, and ends.
//
// Plain C++ (no JUCE), so that the transports include it too. One registry per module:
// the function and its static are the module's own, as the pools' registry is.
//
//   orvex::StoppableWait wait([fd] { ::shutdown(fd, SHUT_RDWR); });
//   ... a blocking recv on fd ...
//
// The interruption runs on the stopping thread, under the registry's lock: it must be
// quick and must not block (shutdown, an atomic store, a wake-up call).

#include <functional>
#include <list>
#include <mutex>

namespace orvex {

namespace stoppable_waits_detail {

struct Registry {
    std::mutex mutex;
    std::list<const std::function<void()>*> waits;
    int stopping = 0;  // how many stops are under way
};

inline Registry& registry() {
    static Registry shared;
    return shared;
}

}  // namespace stoppable_waits_detail

// One wait, registered for the life of the object; its interruption is never called after
// the destructor returns.
class StoppableWait {
public:
    explicit StoppableWait(std::function<void()> interrupt) : interrupt_(std::move(interrupt)) {
        auto& shared = stoppable_waits_detail::registry();
        std::lock_guard lock(shared.mutex);
        at_ = shared.waits.insert(shared.waits.end(), &interrupt_);
        if (shared.stopping > 0) interrupt_();
    }
    ~StoppableWait() {
        auto& shared = stoppable_waits_detail::registry();
        std::lock_guard lock(shared.mutex);
        shared.waits.erase(at_);
    }
    StoppableWait(const StoppableWait&) = delete;
    StoppableWait& operator=(const StoppableWait&) = delete;

private:
    std::function<void()> interrupt_;
    std::list<const std::function<void()>*>::iterator at_;
};

// While one lives, every registered wait is broken, the new ones as they register.
class StoppingWaits {
public:
    StoppingWaits() {
        auto& shared = stoppable_waits_detail::registry();
        std::lock_guard lock(shared.mutex);
        ++shared.stopping;
        for (const auto* interrupt : shared.waits) (*interrupt)();
    }
    ~StoppingWaits() {
        auto& shared = stoppable_waits_detail::registry();
        std::lock_guard lock(shared.mutex);
        --shared.stopping;
    }
    StoppingWaits(const StoppingWaits&) = delete;
    StoppingWaits& operator=(const StoppingWaits&) = delete;

    // Whether a stop is under way.
    static bool under_way() {
        auto& shared = stoppable_waits_detail::registry();
        std::lock_guard lock(shared.mutex);
        return shared.stopping > 0;
    }
};

}  // namespace orvex
