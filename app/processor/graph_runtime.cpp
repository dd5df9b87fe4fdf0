// Graph runtime: construction and destruction, stream restarts, status, the graph sent to
// the engine, control changes and the workgroup mailbox.

#include "app/processor/graph_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "app/processor/model_profile.hpp"
#include "client/engine_client.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {

std::uint64_t private_q1024_now_ns() noexcept {
    // steady_clock never steps back, so differences between two readings are usable as durations;
    // the value is not a time of day.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// ---- workgroup mailbox ------------------------------------------------------------------

void AudioWorkgroupMailbox::publish(const platform::AudioWorkgroup& workgroup) noexcept {
    // Three slots are shared out: the writer owns one, the reader owns one, and exchange_ holds
    // the index of the third. The writer fills only its own slot, so neither side waits for the
    // other. This works for one publishing and one reading thread.
    slots_[writer_] = workgroup;
    // The swap hands over the filled slot and takes back the one that was in the middle. Its
    // release ordering makes the slot's content visible before its index. An unread older value is
    // simply reused for the next publish.
    const std::uint32_t previous = exchange_.exchange(writer_ | kFresh, std::memory_order_acq_rel);
    // The low two bits are the slot index; the mask removes kFresh.
    writer_ = previous & 3u;
}

platform::AudioWorkgroup AudioWorkgroupMailbox::latest() noexcept {
    // Swaps only when something new was published. Without this test a second call would trade the
    // newest slot for an older one. The index put back carries no kFresh, so repeated calls return
    // the same slot until the next publish.
    if ((exchange_.load(std::memory_order_acquire) & kFresh) != 0) {
        const std::uint32_t previous = exchange_.exchange(reader_, std::memory_order_acq_rel);
        reader_ = previous & 3u;
    }
    return slots_[reader_];
}

// Resets the private indexes of both sides, so it must not run at the same time as publish or
// latest. Reader 0, middle 1 and writer 2 keep the three slots distinct, and nothing is marked
// fresh.
void AudioWorkgroupMailbox::clear() noexcept {
    slots_ = {};
    reader_ = 0;
    writer_ = 2;
    exchange_.store(1, std::memory_order_release);
}

// ---- construction -----------------------------------------------------------------------

namespace {

// Gives the frames per output quantum, or 0 when the guest block alone decides. Small live blocks
// without resampling are raised to 64: a guest block of 16 gives 64, one of 32 gives 0.
std::uint16_t derive_output_quantum(const AudioProfile& p) {
    if (p.processing_mode == ProcessingMode::Mixing || p.processing_mode == ProcessingMode::Fixed)
        return p.guest_block;
    if (p.render_policy == RenderPolicy::realtime && !p.resampling && p.guest_block <= 31) return 64;
    return 0;
}

}  // namespace

// Derives the sizes first, then builds the adapters, the bridge and the input signal. The worker
// thread comes last, because it may run at once and use all of them. Offline profiles get neither
// bridge nor thread. Unsupported settings throw.
GraphRuntime::GraphRuntime(const AudioProfile& profile, std::uint8_t channels, service::Location location,
                           SelectionSource selection_source, RevisionSource revision_source,
                           AudioWorkgroupMailbox& workgroup_mailbox, bool start_at_once, int host_block,
                           bool private_route_permitted, const PrivateQ1024Windows& private_route_windows)
    : profile_(profile),
      channels_(channels),
      location_(std::move(location)),
      selection_source_(std::move(selection_source)),
      revision_source_(std::move(revision_source)),
      workgroup_mailbox_(workgroup_mailbox),
      q1024_windows_(private_route_windows) {
    const PrivateQ1024Windows& w = q1024_windows_;
    // The margin must be shorter than both reply windows, and both of those shorter than the
    // block.
    if (w.margin_ns >= std::min(w.reply_ns, w.first_streamed_reply_ns) ||
        std::max(w.reply_ns, w.first_streamed_reply_ns) >= w.block_ns)
        throw std::invalid_argument("private route windows do not nest");
    const bool realtime = profile_.render_policy == RenderPolicy::realtime;
    output_quantum_ = derive_output_quantum(profile_);
    fixed_realtime_ = profile_.processing_mode == ProcessingMode::Fixed && realtime;
    start_without_hold_ = fixed_realtime_ && start_at_once;
    // The part of the bridge latency that is not a whole number of guest blocks: 256 % 128 = 0,
    // but 206 % 128 = 78.
    quantum_phase_ = fixed_realtime_ && profile_.guest_block != 0
                         ? static_cast<std::uint16_t>(profile_.bridge_latency % profile_.guest_block)
                         : 0;

    // The private route exists for exactly one shape of stream: fixed real-time at 44100 Hz with
    // host blocks of 1024 and the 384-sample latency. From here on, the mailbox being non-null is
    // the sign that the route is available.
    if (host_block == 1024 && profile_.processing_mode == ProcessingMode::Fixed && realtime &&
        profile_.host_rate == 44100 && !profile_.resampling && profile_.guest_block == 128 &&
        profile_.latency == 384 && private_route_permitted && (channels_ == 1 || channels_ == 2)) {
        q1024_mailbox_ = std::make_unique<PrivateQ1024Mailbox>();
    }
    q1024_active_.store(q1024_mailbox_ != nullptr);

    if ((channels_ != 1 && channels_ != 2) || !profile_.ok)
        throw std::invalid_argument("unsupported graph audio configuration");

    // Adjusted on a copy, so profile_ keeps the original values. Without resampling the phase
    // moves from the bridge to the adapters: with a bridge latency of 224, 96 samples go to the
    // adapters and 128 stay, so the total is unchanged. With resampling, prime_adapters feeds the
    // phase in instead.
    AudioProfile adapter_profile = profile_;
    if (!profile_.resampling) adapter_profile.converter_delay = static_cast<std::uint16_t>(adapter_profile.converter_delay + quantum_phase_);
    if (!realtime && (profile_.processing_mode == ProcessingMode::Mixing ||
                      profile_.processing_mode == ProcessingMode::Fixed)) {
        // Offline, one output quantum is taken off the preload. Fixed at 44100 Hz: 384 - 128 =
        // 256. The test before the subtraction keeps the unsigned value from wrapping.
        const std::uint16_t lead = guest_delay_in_host_samples(output_quantum_, profile_.host_rate);
        if (adapter_profile.converter_delay < lead) throw std::invalid_argument("offline graph latency is too small");
        adapter_profile.converter_delay = static_cast<std::uint16_t>(adapter_profile.converter_delay - lead);
    }
    for (std::uint8_t c = 0; c < channels_; ++c) adapters_[c] = std::make_unique<HostRateAdapter>(adapter_profile);

    // Needs the adapters, which it primes. The bridge does not exist yet, which
    // reset_history_for_stream allows for.
    if (fixed_realtime_) clear_processing_history();

    if (realtime) {
        const std::uint16_t frames = std::max(profile_.guest_block, output_quantum_);
        int latency = static_cast<int>(profile_.bridge_latency) - quantum_phase_;
        // A live output quantum uses up part of the latency: with 64 frames the bridge keeps 256 -
        // 64 = 192. Where the quantum is 0, the full value stays.
        if (profile_.processing_mode == ProcessingMode::Live) latency -= output_quantum_;
        bridge_ = std::make_unique<engine::RealtimeBridge>(frames, channels_,
                                                           static_cast<std::uint16_t>(std::max(latency, 0)), 32, 1, 0);
        bridge_->request_recovery_pause();
        // Mixing gets no signal; take_input then polls with short sleeps.
        if (profile_.processing_mode != ProcessingMode::Mixing) input_signal_ = std::make_unique<platform::Semaphore>();
        try {
            worker_thread_ = std::thread([this] { worker(); });
        } catch (...) {
            input_signal_.reset();
            throw;
        }
    }
}

GraphRuntime::~GraphRuntime() {
    // Set before the signals, so that a thread they wake can already see it.
    stopping_.store(true, std::memory_order_release);
    if (q1024_mailbox_) {
        PrivateQ1024Mailbox& m = *q1024_mailbox_;
        m.closed.store(true, std::memory_order_release);
        m.request_signal->signal();
        m.verdict_signal->signal();
        // Signalled only if a thread has announced that it waits there.
        if (m.release_waiting.load(std::memory_order_acquire)) m.release_signal->signal();
    }
    if (input_signal_) input_signal_->signal();
    // Joined before the members are destroyed, because the worker uses them. Offline there is no
    // thread to join.
    if (worker_thread_.joinable()) worker_thread_.join();
}

// ---- stream restarts --------------------------------------------------------------------

void GraphRuntime::prime_adapters() noexcept {
    for (std::uint8_t c = 0; c < channels_; ++c) {
        adapters_[c]->reset();
        if (fixed_realtime_) {
            // A fixed real-time stream starts with one quantum of silence. The phase is added only
            // when resampling, since otherwise it is already in the adapters' converter_delay. At
            // 48000 Hz with a bridge latency of 206 this is 128 + 78 = 206 frames.
            const std::size_t frames = output_quantum_ + (profile_.resampling ? quantum_phase_ : 0);
            // quantum_output is all zero here; the primed frames are silence.
            std::array<float, 512> silence{};
            adapters_[c]->accept_guest_output(silence.data(), std::min<std::size_t>(frames, silence.size()));
        }
    }
}

// Clears what could carry old audio into a new stream. bridge_ is null offline and during
// construction, hence the test. The dry ring is not touched here; reset clears it.
void GraphRuntime::reset_history_for_stream() noexcept {
    dry_delay_ = dry_delay_active_ ? profile_.latency : 0;
    if (bridge_) bridge_->discard_deferred_output();
    deferred_pending_.store(false, std::memory_order_release);
    quantum_input_.fill(0.0f);
    quantum_output_.fill(0.0f);
    quantum_fill_ = 0;
    prime_adapters();
}

void GraphRuntime::clear_processing_history() noexcept { reset_history_for_stream(); }

// Marks the graph as not live and then moves to a new stream generation, so a generation served
// earlier no longer matches. Returns the bridge's reset token, or 0 when there is no bridge.
std::uint64_t GraphRuntime::restart_graph_stream(bool) noexcept {
    reset_history_for_stream();
    graph_live_.store(false, std::memory_order_release);
    const std::uint64_t token = bridge_ ? bridge_->request_timeline_reset() : 0;
    stream_generation_.fetch_add(1, std::memory_order_acq_rel);
    return token;
}

void GraphRuntime::reset() noexcept {
    // While the private 1 024-frame route is already running, a host reset keeps the route's
    // running frame total on purpose. Clearing it here, as every other reset does, would make
    // the next request's timeline step back, which the worker's continuity check refuses
    // (graph_runtime_q1024.cpp), and the graph would be rebuilt at every host reset; the
    // route is not being restarted, so its timeline goes on. A route that is not running
    // starts again from 0 below.
    if (q1024_active_.load(std::memory_order_acquire)) {
        dry_ring_.fill(0.0f);
        dry_ring_position_ = 0;
        const std::uint64_t g = stream_generation_.load(std::memory_order_acquire);
        // Running means three things together: the graph is live, it was served for the current
        // generation, and at least one ticket is set. If one is missing, the route starts over
        // with a new generation.
        const bool running = graph_live_.load(std::memory_order_acquire) &&
                             served_generation_.load(std::memory_order_acquire) == g &&
                             q1024_ticket_.load(std::memory_order_acquire) != 0;
        if (!running) {
            q1024_timeline_ = 0;
            graph_live_.store(false, std::memory_order_release);
            stream_generation_.fetch_add(1, std::memory_order_acq_rel);
        }
        return;
    }
    // Cleared before the restart, because reset_history_for_stream reads it to choose between the
    // profile's latency and 0 for the dry delay.
    dry_delay_active_ = false;
    dry_ring_.fill(0.0f);
    dry_ring_position_ = 0;
    restart_graph_stream();
}

// ---- status -----------------------------------------------------------------------------

void GraphRuntime::detail(std::string text) {
    std::lock_guard lock(detail_mutex_);
    detail_ = std::move(text);
}

std::string GraphRuntime::status() const {
    std::string text;
    {
        // Copies the text under the lock and builds the rest outside it, so detail is held up only
        // for the copy.
        std::lock_guard lock(detail_mutex_);
        text = detail_;
    }
    const std::uint64_t quanta = graph_quanta_.load();
    // Avoids a division by zero before the first quantum. The mean is in whole microseconds:
    // 5000000 ns over 10 quanta shows 500.
    if (quanta != 0) {
        text += " | mean graph work ";
        text += std::to_string(graph_work_ns_.load() / quanta / 1000);
        text += " us/quantum";
    }
    return text;
}

// Without a bridge the counts start from zeros. While the private route is active, its own
// underrun and dry counters replace the bridge's.
engine::RealtimeStats GraphRuntime::stats() const noexcept {
    engine::RealtimeStats s = bridge_ ? bridge_->stats() : engine::RealtimeStats{};
    if (q1024_active_.load(std::memory_order_acquire)) {
        s.underruns = q1024_underruns_.load();
        s.dry_callbacks = q1024_dry_callbacks_.load();
    }
    s.skipped = skipped_blocks_.load();
    return s;
}

// ---- worker input -----------------------------------------------------------------------

bool GraphRuntime::take_input(engine::AudioBlock& block, std::uint64_t wait_ns) {
    if (bridge_->try_take_input(block)) return true;
    // Without a signal it sleeps 100 microseconds and returns false even if input has arrived
    // meanwhile; the caller has to call again.
    if (!input_signal_) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return false;
    }
    // The flag is raised before looking again. A block that arrived between the first look and the
    // flag is found by the second look, instead of being left until the wait ends.
    worker_waiting_.store(true, std::memory_order_seq_cst);
    if (bridge_->try_take_input(block)) {
        worker_waiting_.store(false, std::memory_order_release);
        return true;
    }
    // The wait is skipped once stopping, and otherwise limited to wait_ns. Waking does not prove
    // that there is input, since the destructor signals too, so the result comes from a last
    // attempt.
    if (!stopping_.load(std::memory_order_acquire)) input_signal_->wait_for(wait_ns);
    worker_waiting_.store(false, std::memory_order_release);
    return bridge_->try_take_input(block);
}

