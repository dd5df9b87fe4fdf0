// Graph runtime: the audio thread's side of the exchange (REAL-TIME: no lock, no
// allocation; everything shared with the worker is atomic).

#include <algorithm>
#include <cmath>

#include "app/processor/finite_samples.hpp"
#include "app/processor/graph_runtime.hpp"

namespace orvex::plugin {
namespace {

// Fixed chunk size that sizes the stack buffers in `process`, so a host block of whatever length
// is handled without allocating. 600 frames run as 256, 256 and 88.
constexpr std::size_t kChunk = 256;

}  // namespace

// Turns the profile's latency, in host frames, into a time from now: 480 frames at 48000 Hz gives
// 10,000,000 ns. A host rate of 0 counts as 1, which avoids a division by zero.
std::uint64_t GraphRuntime::deadline_from_now() const noexcept {
    return private_q1024_now_ns() +
           static_cast<std::uint64_t>(profile_.latency) * 1000000000ull / std::max<std::uint32_t>(profile_.host_rate, 1);
}

// Call this after a block has been pushed. The fence keeps the read of the waiting flag from
// moving ahead of that push; otherwise a worker that is just going to sleep could be missed. The
// exchange takes the flag down, so one announced wait gets at most one signal.
void GraphRuntime::signal_worker_if_waiting() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (input_signal_ && worker_waiting_.exchange(false, std::memory_order_acq_rel)) input_signal_->signal();
}

// Splits interleaved engine audio and queues one channel in each adapter. `mono` limits a call to
// 512 frames. Every channel gets the same number of frames, which keeps the adapters' queues in
// step.
void GraphRuntime::feed_adapters(const float* interleaved, std::uint16_t frames) noexcept {
    if (frames == 0) return;
    std::array<float, 512> mono;
    for (std::uint8_t c = 0; c < channels_; ++c) {
        for (std::uint16_t f = 0; f < frames; ++f) mono[f] = interleaved[static_cast<std::size_t>(f) * channels_ + c];
        adapters_[c]->accept_guest_output(mono.data(), frames);
    }
}

// Collects the output of the quantum submitted earlier and queues it for the host.
// `submit_quantum` calls it before the next submit, and `process` calls it when the queue runs
// short. The pending flag drops only after the output has been rendered.
void GraphRuntime::render_armed_into_adapters() noexcept {
    if (!bridge_ || !bridge_->has_deferred_output()) return;
    bridge_->render_deferred_output(quantum_output_.data());
    deferred_pending_.store(false, std::memory_order_release);
    feed_adapters(quantum_output_.data(), output_quantum_);
}

// Passes one guest block through the engine. Without a bridge it renders synchronously and copies
// the input when that fails. With one, a normal call fills `output` at once, while a prepared
// start submits the input and leaves its audio to be collected later as deferred output.
void GraphRuntime::exchange(const float* input, float* output, std::uint16_t frames,
                            const engine::GraphControlSnapshot* controls, bool prepared_start) noexcept {
    const std::size_t samples = static_cast<std::size_t>(frames) * channels_;
    if (!bridge_) {
        if (!offline(input, output, frames, controls)) std::copy_n(input, samples, output);
        return;
    }
    const std::uint64_t deadline = deadline_from_now();
    const std::uint64_t generation = stream_generation_.load(std::memory_order_acquire);
    if (!prepared_start) {
        bridge_->process_callback(input, output, frames, channels_, deadline, nullptr, generation, controls);
    } else {
        // The token is spent here whether or not it is offered, so a later block cannot start the
        // prepared graph a second time. It counts only while the primed board is still the one the
        // audio thread plays.
        const std::uint64_t token = std::exchange(prepared_start_token_, 0);
        const bool offered = token != 0 && primed_revision_.load(std::memory_order_acquire) == audio_revision_;
        engine::RealtimeBridge::PreparedGraphStart start{token, false};
        // Raised before the submit, so the flag is already up when the block becomes visible to
        // the worker, and taken back if the bridge refuses the block.
        deferred_pending_.store(true, std::memory_order_release);
        if (!bridge_->submit_callback(input, frames, channels_, deadline, nullptr, generation, controls,
                                      offered ? &start : nullptr)) {
            deferred_pending_.store(false, std::memory_order_release);
            std::fill_n(output, samples, 0.0f);
        } else if (offered && start.started) {
            primed_start_token_.store(generation, std::memory_order_release);
        }
    }
    signal_worker_if_waiting();
}

