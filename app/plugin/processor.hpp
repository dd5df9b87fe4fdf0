#pragma once
// The one audio processor of the system: the standalone application creates one as its
// root processor, a VST3 build creates one per plug-in instance. It owns the host
// parameters (the single effect's controls, the board bypass, the master gains and 17
// controls for each of the 64 pedal slots), the plug-in state, the board the editor
// builds, and the engine paths that play it: the graph runtime for a board, and for a
// single effect the real-time bridge with its engine worker thread (live hosts) or a
// synchronous offline session (non-realtime hosts).
//
// Threads: the host's audio thread runs processBlock (atomics only, no lock, no
// allocation in real time); the message thread runs the editor calls under
// `state_mutex` (recursive) and takes `board_mutex` inside it, never the reverse; the
// engine worker owns the single effect's engine connection.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <juce_audio_processors/juce_audio_processors.h>

#include "app/juce/module_pools.hpp"
#include "app/plugin/callback_gaps.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/midi_hub.hpp"
#include "app/plugin/standalone_start.hpp"
#include "app/processor/audio_profile.hpp"
#include "app/processor/graph_runtime.hpp"
#include "app/processor/graph_selection.hpp"
#include "app/processor/host_rate_adapter.hpp"
#include "app/processor/offline_effect_session.hpp"
#include "app/processor/processing_modes.hpp"
#include "app/processor/realtime_bridge.hpp"
#include "app/processor/status_texts.hpp"
#include "client/location.hpp"
#include "gateway/effect_gateway.hpp"
#include "pedalboard/control_mapping.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::service {
class AsyncDiscovery;
}

