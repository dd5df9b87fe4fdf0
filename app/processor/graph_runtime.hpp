#pragma once
// Runs the user's whole pedalboard in the engine service.
//
// The host's audio thread calls `process` once per callback: it keeps the board's
// controls current, restarts the engine stream when the board changes, converts host
// audio to 44100 Hz and back through one HostRateAdapter per channel, and moves guest
// blocks to the runtime's worker through a RealtimeBridge, playing latency-matched dry
// audio wherever engine output is missing. The worker thread watches the board selection,
// connects to the engine service, creates the graph, starts the stream in step with the
// audio thread and moves every block through the engine. Hosts that deliver 1024-frame
// blocks at 44100 Hz may use a private route on which the audio thread hands the whole
// block to the worker and waits for its reply inside the callback.
//
// REAL-TIME: `process` (and everything it calls) takes no lock and allocates nothing;
// the audio thread meets the worker only through atomics, the bridge, one semaphore and
// the private route's mailbox.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/processor/audio_profile.hpp"
#include "app/processor/graph_selection.hpp"
#include "app/processor/host_rate_adapter.hpp"
#include "app/processor/platform/audio_workgroup.hpp"
#include "app/processor/platform/semaphore.hpp"
#include "app/processor/realtime_bridge.hpp"
#include "client/location.hpp"
#include "gateway/effect_gateway.hpp"

namespace orvex::service {
class EngineClient;
}

namespace orvex::plugin {

// One host block as the runtime processes it, in place: `channels[c][i]` is sample i of
// channel c.
struct AudioBufferView {
    float* const* channels = nullptr;
    int num_channels = 0;
    int num_samples = 0;
};

// Hands the host's audio workgroup from the thread that learns it to the worker without
// locks (a triple buffer). One writer (`publish`), one reader (`latest`); `clear` only
// while no worker runs.
class AudioWorkgroupMailbox {
public:
    void publish(const platform::AudioWorkgroup& workgroup) noexcept;
    platform::AudioWorkgroup latest() noexcept;
    void clear() noexcept;

private:
    static constexpr std::uint32_t kFresh = 4;
    std::array<platform::AudioWorkgroup, 3> slots_{};
    std::atomic<std::uint32_t> exchange_{1};
    std::uint32_t reader_ = 0;
    std::uint32_t writer_ = 2;
};

// The private route's time budget, measured from the start of a callback. The defaults
// are the route's real-time windows; a test of the route's rules may give it longer ones,
// which a loaded machine cannot miss.
struct PrivateQ1024Windows {
    // The worker's deadline for the whole block (1024 frames at 44100 Hz).
    std::uint64_t block_ns = 23219954;
    // How long the audio thread waits for a block's first 640 engine frames (384 frames).
    std::uint64_t reply_ns = 8707482;
    // The same wait for the first block of a streamed graph.
    std::uint64_t first_streamed_reply_ns = 9750000;
    // Kept back from each wait for playing the block out.
    std::uint64_t margin_ns = 128000;
};

// The single-slot hand-off of the private 1024-frame route.
struct PrivateQ1024Mailbox {
    static constexpr std::uint64_t kClaimed = ~std::uint64_t{0};

    // Throws std::runtime_error "Could not allocate private Q1024 handoff".
    PrivateQ1024Mailbox();
    ~PrivateQ1024Mailbox() { destroy_events(); }
    PrivateQ1024Mailbox(const PrivateQ1024Mailbox&) = delete;
    PrivateQ1024Mailbox& operator=(const PrivateQ1024Mailbox&) = delete;
    void destroy_events() noexcept;

    // Audio thread: the slot's input, or null when no offer can be claimed before
    // `deadline_ns`; no single wait for the worker's offer is longer than `longest_wait_ns`.
    float* claim_until(std::uint64_t deadline_ns, std::uint64_t longest_wait_ns) noexcept;
    // Worker.
    void publish_reply() noexcept;
    bool finish_reply(bool ok) noexcept;
    bool complete(bool ok) noexcept {
        publish_reply();
        return finish_reply(ok);
    }
    // Waits for the audio thread's verdict and takes it (0 when the wait failed).
    std::uint32_t take_verdict(bool& waited) noexcept;
    void signal_release_if_waiting() noexcept;

