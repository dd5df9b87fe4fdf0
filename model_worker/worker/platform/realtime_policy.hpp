#pragma once
// Real-time scheduling of the worker's one thread for 128-frame periods at 44100 Hz.
//
// The time-constraint policy becomes SCHED_FIFO at a fixed priority where the host permits
// it. ORVEX_REALTIME_POLICY set to "off" or "refuse" makes every request fail and
// "simulate" makes it succeed without touching the scheduler (tests).
#include <cstdint>

namespace orvex::model_worker::platform {

struct Timebase {
    std::uint32_t numer = 0;
    std::uint32_t denom = 0;
};
// nanoseconds = units * numer / denom; CLOCK_MONOTONIC counts nanoseconds (1/1).
bool timebase_info(Timebase& timebase) noexcept;

// Quality-of-service classes; no such classes here, so both always succeed.
bool raise_to_user_interactive() noexcept;
void lower_to_default() noexcept;

// Time-constraint policy of the calling thread in absolute-time units. True when applied.
bool set_time_constraint_policy(std::uint32_t period, std::uint32_t computation, std::uint32_t constraint,
                                bool preemptible) noexcept;

}  // namespace orvex::model_worker::platform