namespace orvex::plugin {

namespace hosted_commerce {
class Client;
}

struct EffectIdentity {
    juce::String effect_sha256;
    juce::String display_name;
    juce::String effect_abi = "auto";
    juce::String runtime_profile = "compatibility-256-v1";
    appliance::ControlMapping control_mapping{};
    std::uint16_t active_knobs = 1023;
};

struct LevelMeterSnapshot {
    std::array<float, 2> input_peak{};
    std::array<float, 2> input_rms{};
    std::array<float, 2> output_peak{};
    std::array<float, 2> output_rms{};
    std::array<bool, 2> input_clipped{};
    std::array<bool, 2> output_clipped{};
    std::uint64_t sequence = 0;
};

struct TunerSample {
    float value = 0.0f;
    float rate = 0.0f;
    // Input was lost just before this sample (the reader fell behind a full feed, or audio
    // callbacks were missed): the samples on either side are not one continuous sound.
    bool after_gap = false;
};

struct ProjectRecall {
    std::uint64_t count = 0;
    std::uint64_t revision = 0;
    std::string presetJson;
};

struct RecoveryStats {
    std::uint64_t attempts = 0;
    std::uint64_t recoveries = 0;
    std::uint64_t failures = 0;
    std::uint64_t generation = 0;
    bool exhausted = false;
};

struct HostCallbackFrames {
    std::int32_t announced = 0;
    std::int32_t last = 0;
    std::int32_t private_route = 0;  // 1024 while the private 1024-frame route is active
    bool mailbox_route = false;
};

struct PreparedAudioDetails {
    AudioProfile profile;
    HostCallbackFrames frames;
};

// 1 << k when knob k of a catalog-ranges mapping has a range; 1023 for other modes.
// Throws std::invalid_argument "Control range index exceeds ten knobs".
namespace detail {
std::uint16_t range_mask(const appliance::ControlMapping& mapping);
}

// The module's instance count comes first among the bases, so that it ends last: when the
// last processor goes, the module's background pools stop with it.
class Processor : private orvex::ModuleInstance,
                  public juce::AudioProcessor,
                  public juce::Timer,
                  public midi::Hub::Listener,
                  public StandaloneStart {
public:
    // How long, at most, a standalone start keeps the output silent while the board is
    // prepared.
    static constexpr double kSilentStartSeconds = 2.0;

    struct MidiProgram {
        std::uint64_t sequence = 0;
        std::int32_t program = 0;
        std::string board_json;
        juce::String message;
    };
    struct MidiPedal {
        std::int32_t slot = 0;
        std::string effect;
    };

    static constexpr std::size_t kSlots = 64;
    static constexpr std::size_t kSlotParameters = 17;
    static constexpr std::size_t kMaximumStateBytes = 1048576;

    explicit Processor(ProcessingMode mode);
    ~Processor() override;
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // ---- juce::AudioProcessor ----------------------------------------------------------
    const juce::String getName() const override { return "Veltrix Native"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override { return 10.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    void reset() override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    void updateTrackProperties(const TrackProperties& properties) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    // The board bypass is the host's bypass: a DAW's bypass button and its automation drive it.
    juce::AudioProcessorParameter* getBypassParameter() const override { return board_bypass_parameter; }

    // ---- juce::Timer, midi::Hub::Listener ----------------------------------------------
    void timerCallback() override;
    void midi_request(const midi::Request& request, const midi::Settings& settings) override;
    void midi_disabled() override;

    // ---- parameters (static) -----------------------------------------------------------
    static BusesProperties buses();
    static juce::AudioProcessorValueTreeState::ParameterLayout parameters();
    // Throws std::invalid_argument "Automation lane exceeds its fixed bound" above 63.
    static juce::StringArray node_parameter_ids(unsigned slot);
    static const juce::StringArray& stable_parameter_ids();
    static const juce::StringArray& legacy_parameter_ids();
    static const juce::StringArray& all_parameter_ids();
    static const juce::StringArray& latching_switch_choices();
    static bool valid_identity(const EffectIdentity& identity);

    std::uint16_t active_knob_mask(unsigned slot) const noexcept;
    std::uint16_t available_knob_mask(unsigned slot) const noexcept;
    void reset_master_levels(double sample_rate);
    void stop_engine_worker();
    juce::String host_track_name() const;
    std::shared_ptr<hosted_commerce::Client> hosted_effect_session();
    juce::AudioProcessorValueTreeState& parameter_state() noexcept { return parameters_state; }

    // ---- state -------------------------------------------------------------------------
    void restore_state(const void* data, int size, bool projectRecall);
    // Both give the board (or the single effect as a one-node board) with the knob, switch,
    // stomp and bypass values of its slots and the master gains; they differ only in where
    // the values come from, and agree while no value moves.
    // From a parameter tree: a state being written or checked, so that the preset matches
    // exactly the values stored beside it.
    pedalboard::Preset preset_from_parameters(const juce::ValueTree& parameters) const;
    // From the live parameter values, without copying the tree (which takes milliseconds):
    // for the board the editor and the autosave read several times a second.
    pedalboard::Preset preset_from_current_values() const;
    std::optional<ProjectRecall> project_recall_after(std::uint64_t count) const;
    // Empty after a written state succeeded; else why the last state could not be written
    // (the host then keeps the last good state).
    juce::String state_write_error() const;
    // Empty after a recalled state was taken; else why the last one was refused (the
    // processor's state was then left as it was).
    juce::String state_read_error() const;

    // ---- board selection and editing ---------------------------------------------------
    bool set_effect_identity(const EffectIdentity& identity);
    bool set_pedalboard(std::shared_ptr<const pedalboard::Snapshot> board, bool checkCapacity);
    bool set_pedalboard(std::shared_ptr<const pedalboard::Snapshot> board, bool checkCapacity,
                        std::optional<std::uint64_t> expectedRevision);
    bool set_pedalboard_if_current(std::shared_ptr<const pedalboard::Snapshot> board, std::uint64_t revision);
    juce::String editor_capacity_error(std::size_t nodes) const;
    std::string pedalboard_preset_json() const;
    bool import_pedalboard_preset(const std::string& json, bool checkCapacity);
    bool rename_pedalboard(const std::string& name);

    // ---- selection and control snapshots -----------------------------------------------
    GraphSelection pedalboard_selection() const;
    const engine::GraphControlSnapshot& read_graph_controls() noexcept;
    engine::ControlSnapshot read_control_snapshot() noexcept;
    EffectIdentity effect_identity() const;

    // ---- engine ------------------------------------------------------------------------
    bool set_engine_service_location(const service::Location& location);
    std::uint64_t requested_state_revision() const noexcept;
    ProcessingMode selected_processing_mode() const noexcept { return modes.selected(); }
    bool processing_mode_fixed() const noexcept { return modes.fixed_mode(); }
    bool live_mode_allowed() const noexcept { return modes.live_allowed(); }
    bool has_pedalboard() const noexcept;
    void reset_processing_history();
    void set_engine_detail(std::string text);
    service::GatewayCreateRequest make_create_request(const EffectIdentity& identity, std::uint16_t block_frames,
                                                      bool remember);
    bool start_offline_session();
    bool process_offline_guest(const float* input, float* output, std::uint16_t frames,
                               const engine::ControlSnapshot& controls);

    // ---- read-outs ---------------------------------------------------------------------
    LevelMeterSnapshot level_meters() noexcept;
    void reset_level_meter_clips() noexcept;
    bool engine_connected() const noexcept;
    engine::RealtimeStats realtime_stats() const noexcept;

    // ---- processing modes and status ---------------------------------------------------
    void select_processing_mode(ProcessingMode mode);
    void hold_back_live_mode();
    bool processing_mode_pending() const noexcept { return modes.pending(); }
    bool apply_pending_processing_mode();
    bool host_callbacks_quiet(std::uint64_t count) { return modes.host_callbacks_quiet(count); }
    void set_host_quiet_interval(std::int64_t milliseconds);
    juce::String engine_status() const;
    juce::String mono_engine_status() const;
    juce::String oversized_block_status() const;
    juce::String host_block_notice() const;
    juce::String pending_mode_notice() const;
    juce::String processing_diagnostics() const;
    GraphTelemetry graph_telemetry() const;
    engine::RealtimeStats editor_realtime_stats() const;
    std::optional<PreparedAudioDetails> prepared_audio_details() const;
    // The board is being prepared: a standalone start holds the output silent until the
    // board's processed audio plays (any thread).
    bool board_preparing() const noexcept { return preparing_board.load(std::memory_order_acquire); }
    bool request_graph_retry(std::optional<std::uint64_t> revision);
    // What was last asked of request_graph_retry, taken or not: the number of requests and
    // the revision the last one named (none: whatever board is current).
    struct GraphRetryAsked {
        std::uint64_t count = 0;
        std::optional<std::uint64_t> revision;
    };
    GraphRetryAsked graph_retry_asked() const;
    std::optional<AudioProfile> audio_profile() const;
    std::uint64_t applied_control_revision() const noexcept;
    std::uint64_t applied_engine_state_revision() const noexcept;
    RecoveryStats recovery_stats() const noexcept;
    bool service_authenticated() const noexcept;
    std::uint32_t reported_latency() const noexcept { return latency_samples.load(); }

    // ---- MIDI --------------------------------------------------------------------------
    void listen_to_midi(std::shared_ptr<midi::Hub> hub);
    void join_midi();
    std::vector<MidiPedal> midi_pedals() const;
    void set_from_midi(const juce::String& id, float value, bool force);
    void load_midi_program(std::int32_t program, std::vector<std::string> order);
    MidiProgram midi_program_outcome() const { return midi_program; }
    std::uint64_t midi_mode_requests() const noexcept { return midi_mode_sequence; }
    bool midi_tuner_request() const noexcept { return midi_tuner_requested; }
    std::int32_t midi_volume() const noexcept { return midi_volume_value.load(std::memory_order_relaxed); }
    // Any thread: one 32-bit store (the audio thread ramps to the new level).
    void set_midi_volume(std::int32_t level) noexcept {
        midi_volume_value.store(juce::jlimit(0, 127, level), std::memory_order_relaxed);
    }
    const std::shared_ptr<midi::Hub>& joined_midi_hub() const noexcept { return midi_hub; }
    // Where Program Changes look for saved boards (default: the data root's "Presets").
    void set_preset_folder_for_testing(juce::File folder) { preset_folder_override = std::move(folder); }
    // The companion link's client the editor's requests use (a client of a test's own link).
    void set_hosted_effect_session_for_testing(std::shared_ptr<hosted_commerce::Client> client) {
        companion_client = std::move(client);
    }

    // The editor size kept with the host project (VST3 and AU), saved with the state.
    std::optional<std::pair<int, int>> hosted_editor_size() const;
    void set_hosted_editor_size(int width, int height);

    // ---- tuner (the tuner page is the consumer) ----------------------------------------
    void set_tuner_feed(bool enabled) noexcept { tuner_feed_enabled.store(enabled); }
    std::uint32_t tuner_available() const noexcept;
    bool read_tuner(TunerSample& sample) noexcept;
    // Copies up to `capacity` waiting samples, oldest first, and releases them to the feed.
    std::uint32_t drain_tuner(TunerSample* out, std::uint32_t capacity) noexcept;
    // Drops every waiting sample (a tuner that opens reads only what comes after).
    void discard_tuner_backlog() noexcept;
    void set_output_muted(bool muted) noexcept { output_muted.store(muted, std::memory_order_relaxed); }
    bool tuner_mutes_output() const noexcept { return output_muted.load(std::memory_order_relaxed); }

private:
    struct MeterState {
        std::array<std::atomic<float>, 2> peak{};
        std::array<float, 2> rms{};
        std::array<std::atomic<bool>, 2> clipped{};
    };
    struct ChannelView;

    Processor& root() noexcept;
    const Processor& root() const noexcept;
    bool standalone() const noexcept;
    void announce_state_change();
    void start_mode_timer();

    // Audio thread.
    bool enter_audio_callback(juce::AudioBuffer<float>& buffer);
    void observe_transport(int frames) noexcept;
    void capture_host_dry(juce::AudioBuffer<float>& buffer, bool replace) noexcept;
    void master_levels(juce::AudioBuffer<float>& buffer, bool input, bool unity) noexcept;
    void feed_tuner(const juce::AudioBuffer<float>& buffer, std::uint64_t callback_ns) noexcept;
    void apply_midi_volume(juce::AudioBuffer<float>& buffer) noexcept;
    void render_mono_bus(juce::AudioBuffer<float>& buffer, bool bypassed, std::uint64_t callback_ns);
    void render_engine_or_dry(float* channel, int frames, bool force_dry);
    void render_delayed_dry(float* channel, int frames) noexcept;
    void make_delayed_dry(const float* input, float* output, std::uint16_t frames) noexcept;
    void publish_realtime_metrics() noexcept;

    // Engine worker thread.
    void run_engine_worker(service::Location location, service::GatewayCreateRequest request);

    pedalboard::Preset preset_with(const std::function<pedalboard::Node(const pedalboard::Node&, std::size_t)>& values,
                                   float input_db, float output_db) const;
    bool check_state(const juce::XmlElement& xml, juce::ValueTree& tree, EffectIdentity& identity,
                     std::optional<pedalboard::Preset>& preset, ProcessingMode& mode) const;
    void commit_state(juce::ValueTree tree, const EffectIdentity& identity,
                      const std::optional<pedalboard::Preset>& preset, ProcessingMode mode, bool projectRecall);
    std::uint16_t knob_mask_for(const appliance::ControlMapping& mapping, unsigned slot) const;

public:
    // Written by the audio callback (read by the mode timer).
    AudioCallbackActivity activity;

private:
    MeterState input_meter;
    MeterState output_meter;
    std::atomic<bool> tuner_feed_enabled{false};
    std::atomic<std::uint32_t> tuner_read_index{0};
    std::atomic<std::uint32_t> tuner_write_index{0};
    std::array<TunerSample, 4096> tuner_ring{};
    double tuner_sample_rate = 0.0;
    float tuner_sum = 0.0f;
    std::int32_t tuner_decimation = 1;
    std::int32_t tuner_group_count = 0;
    CallbackGaps tuner_gaps;  // audio thread only
    bool tuner_lost = false;  // the next sample written follows lost input
    std::atomic<bool> output_muted{false};  // the tuner's mute, read once per block
    mutable std::mutex track_name_mutex;
    juce::String host_track_name_text;
    float midi_volume_gain = 1.0f;
    std::atomic<std::int32_t> midi_volume_value{127};
    std::shared_ptr<midi::Hub> midi_hub;
    std::atomic<bool> midi_join_requested{false};
    std::atomic<bool> midi_joined{false};
    std::shared_ptr<std::atomic<bool>> alive_token = std::make_shared<std::atomic<bool>>(true);
    MidiProgram midi_program;
    std::uint64_t midi_program_request = 0;
    std::uint64_t midi_mode_sequence = 0;
    bool midi_tuner_requested = false;
    juce::File preset_folder_override;
    std::atomic<std::uint64_t> level_meter_sequence{0};
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> input_gain_smoother;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> output_gain_smoother;
    int gain_ramp_steps = 882;
    std::atomic<float>* input_gain_db_value = nullptr;
    std::atomic<float>* output_gain_db_value = nullptr;
    std::vector<float> host_dry_ring;
    std::uint64_t host_dry_index = 0;
    std::array<std::array<float, 4096>, 2> bypass_dry_scratch{};
    std::array<std::atomic<std::uint16_t>, kSlots> active_knob_masks{};
    std::array<std::atomic<std::uint16_t>, kSlots> available_knob_masks{};
    std::atomic<std::uint64_t> parameter_writer_thread{0};
    juce::AudioProcessorValueTreeState parameters_state;
    std::vector<float> delayed_dry_ring;
    std::uint64_t delayed_dry_index = 0;
    std::int32_t delayed_dry_channels = 0;
    bool prepared = false;
    bool prepared_offline = false;
    mutable std::recursive_mutex state_mutex;
    GraphRetryAsked retry_asked;  // under state_mutex
    mutable std::mutex editor_size_mutex;
    std::optional<std::pair<int, int>> editor_size_record;
    static std::optional<std::pair<int, int>> editor_size_attributes(const juce::XmlElement& xml);
    // The board's preset JSON as last made, with what it was made from (under state_mutex):
    // the editor asks for it several times a second and it rarely changes.
    struct PresetJsonCache {
        std::shared_ptr<const pedalboard::Snapshot> board;
        std::array<std::string, kSlots> slots{};
        std::string name;
        std::vector<float> values;
        std::string json;
    };
    mutable std::optional<PresetJsonCache> preset_json_cache;
    std::uint64_t project_recall_count = 0;
    std::uint64_t project_recall_revision = 0;
    std::string project_recall_preset_json;
    juce::MemoryBlock last_good_state;
    juce::String state_write_failure;
    juce::String state_read_failure;
    std::unique_ptr<Processor> child;
    Processor* parent = nullptr;
    std::atomic<bool> dual_mono_active{false};
    std::atomic<bool> child_engine_connected{false};
    double prepared_sample_rate = 0.0;
    std::int32_t prepared_block_size = 0;
    std::optional<juce::AudioPlayHead::PositionInfo> last_position;
    std::int32_t dry_delay_frames = 256;
    ProcessingModes modes;
    std::array<float, 256> quantum_input{};
    std::array<float, 256> quantum_output{};
    std::uint16_t quantum_fill = 0;
    std::atomic<std::uint32_t> latency_samples{0};
    std::array<std::atomic<std::uint64_t>, 3> published_metrics{};
    std::optional<AudioProfile> prepared_profile;
    std::unique_ptr<HostRateAdapter> rate_adapter;
    std::unique_ptr<OfflineEffectSession> offline_session;
    service::Location engine_location;
    service::GatewayCreateRequest create_request;
    std::atomic<bool> offline_restart_requested{false};
    std::atomic<std::uint64_t> history_epoch{0};
    std::shared_ptr<hosted_commerce::Client> companion_client;
    std::atomic<std::uint64_t> requested_state_revision_value{0};
    std::atomic<std::uint64_t> audio_state_revision{0};
    std::atomic<std::uint64_t> engine_state_revision{0};
    std::atomic<std::int32_t> announced_block_size{0};
    std::atomic<std::int32_t> last_callback_frames{0};
    std::int32_t host_block_limit = 256;
    std::atomic<bool> oversized_block{false};
    std::int64_t expected_timeline_position = 0;
    bool timeline_tracking = false;
    mutable std::mutex board_mutex;
    EffectIdentity identity;
    std::shared_ptr<const pedalboard::Snapshot> board;
    std::array<std::string, kSlots> slot_names{};
    std::array<std::optional<appliance::ControlMapping>, kSlots> slot_mappings{};
    std::string board_name = "Untitled Pedalboard";
    std::array<std::array<std::atomic<float>*, kSlotParameters>, kSlots> slot_parameter_values{};
    engine::GraphControlSnapshot graph_controls{};
    std::atomic<bool> renders_pedalboard{false};
    std::atomic<bool> graph_connected{false};
    std::atomic<bool> preparing_board{false};
    AudioWorkgroupMailbox workgroup_mailbox;
    std::unique_ptr<GraphRuntime> graph_runtime;
    std::optional<service::Location> engine_service_location;
    std::unique_ptr<service::AsyncDiscovery> engine_discovery;
    std::unique_ptr<engine::RealtimeBridge> bridge;
    std::thread engine_worker;
    std::atomic<bool> engine_worker_stop{false};
    // On the root: single-effect engine workers (the root's and its children's) wait here
    // while the root renders a board; a change of that or a stop wakes them.
    mutable std::mutex engine_wake_mutex;
    mutable std::condition_variable engine_wake;
    void wake_engine_workers() const noexcept;
    std::atomic<bool> engine_connected_flag{false};
    std::atomic<bool> engine_worker_started{false};
    std::atomic<std::uint64_t> engine_resume_deadline{0};
    std::uint64_t engine_deadline_ns = 0;
    std::array<std::atomic<float>*, 16> effect_control_values{};
    std::atomic<float>* board_bypass_value = nullptr;
    juce::AudioProcessorParameter* board_bypass_parameter = nullptr;
    engine::ControlSnapshot control_snapshot{};
    std::atomic<std::uint64_t> applied_control_revision_value{0};
    std::atomic<std::uint64_t> applied_engine_state_revision_value{0};
    std::atomic<std::uint64_t> recovery_attempts{0};
    std::atomic<std::uint64_t> recoveries{0};
    std::atomic<std::uint64_t> recovery_failures{0};
    std::atomic<std::uint64_t> engine_generation{0};
    std::atomic<bool> recovery_exhausted{false};
    mutable std::mutex engine_detail_mutex;
    std::string engine_detail;

    friend struct ProcessorTestAccess;
};

}  // namespace orvex::plugin
