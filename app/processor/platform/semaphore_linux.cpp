/*
 * Wraps an unnamed POSIX semaphore whose waits resume after an interrupting signal handler; a
 * timed wait turns its timeout into one absolute monotonic end time, so resuming does not lengthen
 * it.
 */
#include "app/processor/platform/semaphore.hpp"

#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <stdexcept>

namespace orvex::plugin::platform {

struct Semaphore::Impl {
    sem_t semaphore;
};

Semaphore::Semaphore() : impl_(std::make_unique<Impl>()) {
    if (::sem_init(&impl_->semaphore, 0, 0) != 0) throw std::runtime_error("cannot create a semaphore");
}

Semaphore::~Semaphore() { ::sem_destroy(&impl_->semaphore); }

void Semaphore::signal() noexcept { ::sem_post(&impl_->semaphore); }

bool Semaphore::try_wait() noexcept {
    while (::sem_trywait(&impl_->semaphore) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool Semaphore::wait_for(std::uint64_t timeout_ns) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond parts can carry: 0.7 s on the clock plus a timeout of 1.5 s gives a total of
    // 1200000000, so two seconds are added and tv_nsec is 200000000.
    const std::uint64_t total = static_cast<std::uint64_t>(now.tv_nsec) + timeout_ns % 1000000000u;
    timespec until{};
    until.tv_sec = now.tv_sec + static_cast<time_t>(timeout_ns / 1000000000u + total / 1000000000u);
    until.tv_nsec = static_cast<long>(total % 1000000000u);
    while (::sem_clockwait(&impl_->semaphore, CLOCK_MONOTONIC, &until) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace orvex::plugin::platform
