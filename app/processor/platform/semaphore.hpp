#pragma once
// A counting semaphore with timed waits on the monotonic clock, for waking the graph
// runtime's worker and for the private large-buffer hand-off. Signalling is safe on the
// audio thread (no allocation, no lock).

#include <cstdint>
#include <memory>

namespace orvex::plugin::platform {

class Semaphore {
public:
    // Initial count 0. Throws std::runtime_error when the host cannot make one.
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal() noexcept;
    // Waits at most `timeout_ns`; an interrupted wait is resumed with the time left.
    // True when a signal was taken; false on time-out or another error.
    bool wait_for(std::uint64_t timeout_ns) noexcept;
    // Takes a pending signal without waiting.
    bool try_wait() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::plugin::platform
