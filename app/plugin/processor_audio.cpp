// The audio callback: master gains and meters, the latency-matched host dry line, the
// tuner feed, the mono effect bus (a board through the graph runtime, one effect through
// the bridge or the offline session, the second channel through the dual-mono child), the
// MIDI volume and the tuner mute.
//
// REAL-TIME: in real-time rendering nothing here locks or allocates; the offline paths
// call the engine synchronously (the host renders non-realtime then).

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/plugin/processor.hpp"

namespace orvex::plugin {
namespace {

// Treats two gains as equal when they differ by no more than one float epsilon relative to the
// larger, with the smallest normal float as an absolute floor so that values at or beside zero
// still match. A NaN on either side compares false, so it counts as different.
bool approximately_equal(float a, float b) noexcept {
    const float diff = std::abs(a - b);
    return diff <= std::numeric_limits<float>::min() ||
           diff <= std::max(std::abs(a), std::abs(b)) * std::numeric_limits<float>::epsilon();
}

// Clamps to -60..+18 dB before converting, so the result stays between 0.001 and about 7.94 and
// never reaches zero; +6 dB gives about 1.995. The finite check has to come first because a NaN
// would pass through the clamp; a non-finite value becomes 0 dB, which is a gain of 1.
float gain_from_db(float db) noexcept {
    if (!std::isfinite(db)) db = 0.0f;
    return std::pow(10.0f, juce::jlimit(-60.0f, 18.0f, db) / 20.0f);
}

}  // namespace

// Common entry of both callbacks. False means a mode switch is under way: the buffer is already
// silent and the in-callback flag already lowered, so the caller must return at once. After true
// the caller must lower that flag itself on its way out.
bool Processor::enter_audio_callback(juce::AudioBuffer<float>& buffer) {
    activity.in_audio_callback.store(true, std::memory_order_release);
    activity.audio_callback_count.fetch_add(1, std::memory_order_acq_rel);
    if (modes.mode_switching()) {
        buffer.clear();
        activity.in_audio_callback.store(false, std::memory_order_release);
        return false;
    }
    // Cleared first, so a host that gives no play head or no position cannot leave the previous
    // block's position in place. Without a position the transport counts as playing.
    last_position.reset();
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition()) last_position = *position;
    activity.transport_playing.store(!last_position || last_position->getIsPlaying(), std::memory_order_release);
    // Must run before capture_host_dry: a timeline jump empties the dry ring, and doing that later
    // would also wipe this block's samples.
    observe_transport(buffer.getNumSamples());
    return true;
}

void Processor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
    // Taken before any work, so the tuner's gap check and the graph runtime see when the callback
    // began, not how long the processing took.
    const std::uint64_t callback_ns = private_q1024_now_ns();
    juce::ScopedNoDenormals no_denormals;
    midi.clear();
    if (!enter_audio_callback(buffer)) return;
    // Captures ahead of the input gain, so the ring holds the host's own signal. The buffer is
    // left as it is; the ring is kept filled so that a switch to processBlockBypassed finds
    // continuous history.
    capture_host_dry(buffer, false);
    master_levels(buffer, true, false);
    if (getTotalNumInputChannels() >= 1 && buffer.getNumChannels() >= 1) feed_tuner(buffer, callback_ns);
    render_mono_bus(buffer, false, callback_ns);
    master_levels(buffer, false, false);
    apply_midi_volume(buffer);
    level_meter_sequence.fetch_add(1, std::memory_order_acq_rel);
    publish_realtime_metrics();
    activity.in_audio_callback.store(false, std::memory_order_release);
}