// ---- the graph sent to the engine -------------------------------------------------------

std::shared_ptr<const pedalboard::Snapshot> GraphRuntime::configured(const GraphSelection& selection,
                                                                    bool dual_mono_nam) const {
    const pedalboard::Snapshot& snapshot = *selection.snapshot;
    // Runs before anything is copied, so a selection that does not fit this profile is not
    // configured. selection.snapshot is used unchecked and must not be null.
    validate_model_profile(snapshot, profile_, channels_, dual_mono_nam);
    std::vector<pedalboard::Node> nodes = snapshot.nodes();
    const std::size_t models = count_nam_nodes(snapshot);
    // The native profile needs real-time rendering and more than one model instance, counted per
    // channel: one model on two channels is 2 and qualifies, one on a single channel does not.
    const bool native = dual_mono_nam && profile_.render_policy == RenderPolicy::realtime && models * channels_ > 1;
    const char* model_profile = native ? "native-nam-required-v1" : "compatibility-256-v1";
    // Changes the copied nodes only; the selection's shared snapshot stays as it was.
    for (pedalboard::Node& node : nodes)
        if (appliance::model_renderers::is_nam_renderer(node.effectSha256)) node.runtimeProfile = model_profile;
    return pedalboard::Snapshot::create(std::move(nodes), channels_, std::max(profile_.guest_block, output_quantum_));
}

