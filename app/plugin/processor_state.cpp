// The plug-in state: an XML parameter tree widened with the single effect's identity, the
// processing mode, the render source and the board as board preset JSON; written as
// schema 7, read and checked for schemas 1 to 7 before anything changes.

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>

#include "app/plugin/processor.hpp"
#include "app/plugin/processor_detail.hpp"
#include "app/plugin/state_reader.hpp"

namespace orvex::plugin {
namespace {

using detail::this_thread_id;
using detail::slot_of;

const char* const kStateRefused =
    "Plug-in state does not match the saved state format of this version; the current state is kept";

const char* const kRootAttributes6[] = {"schemaVersion", "effectSha256",  "effectDisplayName",
                                        "effectAbi",     "runtimeProfile", "processingMode",
                                        "renderSource",  "graphState",     "singleEffectControls"};

// Digits with at most one ".", a digit after a "." when present, no leading ".", an
// optional "-" only for gains; no exponent, no spaces, no "+".
bool strict_number(const juce::var& value, bool gain, double& out) {
    if (value.isInt() || value.isInt64() || value.isBool() || value.isDouble()) {
        out = static_cast<double>(value);
        return std::isfinite(out);
    }
    if (!value.isString()) return false;
    const std::string text = value.toString().toStdString();
    std::size_t i = 0;
    bool negative = false;
    if (gain && i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= text.size() || text[i] == '.') return false;
    const double limit = gain ? 60.0 : 10.0;
    double magnitude = 0.0;
    double scale = 0.0;
    bool dot = false;
    bool digit_after_dot = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (dot) return false;
            dot = true;
            scale = 0.1;
            continue;
        }
        if (c < '0' || c > '9') return false;
        if (dot) {
            magnitude += (c - '0') * scale;
            scale /= 10.0;
            digit_after_dot = true;
        } else {
            magnitude = magnitude * 10.0 + (c - '0');
        }
        if (magnitude > limit || !std::isfinite(magnitude)) return false;
    }
    if (dot && !digit_after_dot) return false;
    // Re-read exactly: the accumulation above only bounds the magnitude.
    double exact = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data() + (negative ? 1 : 0), text.data() + text.size(), exact);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return false;
    out = negative ? -exact : exact;
    return std::isfinite(out);
}

