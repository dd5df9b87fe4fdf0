#pragma once
// The lock-free meeting point of the host's audio thread and one engine worker thread.
//
// Each host callback submits one block of input (with its control snapshots) to the
// worker and plays output that the worker published earlier, exactly `latency` frames
// after the matching input. Where no engine output is there for a frame, the bridge plays
// the input delayed by the same latency (latency-matched dry audio) and crossfades
// between the two. A pause word shared by all threads lets the worker pause the stream
// for recovery and resume it under a token, and lets any thread restart the timeline.
//
// REAL-TIME: every audio-thread and worker operation below is wait-free: no allocation,
// no lock, no system call. Only construction allocates (the owner allocates the bridge
// once, 64-byte aligned).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace orvex::engine {

struct ControlSnapshot {
    std::uint64_t revision = 0;
    std::array<float, 10> knobs{};
    std::array<std::uint8_t, 5> switches{};
    std::uint8_t stomp = 0;
    std::uint16_t active_knobs = 1023;
};

struct NodeControls {
    std::array<float, 10> knobs{};
    std::array<std::uint8_t, 5> switches{};
    std::uint8_t stomp = 0;
    std::uint8_t bypass = 0;
    std::uint16_t active_knobs = 1023;

    bool operator==(const NodeControls&) const = default;
};

struct GraphControlSnapshot {
    static constexpr std::size_t kSlots = 64;
    std::uint64_t revision = 1;
    std::array<NodeControls, kSlots> nodes{};
};

struct AudioBlock {
    static constexpr std::size_t kMaxSamples = 512;  // 256 frames x 2 channels
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::uint64_t timeline_position = 0;
    std::uint64_t deadline_ns = 0;
    std::uint64_t completed_ns = 0;
    std::uint32_t engine_metric = 0;
    std::uint16_t frames = 0;
    std::uint8_t channels = 0;
    std::uint8_t status = 0;  // output: 0 processed, 1 passed through, 2+ invalid
    ControlSnapshot controls{};
    GraphControlSnapshot graph_controls{};
    std::array<float, kMaxSamples> samples{};  // frame-major interleaved
};

struct RealtimeStats {
    std::uint64_t callbacks = 0;
    std::uint64_t submitted = 0;
    std::uint64_t played = 0;
    std::uint64_t overruns = 0;
    std::uint64_t underruns = 0;
    std::uint64_t priming_underruns = 0;
    std::uint64_t stale = 0;
    std::uint64_t max_stale_gap = 0;
    std::uint64_t late = 0;
    std::uint64_t rejected = 0;
    std::uint64_t dry_callbacks = 0;
    std::uint64_t dry_frames = 0;
    std::uint64_t skipped = 0;
};

// Fixed-capacity single-producer single-consumer ring. Counters only grow; a slot is the
// counter modulo the capacity. Each side reads its own counter plainly, the other's with
// acquire, and publishes its own with release.
template <typename T, std::size_t N>
class SpscRing {
public:
    static_assert((N & (N - 1)) == 0, "ring capacity must be a power of two");

    // Producer: the slot to fill, or null when the ring is full.
    T* producer_slot() noexcept {
        const std::uint64_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) >= N) return nullptr;
        return &slots_[w & (N - 1)];
    }
    void publish() noexcept { write_.store(write_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    bool try_push(const T& value) noexcept {
        T* slot = producer_slot();
        if (slot == nullptr) return false;
        *slot = value;
        publish();
        return true;
    }
    // Consumer.
    bool try_pop(T& out) noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        if (write_.load(std::memory_order_acquire) == r) return false;
        out = slots_[r & (N - 1)];
        read_.store(r + 1, std::memory_order_release);
        return true;
    }
    // Consumer: drops everything published so far.
    void drain() noexcept { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }
    // Consumer view of the number of unread entries.
    std::uint64_t pending() const noexcept {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }

private:
    std::array<T, N> slots_{};
    alignas(64) std::atomic<std::uint64_t> write_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
};

class alignas(64) RealtimeBridge {
public:
    static constexpr std::size_t kRingBlocks = 64;
    static constexpr std::size_t kDryLine = 16384;

    struct DeferredOutput {
        std::array<float, AudioBlock::kMaxSamples> dry{};
        std::uint16_t frames = 0;
        std::uint8_t status = 2;
        std::uint8_t bypass = 0;
    };

    struct PreparedGraphStart {
        std::uint64_t token = 0;
        bool started = false;
    };

    // Throws std::invalid_argument for arguments outside their ranges.
    RealtimeBridge(std::uint16_t max_callback_frames, std::uint8_t channels, std::uint16_t latency,
                   std::uint16_t crossfade, std::uint64_t first_sequence, std::uint64_t timeline_origin);
    RealtimeBridge(const RealtimeBridge&) = delete;
    RealtimeBridge& operator=(const RealtimeBridge&) = delete;

