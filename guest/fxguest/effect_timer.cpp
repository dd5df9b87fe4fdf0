/*
 * Bounds effect calls with the process's single ITIMER_REAL, which EffectTimer arms and disarms,
 * so guards must not overlap: the inner one's end would stop the outer one's timer.
 */
#include "effect_timer.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/time.h>

#include "error.hpp"

namespace orvex::host {

bool armEffectTimer(int timeoutMs) noexcept {
    itimerval value{};
    // 1500 ms becomes 1 s and 500000 us; 0 would disarm the timer.
    value.it_value.tv_sec = timeoutMs / 1000;
    value.it_value.tv_usec = (timeoutMs % 1000) * 1000;
    return ::setitimer(ITIMER_REAL, &value, nullptr) == 0;
}

void disarmEffectTimer() noexcept {
    itimerval zero{};
    (void)::setitimer(ITIMER_REAL, &zero, nullptr);
}

EffectTimer::EffectTimer(int timeoutMs, const char* failurePrefix) {
    if (!armEffectTimer(timeoutMs)) {
        fail(ExitCode::Internal, "timer_setup_failed", std::string(failurePrefix) + std::strerror(errno));
    }
}

}  // namespace orvex::host