    std::unique_ptr<platform::Semaphore> request_signal;
    std::unique_ptr<platform::Semaphore> reply_signal;
    std::unique_ptr<platform::Semaphore> verdict_signal;
    std::unique_ptr<platform::Semaphore> release_signal;
    std::atomic<std::uint64_t> offer{0};
    std::atomic<bool> request_pending{false};
    std::atomic<bool> reply_posted{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> release_waiting{false};
    std::atomic<std::uint32_t> verdict{0};  // 0 none, 1 rejected, 2 accepted, 3 decided late
    std::array<float, 2048> input{};
    engine::GraphControlSnapshot controls{};
    // Request header.
    std::uint64_t ticket = 0;
    std::uint64_t request_number = 0;
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::uint64_t timeline = 0;
    std::uint64_t deadline_ns = 0;
    bool play = false;
    std::array<float, 2048> output{};
    // Reply header.
    std::uint64_t reply_ticket = 0;
    std::uint64_t reply_request_number = 0;
    std::uint64_t reply_timeline = 0;
    std::uint64_t completed_ns = 0;
    bool reply_ok = false;
    // The last 384 engine frames of the previous accepted block.
    std::array<float, 768> tail{};
    std::uint64_t tail_ticket = 0;
    std::uint64_t tail_request_number = 0;
    std::uint64_t tail_generation = 0;
    std::uint64_t tail_revision = 0;
    std::uint64_t tail_timeline = 0;
    bool reply_taken = false;
    std::uint64_t decided_ns = 0;
};

// Steady clock in nanoseconds: the time base of callbacks and of the private route.
std::uint64_t private_q1024_now_ns() noexcept;

class GraphRuntime {
public:
    using SelectionSource = std::function<GraphSelection()>;
    using RevisionSource = std::function<std::uint64_t()>;

    // Throws std::invalid_argument "unsupported graph audio configuration", "offline
    // graph latency is too small" or "private route windows do not nest" (each reply
    // window longer than the margin and shorter than the block), and the adapters' and the
    // private route's errors.
    GraphRuntime(const AudioProfile& profile, std::uint8_t channels, service::Location location,
                 SelectionSource selection_source, RevisionSource revision_source,
                 AudioWorkgroupMailbox& workgroup_mailbox, bool start_at_once, int host_block,
                 bool private_route_permitted, const PrivateQ1024Windows& private_route_windows = {});
    ~GraphRuntime();
    GraphRuntime(const GraphRuntime&) = delete;
    GraphRuntime& operator=(const GraphRuntime&) = delete;

    // ---- audio thread (REAL-TIME) ----------------------------------------------------
    void process(const AudioBufferView& buffer, bool bypass, std::uint64_t revision,
                 const engine::GraphControlSnapshot& controls, std::uint64_t callback_ns) noexcept;
    void exchange(const float* input, float* output, std::uint16_t frames, const engine::GraphControlSnapshot* controls,
                  bool prepared_start) noexcept;
    void clear_processing_history() noexcept;
    std::uint64_t restart_graph_stream(bool unused = false) noexcept;
    // Before the first callback (while the host does not call back): the first blocks play
    // silence where they would play the latency-matched dry signal, until the engine's
    // output of the board at `revision` plays, for at most `frames` host frames. Another
    // board, a bypass or the private 1024-frame route ends the hold at once.
    void hold_silent_start(std::uint32_t frames, std::uint64_t revision) noexcept;

    // ---- message thread ----------------------------------------------------------------
    // The host reset processing.
    void reset() noexcept;
    // Asks the audio thread to restart the stream once it plays `revision` (a retry of a
    // board that failed).
    void request_retry(std::uint64_t revision) noexcept { retry_revision_.store(revision, std::memory_order_release); }
    void detail(std::string text);
    std::string status() const;
    // Render thread of a non-real-time host: closes the board's offline graph in the
    // service (while a single effect renders instead). Does nothing with a bridge.
    void retire_offline() noexcept;
    engine::RealtimeStats stats() const noexcept;

    // The graph actually sent to the engine. Throws ModelProfileError and the graph's errors.
    std::shared_ptr<const pedalboard::Snapshot> configured(const GraphSelection& selection, bool dual_mono_nam) const;

    // The control changes to send before a block at `position`. Throws std::runtime_error
    // "pedal has no stable automation slot" and std::invalid_argument "Control range index
    // exceeds ten knobs".
    static service::GraphControlRequest controls_for(const service::GraphInstanceInfo& graph,
                                                     const GraphSelection& selection,
                                                     const engine::GraphControlSnapshot& current,
                                                     const engine::GraphControlSnapshot& last_sent,
                                                     std::uint64_t position);

