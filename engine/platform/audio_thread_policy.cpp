#include "audio_thread_policy.hpp"

namespace orvex::service {

bool ScopedAudioThreadPolicy::arm(std::uint64_t period_ns, std::uint64_t computation_ns,
                                  std::uint64_t constraint_ns) noexcept {
    if (thread_ != 0) return true;
    if (computation_ns == 0 || computation_ns > constraint_ns) return false;
    if (period_ns > 10'000'000 || constraint_ns > period_ns) return false;
    platform::Timebase timebase;
    if (!platform::read_timebase(timebase) || timebase.numerator == 0 || timebase.denominator == 0) {
        return false;
    }
    // All durations are at most 10 ms here, so the products cannot overflow.
    const auto to_units = [&](std::uint64_t ns) {
        return ns * timebase.denominator / timebase.numerator;
    };
    const std::uint64_t period = to_units(period_ns);
    const std::uint64_t computation = to_units(computation_ns);
    const std::uint64_t constraint = to_units(constraint_ns);
    if (computation == 0 || period > UINT32_MAX) return false;
    platform::ArmedThreadPolicy held;
    if (!platform::apply_time_constraint_policy(period, computation, constraint, held)) return false;
    held_ = held;
    thread_ = held.thread;
    return true;
}

void ScopedAudioThreadPolicy::reset() noexcept {
    if (thread_ == 0) {
        // Nothing armed, but RealtimeKit may have been asked for this thread: what it
        // grants now is given back rather than kept unasked-for.
        platform::decline_realtime_answer();
        return;
    }
    platform::restore_standard_policy(held_);
    thread_ = 0;
}

}  // namespace orvex::service