// The host's bypass: the output is the input delayed by dry_delay_frames, with no master gain.
// Meters, tuner and engines keep running, so leaving bypass does not start them from a standstill.
void Processor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
    const std::uint64_t callback_ns = private_q1024_now_ns();
    juce::ScopedNoDenormals no_denormals;
    midi.clear();
    if (!enter_audio_callback(buffer)) return;
    master_levels(buffer, true, true);
    if (getTotalNumInputChannels() >= 1 && buffer.getNumChannels() >= 1) feed_tuner(buffer, callback_ns);
    capture_host_dry(buffer, true);
    const int frames = buffer.getNumSamples();
    // The mono bus overwrites the buffer, so the delayed dry signal waits in the scratch lanes and
    // is copied back over the result. Above 4096 frames capture_host_dry has already written it
    // into the buffer itself, and rendering the bus here would destroy it.
    if (frames <= 4096) {
        render_mono_bus(buffer, true, callback_ns);
        for (int c = 0; c < std::min(buffer.getNumChannels(), 2); ++c)
            std::copy_n(bypass_dry_scratch[static_cast<std::size_t>(c)].data(), frames, buffer.getWritePointer(c));
    }
    master_levels(buffer, false, true);
    if (output_muted.load(std::memory_order_relaxed)) apply_midi_volume(buffer);  // the host's bypass plays the dry line: muted too
    level_meter_sequence.fetch_add(1, std::memory_order_acq_rel);
    publish_realtime_metrics();
    activity.in_audio_callback.store(false, std::memory_order_release);
}

// Detects jumps by predicting where the next block starts: 512 frames at 48000 predict 48512, and
// any other start while tracking, such as a loop back to 0, clears the dry ring and the processing
// history. A stopped transport or a missing sample time ends tracking, so the first block after a
// start is never taken for a jump.
void Processor::observe_transport(int frames) noexcept {
    if (last_position && last_position->getIsPlaying() && last_position->getTimeInSamples()) {
        const std::int64_t time = *last_position->getTimeInSamples();
        if (timeline_tracking && time != expected_timeline_position) {
            std::fill(host_dry_ring.begin(), host_dry_ring.end(), 0.0f);
            host_dry_index = 0;
            reset_processing_history();
        }
        // Guards the addition against overflow. An empty block also falls through and ends
        // tracking.
        if (frames >= 1 && time <= std::numeric_limits<std::int64_t>::max() - frames) {
            expected_timeline_position = time + frames;
            timeline_tracking = true;
            return;
        }
    }
    timeline_tracking = false;
}

// Delays the host signal by L frames through one ring of two lanes, [0, L) and [L, 2L), that share
// an index. Each slot is read before it is overwritten, so with L = 3 the sample stored at frame 0
// comes out at frame 3. With replace the delayed signal is handed out; without it the ring is only
// filled.
void Processor::capture_host_dry(juce::AudioBuffer<float>& buffer, bool replace) noexcept {
    const auto L = static_cast<std::size_t>(dry_delay_frames);
    const int frames = buffer.getNumSamples();
    // With no usable ring, a replacing call gives silence in both the buffer and the scratch
    // lanes, since the caller may copy from either.
    if (L == 0 || host_dry_ring.size() != 2 * L) {
        if (replace) {
            buffer.clear();
            for (auto& lane : bypass_dry_scratch) lane.fill(0.0f);
        }
        return;
    }
    // Nothing can be stored, but the index still moves by the block length, so the ring keeps pace
    // with the host's time.
    if (buffer.getNumChannels() == 0) {
        host_dry_index = (host_dry_index + static_cast<std::uint64_t>(frames)) % L;
        return;
    }
    const bool two = buffer.getNumChannels() > 1;
    // Channel 1 counts as input only with two input channels; otherwise the second lane takes the
    // signal of channel 0.
    const bool stereo_in = two && getTotalNumInputChannels() == 2;
    float* c0 = buffer.getWritePointer(0);
    float* c1 = two ? buffer.getWritePointer(1) : nullptr;
    const bool in_place = frames > 4096;
    for (int i = 0; i < frames; ++i) {
        const std::size_t p = static_cast<std::size_t>(host_dry_index);
        float a = c0[i];
        float b = stereo_in ? c1[i] : c0[i];
        // Stopped here, because a NaN put into the ring would come back out L frames later.
        if (!std::isfinite(a)) a = 0.0f;
        if (!std::isfinite(b)) b = 0.0f;
        if (replace) {
            const float out0 = host_dry_ring[p];
            const float out1 = host_dry_ring[p + L];
            host_dry_ring[p] = a;
            host_dry_ring[p + L] = b;
            if (in_place) {
                c0[i] = out0;
                if (c1 != nullptr) c1[i] = out1;
            } else {
                bypass_dry_scratch[0][static_cast<std::size_t>(i)] = out0;
                bypass_dry_scratch[1][static_cast<std::size_t>(i)] = out1;
            }
        } else {
            host_dry_ring[p] = a;
            if (two) host_dry_ring[p + L] = b;
        }
        host_dry_index = (p + 1) % L;
    }
}

