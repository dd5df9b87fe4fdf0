#pragma once
// Time-constraint scheduling of one audio thread, held by a scope object.

#include <cstdint>

#include "realtime_thread_policy.hpp"

namespace orvex::service {

class ScopedAudioThreadPolicy {
public:
    ScopedAudioThreadPolicy() noexcept = default;
    ~ScopedAudioThreadPolicy() { reset(); }
    ScopedAudioThreadPolicy(const ScopedAudioThreadPolicy&) = delete;
    ScopedAudioThreadPolicy& operator=(const ScopedAudioThreadPolicy&) = delete;

    // Puts the calling thread under the time-constraint policy. Returns true when it is
    // (or already was) armed; false when the durations are refused or the host refuses.
    bool arm(std::uint64_t period_ns, std::uint64_t computation_ns, std::uint64_t constraint_ns) noexcept;

    // Gives the armed thread its standard policy back. Call it on, or on behalf of, the
    // thread that armed it. When not armed, declines on the calling thread what RealtimeKit
    // may still grant it (see platform::decline_realtime_answer).
    void reset() noexcept;

    bool armed() const noexcept { return thread_ != 0; }
    std::uint32_t thread() const noexcept { return thread_; }

private:
    std::uint32_t thread_ = 0;
    orvex::platform::ArmedThreadPolicy held_{};
};

}  // namespace orvex::service
