/*
 * Sends callback audio to an engine through one ring, takes its output from another and mixes it
 * with dry sound delayed by the same fixed latency. A callback has two halves: submit_callback
 * fills deferred_, and render_deferred_output or discard_deferred_output must clear it before the
 * next submit is accepted. Other threads ask for pauses, resumes and timeline resets through one
 * atomic word, which the audio thread acts on at its next submit. A full input ring or an invalid
 * reply faults the stream, and output fades to dry until a resume or reset.
 */
#include "app/processor/realtime_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "app/processor/finite_samples.hpp"

namespace orvex::engine {
namespace {

// Pause word: bits 0-1 state, bit 2 timeline-reset flag, bits 3-63 epoch.
constexpr std::uint64_t kRunning = 0, kPauseRequested = 1, kPaused = 2, kResumeRequested = 3;
constexpr std::uint64_t kResetFlag = 4;

constexpr std::uint64_t state_of(std::uint64_t word) noexcept { return word & 3u; }
constexpr bool reset_of(std::uint64_t word) noexcept { return (word & kResetFlag) != 0; }
constexpr std::uint64_t epoch_of(std::uint64_t word) noexcept { return word >> 3; }
// Epoch 5, paused, without the reset flag is 5 * 8 + 2 = 42, and 42 >> 3 gives 5 again. New
// requests raise the epoch, so a word kept from before one no longer compares equal.
constexpr std::uint64_t make_word(std::uint64_t epoch, std::uint64_t state, bool reset) noexcept {
    return (epoch << 3) | (reset ? kResetFlag : 0u) | state;
}

}  // namespace

RealtimeBridge::RealtimeBridge(std::uint16_t max_callback_frames, std::uint8_t channels, std::uint16_t latency,
                               std::uint16_t crossfade, std::uint64_t first_sequence, std::uint64_t timeline_origin)
    : next_sequence_(first_sequence),
      expected_sequence_(first_sequence),
      expected_position_(timeline_origin),
      max_callback_frames_(max_callback_frames),
      latency_(latency),
      crossfade_(crossfade),
      channels_(channels),
      timeline_origin_(timeline_origin) {
    // The upper bound matches the 256 entries of `classes` in render_deferred_output.
    if (max_callback_frames < 1 || max_callback_frames > 256)
        throw std::invalid_argument("maximum callback frames must be in 1..256");
    if (channels < 1 || channels > 2) throw std::invalid_argument("channels must be in 1..2");
    // With a latency of at least one block, the engine frames a callback plays come from input of
    // earlier callbacks. It also keeps the delay line's modulus above zero.
    if (latency < max_callback_frames || latency > 8192)
        throw std::invalid_argument("latency must be between the maximum block size and 8192");
    if (crossfade > latency) throw std::invalid_argument("crossfade cannot exceed the fixed latency");
    if (first_sequence == 0 || timeline_origin > std::numeric_limits<std::uint64_t>::max() - latency)
        throw std::invalid_argument("invalid remote stream timeline origin");
    for (auto& c : counters_) c.store(0, std::memory_order_relaxed);
}

// ---- audio thread ---------------------------------------------------------------------

bool RealtimeBridge::process_callback(const float* input, float* output, std::uint16_t frames, std::uint8_t channels,
                                      std::uint64_t deadline_ns, const ControlSnapshot* controls,
                                      std::uint64_t generation, const GraphControlSnapshot* graph_controls) noexcept {
    // Refused before submitting: the render half would return early on a null output and leave
    // deferred_ pending, and the following callbacks would be rejected.
    if (output == nullptr) {
        count(callbacks);
        count(rejected);
        return false;
    }
    if (submit_callback(input, frames, channels, deadline_ns, controls, generation, graph_controls, nullptr))
        return render_deferred_output(output);
    // A refused callback gives silence instead of leftover samples; with an implausible shape the
    // buffer is not touched.
    if (frames <= 256 && channels <= 2) std::fill_n(output, static_cast<std::size_t>(frames) * channels, 0.0f);
    return false;
}

void RealtimeBridge::drop_output() noexcept {
    output_ring_.drain();
    current_valid_ = false;
    cursor_ = 0;
}

void RealtimeBridge::reset_timeline() noexcept {
    consumed_frames_ = 0;
    // No block goes out as sequence 0: a prepared start sets both counters to 1, and otherwise
    // nothing is sent until a resume aligns them.
    next_sequence_ = 0;
    expected_sequence_ = 0;
    expected_position_ = timeline_origin_;
    dry_line_.fill(0.0f);
    was_wet_ = false;
    holding_ = false;
    had_output_ = false;
    resume_position_ = 0;
    warmup_end_ = 0;
    dry_index_ = 0;
    wet_gain_ = 0.0f;
    last_frame_ = {};
    held_frame_ = {};
    faulted_.store(false, std::memory_order_release);
}

bool RealtimeBridge::submit_callback(const float* input, std::uint16_t frames, std::uint8_t channels,
                                     std::uint64_t deadline_ns, const ControlSnapshot* controls,
                                     std::uint64_t generation, const GraphControlSnapshot* graph_controls,
                                     PreparedGraphStart* prepared) noexcept {
    if (prepared != nullptr) prepared->started = false;
    count(callbacks);
    // A rejected callback changes neither the delay line nor the sequence and timeline counters,
    // so the caller may go on with the next one.
    if (input == nullptr || frames == 0 || deferred_.frames != 0 || frames > max_callback_frames_ ||
        deadline_ns == 0 || channels != channels_) {
        count(rejected);
        return false;
    }
    const std::size_t samples = static_cast<std::size_t>(frames) * channels;
    std::array<float, AudioBlock::kMaxSamples> clean;
    // One cleaned copy feeds both the delay line and the engine block, so the dry and wet sides
    // start from the same samples.
    for (std::size_t i = 0; i < samples; ++i) clean[i] = finite_or_zero(input[i]);

    // Read once: the compare-exchanges below expect this value, so a request that arrives midway
    // makes them fail instead of being overwritten.
    const std::uint64_t word = pause_word_.load(std::memory_order_acquire);
    generation_ = generation;
    const std::uint64_t state = state_of(word);
    // Done before the delay line is used, so this callback's input is the first thing in the
    // cleared line.
    if (state == kPauseRequested && reset_of(word)) reset_timeline();

    const std::uint64_t line = static_cast<std::uint64_t>(channels_) * latency_;
    // Reads the old sample before storing the new one. With two channels and latency 256 the line
    // has 512 entries, so a sample returns 256 frames later. This runs while paused too, which
    // keeps the dry sound continuous.
    for (std::size_t i = 0; i < samples; ++i) {
        deferred_.dry[i] = dry_line_[dry_index_];
        dry_line_[dry_index_] = clean[i];
        dry_index_ = (dry_index_ + 1) % line;
    }

    std::uint8_t status = 0;
    bool push = false;
    std::uint64_t written = word;
    switch (state) {
        case kRunning:
            push = true;
            break;
        case kPauseRequested: {
            drop_output();
            bool paused = true;
            // A start prepared for exactly this reset goes straight to running without a separate
            // pause and resume. The whole word must match, so a token from an earlier reset does
            // not count.
            if (reset_of(word) && prepared != nullptr && prepared->token == word) {
                // Tested before leaving the pause, since a start without a free slot would fault
                // the stream at once; this way the bridge pauses instead.
                if (input_ring_.producer_slot() == nullptr) {
                    count(overruns);
                } else {
                    std::uint64_t expected = word;
                    written = make_word(epoch_of(word), kRunning, false);
                    paused = false;
                    if (pause_word_.compare_exchange_strong(expected, written, std::memory_order_acq_rel,
                                                            std::memory_order_acquire)) {
                        // The first block goes out as sequence 1 at the timeline origin, and its
                        // reply must carry the same values.
                        next_sequence_ = 1;
                        expected_sequence_ = 1;
                        push = true;
                    } else {
                        status = 2;
                    }
                }
            }
            if (paused) {
                std::uint64_t expected = word;
                // The result can be ignored: failure means a newer reset request has replaced the
                // word, and the next callback handles that one.
                pause_word_.compare_exchange_strong(expected, make_word(epoch_of(word), kPaused, false),
                                                    std::memory_order_acq_rel, std::memory_order_acquire);
                status = 2;
            }
            break;
        }
        case kPaused:
            status = 2;
            break;
        default: {  // resume requested
            drop_output();
            // Replies must continue from the block about to be sent. If 1000 frames are consumed
            // and the latency is 256, frames below 1256 stay dry, and frame 1256 plays engine
            // position 1000 past the origin, the first one sent after the resume. Should the
            // exchange below fail, a reset has come in and rewrites these fields.
            expected_sequence_ = next_sequence_;
            expected_position_ = timeline_origin_ + consumed_frames_;
            resume_position_ = expected_position_;
            warmup_end_ = consumed_frames_ + latency_;
            had_output_ = false;
            faulted_.store(false, std::memory_order_release);
            std::uint64_t expected = word;
            if (pause_word_.compare_exchange_strong(expected, make_word(epoch_of(word), kRunning, false),
                                                    std::memory_order_acq_rel, std::memory_order_acquire)) {
                push = true;
            } else {
                status = 2;
            }
            break;
        }
    }

    if (push) {
        status = 0;
        AudioBlock* slot = nullptr;
        if (faulted_.load(std::memory_order_acquire)) {
            // A faulted stream sends nothing until a resume or reset.
        } else if ((slot = input_ring_.producer_slot()) == nullptr) {
            count(overruns);
            // The lost block leaves a hole in the sequence that later replies could not match, so
            // sending stops until a resume or reset aligns the counters.
            faulted_.store(true, std::memory_order_release);
        } else {
            slot->generation = generation;
            slot->sequence = next_sequence_;
            slot->timeline_position = timeline_origin_ + consumed_frames_;
            slot->deadline_ns = deadline_ns;
            slot->completed_ns = 0;
            slot->engine_metric = 0;
            slot->frames = frames;
            slot->channels = channels;
            slot->status = 0;
            slot->controls = controls != nullptr ? *controls : ControlSnapshot{};
            if (graph_controls != nullptr) slot->graph_controls = *graph_controls;
            else slot->graph_controls = GraphControlSnapshot{};
            std::copy_n(clean.begin(), samples, slot->samples.begin());
            std::fill(slot->samples.begin() + static_cast<std::ptrdiff_t>(samples), slot->samples.end(), 0.0f);
            input_ring_.publish();
            count(submitted);
            // Reports a start only if no newer pause or reset has replaced the word since.
            if (state == kPauseRequested && prepared != nullptr)
                prepared->started = pause_word_.load(std::memory_order_acquire) == written;
        }
    }

    // Counts accepted callbacks, whether or not a block was sent; a resume copies the value into
    // expected_sequence_.
    ++next_sequence_;
    deferred_.frames = frames;
    deferred_.status = status;
    deferred_.bypass = forced_bypass_.load(std::memory_order_relaxed) ? 1 : 0;
    return true;
}

bool RealtimeBridge::render_deferred_output(float* output) noexcept {
    if (output == nullptr || deferred_.frames == 0) return false;
    const std::uint16_t n = deferred_.frames;
    const std::size_t ch = channels_;
    // One class per frame: 0 when the engine frame is missing, 1 when it is to be played, 2 when
    // dry sound is intended.
    std::array<std::uint8_t, 256> classes;
    std::array<float, AudioBlock::kMaxSamples> engine{};
    bool missing = false;
    bool priming_miss = false;

    // The word is read again because a pause may have been requested since the submit; this
    // callback then turns dry already.
    const bool all_dry =
        deferred_.status != 0 || state_of(pause_word_.load(std::memory_order_acquire)) != kRunning;
    if (all_dry) {
        classes.fill(2);
        count(dry_callbacks);
        count(dry_frames, n);
    } else {
        std::uint64_t warm = 0;
        for (std::uint16_t i = 0; i < n; ++i) {
            const std::uint64_t local = consumed_frames_ + i;
            // Neither the first latency frames of a timeline nor the warm-up after a resume have
            // engine output, so they are not underruns; just the warm-up is counted as dry.
            if (local < latency_ || local < warmup_end_) {
                classes[i] = 2;
                if (local < warmup_end_) ++warm;
                continue;
            }
            // With latency 256 and origin 0, local frame 300 plays engine position 44.
            const std::uint8_t c =
                take_output_frame(local + timeline_origin_ - latency_, engine.data() + static_cast<std::size_t>(i) * ch);
            classes[i] = c;
            if (c != 0) {
                had_output_ = true;
            } else {
                missing = true;
                // A miss before any engine frame has arrived since the last start, reset or resume
                // is also counted as a priming miss.
                if (!had_output_) priming_miss = true;
            }
        }
        if (warm != 0) {
            count(dry_callbacks);
            count(dry_frames, warm);
        }
    }
    if (missing) count(underruns);
    if (priming_miss) count(priming_underruns);

    // Read after the frames were fetched, because take_output_frame may have just set the fault;
    // the whole callback then goes dry, including frames already fetched.
    const bool faulted = faulted_.load(std::memory_order_acquire);
    const float step = crossfade_ == 0 ? 1.0f : 1.0f / static_cast<float>(crossfade_);
    for (std::uint16_t i = 0; i < n; ++i) {
        const bool wet = classes[i] == 1 && deferred_.bypass == 0 && !faulted;
        const float target = wet ? 1.0f : 0.0f;
        // When wet sound stops, the last output frame is held and faded into the dry signal, which
        // avoids a jump.
        if (!wet && was_wet_ && crossfade_ > 0 && wet_gain_ > 0.0f) {
            held_frame_ = last_frame_;
            holding_ = true;
        }
        // A crossfade of 128 moves the gain by 1/128 per frame; a crossfade of 0 makes the step 1,
        // so the change is complete within one frame.
        if (wet_gain_ < target) wet_gain_ = std::min(target, wet_gain_ + step);
        else if (wet_gain_ > target) wet_gain_ = std::max(target, wet_gain_ - step);
        for (std::size_t c = 0; c < ch; ++c) {
            const std::size_t at = static_cast<std::size_t>(i) * ch + c;
            const float d = dry_silenced_ ? 0.0f : deferred_.dry[at];
            float out = d;
            // With dry 0.4, engine 0.8 and gain 0.25 the result is 0.4 + 0.25 * 0.4 = 0.5.
            if (wet) out = d + wet_gain_ * (engine[at] - d);
            else if (holding_) out = d + wet_gain_ * (held_frame_[c] - d);
            output[at] = out;
            last_frame_[c] = out;
        }
        if (!wet && wet_gain_ == 0.0f) holding_ = false;
        was_wet_ = wet;
    }
    // The position moves here, not in the submit, so that both halves of a callback work from the
    // same start frame.
    consumed_frames_ += n;
    deferred_.frames = 0;
    return !missing;
}

void RealtimeBridge::discard_deferred_output() noexcept {
    if (deferred_.frames == 0) return;
    // The timeline moves on without fetching engine output; blocks left behind it are dropped as
    // stale by a later take_output_frame.
    consumed_frames_ += deferred_.frames;
    deferred_.frames = 0;
}

std::uint8_t RealtimeBridge::take_output_frame(std::uint64_t position, float* frame) noexcept {
    if (position < resume_position_) return 0;
    for (;;) {
        while (current_valid_) {
            const std::uint64_t next = current_block_.timeline_position + cursor_;
            if (next == position) {
                const std::size_t at = static_cast<std::size_t>(cursor_) * channels_;
                std::copy_n(current_block_.samples.begin() + static_cast<std::ptrdiff_t>(at), channels_, frame);
                if (cursor_ == 0) count(played);
                ++cursor_;
                if (cursor_ >= current_block_.frames) {
                    current_valid_ = false;
                    cursor_ = 0;
                }
                // A block with status 1 is used up normally, but its frames are classed as dry.
                return current_block_.status == 1 ? 2 : 1;
            }
            // The block lies ahead of the wanted frame; it is kept for later and this frame is a
            // miss.
            if (next > position) return 0;
            count(stale);
            raise_max_stale_gap(position - next);
            // A block that has fallen behind is given up whole. With 128 frames from position 512
            // and position 600 wanted, the gap is 88 and frames up to 639 are misses; playing
            // continues at 640.
            resume_position_ =
                std::max(resume_position_, current_block_.timeline_position + current_block_.frames);
            current_valid_ = false;
            cursor_ = 0;
            if (position < resume_position_) return 0;
        }
        if (!output_ring_.try_pop(current_block_)) return 0;
        if (!valid_output(current_block_)) {
            count(rejected);
            faulted_.store(true, std::memory_order_release);
            return 0;
        }
        ++expected_sequence_;
        expected_position_ += current_block_.frames;
        // Lateness is only counted; the block is still played if its position fits.
        if (current_block_.deadline_ns < current_block_.completed_ns) count(late);
        current_valid_ = true;
        cursor_ = 0;
    }
}

bool RealtimeBridge::valid_output(const AudioBlock& block) const noexcept {
    // generation_ comes from the newest submit, so replies still under way when the caller changes
    // the generation are refused and fault the stream. The frame and channel tests also bound the
    // sample loop below.
    if (block.generation != generation_ || block.status >= 2 || block.timeline_position != expected_position_ ||
        block.sequence != expected_sequence_ || block.frames < 1 || block.frames > max_callback_frames_ ||
        block.channels != channels_ || block.deadline_ns == 0 || block.completed_ns == 0)
        return false;
    const std::size_t samples = static_cast<std::size_t>(block.frames) * block.channels;
    for (std::size_t i = 0; i < samples; ++i)
        if (!std::isfinite(block.samples[i])) return false;
    return true;
}

void RealtimeBridge::raise_max_stale_gap(std::uint64_t gap) noexcept {
    auto& slot = counters_[max_stale_gap];
    std::uint64_t seen = slot.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this gap is stored or a larger or
    // equal one is found.
    while (gap > seen && !slot.compare_exchange_weak(seen, gap, std::memory_order_relaxed)) {
    }
}

// ---- any thread ----------------------------------------------------------------------

void RealtimeBridge::request_recovery_pause() noexcept {
    std::uint64_t word = pause_word_.load(std::memory_order_acquire);
    if (state_of(word) != kRunning) return;
    // Tried once: if the exchange fails, another request has changed the word first and stands.
    pause_word_.compare_exchange_strong(word, make_word(epoch_of(word) + 1, kPauseRequested, false),
                                        std::memory_order_acq_rel, std::memory_order_acquire);
}

std::uint64_t RealtimeBridge::request_timeline_reset() noexcept {
    std::uint64_t word = pause_word_.load(std::memory_order_acquire);
    for (;;) {
        // Replaces the word whatever its state, even a pause or resume in progress. The returned
        // word is the token that PreparedGraphStart must carry to start without a pause.
        const std::uint64_t desired = make_word(epoch_of(word) + 1, kPauseRequested, true);
        if (pause_word_.compare_exchange_weak(word, desired, std::memory_order_acq_rel, std::memory_order_acquire))
            return desired;
    }
}

std::pair<std::uint64_t, bool> RealtimeBridge::acknowledged_pause() const noexcept {
    const std::uint64_t word = pause_word_.load(std::memory_order_acquire);
    if (state_of(word) == kPaused) return {word, true};
    return {0, false};
}

bool RealtimeBridge::recovery_paused() const noexcept {
    return state_of(pause_word_.load(std::memory_order_acquire)) == kPaused;
}

bool RealtimeBridge::recovery_active() const noexcept {
    return state_of(pause_word_.load(std::memory_order_acquire)) != kRunning;
}

bool RealtimeBridge::resume_after_recovery() noexcept {
    std::uint64_t word = pause_word_.load(std::memory_order_acquire);
    if (state_of(word) != kPaused) return false;
    return pause_word_.compare_exchange_strong(word, make_word(epoch_of(word), kResumeRequested, false),
                                               std::memory_order_acq_rel, std::memory_order_acquire);
}

bool RealtimeBridge::resume_after_recovery(std::uint64_t token) noexcept {
    if (state_of(token) != kPaused) return false;
    // Unlike the overload without a token, this resumes just the pause the caller saw
    // acknowledged; a reset in between has raised the epoch and makes it fail.
    std::uint64_t expected = token;
    return pause_word_.compare_exchange_strong(expected, make_word(epoch_of(token), kResumeRequested, false),
                                               std::memory_order_acq_rel, std::memory_order_acquire);
}

RealtimeStats RealtimeBridge::stats() const noexcept {
    // The counters are read one after another while the audio thread may be counting, so the
    // values need not belong to the same instant.
    auto get = [this](Counter c) { return counters_[c].load(std::memory_order_relaxed); };
    RealtimeStats s;
    s.callbacks = get(callbacks);
    s.submitted = get(submitted);
    s.played = get(played);
    s.overruns = get(overruns);
    s.underruns = get(underruns);
    s.priming_underruns = get(priming_underruns);
    s.stale = get(stale);
    s.max_stale_gap = get(max_stale_gap);
    s.late = get(late);
    s.rejected = get(rejected);
    s.dry_callbacks = get(dry_callbacks);
    s.dry_frames = get(dry_frames);
    s.skipped = 0;
    return s;
}

}  // namespace orvex::engine