// ---- control changes --------------------------------------------------------------------

namespace {

// Builds a mask with one bit per knob. 1023 sets bits 0 to 9, all ten knobs, for mappings without
// catalog ranges. Ranges for knobs 0 and 3 give 1 + 8 = 9; an empty list gives 0.
std::uint16_t mapped_knobs(const appliance::ControlMapping& mapping) {
    if (mapping.mode != appliance::ControlMappingMode::catalog_ranges) return 1023;
    std::uint16_t mask = 0;
    for (const appliance::KnobRange& range : mapping.ranges) {
        if (range.index > 9) throw std::invalid_argument("Control range index exceeds ten knobs");
        mask = static_cast<std::uint16_t>(mask | (1u << range.index));
    }
    return mask;
}

// The control values stored in the graph's own node, which serve as the baseline until a first
// change has been sent.
engine::NodeControls node_reference(const pedalboard::Node& node) {
    engine::NodeControls c;
    c.knobs = node.knobs;
    c.switches = node.switches;
    c.stomp = node.stomp;
    c.bypass = node.bypass ? 1 : 0;
    c.active_knobs = node.activeKnobs;
    return c;
}

}  // namespace

// Lists the nodes whose controls differ from what the engine was last given. A listed node carries
// its full set of values, not just the changed one. With no snapshot, or no difference, the
// request has no nodes but still carries the revision and position.
service::GraphControlRequest GraphRuntime::controls_for(const service::GraphInstanceInfo& graph,
                                                        const GraphSelection& selection,
                                                        const engine::GraphControlSnapshot& current,
                                                        const engine::GraphControlSnapshot& last_sent,
                                                        std::uint64_t position) {
    service::GraphControlRequest request;
    request.instance_id = graph.instance_id;
    request.generation = graph.generation;
    request.client_revision = current.revision;
    request.effective_sample_position = position;
    if (!selection.snapshot) return request;
    for (const pedalboard::Node& node : selection.snapshot->nodes()) {
        // The node's place in slot_node_ids is its index into both control snapshots, so the order
        // of nodes in the graph does not matter.
        const auto slot_it = std::find(selection.slot_node_ids.begin(), selection.slot_node_ids.end(), node.id);
        if (slot_it == selection.slot_node_ids.end())
            throw std::runtime_error("pedal has no stable automation slot");
        const std::size_t slot = static_cast<std::size_t>(slot_it - selection.slot_node_ids.begin());
        // Revision 0 in last_sent stands for nothing sent so far, so the comparison is made with
        // the values in the graph itself.
        const engine::NodeControls reference = last_sent.revision != 0 ? last_sent.nodes[slot] : node_reference(node);
        const engine::NodeControls& now = current.nodes[slot];
        if (now == reference) continue;
        service::GraphNodeControl change;
        change.node_id = node.id;
        change.knobs = now.knobs;
        change.switches = now.switches;
        change.stomp = now.stomp;
        change.bypass = now.bypass != 0;
        // Knobs outside the mapping are never reported as active: active bits 11 (knobs 0, 1 and
        // 3) with a mask of 9 become 9.
        change.active_knobs = static_cast<std::uint16_t>(now.active_knobs & mapped_knobs(node.controlMapping));
        request.nodes.push_back(std::move(change));
    }
    return request;
}

}  // namespace orvex::plugin
