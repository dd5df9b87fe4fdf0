// Processing modes: requests, the quiet-host test and the pass that re-prepares.

#include "app/processor/processing_modes.hpp"

#include <chrono>
#include <exception>

namespace orvex::plugin {

ProcessingModes::ProcessingModes(ProcessingMode constructed) noexcept
    : fixed_mode_(constructed == ProcessingMode::Fixed), selected_(constructed), applied_(constructed) {}

ProcessingModes::Effect ProcessingModes::select(ProcessingMode mode) noexcept {
    // Fixed can be neither selected nor left; the empty effect starts no timer and announces
    // nothing.
    if (mode == ProcessingMode::Fixed || fixed_mode_) return {};
    const ProcessingMode next =
        live_allowed_.load(std::memory_order_acquire) ? mode : ProcessingMode::Mixing;
    selected_.store(next, std::memory_order_seq_cst);
    // Announces the state even when the same mode was chosen again, but asks for the timer only
    // while the selected and applied modes differ.
    return after_change();
}

ProcessingModes::Effect ProcessingModes::hold_back_live() noexcept {
    // Cleared before the selection is examined, so later select and restore calls turn Live into
    // Mixing even when nothing changes here.
    live_allowed_.store(false, std::memory_order_seq_cst);
    if (selected_.load(std::memory_order_acquire) != ProcessingMode::Live || fixed_mode_) return {};
    selected_.store(ProcessingMode::Mixing, std::memory_order_seq_cst);
    return after_change();
}

void ProcessingModes::restore(ProcessingMode mode) noexcept {
    if (fixed_mode_ || mode == ProcessingMode::Fixed) return;
    if (mode == ProcessingMode::Live && !live_allowed_.load(std::memory_order_acquire)) mode = ProcessingMode::Mixing;
    selected_.store(mode, std::memory_order_seq_cst);
}

bool ProcessingModes::host_callbacks_quiet(std::uint64_t count, std::int64_t now_ns) noexcept {
    // With a 1000 ms interval, count 500 first seen at 0 ms gives false, again at 975 ms false,
    // and at 1000 ms true; a changed count restarts the wait.
    if (quiet_callback_count_ && *quiet_callback_count_ == count)
        return now_ns - last_callback_check_ns_ >= quiet_interval_ms_ * 1000000;
    quiet_callback_count_ = count;
    last_callback_check_ns_ = now_ns;
    return false;
}

bool ProcessingModes::host_callbacks_quiet(std::uint64_t count) noexcept {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return host_callbacks_quiet(count, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void ProcessingModes::set_host_quiet_interval(std::int64_t milliseconds) noexcept {
    quiet_interval_ms_ = milliseconds;
    quiet_callback_count_.reset();
}

bool ProcessingModes::apply_pending(const AudioCallbackActivity& activity, const Preparation& preparation) {
    if (!pending() || !preparation.prepared) {
        mode_switching_.store(false, std::memory_order_seq_cst);
        quiet_callback_count_.reset();
        return true;
    }
    if (preparation.prepared_offline) {
        mode_switching_.store(false, std::memory_order_seq_cst);
        return false;
    }
    const std::uint64_t count = activity.audio_callback_count.load(std::memory_order_acquire);
    const bool quiet = preparation.now_ns ? host_callbacks_quiet(count, preparation.now_ns()) : host_callbacks_quiet(count);
    // A stopped transport is enough; while it plays, the host must be quiet too. Lowering the flag
    // lets callbacks sound during the wait.
    if (activity.transport_playing.load(std::memory_order_acquire) && !quiet) {
        mode_switching_.store(false, std::memory_order_seq_cst);
        return false;
    }
    // Raised before looking for a running callback: one that is still inside ends this pass with
    // the flag up, and the next pass tries again.
    mode_switching_.store(true, std::memory_order_seq_cst);
    if (activity.in_audio_callback.load(std::memory_order_seq_cst)) return false;
    // A callback may have come and gone since the quiet check; a moved count while playing shows
    // that, so the pass backs out.
    if (activity.transport_playing.load(std::memory_order_acquire) &&
        activity.audio_callback_count.load(std::memory_order_acquire) != count) {
        mode_switching_.store(false, std::memory_order_seq_cst);
        return false;
    }
    try {
        if (preparation.prepare) preparation.prepare();
    } catch (const std::exception& error) {
        // mode_switching stays set: silence until a later pass clears it.
        if (preparation.set_engine_detail)
            preparation.set_engine_detail(std::string("Mode preparation failed: ") + error.what());
        return true;
    }
    mode_switching_.store(false, std::memory_order_seq_cst);
    // False when another mode was selected during the preparation, which keeps the timer running.
    return !pending();
}

}  // namespace orvex::plugin
