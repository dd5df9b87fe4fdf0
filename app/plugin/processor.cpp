// The processor's construction: buses, the 1091 host parameters, knob delivery, master
// gains and destruction.

#include "app/plugin/processor.hpp"
#include "app/plugin/processor_detail.hpp"

#include <cmath>
#include <stdexcept>

#include "app/plugin/hosted_commerce.hpp"
#include "client/discovery.hpp"

namespace orvex::plugin {
namespace {

using detail::this_thread_id;

// A knob whose first move by a user, the host or MIDI makes the slot's effect receive it.
class DeliveredKnobParameter final : public juce::AudioParameterFloat {
public:
    using juce::AudioParameterFloat::AudioParameterFloat;
    void bind(std::atomic<std::uint64_t>* writer, std::atomic<std::uint16_t>* active,
              std::atomic<std::uint16_t>* available, std::uint16_t bit) noexcept {
        writer_thread = writer;
        active_mask = active;
        available_mask = available;
        knob_bit = bit;
    }

private:
    void valueChanged(float) override {
        if (active_mask == nullptr || available_mask == nullptr || writer_thread == nullptr) return;
        if ((active_mask->load(std::memory_order_acquire) & knob_bit) != 0) return;
        if ((available_mask->load(std::memory_order_acquire) & knob_bit) == 0) return;
        const std::uint64_t writer = writer_thread->load(std::memory_order_acquire);
        if (writer != 0 && writer == this_thread_id()) return;
        active_mask->fetch_or(knob_bit, std::memory_order_acq_rel);
    }

    std::atomic<std::uint64_t>* writer_thread = nullptr;
    std::atomic<std::uint16_t>* active_mask = nullptr;
    std::atomic<std::uint16_t>* available_mask = nullptr;
    std::uint16_t knob_bit = 0;
};

float legal_gain(float db) {
    if (!std::isfinite(db)) return 0.0f;
    const float rounded = std::round(db * 100.0f) / 100.0f;  // halves away from zero
    return juce::jlimit(-60.0f, 18.0f, rounded);
}

juce::NormalisableRange<float> master_gain_range() {
    return juce::NormalisableRange<float>(
        -60.0f, 18.0f, [](float, float, float v) { return -60.0f + 78.0f * v; },
        [](float, float, float db) { return juce::jlimit(0.0f, 1.0f, (db + 60.0f) / 78.0f); },
        [](float, float, float db) { return legal_gain(db); });
}

std::unique_ptr<juce::RangedAudioParameter> gain_parameter(const juce::String& id, const juce::String& name) {
    auto attributes = juce::AudioParameterFloatAttributes()
                          .withLabel("dB")
                          .withStringFromValueFunction([](float v, int) { return juce::String(v, 2) + " dB"; })
                          .withValueFromStringFunction([](const juce::String& text) { return text.getFloatValue(); });
    return std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{id, 2}, name, master_gain_range(), 0.0f,
                                                       attributes);
}

void add_slot(juce::AudioProcessorValueTreeState::ParameterLayout& layout, unsigned slot, int hint) {
    const juce::StringArray ids = Processor::node_parameter_ids(slot);
    const juce::String prefix = slot == 0 ? juce::String() : "Pedal " + juce::String(slot + 1) + " ";
    for (int k = 0; k < 10; ++k)
        layout.add(std::make_unique<DeliveredKnobParameter>(juce::ParameterID{ids[k], hint},
                                                            prefix + "Knob " + juce::String(k + 1),
                                                            juce::NormalisableRange<float>(0.0f, 1.0f), 0.5f));
    for (int k = 0; k < 5; ++k)
        layout.add(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{ids[10 + k], hint},
                                                                prefix + "Switch " + juce::String(k + 1),
                                                                Processor::latching_switch_choices(), 1));
    layout.add(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{ids[15], hint}, prefix + "Stomp",
                                                            juce::StringArray{"Off", "Momentary", "On"}, 0));
    if (slot == 0) {
        layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"runtime.bypass", hint}, "Board Bypass",
                                                              false));
        layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{ids[16], hint}, "Pedal 1 Bypass", false));
    } else {
        layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{ids[16], hint}, prefix + "Bypass", false));
    }
}

float gain_of(float db) {
    if (!std::isfinite(db)) db = 0.0f;
    db = juce::jlimit(-60.0f, 18.0f, db);
    return std::pow(10.0f, db / 20.0f);
}

}  // namespace

