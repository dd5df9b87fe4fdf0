// Board selection and editing, and the consistent copies the engine paths read: the board
// selection, the per-callback control snapshots and the single effect's identity.

#include <charconv>
#include <cmath>

#include "app/plugin/processor.hpp"
#include "app/plugin/processor_detail.hpp"

namespace orvex::plugin {
namespace {

using detail::this_thread_id;
using detail::slot_of;

bool same_controls(const engine::NodeControls& a, const engine::NodeControls& b) {
    for (std::size_t k = 0; k < 10; ++k)
        if (!(a.knobs[k] == b.knobs[k])) return false;  // a NaN always differs
    return a.switches == b.switches && a.stomp == b.stomp && a.bypass == b.bypass && a.active_knobs == b.active_knobs;
}

}  // namespace

std::uint16_t Processor::knob_mask_for(const appliance::ControlMapping& mapping, unsigned slot) const {
    const std::uint16_t current = root().active_knob_masks[slot].load(std::memory_order_acquire);
    if (mapping.mode == appliance::ControlMappingMode::catalog_ranges)
        return static_cast<std::uint16_t>(detail::range_mask(mapping) & current);
    return static_cast<std::uint16_t>(current & 1023);
}

bool Processor::set_effect_identity(const EffectIdentity& id) {
    std::lock_guard lock(state_mutex);
    if (!valid_identity(id)) return false;
    std::lock_guard board_lock(board_mutex);
    identity = id;
    available_knob_masks[0].store(detail::range_mask(id.control_mapping));
    active_knob_masks[0].store(id.active_knobs);
    board = nullptr;
    slot_names.fill({});
    slot_mappings.fill(std::nullopt);
    board_name = "Untitled Pedalboard";
    renders_pedalboard.store(false);
    requested_state_revision_value.fetch_add(1);
    root().wake_engine_workers();
    return true;
}

bool Processor::set_pedalboard(std::shared_ptr<const pedalboard::Snapshot> next, bool checkCapacity) {
    return set_pedalboard(std::move(next), checkCapacity, std::nullopt);
}

bool Processor::set_pedalboard_if_current(std::shared_ptr<const pedalboard::Snapshot> next, std::uint64_t revision) {
    return set_pedalboard(std::move(next), true, revision);
}

bool Processor::set_pedalboard(std::shared_ptr<const pedalboard::Snapshot> next, bool checkCapacity,
                               std::optional<std::uint64_t> expectedRevision) {
    if (!next) return false;
    std::lock_guard lock(state_mutex);
    if (expectedRevision && *expectedRevision != requested_state_revision_value.load()) return false;
    if (checkCapacity && editor_capacity_error(next->nodes().size()).isNotEmpty()) return false;
    std::array<std::string, 64> names;
    std::vector<std::pair<const pedalboard::Node*, std::size_t>> added;
    {
        std::lock_guard board_lock(board_mutex);
        names = slot_names;
        for (const pedalboard::Node& node : next->nodes()) {
            const std::size_t slot = slot_of(names, node.id);
            if (slot < names.size()) {
                if (slot_mappings[slot] && !(*slot_mappings[slot] == node.controlMapping)) return false;
                continue;
            }
            const std::size_t free = slot_of(names, std::string());
            if (free >= names.size()) return false;
            names[free] = node.id;
            added.emplace_back(&node, free);
        }
    }
    const std::uint64_t previous_writer = parameter_writer_thread.exchange(this_thread_id());
    for (const auto& [node, slot] : added) {
        available_knob_masks[slot].store(detail::range_mask(node->controlMapping));
        active_knob_masks[slot].store(node->activeKnobs);
        const juce::StringArray ids = node_parameter_ids(static_cast<unsigned>(slot));
        for (int i = 0; i < 17; ++i) {
            auto* param = parameters_state.getParameter(ids[i]);
            if (param == nullptr) continue;
            float value = 0.0f;
            if (i < 10) value = node->knobs[static_cast<std::size_t>(i)];
            else if (i < 15) value = node->switches[static_cast<std::size_t>(i - 10)];
            else if (i == 15) value = node->stomp;
            else value = node->bypass ? 1.0f : 0.0f;
            param->setValueNotifyingHost(param->convertTo0to1(value));
        }
    }
    {
        std::lock_guard board_lock(board_mutex);
        slot_names = names;
        for (const auto& [node, slot] : added) slot_mappings[slot] = node->controlMapping;
        board = std::move(next);
        renders_pedalboard.store(true);
        requested_state_revision_value.fetch_add(1);
    }
    root().wake_engine_workers();
    announce_state_change();
    parameter_writer_thread.store(previous_writer);
    return true;
}

juce::String Processor::editor_capacity_error(std::size_t nodes) const {
    std::lock_guard lock(state_mutex);
    if (!prepared || !graph_runtime) return {};
    const std::uint16_t limit = graph_runtime->maximum_workers();
    const std::size_t channels = graph_runtime->channels();
    const GraphSelection selection = pedalboard_selection();
    const std::size_t current = selection.snapshot ? selection.snapshot->nodes().size() : 0;
    if (nodes <= current || limit == 0 || nodes * channels <= limit) return {};
    juce::String text = "Edit not applied: this board would need " + juce::String(nodes * channels) + " mono workers (" +
                        juce::String(nodes) + " pedals x " + juce::String(channels) +
                        " channels); the last advertised engine limit is " + juce::String(limit) +
                        ". Current board unchanged. ";
    text << (standalone() ? "Stop audio to edit offline." : "Use standalone for offline editing.");
    text << " Retry engine after its configuration changes.";
    return text;
}

std::string Processor::pedalboard_preset_json() const {
    std::lock_guard lock(state_mutex);
    // Straight from the parameters' current values (copying the whole parameter tree takes
    // milliseconds), and made again only when the board, its names or a value changed: the
    // editor and the autosave read this several times a second.
    PresetJsonCache key;
    {
        const Processor& r = root();
        std::lock_guard board_lock(r.board_mutex);
        key.board = r.board;
        key.slots = r.slot_names;
        key.name = r.board_name;
    }
    if (!key.board) return preset_from_current_values().to_json();  // a single effect's state
    auto read_values = [this] {
        std::vector<float> values;
        values.reserve(kSlots * (kSlotParameters + 1) + 2);
        for (std::size_t s = 0; s < kSlots; ++s) {
            for (const auto* v : slot_parameter_values[s]) values.push_back(v != nullptr ? v->load(std::memory_order_relaxed) : 0.0f);
            values.push_back(static_cast<float>(root().active_knob_masks[s].load(std::memory_order_acquire)));
        }
        values.push_back(input_gain_db_value->load(std::memory_order_relaxed));
        values.push_back(output_gain_db_value->load(std::memory_order_relaxed));
        return values;
    };
    key.values = read_values();
    if (preset_json_cache && preset_json_cache->board == key.board && preset_json_cache->slots == key.slots &&
        preset_json_cache->name == key.name && preset_json_cache->values == key.values)
        return preset_json_cache->json;
    key.json = preset_from_current_values().to_json();
    // Kept only when no value moved while the text was made (a host may automate meanwhile).
    if (read_values() != key.values) return key.json;
    preset_json_cache = std::move(key);
    return preset_json_cache->json;
}

bool Processor::import_pedalboard_preset(const std::string& json, bool checkCapacity) {
    std::lock_guard lock(state_mutex);
    try {
        const pedalboard::Preset preset = pedalboard::Preset::from_json(json);
        if (checkCapacity && editor_capacity_error(preset.graph()->nodes().size()).isNotEmpty()) return false;
        juce::ValueTree tree = parameters_state.copyState();
        tree.removeAllProperties(nullptr);
        tree.getChildWithProperty("id", "runtime.inputGainDb").setProperty("value", preset.input_trim_db(), nullptr);
        tree.getChildWithProperty("id", "runtime.outputGainDb").setProperty("value", preset.output_trim_db(), nullptr);
        for (const pedalboard::Node& node : preset.graph()->nodes()) {
            const std::size_t slot = slot_of(preset.automation_slots(), node.id);
            if (slot >= kSlots) return false;
            const juce::StringArray ids = node_parameter_ids(static_cast<unsigned>(slot));
            for (int i = 0; i < 17; ++i) {
                float value = 0.0f;
                if (i < 10) value = node.knobs[static_cast<std::size_t>(i)];
                else if (i < 15) value = node.switches[static_cast<std::size_t>(i - 10)];
                else if (i == 15) value = node.stomp;
                else value = node.bypass ? 1.0f : 0.0f;
                tree.getChildWithProperty("id", ids[i]).setProperty("value", value, nullptr);
            }
        }
        tree.setProperty("schemaVersion", 7, nullptr);
        tree.setProperty("effectSha256", "", nullptr);
        tree.setProperty("effectDisplayName", "", nullptr);
        tree.setProperty("effectAbi", "auto", nullptr);
        tree.setProperty("runtimeProfile", "compatibility-256-v1", nullptr);
        tree.setProperty("processingMode", modes.selected() == ProcessingMode::Live ? "live-256-v1" : "mixing-v1", nullptr);
        tree.setProperty("renderSource", "pedalboard", nullptr);
        tree.setProperty("graphState", juce::String::fromUTF8(preset.to_json().c_str()), nullptr);
        tree.setProperty("singleEffectControls", "", nullptr);
        // Plain decimals, as the state writer uses.
        for (auto child : tree)
            if (child.hasProperty("value")) {
                char text[64];
                const float v = static_cast<float>(double(child.getProperty("value")));
                const auto [ptr, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
                child.setProperty("value", juce::String(text, static_cast<std::size_t>(ptr - text)), nullptr);
            }
        const std::unique_ptr<juce::XmlElement> xml = tree.createXml();
        if (!xml) return false;
        juce::MemoryBlock block;
        copyXmlToBinary(*xml, block);
        const std::uint64_t before = root().requested_state_revision_value.load();
        restore_state(block.getData(), static_cast<int>(block.getSize()), false);
        const bool changed = root().requested_state_revision_value.load() != before;
        if (changed) announce_state_change();
        return changed;
    } catch (const std::exception&) {
        return false;
    }
}

bool Processor::rename_pedalboard(const std::string& name) {
    std::lock_guard lock(state_mutex);
    try {
        const pedalboard::Preset current = preset_from_current_values();
        (void)pedalboard::Preset::create(current.graph(), current.automation_slots(), name, 0.0f, 0.0f);
    } catch (const std::exception&) {
        return false;
    }
    if (!root().renders_pedalboard.load()) return false;
    {
        std::lock_guard board_lock(board_mutex);
        board_name = name;
    }
    announce_state_change();
    return true;
}

GraphSelection Processor::pedalboard_selection() const {
    const Processor& r = root();
    std::lock_guard lock(r.board_mutex);
    GraphSelection selection;
    selection.revision = r.requested_state_revision_value.load(std::memory_order_acquire);
    selection.slot_node_ids = r.slot_names;
    if (!r.board) return selection;
    bool current = true;
    for (const pedalboard::Node& node : r.board->nodes()) {
        const std::size_t slot = slot_of(r.slot_names, node.id);
        const std::uint16_t mask = slot < kSlots ? r.active_knob_masks[slot].load(std::memory_order_acquire) : 0;
        if (node.activeKnobs != mask) current = false;
    }
    if (current) {
        selection.snapshot = r.board;
        return selection;
    }
    std::vector<pedalboard::Node> nodes = r.board->nodes();
    for (pedalboard::Node& node : nodes) {
        const std::size_t slot = slot_of(r.slot_names, node.id);
        node.activeKnobs = slot < kSlots ? knob_mask_for(node.controlMapping, static_cast<unsigned>(slot)) : 0;
    }
    selection.snapshot = pedalboard::Snapshot::create(std::move(nodes), r.board->channels(), r.board->blockFrames());
    return selection;
}

// Audio thread. REAL-TIME.
const engine::GraphControlSnapshot& Processor::read_graph_controls() noexcept {
    const Processor& r = root();
    bool changed = false;
    for (std::size_t s = 0; s < kSlots; ++s) {
        engine::NodeControls n;
        const auto& raw = slot_parameter_values[s];
        for (std::size_t k = 0; k < 10; ++k) n.knobs[k] = raw[k]->load(std::memory_order_relaxed);
        for (std::size_t k = 0; k < 5; ++k) n.switches[k] = static_cast<std::uint8_t>(static_cast<int>(raw[10 + k]->load()));
        n.stomp = static_cast<std::uint8_t>(static_cast<int>(raw[15]->load()));
        n.bypass = raw[16]->load() >= 0.5f ? 1 : 0;
        n.active_knobs = r.active_knob_masks[s].load(std::memory_order_acquire);
        // Only this thread writes the snapshot: changed records are taken in place.
        if (!same_controls(n, graph_controls.nodes[s])) {
            graph_controls.nodes[s] = n;
            changed = true;
        }
    }
    if (changed) ++graph_controls.revision;
    return graph_controls;
}

// Audio thread. REAL-TIME.
engine::ControlSnapshot Processor::read_control_snapshot() noexcept {
    engine::ControlSnapshot c;
    for (std::size_t k = 0; k < 10; ++k) c.knobs[k] = effect_control_values[k]->load(std::memory_order_relaxed);
    for (std::size_t k = 0; k < 5; ++k) c.switches[k] = static_cast<std::uint8_t>(static_cast<int>(effect_control_values[10 + k]->load()));
    c.stomp = static_cast<std::uint8_t>(static_cast<int>(effect_control_values[15]->load()));
    const Processor& owner = parent != nullptr ? *parent : *this;
    c.active_knobs = owner.active_knob_masks[0].load(std::memory_order_acquire);
    bool same = c.switches == control_snapshot.switches && c.stomp == control_snapshot.stomp &&
                c.active_knobs == control_snapshot.active_knobs;
    for (std::size_t k = 0; same && k < 10; ++k)
        if (!(c.knobs[k] == control_snapshot.knobs[k])) same = false;
    if (same) return control_snapshot;
    c.revision = control_snapshot.revision + 1;
    control_snapshot = c;
    return control_snapshot;
}

EffectIdentity Processor::effect_identity() const {
    const Processor& r = root();
    std::lock_guard lock(r.board_mutex);
    EffectIdentity id = r.identity;
    id.active_knobs = knob_mask_for(id.control_mapping, 0);
    return id;
}

}  // namespace orvex::plugin