// Applies the smoothed gain and measures the result in one pass. With unity the smoother still
// advances but the audio is not scaled, so the ramp is where it belongs when bypass ends.
void Processor::master_levels(juce::AudioBuffer<float>& buffer, bool input, bool unity) noexcept {
    MeterState& meter = input ? input_meter : output_meter;
    auto& smoother = input ? input_gain_smoother : output_gain_smoother;
    const float target = gain_from_db((input ? input_gain_db_value : output_gain_db_value)->load());
    if (!approximately_equal(target, smoother.getTargetValue())) smoother.setTargetValue(target);
    const int frames = buffer.getNumSamples();
    const int channels = std::min({input ? getTotalNumInputChannels() : getTotalNumOutputChannels(),
                                   buffer.getNumChannels(), 2});
    // An empty block leaves early because the RMS below divides by the frame count. The held peak
    // survives until level_meters() collects it.
    if (frames == 0) {
        for (std::size_t c = 0; c < 2; ++c) {
            meter.rms[c] = 0.0f;
            if (meter.peak[c].load() < 0.0f) meter.peak[c].store(0.0f);
        }
        return;
    }
    if (channels == 0) {
        // The ramp moves on by the block's length even with no channel to apply it to.
        smoother.skip(frames);
        meter.rms = {0.0f, 0.0f};
        return;
    }
    std::array<float, 2> peak{};
    std::array<double, 2> squares{};
    std::array<bool, 2> clip{};
    std::array<float*, 2> data{buffer.getWritePointer(0), channels > 1 ? buffer.getWritePointer(1) : nullptr};
    for (int i = 0; i < frames; ++i) {
        // Drawn once per frame, outside the channel loop: both channels get the same gain, and a
        // stereo ramp does not run at double speed.
        const float g = smoother.getNextValue();
        const float applied = unity ? 1.0f : g;
        for (int c = 0; c < channels; ++c) {
            float x = data[static_cast<std::size_t>(c)][i];
            if (applied != 1.0f) x *= applied;
            // Non-finite samples become silence but are reported as clipping, so the fault shows
            // on the meter without reaching later stages.
            if (!std::isfinite(x)) {
                x = 0.0f;
                clip[static_cast<std::size_t>(c)] = true;
            }
            if (std::abs(x) >= 1.0f) clip[static_cast<std::size_t>(c)] = true;
            data[static_cast<std::size_t>(c)][i] = x;
            peak[static_cast<std::size_t>(c)] = std::max(peak[static_cast<std::size_t>(c)], std::abs(x));
            squares[static_cast<std::size_t>(c)] += static_cast<double>(x) * x;
        }
    }
    for (std::size_t c = 0; c < 2; ++c) {
        if (static_cast<int>(c) >= channels) {
            meter.rms[c] = 0.0f;
            continue;
        }
        meter.rms[c] = static_cast<float>(std::sqrt(squares[c] / frames));
        float stored = meter.peak[c].load(std::memory_order_relaxed);
        // Raises the held peak only if this block exceeds it: 0.8 replaces a held 0.5, while 0.3
        // leaves it. A failed exchange reloads stored, which may have just been reset to 0 by
        // level_meters(). Three attempts bound the time spent on the audio thread; after that this
        // block's peak is given up.
        for (int attempt = 0; attempt < 3 && peak[c] > stored; ++attempt)
            if (meter.peak[c].compare_exchange_weak(stored, peak[c], std::memory_order_acq_rel)) break;
        // Latched: quieter blocks do not clear it, only reset_level_meter_clips() does.
        if (clip[c]) meter.clipped[c].store(true, std::memory_order_release);
    }
}