// Sends a full `quantum_input_` to the worker without waiting for its result. The previous
// quantum's deferred output must be collected first, since this submit arms the next one. Used on
// the fixed real-time path.
void GraphRuntime::submit_quantum() noexcept {
    render_armed_into_adapters();
    const std::uint64_t deadline = deadline_from_now();
    const std::uint64_t token = std::exchange(prepared_start_token_, 0);
    const bool offered = token != 0 && primed_revision_.load(std::memory_order_acquire) == audio_revision_;
    engine::RealtimeBridge::PreparedGraphStart start{token, false};
    const std::uint64_t generation = stream_generation_.load(std::memory_order_acquire);
    deferred_pending_.store(true, std::memory_order_release);
    if (!bridge_->submit_callback(quantum_input_.data(), output_quantum_, channels_, deadline, nullptr, generation,
                                  &staged_controls_, offered ? &start : nullptr)) {
        // A refused quantum is replaced by silence, which is queued below because nothing is
        // deferred. The adapters therefore still receive one quantum of output for this quantum of
        // input.
        deferred_pending_.store(false, std::memory_order_release);
        quantum_output_.fill(0.0f);
    } else if (offered && start.started) {
        primed_start_token_.store(generation, std::memory_order_release);
    }
    signal_worker_if_waiting();
    if (!bridge_->has_deferred_output()) feed_adapters(quantum_output_.data(), output_quantum_);
    quantum_fill_ = 0;
}

// One piece of at most guest_block frames through the runtime's guest-rate path.
void GraphRuntime::offer_output_quantum_piece(const float* input, std::uint16_t frames) noexcept {
    const std::size_t ch = channels_;
    if (fixed_realtime_) {
        for (std::uint16_t f = 0; f < frames; ++f) {
            // Controls are captured at a quantum's first frame, so the whole quantum runs with one
            // set even when it spans two host callbacks.
            if (quantum_fill_ == 0) staged_controls_ = controls_;
            std::copy_n(input + f * ch, ch, quantum_input_.data() + static_cast<std::size_t>(quantum_fill_) * ch);
            if (++quantum_fill_ == output_quantum_) submit_quantum();
        }
        return;
    }
    std::array<float, 512> out;
    if (output_quantum_ != 0) {
        for (std::uint16_t f = 0; f < frames; ++f) {
            if (quantum_fill_ == 0) staged_controls_ = controls_;
            // The old output is read from the slot before new input goes into the same position,
            // which delays audio by exactly one quantum. With a quantum of 64 and a piece of 100
            // starting at fill 0, frames 0 to 63 play the previous quantum, the exchange runs,
            // frames 64 to 99 play the first 36 frames of its result, and the fill ends at 36.
            const std::size_t at = static_cast<std::size_t>(quantum_fill_) * ch;
            std::copy_n(quantum_output_.data() + at, ch, out.data() + f * ch);
            std::copy_n(input + f * ch, ch, quantum_input_.data() + at);
            if (++quantum_fill_ == output_quantum_) {
                exchange(quantum_input_.data(), quantum_output_.data(), output_quantum_, &staged_controls_, false);
                quantum_fill_ = 0;
            }
        }
    } else {
        exchange(input, out.data(), frames, &controls_, false);
    }
    feed_adapters(out.data(), frames);
}

bool GraphRuntime::run_guest_frames(const float* guest, std::uint16_t frames) noexcept {
    // A limit of at least 1 keeps the loop advancing if the profile's guest block is 0. With a
    // limit of 128, 300 frames go out as 128, 128 and 44.
    const std::uint16_t piece_limit = std::max<std::uint16_t>(profile_.guest_block, 1);
    std::uint16_t done = 0;
    while (done < frames) {
        const std::uint16_t piece = std::min<std::uint16_t>(piece_limit, static_cast<std::uint16_t>(frames - done));
        offer_output_quantum_piece(guest + static_cast<std::size_t>(done) * channels_, piece);
        done = static_cast<std::uint16_t>(done + piece);
    }
    return true;
}

// The frame count and revision are plain fields that `process` reads, so they must be set before
// callbacks run; the atomic flag serves readers on other threads. Zero frames means no hold.
void GraphRuntime::hold_silent_start(std::uint32_t frames, std::uint64_t revision) noexcept {
    silent_start_frames_ = frames;
    silent_start_revision_ = revision;
    silent_start_held_.store(frames != 0, std::memory_order_release);
}

void GraphRuntime::end_silent_start() noexcept {
    silent_start_frames_ = 0;
    // The bridge is told at once rather than at the next callback, so a hold that ends between two
    // chunks already lets the bridge's dry signal through in the next chunk.
    if (bridge_) bridge_->set_dry_silenced(false);
    silent_start_held_.store(false, std::memory_order_release);
}

