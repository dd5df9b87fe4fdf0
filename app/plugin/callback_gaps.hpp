// Tells, at each audio callback, whether input was missed before it: the device skipped
// periods (an overrun) or the callback came so late that a period's audio cannot have been
// delivered. The tuner feed marks such a hole so that the page never analyses a window that
// spans it.
//
// It compares the wall-clock time since the feed started with the audio time the callbacks
// delivered. Their difference ("lateness") only moves with jitter while callbacks keep
// pace; a hole makes it jump by at least one period and stay there. The floor is the
// earliest a callback has come, following slow clock drift; a hole is lateness of more than
// three quarters of a block above it at two callbacks in a row (so jitter of up to a
// quarter block either way is never one). Callbacks driven faster than real time (offline
// rendering, a test's loop) keep lowering the floor, and the detector says nothing until a
// half second of audio has come at real-time pace.
//
// REAL-TIME: no allocation, no locks; called on the audio thread only.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orvex::plugin {

class CallbackGaps {
public:
    // `now_ns`: the callback's start on a monotonic clock; `block_ns`: the audio it carries.
    // True at the callback that shows a hole before the one before it: a callback late by
    // more than three quarters of a block is a suspect, and the next one late as well
    // confirms it (one late callback that the next catches up with is jitter, not a hole).
    bool missed(std::uint64_t now_ns, double block_ns) noexcept {
        if (!started_ || now_ns < start_ns_) {
            restart(now_ns, block_ns);
            window_ = dropped_ = 0.0;
            paced_ = false;
            return false;
        }
        const double late = static_cast<double>(now_ns - start_ns_) - audio_ns_;
        bool gap = false;
        if (late < floor_) {
            dropped_ += floor_ - late;
            floor_ = late;
            suspect_ = false;
        } else if (paced_ && late - floor_ > kLateShare * block_ns) {
            gap = suspect_;
            suspect_ = true;
        } else {
            suspect_ = false;
            floor_ += std::min(late - floor_, block_ns * kDriftPerBlock);
        }
        window_ += block_ns;
        if (window_ >= kWindowNs) {
            const bool was = paced_;
            paced_ = dropped_ < kPacedShare * window_;
            if (paced_ && !was) floor_ = late;  // a hole before the pace was known is not one now
            window_ = dropped_ = 0.0;
        }
        if (gap) restart(now_ns, block_ns);
        else audio_ns_ += block_ns;
        return gap;
    }
    void reset() noexcept { started_ = false; }

private:
    static constexpr double kLateShare = 0.75;
    static constexpr double kDriftPerBlock = 1.0e-3;
    static constexpr double kWindowNs = 0.5e9;
    static constexpr double kPacedShare = 0.1;

    void restart(std::uint64_t now_ns, double block_ns) noexcept {
        started_ = true;
        suspect_ = false;
        start_ns_ = now_ns;
        audio_ns_ = block_ns;
        floor_ = 0.0;
    }

    bool started_ = false;
    bool paced_ = false;
    bool suspect_ = false;
    std::uint64_t start_ns_ = 0;
    double audio_ns_ = 0.0;
    double floor_ = 0.0;
    double window_ = 0.0;
    double dropped_ = 0.0;
};

}  // namespace orvex::plugin
