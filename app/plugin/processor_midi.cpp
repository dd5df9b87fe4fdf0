// The processor's side of MIDI control: joining the shared hub, carrying out requests
// (volume, pedal power, learned controls, tuner), and Program Changes that load a saved
// board from the presets folder on a background thread.

#include "app/plugin/processor.hpp"
#include "app/juce/module_pools.hpp"

#include "app/library/local_effect_library.hpp"
#include "app/library/preset_library.hpp"
#include "catalog/asset_catalog.hpp"

namespace orvex::plugin {
namespace {

juce::ThreadPool& program_pool() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

juce::File presets_folder() { return PresetLibrary::standard().folder(); }

}  // namespace

void Processor::listen_to_midi(std::shared_ptr<midi::Hub> hub) {
    if (parent != nullptr || midi_joined.load()) return;
    if (hub) {
        midi_joined.store(true);
        midi_hub = std::move(hub);
        midi_hub->add(this);
        return;
    }
    midi_join_requested.store(true);
}

void Processor::join_midi() {
    if (!midi_join_requested.load() || midi_joined.exchange(true)) return;
    auto join = [this, token = alive_token] {
        if (!token->load() || midi_hub) return;
        midi_hub = midi::Hub::shared();
        midi_hub->add(this);
    };
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm != nullptr && mm->isThisTheMessageThread()) join();
    else juce::MessageManager::callAsync(join);
}

void Processor::midi_request(const midi::Request& request, const midi::Settings& settings) {
    if (const auto* p = std::get_if<midi::ProgramChange>(&request)) {
        load_midi_program(p->program, settings.program_order);
    } else if (const auto* v = std::get_if<midi::Volume>(&request)) {
        midi_volume_value.store(juce::jlimit(0, 127, v->value), std::memory_order_relaxed);
    } else if (const auto* e = std::get_if<midi::EffectPower>(&request)) {
        const std::vector<MidiPedal> pedals = midi_pedals();
        if (e->position < 0 || static_cast<std::size_t>(e->position) >= pedals.size()) return;
        const juce::String id = node_parameter_ids(static_cast<unsigned>(pedals[static_cast<std::size_t>(e->position)].slot))[16];
        auto* param = parameters_state.getParameter(id);
        if (param == nullptr) return;
        const float value = e->action == 0 ? 1.0f : e->action == 1 ? 0.0f : (param->getValue() >= 0.5f ? 0.0f : 1.0f);
        set_from_midi(id, value, false);
    } else if (const auto* m = std::get_if<midi::Mode>(&request)) {
        midi_tuner_requested = m->value == 3;
        ++midi_mode_sequence;
    } else if (const auto* c = std::get_if<midi::Control>(&request)) {
        const std::vector<MidiPedal> pedals = midi_pedals();
        for (const midi::Assignment& a : settings.assignments) {
            if (a.controller != c->controller) continue;
            for (const MidiPedal& pedal : pedals) {
                if (pedal.effect != a.effect) continue;
                const juce::StringArray ids = node_parameter_ids(static_cast<unsigned>(pedal.slot));
                const int index = a.target == midi::Target::knob ? a.index : a.target == midi::Target::switch_ ? 10 + a.index : 16;
                if (index < 0 || index > 16) continue;
                auto* param = parameters_state.getParameter(ids[index]);
                if (param == nullptr) continue;
                const std::optional<float> v = midi::assigned_value(a, c->value, param->getValue());
                if (!v) continue;
                const auto slot = static_cast<std::size_t>(pedal.slot);
                const std::uint16_t bit = static_cast<std::uint16_t>(1u << (a.index & 15));
                const bool force = a.target == midi::Target::knob &&
                                   (available_knob_masks[slot].load() & bit) != 0 &&
                                   (root().active_knob_masks[slot].load() & bit) == 0;
                set_from_midi(ids[index], *v, force);
            }
        }
    }
}

void Processor::midi_disabled() { midi_volume_value.store(127, std::memory_order_relaxed); }

std::vector<Processor::MidiPedal> Processor::midi_pedals() const {
    std::vector<MidiPedal> pedals;
    const GraphSelection selection = pedalboard_selection();
    if (selection.snapshot) {
        for (const pedalboard::Node& node : selection.snapshot->nodes()) {
            for (std::size_t s = 0; s < kSlots; ++s) {
                if (selection.slot_node_ids[s] != node.id) continue;
                pedals.push_back({static_cast<std::int32_t>(s), node.effectSha256});
                break;
            }
        }
        return pedals;
    }
    const std::string effect = effect_identity().effect_sha256.toStdString();
    if (!effect.empty()) pedals.push_back({0, effect});
    return pedals;
}