void GraphRuntime::process(const AudioBufferView& buffer, bool bypass, std::uint64_t revision,
                           const engine::GraphControlSnapshot& controls, std::uint64_t callback_ns) noexcept {
    controls_ = controls;
    // A view with too few channels is silenced rather than passed through. This return comes
    // before the first-callback logic, so an empty or unusable block does not use up the prepared
    // start.
    if (buffer.channels == nullptr || buffer.num_channels < channels_ || buffer.num_samples <= 0) {
        if (buffer.channels != nullptr && buffer.num_samples > 0)
            for (int c = 0; c < buffer.num_channels; ++c) std::fill_n(buffer.channels[c], buffer.num_samples, 0.0f);
        return;
    }
    const std::uint32_t frames = static_cast<std::uint32_t>(buffer.num_samples);
    if (silent_start_frames_ != 0 && (bypass || revision != silent_start_revision_)) end_silent_start();

    if (q1024_mailbox_) {
        const bool active = q1024_active_.load(std::memory_order_relaxed);
        bool next = active;
        // A 1024-frame block selects the private route, and another size within the host block
        // limit leaves it. A block above the limit changes nothing. Each switch restarts the
        // stream.
        if (frames == 1024) next = true;
        else if (active && frames <= profile_.host_block_limit) next = false;
        if (next != active) {
            q1024_active_.store(next, std::memory_order_release);
            q1024_odd_block_.store(false, std::memory_order_release);
            restart_graph_stream();
        }
    }

    const bool oversize = bridge_ && frames > profile_.host_block_limit;
    bool prepared_first = false;
    if (!audio_started_.load(std::memory_order_relaxed)) {
        audio_started_.store(true, std::memory_order_release);
        // Only the first usable callback can take the prepared start, and only if the worker
        // primed this very board. An oversize block cannot, because it does not go through the
        // engine.
        if (!oversize && revision == primed_revision_.load(std::memory_order_acquire)) prepared_first = true;
    }

    bool retry = false;
    std::uint64_t pending_retry = retry_revision_.load(std::memory_order_acquire);
    // A retry waits until its board plays. For a request at revision 7, revision 6 leaves it
    // pending, 7 restarts, and 9 discards it, as the board change restarts the stream anyway. The
    // compare-exchange leaves a newer request, stored in the meantime, for the next callback.
    if (pending_retry != kAllBits && revision >= pending_retry) {
        retry = retry_revision_.compare_exchange_strong(pending_retry, kAllBits, std::memory_order_acq_rel) &&
                revision == pending_retry;
    }

    if (q1024_active_.load(std::memory_order_relaxed)) {
        if (silent_start_frames_ != 0) end_silent_start();
        if (retry && audio_revision_ != kAllBits) {
            // The live flag falls before the generation advances, so a thread that sees the new
            // generation does not mistake the old graph's live flag for its own.
            graph_live_.store(false, std::memory_order_release);
            stream_generation_.fetch_add(1, std::memory_order_acq_rel);
        }
        if (revision != audio_revision_ || retry) {
            audio_revision_ = revision;
            played_revision_.store(revision, std::memory_order_release);
        }
        history_reset_requested_.store(false, std::memory_order_release);
        process_private_q1024(buffer, bypass, revision, callback_ns);
        return;
    }

    // `audio_revision_` starts with all bits set, so the first callback normally restarts too. The
    // token is kept only for a prepared first callback, and the first submitted quantum spends it.
    // A retry that arrives with a board change causes one restart, not two.
    if (revision != audio_revision_) {
        const std::uint64_t token = restart_graph_stream();
        if (prepared_first) prepared_start_token_ = token;
        audio_revision_ = revision;
        played_revision_.store(revision, std::memory_order_release);
    } else if (retry) {
        restart_graph_stream();
    }

    if (history_reset_requested_.load(std::memory_order_acquire)) {
        reset_history_for_stream();
        if (bridge_) bridge_->request_timeline_reset();
        history_reset_requested_.store(false, std::memory_order_release);
    }
    if (bridge_) bridge_->set_forced_bypass(bypass);

    // Done on the first oversize block of a run only. Clearing the ring on each one would keep
    // erasing the dry audio that these blocks play.
    if (oversize && !oversize_active_) {
        dry_delay_active_ = false;
        dry_ring_.fill(0.0f);
        dry_ring_position_ = 0;
        restart_graph_stream();
    }
    oversize_active_ = oversize;

    if (bridge_) bridge_->set_dry_silenced(silent_start_frames_ != 0);
    const std::size_t ch = channels_;
    // The ring is as long as the latency in frames, so reading a slot before overwriting it
    // returns the sample from exactly that many frames ago. Latency times channels must fit the
    // ring's 16384 floats.
    const std::uint64_t wrap = std::max<std::uint16_t>(profile_.latency, 1);
    std::array<std::array<float, kChunk>, 2> dry;
    std::array<std::array<float, kChunk>, 2> wet;
    // Converting to 44100 Hz can lengthen a chunk: 256 frames at 32000 Hz become about 353. The
    // buffers leave room for 512 per channel.
    std::array<std::array<float, 512>, 2> guest;
    std::array<float, 1024> guest_interleaved;
    for (std::uint32_t offset = 0; offset < frames; offset += kChunk) {
        const std::uint32_t s = std::min<std::uint32_t>(kChunk, frames - offset);
        for (std::uint32_t i = 0; i < s; ++i) {
            for (std::size_t c = 0; c < ch; ++c) {
                float& slot = dry_ring_[dry_ring_position_ * ch + c];
                dry[c][i] = slot;
                // The buffer is processed in place, so the dry input is saved before output
                // overwrites it. Non-finite samples are stored as zero and cannot play later.
                slot = finite_or_zero(buffer.channels[c][offset + i]);
            }
            dry_ring_position_ = (dry_ring_position_ + 1) % wrap;
        }
        bool good = !oversize;
        if (good) {
            std::array<std::uint16_t, 2> counts{};
            for (std::size_t c = 0; c < ch; ++c)
                counts[c] = adapters_[c]->convert_host_input(buffer.channels[c] + offset, s, guest[c].data());
            // Interleaving needs equal counts per channel. If they differ, the chunk skips the
            // engine and plays the fallback.
            if (ch == 2 && counts[0] != counts[1]) good = false;
            if (good && counts[0] != 0) {
                for (std::uint16_t f = 0; f < counts[0]; ++f)
                    for (std::size_t c = 0; c < ch; ++c) guest_interleaved[f * ch + c] = guest[c][f];
                run_guest_frames(guest_interleaved.data(), counts[0]);
            }
            // Deferred output is collected early only when the queue cannot cover this chunk.
            // Adapter 0 speaks for both, since they are fed equally.
            if (fixed_realtime_ && bridge_ && bridge_->has_deferred_output() && adapters_[0]->queued() < s)
                render_armed_into_adapters();
            // The loop goes on after a failure, so both adapters are asked for the same frames.
            // One short channel sends the whole chunk to the fallback, never just one side.
            for (std::size_t c = 0; c < ch; ++c)
                if (!adapters_[c]->render_host_output(wet[c].data(), s)) good = false;
        }
        // Engine audio plays only if the graph is live and, with a bridge, the worker serves the
        // current stream generation. Otherwise output of the previous board could be heard after a
        // change.
        const bool engine = good && !bypass && graph_live_.load(std::memory_order_acquire) &&
                            (!bridge_ || served_generation_.load(std::memory_order_acquire) ==
                                             stream_generation_.load(std::memory_order_acquire));
        // Counts down frames that must stay on the fallback even when engine audio is ready. With
        // 300 left, the first chunk is held completely, the second for 44 frames, and then engine
        // audio plays.
        const std::uint32_t held = std::min<std::uint32_t>(dry_delay_, s);
        // Held silent at the start: silence stands in for the dry signal.
        const bool silent = silent_start_frames_ != 0;
        for (std::size_t c = 0; c < ch; ++c) {
            float* out = buffer.channels[c] + offset;
            for (std::uint32_t i = 0; i < s; ++i) out[i] = engine && i >= held ? wet[c][i] : silent ? 0.0f : dry[c][i];
        }
        dry_delay_ = static_cast<std::uint16_t>(dry_delay_ - held);
        // `silent` was read before the output loop, so the chunk in which the hold ends is still
        // written under it. A hold of 600 frames falls to 344, then 88, then 0; the minimum keeps
        // the unsigned count from wrapping.
        if (silent) {
            // Ends once the engine's output plays fully faded in (it fades in from silence).
            if (engine && (!bridge_ || bridge_->playing_engine_output()))
                end_silent_start();
            else if ((silent_start_frames_ -= std::min(silent_start_frames_, s)) == 0)
                end_silent_start();
        }
    }
    dry_delay_active_ = true;
    // Runs last, so the extra host channels receive channel 0's finished output rather than its
    // input.
    for (int c = channels_; c < buffer.num_channels; ++c) std::copy_n(buffer.channels[0], frames, buffer.channels[c]);
}

}  // namespace orvex::plugin