// Writer side of a lock-free ring with one writer and one reader. It averages groups of samples
// from channel 0 down to a lower rate and tags each value with that rate and with whether
// something was lost before it. While the feed is disabled the partial group and gap state are
// dropped, so enabling it starts afresh.
void Processor::feed_tuner(const juce::AudioBuffer<float>& buffer, std::uint64_t callback_ns) noexcept {
    if (!tuner_feed_enabled.load(std::memory_order_acquire)) {
        tuner_group_count = 0;
        tuner_sum = 0.0f;
        tuner_gaps.reset();
        tuner_lost = false;
        return;
    }
    const double rate = prepared_sample_rate;
    if (!std::isfinite(rate) || rate < 8000.0 || rate > 768000.0) return;
    if (rate != tuner_sample_rate) {
        tuner_sample_rate = rate;
        // Rounded up, so the resulting rate is at most 12 kHz: 48000 gives groups of 4 at 12000
        // Hz, and 44100 gives ceil(3.675) = 4 at 11025 Hz.
        tuner_decimation = std::max(1, static_cast<int>(std::ceil(rate / 12000.0)));
        tuner_group_count = 0;
        tuner_sum = 0.0f;
    }
    // Missed callbacks: the page must not take the samples on both sides for one sound.
    if (tuner_gaps.missed(callback_ns, buffer.getNumSamples() * 1.0e9 / rate)) tuner_lost = true;
    const float* x = buffer.getReadPointer(0);
    std::uint32_t write = tuner_write_index.load(std::memory_order_relaxed);
    for (int i = 0; i < buffer.getNumSamples(); ++i) {
        tuner_sum += std::isfinite(x[i]) ? x[i] : 0.0f;
        if (++tuner_group_count >= tuner_decimation) {
            // The indices run freely and wrap at 32 bits; the unsigned difference is still the
            // fill level, and 4096 divides 2^32, so masking stays consistent across the wrap. A
            // difference of 4096 means full.
            if (write - tuner_read_index.load(std::memory_order_acquire) <= 4095u) {
                tuner_ring[write & 4095u] = {tuner_sum / static_cast<float>(tuner_decimation),
                                             static_cast<float>(rate / tuner_decimation), tuner_lost};
                // The mark travels with the first sample stored after a gap and is cleared only
                // once it has been stored.
                tuner_lost = false;
                ++write;
            } else {
                tuner_lost = true;  // the reader fell behind: this sample is dropped
            }
            tuner_group_count = 0;
            tuner_sum = 0.0f;
        }
    }
    // Published once per block with release order, after the slots are written, so a reader that
    // sees the new index also sees complete samples.
    tuner_write_index.store(write, std::memory_order_release);
}

// For the reader's side, which owns the read index and can therefore load it relaxed. The writer
// may add more right after the call, so the result is a lower bound.
std::uint32_t Processor::tuner_available() const noexcept {
    return tuner_write_index.load(std::memory_order_acquire) - tuner_read_index.load(std::memory_order_relaxed);
}

// Takes the oldest sample, or returns false and leaves the argument untouched when the ring is
// empty. The slot is copied before the read index is released; the other way round the writer
// could reuse it during the copy.
bool Processor::read_tuner(TunerSample& sample) noexcept {
    const std::uint32_t r = tuner_read_index.load(std::memory_order_relaxed);
    if (tuner_write_index.load(std::memory_order_acquire) == r) return false;
    sample = tuner_ring[r & 4095u];
    tuner_read_index.store(r + 1, std::memory_order_release);
    return true;
}

// Moves up to capacity samples, oldest first, and returns how many; out must have room for them.
// The copy may cross the ring's end: from index 4094, four samples come from slots 4094, 4095, 0
// and 1. All slots are given back together after the copy.
std::uint32_t Processor::drain_tuner(TunerSample* out, std::uint32_t capacity) noexcept {
    const std::uint32_t read = tuner_read_index.load(std::memory_order_relaxed);
    const std::uint32_t write = tuner_write_index.load(std::memory_order_acquire);
    const std::uint32_t count = std::min<std::uint32_t>(write - read, std::min<std::uint32_t>(capacity, 4096u));
    for (std::uint32_t i = 0; i < count; ++i) out[i] = tuner_ring[(read + i) & 4095u];
    tuner_read_index.store(read + count, std::memory_order_release);
    return count;
}

// Skips everything published so far by moving the read index, so only the reader's side may call
// it.
void Processor::discard_tuner_backlog() noexcept {
    tuner_read_index.store(tuner_write_index.load(std::memory_order_acquire), std::memory_order_release);
}

