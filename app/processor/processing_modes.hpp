#pragma once
// Processing modes: the requested and the applied mode of an audio processor, and the
// safe moment to apply a request. A request only takes effect through a new
// preparation, and a processor never re-prepares while the host plays: the message
// thread's 25 ms timer calls `apply_pending` until the transport stops or the host has
// made no audio callback for the quiet interval. A processor constructed in the fixed
// mode ignores every request.
//
// The mode fields are atomics because the audio callback reads them; `mode_switching`
// is the one hand-shake with it (once set, the callback plays silence and leaves the
// engine paths alone). Everything else runs on the message thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/processor/audio_profile.hpp"

namespace orvex::plugin {

// Kept by the audio callback, read by the mode timer.
struct AudioCallbackActivity {
    std::atomic<bool> in_audio_callback{false};
    std::atomic<bool> transport_playing{false};
    std::atomic<std::uint64_t> audio_callback_count{0};
};

class ProcessingModes {
public:
    static constexpr int kTimerIntervalMs = 25;

    // What the processor must do after a request.
    struct Effect {
        bool start_timer = false;     // start the 25 ms mode timer
        bool announce_state = false;  // tell the host that non-parameter state changed
    };
    // The processor's side of a pass.
    struct Preparation {
        bool prepared = false;
        bool prepared_offline = false;
        // Re-prepares with the last prepared rate and block size (and so calls
        // `mark_applied`); may throw.
        std::function<void()> prepare;
        // Sets the engine detail text.
        std::function<void(std::string)> set_engine_detail;
        // Steady clock in nanoseconds (empty: the system's steady clock).
        std::function<std::int64_t()> now_ns;
    };

    explicit ProcessingModes(ProcessingMode constructed) noexcept;

    Effect select(ProcessingMode mode) noexcept;
    Effect hold_back_live() noexcept;
    bool pending() const noexcept {
        return selected_.load(std::memory_order_acquire) != applied_.load(std::memory_order_acquire);
    }
    // One attempt; true when nothing is left to do (the timer stops).
    bool apply_pending(const AudioCallbackActivity& activity, const Preparation& preparation);
    // True when the callback count has not moved for the quiet interval between two checks.
    bool host_callbacks_quiet(std::uint64_t count, std::int64_t now_ns) noexcept;
    bool host_callbacks_quiet(std::uint64_t count) noexcept;
    void set_host_quiet_interval(std::int64_t milliseconds) noexcept;

    // A preparation applies the selected mode.
    void mark_applied() noexcept { applied_.store(selected_.load(std::memory_order_acquire), std::memory_order_seq_cst); }
    // A restored state selects a mode directly (the processor then starts the timer when pending).
    void restore(ProcessingMode mode) noexcept;

    bool fixed_mode() const noexcept { return fixed_mode_; }
    bool live_allowed() const noexcept { return live_allowed_.load(std::memory_order_acquire); }
    ProcessingMode selected() const noexcept { return selected_.load(std::memory_order_acquire); }
    ProcessingMode applied() const noexcept { return applied_.load(std::memory_order_acquire); }
    bool mode_switching() const noexcept { return mode_switching_.load(std::memory_order_acquire); }
    // The end of a preparation: callbacks play again.
    void clear_switching() noexcept { mode_switching_.store(false, std::memory_order_seq_cst); }

private:
    Effect after_change() const noexcept { return {pending(), true}; }

    const bool fixed_mode_;
    std::atomic<ProcessingMode> selected_;
    std::atomic<ProcessingMode> applied_;
    std::atomic<bool> live_allowed_{true};
    std::atomic<bool> mode_switching_{false};
    std::optional<std::uint64_t> quiet_callback_count_;
    std::int64_t last_callback_check_ns_ = 0;
    std::int64_t quiet_interval_ms_ = 1000;
};

}  // namespace orvex::plugin