namespace detail {
std::uint16_t range_mask(const appliance::ControlMapping& mapping) {
    if (mapping.mode != appliance::ControlMappingMode::catalog_ranges) return 1023;
    std::uint16_t mask = 0;
    for (const appliance::KnobRange& range : mapping.ranges) {
        if (range.index > 9) throw std::invalid_argument("Control range index exceeds ten knobs");
        mask = static_cast<std::uint16_t>(mask | (1u << range.index));
    }
    return mask;
}
}  // namespace detail

Processor::BusesProperties Processor::buses() {
    return BusesProperties()
        .withInput("Input", juce::AudioChannelSet::mono(), true)
        .withOutput("Output", juce::AudioChannelSet::mono(), true);
}

juce::StringArray Processor::node_parameter_ids(unsigned slot) {
    if (slot > 63) throw std::invalid_argument("Automation lane exceeds its fixed bound");
    const juce::String prefix = slot == 0 ? juce::String("veltrix.") : "pedal." + juce::String(slot) + ".";
    juce::StringArray ids;
    for (int k = 0; k < 10; ++k) ids.add(prefix + "knob." + juce::String(k));
    for (int k = 0; k < 5; ++k) ids.add(prefix + "switch." + juce::String(k));
    ids.add(prefix + "stomp");
    ids.add("pedal." + juce::String(slot) + ".bypass");
    return ids;
}

const juce::StringArray& Processor::stable_parameter_ids() {
    static const juce::StringArray ids = [] {
        juce::StringArray out = node_parameter_ids(0);
        out.remove(16);
        out.add("runtime.bypass");
        return out;
    }();
    return ids;
}

const juce::StringArray& Processor::legacy_parameter_ids() {
    static const juce::StringArray ids = [] {
        juce::StringArray out = stable_parameter_ids();
        out.add("pedal.0.bypass");
        for (unsigned s = 1; s <= 7; ++s) out.addArray(node_parameter_ids(s));
        out.add("runtime.inputGainDb");
        out.add("runtime.outputGainDb");
        return out;
    }();
    return ids;
}

const juce::StringArray& Processor::all_parameter_ids() {
    static const juce::StringArray ids = [] {
        juce::StringArray out = legacy_parameter_ids();
        for (unsigned s = 8; s < 64; ++s) out.addArray(node_parameter_ids(s));
        return out;
    }();
    return ids;
}

const juce::StringArray& Processor::latching_switch_choices() {
    static const juce::StringArray choices{"Up", "Down", "Middle"};
    return choices;
}

juce::AudioProcessorValueTreeState::ParameterLayout Processor::parameters() {
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    add_slot(layout, 0, 1);
    for (unsigned s = 1; s <= 7; ++s) add_slot(layout, s, 1);
    layout.add(gain_parameter("runtime.inputGainDb", "Input Gain"));
    layout.add(gain_parameter("runtime.outputGainDb", "Output Gain"));
    for (unsigned s = 8; s < 64; ++s) add_slot(layout, s, 3);
    return layout;
}

Processor::Processor(ProcessingMode mode)
    : juce::AudioProcessor(buses()),
      parameters_state(*this, nullptr, "OrvexAudioPluginState", parameters()),
      modes(mode) {
    engine_discovery = std::make_unique<service::AsyncDiscovery>();
    const int latency = modes.fixed_mode() ? 384 : 256;
    setLatencySamples(latency);
    latency_samples.store(static_cast<std::uint32_t>(latency));
    const juce::StringArray single = node_parameter_ids(0);
    for (int i = 0; i < 16; ++i) effect_control_values[static_cast<std::size_t>(i)] = parameters_state.getRawParameterValue(single[i]);
    board_bypass_value = parameters_state.getRawParameterValue("runtime.bypass");
    board_bypass_parameter = parameters_state.getParameter("runtime.bypass");
    input_gain_db_value = parameters_state.getRawParameterValue("runtime.inputGainDb");
    output_gain_db_value = parameters_state.getRawParameterValue("runtime.outputGainDb");
    input_gain_smoother.reset(gain_ramp_steps);
    output_gain_smoother.reset(gain_ramp_steps);
    input_gain_smoother.setCurrentAndTargetValue(gain_of(input_gain_db_value->load()));
    output_gain_smoother.setCurrentAndTargetValue(gain_of(output_gain_db_value->load()));
    level_meter_sequence.fetch_add(1);
    for (unsigned s = 0; s < kSlots; ++s) {
        active_knob_masks[s].store(1023);
        available_knob_masks[s].store(1023);
        const juce::StringArray ids = node_parameter_ids(s);
        for (int i = 0; i < 17; ++i) slot_parameter_values[s][static_cast<std::size_t>(i)] = parameters_state.getRawParameterValue(ids[i]);
        for (int k = 0; k < 10; ++k)
            if (auto* knob = dynamic_cast<DeliveredKnobParameter*>(parameters_state.getParameter(ids[k])))
                knob->bind(&parameter_writer_thread, &active_knob_masks[s], &available_knob_masks[s],
                           static_cast<std::uint16_t>(1u << k));
    }
}

