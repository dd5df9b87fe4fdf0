// The one-shot real-time interval timer that bounds effect calls. Its expiry raises
// SIGALRM, which the fatal-signal handler turns into the time-out exit.
#pragma once

namespace orvex::host {

// Arms ITIMER_REAL once for `timeoutMs`; false (errno set) when the call fails.
bool armEffectTimer(int timeoutMs) noexcept;
void disarmEffectTimer() noexcept;

// Arms on construction (throwing Internal "timer_setup_failed" with `failurePrefix`
// followed by the system's text), disarms on destruction.
class EffectTimer {
public:
    EffectTimer(int timeoutMs, const char* failurePrefix);
    EffectTimer(const EffectTimer&) = delete;
    EffectTimer& operator=(const EffectTimer&) = delete;
    ~EffectTimer() { disarmEffectTimer(); }
};

}  // namespace orvex::host