    // ---- audio thread -------------------------------------------------------------------
    bool process_callback(const float* input, float* output, std::uint16_t frames, std::uint8_t channels,
                          std::uint64_t deadline_ns, const ControlSnapshot* controls, std::uint64_t generation,
                          const GraphControlSnapshot* graph_controls) noexcept;
    bool submit_callback(const float* input, std::uint16_t frames, std::uint8_t channels, std::uint64_t deadline_ns,
                         const ControlSnapshot* controls, std::uint64_t generation,
                         const GraphControlSnapshot* graph_controls, PreparedGraphStart* prepared) noexcept;
    bool render_deferred_output(float* output) noexcept;
    void discard_deferred_output() noexcept;
    std::uint8_t take_output_frame(std::uint64_t position, float* frame) noexcept;
    bool has_deferred_output() const noexcept { return deferred_.frames != 0; }
    // Audio thread: while set, silence stands in for the latency-matched dry audio (where
    // engine output is missing, and as what the crossfade starts from).
    void set_dry_silenced(bool silenced) noexcept { dry_silenced_ = silenced; }
    // Audio thread: the last frame played was engine output, fully faded in.
    bool playing_engine_output() const noexcept { return was_wet_ && wet_gain_ >= 1.0f; }

    // ---- worker thread -----------------------------------------------------------------
    bool try_take_input(AudioBlock& block) noexcept { return input_ring_.try_pop(block); }
    bool try_publish_output(const AudioBlock& block) noexcept { return output_ring_.try_push(block); }
    // Input blocks waiting for the worker.
    std::uint64_t pending_input() const noexcept { return input_ring_.pending(); }

    // ---- any thread --------------------------------------------------------------------
    void set_forced_bypass(bool bypass) noexcept { forced_bypass_.store(bypass, std::memory_order_release); }
    void request_recovery_pause() noexcept;
    std::uint64_t request_timeline_reset() noexcept;
    std::pair<std::uint64_t, bool> acknowledged_pause() const noexcept;
    bool recovery_paused() const noexcept;
    bool recovery_active() const noexcept;
    bool resume_after_recovery() noexcept;
    bool resume_after_recovery(std::uint64_t token) noexcept;
    bool stream_faulted() const noexcept { return faulted_.load(std::memory_order_acquire); }
    RealtimeStats stats() const noexcept;
    bool valid_output(const AudioBlock& block) const noexcept;

    std::uint16_t latency() const noexcept { return latency_; }
    std::uint8_t channels() const noexcept { return channels_; }
    std::uint16_t max_callback_frames() const noexcept { return max_callback_frames_; }

private:
    enum Counter : std::size_t {
        callbacks, submitted, played, overruns, underruns, priming_underruns, stale, max_stale_gap, late,
        rejected, dry_callbacks, dry_frames, counter_count
    };
    void count(Counter c, std::uint64_t n = 1) noexcept { counters_[c].fetch_add(n, std::memory_order_relaxed); }
    void raise_max_stale_gap(std::uint64_t gap) noexcept;
    void drop_output() noexcept;
    void reset_timeline() noexcept;

    SpscRing<AudioBlock, kRingBlocks> input_ring_;
    SpscRing<AudioBlock, kRingBlocks> output_ring_;
    std::array<float, kDryLine> dry_line_{};
    DeferredOutput deferred_;
    AudioBlock current_block_;
    bool current_valid_ = false;
    std::uint64_t generation_ = 0;
    std::uint16_t cursor_ = 0;
    bool was_wet_ = false;
    bool dry_silenced_ = false;
    bool holding_ = false;
    bool had_output_ = false;
    std::uint64_t next_sequence_;
    std::uint64_t expected_sequence_;
    std::uint64_t consumed_frames_ = 0;
    std::uint64_t expected_position_;
    std::uint64_t resume_position_ = 0;
    std::uint64_t warmup_end_ = 0;
    std::uint64_t dry_index_ = 0;
    float wet_gain_ = 0.0f;
    std::array<float, 2> last_frame_{};
    std::array<float, 2> held_frame_{};
    std::uint16_t max_callback_frames_;
    std::uint16_t latency_;
    std::uint16_t crossfade_;
    std::uint8_t channels_;
    std::uint64_t timeline_origin_;
    std::atomic<bool> forced_bypass_{false};
    std::atomic<bool> faulted_{false};
    alignas(64) std::atomic<std::uint64_t> pause_word_{0};
    alignas(64) std::array<std::atomic<std::uint64_t>, counter_count> counters_{};
};

}  // namespace orvex::engine