Processor::~Processor() {
    alive_token->store(false);
    if (midi_hub) midi_hub->remove(this);
    stopTimer();
    stop_engine_worker();
    graph_runtime.reset();
    child.reset();
    bridge.reset();
    engine_discovery.reset();
}

Processor& Processor::root() noexcept {
    Processor* p = this;
    while (p->parent != nullptr) p = p->parent;
    return *p;
}

const Processor& Processor::root() const noexcept {
    const Processor* p = this;
    while (p->parent != nullptr) p = p->parent;
    return *p;
}

bool Processor::standalone() const noexcept { return wrapperType == wrapperType_Standalone; }

std::uint16_t Processor::active_knob_mask(unsigned slot) const noexcept {
    if (slot >= kSlots) return 0;
    return root().active_knob_masks[slot].load(std::memory_order_acquire);
}

std::uint16_t Processor::available_knob_mask(unsigned slot) const noexcept {
    if (slot >= kSlots) return 0;
    return root().available_knob_masks[slot].load(std::memory_order_acquire);
}

void Processor::reset_master_levels(double rate) {
    gain_ramp_steps = (std::isfinite(rate) && rate >= 8000.0 && rate <= 384000.0) ? static_cast<int>(std::floor(rate * 0.02)) : 882;
    input_gain_smoother.reset(gain_ramp_steps);
    output_gain_smoother.reset(gain_ramp_steps);
    input_gain_smoother.setCurrentAndTargetValue(gain_of(input_gain_db_value->load()));
    output_gain_smoother.setCurrentAndTargetValue(gain_of(output_gain_db_value->load()));
    for (MeterState* m : {&input_meter, &output_meter}) {
        for (int c = 0; c < 2; ++c) {
            m->peak[static_cast<std::size_t>(c)].store(0.0f);
            m->rms[static_cast<std::size_t>(c)] = 0.0f;
        }
    }
    level_meter_sequence.fetch_add(1);
}

void Processor::stop_engine_worker() {
    engine_worker_stop.store(true);
    root().wake_engine_workers();
    if (engine_worker.joinable()) engine_worker.join();
    engine_connected_flag.store(false);
}

void Processor::updateTrackProperties(const TrackProperties& properties) {
    std::lock_guard lock(track_name_mutex);
    host_track_name_text = properties.name.trim();
}

juce::String Processor::host_track_name() const {
    std::lock_guard lock(track_name_mutex);
    return host_track_name_text;
}

std::shared_ptr<hosted_commerce::Client> Processor::hosted_effect_session() {
    if (!companion_client) companion_client = std::make_shared<hosted_commerce::Client>();
    return companion_client;
}

bool Processor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    if (layouts.inputBuses.size() != 1 || layouts.outputBuses.size() != 1) return false;
    const juce::AudioChannelSet in = layouts.getMainInputChannelSet();
    const juce::AudioChannelSet out = layouts.getMainOutputChannelSet();
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    return (in == mono && out == mono) || (in == mono && out == stereo) || (in == stereo && out == stereo);
}

std::uint64_t Processor::requested_state_revision() const noexcept {
    return root().requested_state_revision_value.load(std::memory_order_acquire);
}

bool Processor::has_pedalboard() const noexcept { return root().renders_pedalboard.load(std::memory_order_acquire); }

void Processor::set_engine_detail(std::string text) {
    std::lock_guard lock(engine_detail_mutex);
    engine_detail.swap(text);
}

void Processor::announce_state_change() {
    updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
}

void Processor::start_mode_timer() { startTimer(ProcessingModes::kTimerIntervalMs); }

}  // namespace orvex::plugin