void Processor::apply_midi_volume(juce::AudioBuffer<float>& buffer) noexcept {
    // The tuner's mute is absolute and immediate: nothing of this block, whatever path made
    // it, and the volume comes back with the ramp from silence once it is lifted.
    if (output_muted.load(std::memory_order_relaxed)) {
        buffer.clear();
        midi_volume_gain = 0.0f;
        return;
    }
    const int v = juce::jlimit(0, 127, midi_volume_value.load(std::memory_order_relaxed));
    // Squared taper: 127 gives exactly 1, 64 about 0.254 and 0 silence. Because 127 / 127 is
    // exact, the test for full volume below can compare with == and skip the work.
    const float target = (v / 127.0f) * (v / 127.0f);
    if (target == 1.0f && midi_volume_gain == 1.0f) return;
    const int frames = buffer.getNumSamples();
    // The largest gain change for this block, set so that a full 0 to 1 sweep takes 10 ms. At 48
    // kHz that is 480 frames: a block of 128 moves by at most 0.267, while one of 512 can reach
    // any target.
    const float step = static_cast<float>(frames / std::max(0.01 * prepared_sample_rate, 1.0));
    const float old_gain = midi_volume_gain;
    const float new_gain = old_gain + juce::jlimit(-step, step, target - old_gain);
    if (!buffer.hasBeenCleared() && frames > 0) {
        const float delta = (new_gain - old_gain) / static_cast<float>(frames);
        for (int c = 0; c < buffer.getNumChannels(); ++c) {
            float* d = buffer.getWritePointer(c);
            // Starts at old_gain and ends one delta short of new_gain, which is where the next
            // block begins, so the ramp has no step at the block edge.
            for (int i = 0; i < frames; ++i) d[i] *= old_gain + delta * static_cast<float>(i);
        }
    }
    midi_volume_gain = new_gain;
}

// Chooses between the two renderers. With a pedalboard active the graph runtime takes the whole
// buffer; otherwise this instance renders channel 0 and the child, if there is one, channel 1. The
// route is read from root(), while each instance keeps its own engine state.
void Processor::render_mono_bus(juce::AudioBuffer<float>& buffer, bool bypassed, std::uint64_t callback_ns) {
    if (buffer.getNumChannels() == 0) return;
    const int frames = buffer.getNumSamples();
    const Processor& r = root();
    if (r.renders_pedalboard.load(std::memory_order_acquire) && graph_runtime) {
        last_callback_frames.store(frames, std::memory_order_relaxed);
        // Prepared for the other kind of rendering than the host now asks for: the board gives
        // silence for such blocks.
        if (prepared_offline != isNonRealtime()) {
            buffer.clear();
            return;
        }
        // A 1024-frame block is exempt from the host block limit when the runtime has a private
        // route. Offline rendering has no such limit.
        const bool fits = graph_runtime->has_private_route() && frames == 1024;
        oversized_block.store(!prepared_offline && frames > host_block_limit && !fits, std::memory_order_release);
        // The board renders offline by itself here, so the single-effect sessions of both channels
        // are released. The branch for a single effect does the reverse and retires the graph's
        // offline side.
        if (prepared_offline) {
            offline_session.reset();
            if (child) child->offline_session.reset();
        }
        AudioBufferView view{buffer.getArrayOfWritePointers(), buffer.getNumChannels(), frames};
        const bool bypass = bypassed || board_bypass_value->load() >= 0.5f;
        graph_runtime->process(view, bypass, r.requested_state_revision_value.load(std::memory_order_acquire),
                               read_graph_controls(), callback_ns);
        graph_connected.store(graph_runtime->graph_live(), std::memory_order_release);
        if (preparing_board.load(std::memory_order_relaxed) && !graph_runtime->silent_start_held())
            preparing_board.store(false, std::memory_order_release);
        return;
    }
    if (prepared_offline && graph_runtime) graph_runtime->retire_offline();
    if (preparing_board.load(std::memory_order_relaxed)) preparing_board.store(false, std::memory_order_release);
    bool force_dry = bypassed;
    if (child) {
        child->setNonRealtime(isNonRealtime());
        const std::uint64_t rev = r.requested_state_revision_value.load(std::memory_order_acquire);
        // Both channels go dry together. If either engine is disconnected or, in real time, still
        // at an older state revision, playing the other one wet would put different sounds left
        // and right.
        force_dry = bypassed || !engine_connected_flag.load() || !child->engine_connected_flag.load() ||
                    (!prepared_offline && (engine_state_revision.load(std::memory_order_acquire) != rev ||
                                           child->engine_state_revision.load(std::memory_order_acquire) != rev));
    }
    render_engine_or_dry(buffer.getWritePointer(0), frames, force_dry);
    if (child && buffer.getNumChannels() >= 2) {
        // The child is rendered directly, without going through enter_audio_callback, so it has to
        // be given this block's position.
        child->last_position = last_position;
        child->render_engine_or_dry(buffer.getWritePointer(1), frames, force_dry);
        child->publish_realtime_metrics();
        child_engine_connected.store(child->engine_connected(), std::memory_order_release);
        for (int c = 2; c < buffer.getNumChannels(); ++c) buffer.clear(c, 0, frames);
        return;
    }
    // Without a second renderer the mono result is copied to the remaining output channels, and
    // channels beyond the outputs are silenced.
    for (int c = 1; c < buffer.getNumChannels(); ++c) {
        if (c < getTotalNumOutputChannels()) buffer.copyFrom(c, 0, buffer, 0, 0, frames);
        else buffer.clear(c, 0, frames);
    }
}