bool is_hex64(const juce::String& s) {
    if (s.length() != 64) return false;
    for (auto c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

juce::ValueTree param_child(const juce::ValueTree& tree, const juce::String& id) {
    return tree.getChildWithProperty("id", id);
}

// The node carrying the values of its slot's 17 parameters: 0-9 the knobs (as they are),
// 10-14 the switches and 15 the stomp (truncated to whole numbers), 16 the bypass (on from
// 0.5). `value` (index) gives the slot's parameter value, or nothing when it is missing.
template <typename Value>
pedalboard::Node with_slot_values(const pedalboard::Node& node, std::size_t slot, const Value& value) {
    if (slot >= Processor::kSlots) throw std::invalid_argument("Graph has no bounded automation identity");
    pedalboard::Node out = node;
    for (std::size_t i = 0; i < Processor::kSlotParameters; ++i) {
        const std::optional<float> read = value(i);
        if (!read) throw std::invalid_argument("Graph automation state is incomplete");
        const float v = *read;
        if (i < 10) out.knobs[i] = v;
        else if (i < 15) out.switches[i - 10] = static_cast<std::uint8_t>(static_cast<int>(v));
        else if (i == 15) out.stomp = static_cast<std::uint8_t>(static_cast<int>(v));
        else out.bypass = v >= 0.5f;
    }
    return out;
}

pedalboard::Node node_values(const pedalboard::Node& node, std::size_t slot, const juce::ValueTree& tree) {
    juce::StringArray ids;
    return with_slot_values(node, slot, [&](std::size_t i) -> std::optional<float> {
        if (ids.isEmpty()) ids = Processor::node_parameter_ids(static_cast<unsigned>(slot));
        const juce::ValueTree child = param_child(tree, ids[static_cast<int>(i)]);
        if (!child.isValid() || !child.hasProperty("value")) return std::nullopt;
        return static_cast<float>(child.getProperty("value").toString().getFloatValue());
    });
}

float gain_value(const juce::ValueTree& tree, const char* id) {
    const juce::ValueTree child = param_child(tree, id);
    return static_cast<float>(child.getProperty("value").toString().getFloatValue());
}

juce::String plain_number(float v) {
    char text[64];
    const auto [ptr, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
    if (ec != std::errc{}) return "0";
    return juce::String(text, static_cast<std::size_t>(ptr - text));
}

}  // namespace

bool Processor::valid_identity(const EffectIdentity& id) {
    if (id.effect_sha256.isEmpty() &&
        (id.control_mapping.mode != appliance::ControlMappingMode::legacy_raw_pass || id.active_knobs != 1023))
        return false;
    try {
        appliance::validate_control_mapping(id.control_mapping, id.effect_sha256.toStdString(), id.active_knobs);
    } catch (const std::exception&) {
        return false;
    }
    if (id.effect_sha256.isNotEmpty() && !is_hex64(id.effect_sha256)) return false;
    if (id.display_name.length() > 128) return false;
    for (auto c : id.display_name)
        if (c < 32 || c == 127) return false;
    if (!juce::StringArray{"auto", "faust", "legacy", "direct-v2"}.contains(id.effect_abi)) return false;
    return id.runtime_profile == "compatibility-256-v1";
}

pedalboard::Preset Processor::preset_from_parameters(const juce::ValueTree& tree) const {
    return preset_with([&tree](const pedalboard::Node& node, std::size_t slot) { return node_values(node, slot, tree); },
                       gain_value(tree, "runtime.inputGainDb"), gain_value(tree, "runtime.outputGainDb"));
}

pedalboard::Preset Processor::preset_from_current_values() const {
    auto values = [this](const pedalboard::Node& node, std::size_t slot) {
        return with_slot_values(node, slot, [&](std::size_t i) -> std::optional<float> {
            const std::atomic<float>* raw = slot_parameter_values[slot][i];
            if (raw == nullptr) return std::nullopt;
            return raw->load(std::memory_order_relaxed);
        });
    };
    return preset_with(values, input_gain_db_value->load(std::memory_order_relaxed),
                       output_gain_db_value->load(std::memory_order_relaxed));
}

pedalboard::Preset Processor::preset_with(
    const std::function<pedalboard::Node(const pedalboard::Node&, std::size_t)>& values, float input_db,
    float output_db) const {
    const Processor& r = root();
    std::lock_guard lock(r.board_mutex);
    pedalboard::Preset::Slots slots = r.slot_names;
    std::string name = r.board_name;
    std::vector<pedalboard::Node> nodes;
    if (r.board) {
        nodes = r.board->nodes();
    } else if (r.identity.effect_sha256.isNotEmpty()) {
        pedalboard::Node node;
        node.id = "legacy-effect";
        node.effectSha256 = r.identity.effect_sha256.toStdString();
        node.abi = r.identity.effect_abi.toStdString();
        node.runtimeProfile = r.identity.runtime_profile.toStdString();
        node.controlMapping = r.identity.control_mapping;
        nodes.push_back(node);
        slots.fill({});
        slots[0] = "legacy-effect";
        const std::string display = r.identity.display_name.toStdString();
        if (!display.empty() && display.size() <= 128) name = display;
    }
    for (pedalboard::Node& node : nodes) {
        const std::size_t slot = slot_of(slots, node.id);
        if (slot >= slots.size()) throw std::invalid_argument("graph has an unbound automation node");
        node = values(node, slot);
        node.activeKnobs = static_cast<std::uint16_t>(r.active_knob_masks[slot].load(std::memory_order_acquire) &
                                                      detail::range_mask(node.controlMapping));
    }
    auto graph = pedalboard::Snapshot::create(std::move(nodes), 1, 256);
    return pedalboard::Preset::create(graph, slots, name, input_db, output_db);
}

namespace {
std::optional<int> editor_dimension(const juce::XmlElement& xml, const char* name) {
    const juce::String text = xml.getStringAttribute(name);
    if (text.isEmpty() || text.length() > 5 || !text.containsOnly("0123456789")) return std::nullopt;
    const int value = text.getIntValue();
    if (value < 1 || value > 16384) return std::nullopt;
    return value;
}
}  // namespace

std::optional<std::pair<int, int>> Processor::editor_size_attributes(const juce::XmlElement& xml) {
    const auto width = editor_dimension(xml, "editorWidth");
    const auto height = editor_dimension(xml, "editorHeight");
    if (!width || !height) return std::nullopt;
    return std::make_pair(*width, *height);
}

void Processor::getStateInformation(juce::MemoryBlock& dest) {
    std::lock_guard lock(state_mutex);
    try {
        juce::ValueTree tree = parameters_state.copyState();
        tree.removeAllProperties(nullptr);
        // Plain decimals: the reader refuses exponents.
        for (auto child : tree)
            if (child.hasProperty("value"))
                child.setProperty("value", plain_number(static_cast<float>(double(child.getProperty("value")))), nullptr);
        EffectIdentity id;
        bool with_board = false;
        {
            std::lock_guard board_lock(board_mutex);
            id = identity;
            with_board = board != nullptr;
        }
        if (with_board) id = EffectIdentity{};
        const bool pedalboard = renders_pedalboard.load(std::memory_order_acquire);
        juce::String graph_state, single_controls;
        if (pedalboard) graph_state = juce::String::fromUTF8(preset_from_parameters(tree).to_json().c_str());
        else if (id.effect_sha256.isNotEmpty())
            single_controls = juce::String::fromUTF8(preset_from_parameters(tree).to_json().c_str());
        tree.setProperty("schemaVersion", 7, nullptr);
        tree.setProperty("effectSha256", id.effect_sha256, nullptr);
        tree.setProperty("effectDisplayName", id.display_name, nullptr);
        tree.setProperty("effectAbi", id.effect_abi, nullptr);
        tree.setProperty("runtimeProfile", id.runtime_profile, nullptr);
        tree.setProperty("processingMode", modes.selected() == ProcessingMode::Live ? "live-256-v1" : "mixing-v1", nullptr);
        tree.setProperty("renderSource", pedalboard ? "pedalboard" : "single-effect", nullptr);
        tree.setProperty("graphState", graph_state, nullptr);
        tree.setProperty("singleEffectControls", single_controls, nullptr);
        if (const auto size = hosted_editor_size()) {
            tree.setProperty("editorWidth", size->first, nullptr);
            tree.setProperty("editorHeight", size->second, nullptr);
        }
        const std::unique_ptr<juce::XmlElement> xml = tree.createXml();
        if (!xml) throw std::runtime_error("the parameter tree gave no XML");
        juce::MemoryBlock block;
        copyXmlToBinary(*xml, block);
        last_good_state = block;
        state_write_failure.clear();
        dest = std::move(block);
    } catch (const std::exception& error) {
        // The host keeps the last good state rather than an empty one.
        state_write_failure = juce::String::fromUTF8(error.what());
        dest = last_good_state;
    }
}

juce::String Processor::state_write_error() const {
    std::lock_guard lock(state_mutex);
    return state_write_failure;
}

void Processor::setStateInformation(const void* data, int size) { restore_state(data, size, !standalone()); }

bool Processor::check_state(const juce::XmlElement& xml, juce::ValueTree& tree, EffectIdentity& id,
                            std::optional<pedalboard::Preset>& preset, ProcessingMode& mode) const {
    if (!xml.hasTagName("OrvexAudioPluginState")) return false;
    if (!xml.hasAttribute("schemaVersion")) return false;
    const juce::String version_text = xml.getStringAttribute("schemaVersion");
    if (!juce::StringArray{"1", "2", "3", "4", "5", "6", "7"}.contains(version_text)) return false;
    const int v = version_text.getIntValue();
    juce::StringArray set;
    if (v <= 2) set = stable_parameter_ids();
    else if (v <= 4) {
        set = legacy_parameter_ids();
        set.removeString("runtime.inputGainDb");
        set.removeString("runtime.outputGainDb");
    } else if (v <= 6) set = legacy_parameter_ids();
    else set = all_parameter_ids();
    const std::set<juce::String> allowed(set.begin(), set.end());
    if (xml.getNumChildElements() != set.size()) return false;
    std::set<juce::String> seen;
    for (const juce::XmlElement* child : xml.getChildIterator()) {
        if (!child->hasTagName("PARAM") || child->getNumAttributes() != 2 || !child->hasAttribute("id") ||
            !child->hasAttribute("value"))
            return false;
        const juce::String pid = child->getStringAttribute("id");
        if (allowed.count(pid) == 0 || !seen.insert(pid).second) return false;
        const bool gain = pid == "runtime.inputGainDb" || pid == "runtime.outputGainDb";
        double value = 0.0;
        if (!strict_number(juce::var(child->getStringAttribute("value")), gain, value)) return false;
        if (gain) {
            if (value < -60.0 || value > 18.0) return false;
        } else if (pid.contains(".knob.")) {
            if (value < 0.0 || value > 1.0) return false;
        } else {
            const double top = (pid.contains(".switch.") || pid.endsWith(".stomp")) ? 2.0 : 1.0;
            if (value < 0.0 || value > top || value != std::floor(value)) return false;
        }
    }
    id = EffectIdentity{};
    id.effect_sha256 = xml.getStringAttribute("effectSha256");
    id.display_name = xml.getStringAttribute("effectDisplayName");
    id.effect_abi = xml.getStringAttribute("effectAbi", "auto");
    id.runtime_profile = xml.getStringAttribute("runtimeProfile", "compatibility-256-v1");
    if (!valid_identity(id)) return false;
    juce::String mode_text = v == 1 ? juce::String("live-256-v1") : xml.getStringAttribute("processingMode");
    if (v >= 2 && !xml.hasAttribute("processingMode")) return false;
    if (mode_text != "live-256-v1" && mode_text != "mixing-v1") return false;
    mode = mode_text == "mixing-v1" ? ProcessingMode::Mixing : ProcessingMode::Live;
    tree = juce::ValueTree::fromXml(xml);
    preset.reset();
    if (v >= 4) {
        const int expected = v >= 6 ? 9 : 8;
        // The editor's size kept with the project: both or neither, whole numbers in range.
        const bool sized = xml.hasAttribute("editorWidth") || xml.hasAttribute("editorHeight");
        if (sized && (v < 7 || !editor_size_attributes(xml))) return false;
        if (xml.getNumAttributes() != expected + (sized ? 2 : 0)) return false;
        for (int i = 0; i < expected; ++i)
            if (!xml.hasAttribute(kRootAttributes6[i])) return false;
        const juce::String source = xml.getStringAttribute("renderSource");
        const juce::String graph_state = xml.getStringAttribute("graphState");
        const juce::String single = v >= 6 ? xml.getStringAttribute("singleEffectControls") : juce::String();
        try {
            if (source == "pedalboard") {
                if (id.effect_sha256.isNotEmpty() || single.isNotEmpty()) return false;
                pedalboard::Preset p = pedalboard::Preset::from_json(graph_state.toStdString());
                if (v <= 6)
                    for (std::size_t s = 8; s < 64; ++s)
                        if (!p.automation_slots()[s].empty()) return false;
                for (const pedalboard::Node& node : p.graph()->nodes())
                    if (!(node_values(node, slot_of(p.automation_slots(), node.id), tree) == node)) return false;
                if (v >= 5) {
                    double in = 0.0, out = 0.0;
                    if (!strict_number(param_child(tree, "runtime.inputGainDb").getProperty("value"), true, in) ||
                        !strict_number(param_child(tree, "runtime.outputGainDb").getProperty("value"), true, out))
                        return false;
                    if (static_cast<float>(in) != p.input_trim_db() || static_cast<float>(out) != p.output_trim_db())
                        return false;
                }
                preset = std::move(p);
            } else if (source == "single-effect") {
                if (graph_state.isNotEmpty()) return false;
                if (v >= 6) {
                    if (id.effect_sha256.isEmpty()) {
                        if (single.isNotEmpty()) return false;
                    } else {
                        const pedalboard::Preset p = pedalboard::Preset::from_json(single.toStdString());
                        const auto& nodes = p.graph()->nodes();
                        if (nodes.size() != 1 || p.automation_slots()[0] != "legacy-effect" || nodes[0].id != "legacy-effect")
                            return false;
                        const pedalboard::Node& node = nodes[0];
                        if (node.effectSha256 != id.effect_sha256.toStdString() || node.abi != id.effect_abi.toStdString() ||
                            node.runtimeProfile != id.runtime_profile.toStdString() || !node.assets.empty() ||
                            node.catalogPresentation.has_value())
                            return false;
                        if (!(node_values(node, 0, tree) == node)) return false;
                        id.control_mapping = node.controlMapping;
                        id.active_knobs = node.activeKnobs;
                        if (!valid_identity(id)) return false;
                    }
                }
            } else {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    if (v <= 6) {
        for (const juce::String& pid : all_parameter_ids()) {
            if (param_child(tree, pid).isValid()) continue;
            auto* param = parameters_state.getParameter(pid);
            juce::ValueTree child("PARAM");
            child.setProperty("id", pid, nullptr);
            child.setProperty("value", param->convertFrom0to1(param->getDefaultValue()), nullptr);
            tree.appendChild(child, nullptr);
        }
    }
    return true;
}

void Processor::restore_state(const void* data, int size, bool projectRecall) {
    std::lock_guard lock(state_mutex);
    // Our own bounded reader, not JUCE's recursive one: a host hands back any bytes.
    const StateReading reading = read_state_block(data, size < 0 ? 0 : static_cast<std::size_t>(size));
    if (!reading.xml) {
        state_read_failure = juce::String::fromUTF8(reading.error.c_str());
        return;
    }
    juce::ValueTree tree;
    EffectIdentity id;
    std::optional<pedalboard::Preset> preset;
    ProcessingMode mode = ProcessingMode::Mixing;
    if (!check_state(*reading.xml, tree, id, preset, mode)) {
        state_read_failure = kStateRefused;
        return;
    }
    state_read_failure.clear();
    {
        std::lock_guard size_lock(editor_size_mutex);
        editor_size_record = editor_size_attributes(*reading.xml);
    }
    commit_state(std::move(tree), id, preset, mode, projectRecall);
}

std::optional<std::pair<int, int>> Processor::hosted_editor_size() const {
    std::lock_guard lock(editor_size_mutex);
    return editor_size_record;
}

void Processor::set_hosted_editor_size(int width, int height) {
    std::lock_guard lock(editor_size_mutex);
    editor_size_record = std::make_pair(width, height);
}

juce::String Processor::state_read_error() const {
    std::lock_guard lock(state_mutex);
    return state_read_failure;
}

void Processor::commit_state(juce::ValueTree tree, const EffectIdentity& id,
                             const std::optional<pedalboard::Preset>& preset, ProcessingMode mode, bool projectRecall) {
    const std::uint64_t previous_writer = parameter_writer_thread.exchange(this_thread_id());
    for (std::size_t s = 0; s < kSlots; ++s) {
        active_knob_masks[s].store(1023, std::memory_order_release);
        available_knob_masks[s].store(1023, std::memory_order_release);
    }
    if (preset) {
        for (const pedalboard::Node& node : preset->graph()->nodes()) {
            const std::size_t slot = slot_of(preset->automation_slots(), node.id);
            if (slot >= kSlots) continue;
            available_knob_masks[slot].store(detail::range_mask(node.controlMapping), std::memory_order_release);
            active_knob_masks[slot].store(node.activeKnobs, std::memory_order_release);
        }
    } else {
        available_knob_masks[0].store(detail::range_mask(id.control_mapping), std::memory_order_release);
        active_knob_masks[0].store(id.active_knobs, std::memory_order_release);
    }
    parameters_state.replaceState(tree);
    modes.restore(mode);
    if (modes.pending()) start_mode_timer();
    {
        std::lock_guard board_lock(board_mutex);
        identity = id;
        board = preset ? preset->graph() : nullptr;
        slot_mappings.fill(std::nullopt);
        if (preset) {
            for (std::size_t s = 0; s < kSlots; ++s) slot_names[s] = preset->automation_slots()[s];
            for (const pedalboard::Node& node : preset->graph()->nodes()) {
                const std::size_t slot = slot_of(preset->automation_slots(), node.id);
                if (slot < kSlots) slot_mappings[slot] = node.controlMapping;
            }
            board_name = preset->name();
        } else {
            slot_names.fill({});
            board_name = "Untitled Pedalboard";
        }
        renders_pedalboard.store(preset.has_value(), std::memory_order_release);
        requested_state_revision_value.fetch_add(1);
    }
    root().wake_engine_workers();
    if (projectRecall) {
        ++project_recall_count;
        project_recall_revision = requested_state_revision_value.load();
        try {
            // As pedalboard_preset_json makes it, so that the editor can compare the two.
            project_recall_preset_json = preset_from_current_values().to_json();
        } catch (const std::exception&) {
            project_recall_preset_json.clear();
        }
    }
    parameter_writer_thread.store(previous_writer);
}

std::optional<ProjectRecall> Processor::project_recall_after(std::uint64_t count) const {
    std::lock_guard lock(state_mutex);
    if (count == project_recall_count) return std::nullopt;
    return ProjectRecall{project_recall_count, project_recall_revision, project_recall_preset_json};
}

}  // namespace orvex::plugin