    // ---- read-outs (any thread) ---------------------------------------------------------
    const AudioProfile& profile() const noexcept { return profile_; }
    std::uint8_t channels() const noexcept { return channels_; }
    std::uint16_t output_quantum() const noexcept { return output_quantum_; }
    std::uint16_t quantum_phase() const noexcept { return quantum_phase_; }
    bool has_worker() const noexcept { return worker_thread_.joinable(); }
    bool has_private_route() const noexcept { return q1024_mailbox_ != nullptr; }
    bool private_route_active() const noexcept { return q1024_active_.load(std::memory_order_acquire); }
    // The board revision the private route serves (all bits set while it serves none).
    std::uint64_t private_route_revision() const noexcept { return q1024_revision_.load(std::memory_order_acquire); }
    // The private route's worker offers its slot: a graph serves and waits for the next block.
    bool private_route_offered() const noexcept;
    std::uint16_t bridge_latency() const noexcept { return bridge_ ? bridge_->latency() : 0; }
    // The bridge carries engine blocks (neither paused nor pausing).
    bool stream_running() const noexcept { return bridge_ && !bridge_->recovery_active(); }
    bool graph_live() const noexcept { return graph_live_.load(std::memory_order_acquire); }
    bool board_failed() const noexcept { return board_failed_.load(std::memory_order_acquire); }
    bool awaiting_audio() const noexcept { return awaiting_audio_.load(std::memory_order_acquire); }
    // The start is still held silent (hold_silent_start).
    bool silent_start_held() const noexcept { return silent_start_held_.load(std::memory_order_acquire); }
    bool native_model_unsupported() const noexcept { return native_model_unsupported_.load(); }
    bool impulse_response_unavailable() const noexcept { return impulse_response_unavailable_.load(); }
    bool raw_effect_unsupported() const noexcept { return raw_effect_unsupported_.load(); }
    std::uint8_t capacity_error() const noexcept { return capacity_error_.load(); }
    std::uint16_t maximum_workers() const noexcept { return maximum_workers_.load(); }
    std::uint64_t graph_connections() const noexcept { return graph_connections_.load(); }
    std::uint64_t graph_failures() const noexcept { return graph_failures_.load(); }
    // Graphs that failed after they had played and were built again at once.
    std::uint64_t graph_rebuilds() const noexcept { return graph_rebuilds_.load(); }
    std::uint64_t graph_quanta() const noexcept { return graph_quanta_.load(); }
    std::uint64_t graph_work_ns() const noexcept { return graph_work_ns_.load(); }
    std::uint64_t skipped_blocks() const noexcept { return skipped_blocks_.load(); }
    // Input blocks the worker took from the bridge and has finished with (answered,
    // handed back, or dropped at a restart).
    std::uint64_t settled_blocks() const noexcept { return settled_blocks_.load(std::memory_order_acquire); }
    std::uint64_t workgroup_joins() const noexcept { return workgroup_joins_.load(); }
    std::uint64_t stream_generation() const noexcept { return stream_generation_.load(std::memory_order_acquire); }
    std::uint64_t served_generation() const noexcept { return served_generation_.load(std::memory_order_acquire); }
    std::uint64_t played_revision() const noexcept { return played_revision_.load(std::memory_order_acquire); }
    bool history_reset_requested() const noexcept { return history_reset_requested_.load(); }
    std::uint64_t q1024_underruns() const noexcept { return q1024_underruns_.load(); }
    std::uint64_t q1024_dry_callbacks() const noexcept { return q1024_dry_callbacks_.load(); }

private:
    struct Restart {};
    class Pass;

    static constexpr std::uint64_t kAllBits = ~std::uint64_t{0};
    // A graph that answered this many blocks before it faulted had played: it is rebuilt at
    // once, as a new start, however often that happens in a song (a model worker preempted
    // for too long or killed by the system ends only its own graph). One that faults sooner
    // stays failed for its generation. Both the real-time stream and the offline route.
    static constexpr std::uint64_t kPlayedBlocks = 16;

    // Audio thread.
    void process_private_q1024(const AudioBufferView& buffer, bool bypass, std::uint64_t revision,
                               std::uint64_t callback_ns) noexcept;
    void reset_history_for_stream() noexcept;
    void prime_adapters() noexcept;
    std::uint64_t deadline_from_now() const noexcept;
    void signal_worker_if_waiting() noexcept;
    void feed_adapters(const float* interleaved, std::uint16_t frames) noexcept;
    void submit_quantum() noexcept;
    void render_armed_into_adapters() noexcept;
    bool run_guest_frames(const float* guest_interleaved, std::uint16_t frames) noexcept;
    void offer_output_quantum_piece(const float* input, std::uint16_t frames) noexcept;
    // Non-real-time rendering: one block through the engine, synchronously on the
    // render thread. False when the caller must play the input (the reason is kept for
    // the status texts).
    bool offline(const float* input, float* output, std::uint16_t frames,
                 const engine::GraphControlSnapshot* controls) noexcept;
    bool build_offline(std::uint64_t generation);
    void offline_failed(std::uint64_t generation) noexcept;

    // Worker.
    // Waits at most `wait_ns` for the audio thread's next block (the audio thread signals
    // the wait as it pushes one, so a block is taken as soon as it exists).
    bool take_input(engine::AudioBlock& block, std::uint64_t wait_ns);
    void worker();
    void run_pass(const GraphSelection& selection, std::uint64_t cycle_generation, int attempt,
                  bool& graph_created);
    void run_private_q1024(service::EngineClient& client, const service::GraphInstanceInfo& graph,
                           const GraphSelection& selection, std::uint64_t generation, bool streamed);
    bool private_route_current(const GraphSelection& selection, std::uint64_t generation) const;