// Renders one channel in place. Each chunk goes through the rate adapter to the engine and back
// while the same input runs through the delayed dry line; a chunk that cannot be delivered wet is
// replaced by dry audio of the same latency.
void Processor::render_engine_or_dry(float* channel, int frames, bool force_dry) {
    last_callback_frames.store(frames, std::memory_order_relaxed);
    const int limit = prepared_profile ? static_cast<int>(prepared_profile->host_block_limit) : 256;
    if (!isNonRealtime() && frames > limit) {
        // The exchange makes the reset run only on the first of a run of oversized blocks. The
        // partly filled quantum and the adapter's contents belong to audio from before the gap and
        // must not be played after it.
        if (!oversized_block.exchange(true)) {
            if (rate_adapter) rate_adapter->reset();
            quantum_input.fill(0.0f);
            quantum_output.fill(0.0f);
            quantum_fill = 0;
            history_epoch.fetch_add(1);
            if (bridge) bridge->request_timeline_reset();
        }
        render_delayed_dry(channel, frames);
        return;
    }
    oversized_block.store(false);
    if (frames < 1 || !prepared_profile || !prepared_profile->ok || !rate_adapter || prepared_offline != isNonRealtime()) {
        render_delayed_dry(channel, frames);
        return;
    }
    const Processor& r = root();
    const std::uint64_t rev = r.requested_state_revision_value.load(std::memory_order_acquire);
    // The history is reset before the first audio of a new state revision, so no tail from the old
    // state runs into it. The revision is recorded afterwards, which makes this happen once per
    // change.
    if (rev != audio_state_revision.load(std::memory_order_acquire)) {
        reset_processing_history();
        audio_state_revision.store(rev, std::memory_order_release);
        if (prepared_offline) {
            // An exception must not escape into the host's callback; on failure the request is
            // left without an effect hash.
            try {
                create_request = make_create_request(effect_identity(), prepared_profile->guest_block, false);
            } catch (const std::exception&) {
                create_request.effect_sha256.clear();
            }
        }
    }
    if (prepared_offline && offline_restart_requested.exchange(false)) {
        offline_session.reset();
        engine_connected_flag.store(false);
        start_offline_session();
    }
    const bool forced = force_dry || board_bypass_value->load() >= 0.5f;
    if (bridge) bridge->set_forced_bypass(forced);
    // Zero means no new deadline is waiting; the exchange takes a waiting one exactly once.
    if (const std::uint64_t resume = engine_resume_deadline.exchange(0); resume != 0) engine_deadline_ns = resume;

    const AudioProfile& profile = *prepared_profile;
    const bool whole_blocks = modes.fixed_mode() || (!prepared_offline && profile.processing_mode == ProcessingMode::Mixing);
    const std::uint16_t guest_block = profile.guest_block;
    // The local buffers hold 256 host frames, so larger blocks are split: 600 becomes 256, 256 and
    // 88.
    for (int offset = 0; offset < frames; offset += 256) {
        const int n = std::min(256, frames - offset);
        std::array<float, 256> input{};
        std::array<float, 256> dry{};
        std::copy_n(channel + offset, n, input.data());
        // Runs for every chunk, even when the wet signal wins, so the dry line is up to date
        // whenever the output has to fall back to it.
        make_delayed_dry(input.data(), dry.data(), static_cast<std::uint16_t>(n));
        std::array<float, 512> guest_in{};
        std::array<float, 512> guest_out{};
        const std::uint16_t g = rate_adapter->convert_host_input(input.data(), static_cast<std::size_t>(n), guest_in.data());
        const engine::ControlSnapshot controls = read_control_snapshot();
        bool ok = g != 0;
        // The deadline advances by the duration of the audio at 44.1 kHz, whether or not the call
        // delivered: 128 frames add 2902494 ns. A call that was not done counts as a failure only
        // if the stream has faulted.
        const auto bridge_call = [&](const float* in, float* out, std::uint16_t count) {
            if (!bridge) return false;
            const bool done = bridge->process_callback(in, out, count, 1, engine_deadline_ns, &controls, 0, nullptr);
            engine_deadline_ns += static_cast<std::uint64_t>(count) * 1000000000ull / 44100ull;
            return done || !bridge->stream_faulted();
        };
        for (std::uint16_t at = 0; ok && at < g;) {
            const std::uint16_t piece = static_cast<std::uint16_t>(std::min<int>(guest_block, g - at));
            bool result = true;
            if (whole_blocks) {
                // Collects input until a full guest block is ready. The output is read from the
                // slot before the input is stored there, so the sound lags by exactly one guest
                // block. With blocks of 128, a piece of 100 only fills slots 0 to 99; the 28th
                // sample of the next piece triggers the processing. quantum_fill carries over
                // between callbacks.
                for (std::uint16_t i = 0; i < piece; ++i) {
                    guest_out[at + i] = quantum_output[quantum_fill];
                    quantum_input[quantum_fill] = guest_in[at + i];
                    if (++quantum_fill == guest_block) {
                        const bool block_ok = prepared_offline
                                                  ? process_offline_guest(quantum_input.data(), quantum_output.data(), guest_block, controls)
                                                  : bridge_call(quantum_input.data(), quantum_output.data(), guest_block);
                        result = result && block_ok;
                        quantum_fill = 0;
                    }
                }
            } else if (prepared_offline) {
                result = process_offline_guest(guest_in.data() + at, guest_out.data() + at, piece, controls);
            } else {
                result = bridge_call(guest_in.data() + at, guest_out.data() + at, piece);
            }
            // After a failure the adapter gets no more output and the loop ends, which sends this
            // chunk to the dry signal.
            ok = ok && result && rate_adapter->accept_guest_output(guest_out.data() + at, piece);
            at = static_cast<std::uint16_t>(at + piece);
        }
        std::array<float, 256> wet{};
        const bool rendered = rate_adapter->render_host_output(wet.data(), static_cast<std::size_t>(n));
        // Wet needs every condition at once. In real time the engine must also have reached the
        // revision read at the start of this block, so a state change plays dry until the engine
        // has caught up; offline skips that check.
        const bool use_wet = ok && rendered && !forced && engine_connected_flag.load(std::memory_order_acquire) &&
                             (prepared_offline || engine_state_revision.load(std::memory_order_acquire) == rev);
        std::copy_n(use_wet ? wet.data() : dry.data(), n, channel + offset);
    }
}