void Processor::set_from_midi(const juce::String& id, float value, bool force) {
    auto* param = parameters_state.getParameter(id);
    if (param == nullptr) return;
    value = juce::jlimit(0.0f, 1.0f, value);
    if (!force && std::abs(param->getValue() - value) < 1e-6f) return;
    param->beginChangeGesture();
    param->setValueNotifyingHost(value);
    param->endChangeGesture();
}

namespace {

// The board's JSON and revision when a Program Change was asked for (the JSON first). The
// revision, not the selection's snapshot: a selection whose knob masks moved since the
// board was set is rebuilt on every call, so its pointer never matches an earlier one.
struct PresetLoadGuard {
    std::string json;
    std::uint64_t revision = 0;
    explicit PresetLoadGuard(const Processor& p) {
        try {
            json = p.pedalboard_preset_json();
        } catch (const std::exception&) {
        }
        revision = p.pedalboard_selection().revision;
    }
    bool matches(const Processor& p) const {
        std::string now;
        try {
            now = p.pedalboard_preset_json();
        } catch (const std::exception&) {
        }
        return p.pedalboard_selection().revision == revision && now == json;
    }
};

}  // namespace

void Processor::load_midi_program(std::int32_t program, std::vector<std::string> order) {
    juce::ThreadPool& pool = program_pool();
    const std::uint64_t number = ++midi_program_request;
    auto guard = std::make_shared<PresetLoadGuard>(*this);
    const juce::File folder = preset_folder_override != juce::File() ? preset_folder_override : presets_folder();
    pool.addJob([this, token = alive_token, number, program, folder, order = std::move(order), guard] {
        std::string json, name, message;
        const std::string p = std::to_string(program);
        try {
            const PresetScan scan = PresetLibrary(folder).scan();
            std::vector<std::string> names;
            std::vector<const SavedBoard*> boards;
            for (const SavedBoard& b : scan.boards)
                if (!b.archived) {
                    names.push_back(b.file.getFileName().toStdString());
                    boards.push_back(&b);
                }
            const std::vector<std::string> list = midi::program_list(order, names);
            if (program < 0 || static_cast<std::size_t>(program) >= list.size()) {
                message = list.empty() ? "My Presets is empty, so Program Change has nothing to load."
                                       : "Program Change " + p + " has no preset. My Presets holds " +
                                             std::to_string(list.size()) + ".";
            } else {
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (names[i] == list[static_cast<std::size_t>(program)]) {
                        json = boards[i]->json;
                        name = boards[i]->name.toStdString();
                        break;
                    }
                if (!json.empty() && json != guard->json) {
                    const pedalboard::Preset preset = pedalboard::Preset::from_json(json);
                    std::unique_ptr<appliance::ContentAddressedAssetCatalog> assets;
                    try {
                        for (const pedalboard::Node& node : preset.graph()->nodes())
                            for (const auto& asset : node.assets) {
                                if (asset.kind != "ir" && asset.kind != "nam" && asset.kind != "namb") continue;
                                if (!assets)
                                    assets = std::make_unique<appliance::ContentAddressedAssetCatalog>(
                                        folder.getSiblingFile("Assets").getFullPathName().toStdString());
                                (void)assets->resolve(asset);
                            }
                    } catch (const std::exception&) {
                        message = "Couldn't load " + name + " because a model file is missing or changed. Reimport it and try again.";
                    }
                }
            }
        } catch (const std::exception&) {
            message = "Program Change " + p + " could not read My Presets.";
        }
        juce::MessageManager::callAsync([this, token, number, program, json, name, message, guard] {
            if (!token->load() || number != midi_program_request) return;
            MidiProgram record;
            record.sequence = midi_program.sequence + 1;
            record.program = program;
            record.message = juce::String::fromUTF8(message.c_str());
            const juce::String p = juce::String(program);
            const juce::String n = juce::String::fromUTF8(name.c_str());
            if (message.empty()) {
                if (!guard->matches(*this)) {
                    record.message = "Program Change " + p + " skipped because the Pedalboard changed.";
                } else if (json == guard->json) {
                    record.board_json = json;
                    record.message = n + " is already loaded.";
                } else if (import_pedalboard_preset(json, true)) {
                    record.board_json = json;
                    record.message = "Program Change " + p + " loaded " + juce::String::fromUTF8("\u201c") + n +
                                     juce::String::fromUTF8("\u201d") + ".";
                } else {
                    juce::String capacity;
                    try {
                        capacity = editor_capacity_error(pedalboard::Preset::from_json(json).graph()->nodes().size());
                    } catch (const std::exception&) {
                    }
                    record.message = capacity.isNotEmpty()
                                         ? capacity
                                         : "Program Change " + p + " could not load " + n + ". The board is unchanged.";
                }
            }
            midi_program = record;
        });
    });
}

}  // namespace orvex::plugin