    AudioProfile profile_;
    std::uint8_t channels_;
    service::Location location_;
    SelectionSource selection_source_;
    RevisionSource revision_source_;
    AudioWorkgroupMailbox& workgroup_mailbox_;
    std::uint16_t output_quantum_ = 0;
    bool fixed_realtime_ = false;
    bool start_without_hold_ = false;
    std::uint16_t quantum_phase_ = 0;
    engine::GraphControlSnapshot controls_{};
    engine::GraphControlSnapshot staged_controls_{};
    std::array<std::unique_ptr<HostRateAdapter>, 2> adapters_{};
    std::unique_ptr<engine::RealtimeBridge> bridge_;
    std::array<float, 16384> dry_ring_{};
    std::uint64_t dry_ring_position_ = 0;
    std::uint16_t dry_delay_ = 0;
    bool dry_delay_active_ = false;
    std::array<float, 512> quantum_input_{};
    std::array<float, 512> quantum_output_{};
    std::uint16_t quantum_fill_ = 0;
    std::atomic<bool> deferred_pending_{false};
    std::uint64_t audio_revision_ = kAllBits;
    std::atomic<std::uint64_t> played_revision_{0};
    std::atomic<std::uint64_t> stream_generation_{1};
    std::atomic<std::uint64_t> served_generation_{0};
    std::atomic<std::uint64_t> graph_connections_{0};
    std::atomic<std::uint64_t> graph_failures_{0};
    std::atomic<std::uint64_t> graph_rebuilds_{0};
    std::atomic<std::uint64_t> graph_work_ns_{0};
    std::atomic<std::uint64_t> graph_quanta_{0};
    std::atomic<std::uint64_t> skipped_blocks_{0};
    std::atomic<std::uint64_t> settled_blocks_{0};
    std::atomic<std::uint64_t> workgroup_joins_{0};
    std::atomic<std::uint16_t> maximum_workers_{0};
    std::atomic<std::uint8_t> capacity_error_{0};
    std::atomic<std::uint64_t> retry_revision_{kAllBits};
    std::atomic<bool> board_failed_{false};
    std::atomic<bool> awaiting_audio_{false};
    std::atomic<bool> native_model_unsupported_{false};
    std::atomic<bool> impulse_response_unavailable_{false};
    std::atomic<bool> raw_effect_unsupported_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> graph_live_{false};
    std::atomic<bool> audio_started_{false};
    std::atomic<std::uint64_t> primed_revision_{kAllBits};
    std::atomic<std::uint64_t> primed_start_token_{0};
    std::uint64_t prepared_start_token_ = 0;
    std::atomic<bool> history_reset_requested_{false};
    std::thread worker_thread_;
    std::unique_ptr<platform::Semaphore> input_signal_;
    std::atomic<bool> worker_waiting_{false};
    mutable std::mutex detail_mutex_;
    std::string detail_ = "Pedalboard awaiting selection";
    bool oversize_active_ = false;
    // The silent start (audio thread once audio runs).
    std::uint32_t silent_start_frames_ = 0;
    std::uint64_t silent_start_revision_ = 0;
    std::atomic<bool> silent_start_held_{false};
    void end_silent_start() noexcept;
    // Private 1024-frame route.
    std::unique_ptr<PrivateQ1024Mailbox> q1024_mailbox_;
    PrivateQ1024Windows q1024_windows_;
    std::atomic<bool> q1024_active_{false};
    std::atomic<bool> q1024_odd_block_{false};
    std::atomic<std::uint64_t> q1024_revision_{kAllBits};
    std::atomic<std::uint64_t> q1024_ticket_{0};
    std::atomic<bool> q1024_streamed_{false};
    std::uint64_t q1024_claimed_ticket_ = 0;
    std::uint64_t q1024_timeline_ = 0;
    std::uint64_t q1024_requests_ = 0;
    std::atomic<std::uint64_t> q1024_underruns_{0};
    std::atomic<std::uint64_t> q1024_dry_callbacks_{0};
    // Offline route (render thread only).
    std::unique_ptr<service::EngineClient> offline_client_;
    service::GraphInstanceInfo offline_graph_{};
    std::uint64_t offline_generation_ = 0;
    std::uint64_t offline_sequence_ = 1;
    std::uint64_t offline_position_ = 0;
    std::uint64_t offline_failed_generation_ = 0;
    GraphSelection offline_selection_{};
    engine::GraphControlSnapshot offline_sent_controls_{};
};

}  // namespace orvex::plugin