// Feeds the mono delay line and returns what went in dry_delay_frames earlier. A null output still
// advances the line. If the ring does not match the prepared latency the result is silence, not
// undelayed input, which would be out of time.
void Processor::make_delayed_dry(const float* input, float* output, std::uint16_t frames) noexcept {
    const auto L = static_cast<std::size_t>(dry_delay_frames);
    if (input == nullptr || !prepared || delayed_dry_channels != 1 || delayed_dry_ring.size() != L || L == 0) {
        if (output != nullptr) std::fill_n(output, frames, 0.0f);
        return;
    }
    for (std::uint16_t i = 0; i < frames; ++i) {
        const std::size_t p = static_cast<std::size_t>(delayed_dry_index);
        const float out = delayed_dry_ring[p];
        delayed_dry_ring[p] = std::isfinite(input[i]) ? input[i] : 0.0f;
        if (output != nullptr) output[i] = out;
        delayed_dry_index = (p + 1) % L;
    }
}

// In-place counterpart of make_delayed_dry for whole blocks of any length. Both use the same ring
// and index, so changing between them from block to block leaves the delayed signal continuous.
void Processor::render_delayed_dry(float* channel, int frames) noexcept {
    const auto L = static_cast<std::size_t>(dry_delay_frames);
    const int C = std::min({getTotalNumInputChannels(), getTotalNumOutputChannels(), 1, delayed_dry_channels});
    if (prepared && C > 0 && L > 0 && delayed_dry_ring.size() == L * static_cast<std::size_t>(delayed_dry_channels)) {
        for (int i = 0; i < frames; ++i) {
            const std::size_t p = static_cast<std::size_t>(delayed_dry_index);
            float stored = delayed_dry_ring[p];
            delayed_dry_ring[p] = channel[i];
            channel[i] = std::isfinite(stored) ? stored : 0.0f;
            delayed_dry_index = (p + 1) % L;
        }
        return;
    }
    std::fill_n(channel, frames, 0.0f);
}

// Copies the counters into atomics for other readers. For a single effect the child's counts are
// added to this instance's; without a bridge the last published values stay.
void Processor::publish_realtime_metrics() noexcept {
    const Processor& r = root();
    if (r.renders_pedalboard.load(std::memory_order_acquire) && graph_runtime) {
        const engine::RealtimeStats s = graph_runtime->stats();
        published_metrics[0].store(s.underruns);
        published_metrics[1].store(s.stale);
        published_metrics[2].store(s.overruns);
        return;
    }
    if (!bridge) return;
    engine::RealtimeStats s = bridge->stats();
    if (child && child->bridge) {
        const engine::RealtimeStats c = child->bridge->stats();
        s.underruns += c.underruns;
        s.stale += c.stale;
        s.overruns += c.overruns;
    }
    published_metrics[0].store(s.underruns);
    published_metrics[1].store(s.stale);
    published_metrics[2].store(s.overruns);
}

// Reading the peaks also resets them, so each call returns the maximum since the previous one, and
// two independent callers would take peaks from each other. RMS is that of the latest block, and
// the clip flags stay set.
LevelMeterSnapshot Processor::level_meters() noexcept {
    LevelMeterSnapshot s;
    for (std::size_t c = 0; c < 2; ++c) {
        s.input_peak[c] = input_meter.peak[c].exchange(0.0f);
        s.output_peak[c] = output_meter.peak[c].exchange(0.0f);
        s.input_rms[c] = input_meter.rms[c];
        s.output_rms[c] = output_meter.rms[c];
        s.input_clipped[c] = input_meter.clipped[c].load();
        s.output_clipped[c] = output_meter.clipped[c].load();
    }
    s.sequence = level_meter_sequence.load(std::memory_order_acquire);
    return s;
}

void Processor::reset_level_meter_clips() noexcept {
    for (std::size_t c = 0; c < 2; ++c) {
        input_meter.clipped[c].store(false);
        output_meter.clipped[c].store(false);
    }
}

// With a board the graph's state alone decides. Otherwise this engine must be connected, and in
// dual mono the child's too.
bool Processor::engine_connected() const noexcept {
    if (root().renders_pedalboard.load(std::memory_order_acquire)) return graph_connected.load();
    bool connected = engine_connected_flag.load();
    if (dual_mono_active.load()) connected = connected && child_engine_connected.load();
    return connected;
}

// Unlike publish_realtime_metrics, this reports only this instance's bridge and does not add the
// child's counts.
engine::RealtimeStats Processor::realtime_stats() const noexcept {
    if (root().renders_pedalboard.load(std::memory_order_acquire) && graph_runtime) return graph_runtime->stats();
    if (bridge) return bridge->stats();
    return {};
}

}  // namespace orvex::plugin
