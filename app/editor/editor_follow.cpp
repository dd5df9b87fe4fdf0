// The editor following the processor's MIDI, the saved boards of My Presets (scan, load
// and stepping), the tuner, the editor's size, and the hand-off to the standalone
// application.

#include "app/editor/editor.hpp"

#include <algorithm>

#include "app/backend/files.hpp"
#include "app/editor/editor_detail.hpp"
#include "app/editor/tuner_panel.hpp"
#include "app/library/preset_library.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/window_size_file.hpp"

namespace orvex::plugin {

namespace {

using editor_detail::utf8;

constexpr std::uint64_t kMaximumPresetBytes = 1048576;
constexpr double kCompanionDeadlineMs = 15000.0;
constexpr double kMidiLightMs = 400.0;

std::string board_json_of(Processor const& processor) {
    try {
        return processor.pedalboard_preset_json();
    } catch (std::exception const&) {
        return {};
    }
}

}  // namespace

juce::ThreadPool& Editor::preset_jobs() {
    static juce::ThreadPool pool(1);
    return pool;
}

Editor::PresetLoadGuard::PresetLoadGuard(Processor const& p)
    : json(board_json_of(p)), snapshot(p.pedalboard_selection().snapshot) {}

bool Editor::PresetLoadGuard::matches(Processor const& p) const {
    return p.pedalboard_selection().snapshot == snapshot && board_json_of(p) == json;
}

// ---- My Presets ------------------------------------------------------------------------------

void Editor::refresh_presets(bool save_copy_first) {
    if (presets_refreshing) return;
    auto& pool = preset_jobs();
    if (pool.getNumJobs() > 15) {
        set_notice("Preset queue full; try again shortly.");
        return;
    }
    PresetLoadGuard guard(processor);
    presets_refreshing = true;
    preset_browser.set_busy(true, false);
    ++presets_rescans;
    juce::File const folder = PresetLibrary::beside(library).folder();
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, folder, guard, save_copy_first] {
        PresetLibrary const presets(folder);
        juce::File saved;
        bool save_failed = false, scan_failed = false;
        if (save_copy_first) {
            try {
                saved = presets.save_copy(pedalboard::Preset::from_json(guard.json));
            } catch (std::exception const&) {
                save_failed = true;
            }
        }
        PresetScan scan;
        try {
            scan = presets.scan();
        } catch (std::exception const&) {
            scan_failed = true;
        }
        juce::MessageManager::callAsync([self, scan = std::move(scan), saved, save_failed, scan_failed, guard]() mutable {
            if (self == nullptr) return;
            self->finish_preset_scan(std::move(scan), saved, save_failed, scan_failed, guard);
        });
    });
}

void Editor::finish_preset_scan(PresetScan scan, juce::File const& saved, bool save_failed, bool scan_failed,
                                PresetLoadGuard const& guard) {
    presets_refreshing = false;
    preset_browser.set_busy(false, false);
    bool const empty = scan.boards.empty();
    preset_browser.status_text = scan_failed ? "Could not read My Presets. Try refreshing."
                                 : empty     ? "My Presets is empty. Save this board to start your list."
                                             : juce::String();
    preset_browser.set_results(std::move(scan));
    if (save_failed) {
        set_notice("Couldn't save to My Presets. Your Pedalboard is still open. Check folder access and free space, "
                   "then try again.");
    } else if (saved != juce::File()) {
        current_preset_file = saved;
        saved_preset_text = guard.json;
        set_notice("Saved a new copy in My Presets.");
    } else if (scan_failed) {
        set_notice(preset_browser.status_text);
    }
    int const step = std::exchange(pending_preset_step, 0);
    if (step == 0) return;
    if (empty)
        set_notice("My Presets is empty. Save this board to start your list.");
    else
        step_preset(step);
}

void Editor::watch_shared_presets(double milliseconds) {
    double const now = juce::Time::getMillisecondCounterHiRes();
    shared_presets_watch_until = now + milliseconds;
    shared_presets_next_poll = now;
}

void Editor::refresh_shared_presets_if_changed() {
    if (shared_presets_watch_until == 0.0) return;
    double const now = juce::Time::getMillisecondCounterHiRes();
    if (now >= shared_presets_watch_until) {
        shared_presets_watch_until = 0.0;
        if (!companion_preset_opening) preset_browser.clear_transfer_guidance();
        return;
    }
    if (current_page != EditorPage::my_presets || !isShowing() || presets_refreshing || now < shared_presets_next_poll)
        return;
    shared_presets_next_poll = now + 1000.0;
    auto const stamp = PresetLibrary::beside(library).folder().getLastModificationTime();
    if (stamp == shared_presets_stamp) return;
    shared_presets_stamp = stamp;
    refresh_library();
    refresh_presets(false);
}

void Editor::request_preset_load(juce::File const& file) {
    auto& pool = preset_jobs();
    if (pool.getNumJobs() > 15) {
        set_notice("Preset queue full; try again shortly.");
        return;
    }
    PresetLoadGuard guard(processor);
    std::uint64_t const generation = ++preset_read_generation;
    preset_read_pending = true;
    presets_refreshing = true;
    preset_browser.set_busy(true, false);
    set_notice("Opening preset...");
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, file, guard, generation] {
        std::string json;
        juce::String failure;
        try {
            auto const bytes = backend::files::read(file, kMaximumPresetBytes);
            json = pedalboard::Preset::from_json(std::string(bytes.begin(), bytes.end())).to_json();
        } catch (std::exception const&) {
            failure = "Could not open " + file.getFileName() + ". It is missing or not a Pedalboard preset.";
        }
        juce::MessageManager::callAsync([self, json, failure, guard, generation, file] {
            if (self == nullptr) return;
            self->finish_preset_load(json, guard, generation, file, failure);
        });
    });
}

void Editor::finish_preset_load(std::string const& json, PresetLoadGuard const& guard, std::uint64_t generation,
                                juce::File const& source, juce::String const& failure) {
    if (generation != preset_read_generation || !preset_read_pending) return;
    preset_read_pending = false;
    presets_refreshing = false;
    preset_browser.set_busy(false, false);
    if (failure.isNotEmpty()) {
        set_notice(failure);
        return;
    }
    if (!guard.matches(processor)) {
        set_notice("The Pedalboard changed while the preset was opening. Open it again to load it.");
        return;
    }
    if (!processor.import_pedalboard_preset(json, true)) {
        juce::String capacity;
        try {
            capacity = processor.editor_capacity_error(pedalboard::Preset::from_json(json).graph()->nodes().size());
        } catch (std::exception const&) {
        }
        set_notice(capacity.isNotEmpty() ? capacity : "Could not load " + source.getFileName() + ". The board is unchanged.");
        return;
    }
    current_preset_file = source;
    saved_preset_text = board_json_of(processor);
    board_model.clear_history();
    set_notice({});
    refresh_board();
}

void Editor::step_preset(int delta) {
    follow_project_recall(false);
    auto const& boards = preset_browser.current_scan().boards;
    if (boards.empty()) {
        if (presets_refreshing || pending_preset_step != 0) return;
        pending_preset_step = delta;
        refresh_presets(false);
        return;
    }
    std::vector<SavedBoard const*> list;
    for (auto const& b : boards)
        if (!b.archived) list.push_back(&b);
    if (list.empty()) {
        set_notice("My Presets is empty. Save this board to start your list.");
        return;
    }
    auto const n = static_cast<int>(list.size());
    int current = -1;
    for (int i = 0; i < n && current < 0; ++i)
        if (current_preset_file != juce::File() && list[static_cast<std::size_t>(i)]->file == current_preset_file)
            current = i;
    if (current < 0) {
        std::string const reference = saved_preset_text.empty() ? board_json_of(processor) : saved_preset_text;
        for (int i = 0; i < n && current < 0; ++i)
            if (list[static_cast<std::size_t>(i)]->json == reference) current = i;
    }
    int const next = current >= 0 ? ((current + delta) % n + n) % n : (delta < 1 ? n - 1 : 0);
    request_preset_load(list[static_cast<std::size_t>(next)]->file);
}

// ---- MIDI --------------------------------------------------------------------------------------

void Editor::follow_midi() {
    if (!midi_hub) return;
    auto const program = processor.midi_program_outcome();
    if (program.sequence != midi_program_seen) {
        midi_program_seen = program.sequence;
        if (!program.board_json.empty()) {
            current_preset_file = juce::File();
            if (program.board_json != saved_preset_text) {
                saved_preset_text = program.board_json;
                board_model.clear_history();
                refresh_board();
            }
        }
        set_notice(program.message);
    }
    if (processor.midi_mode_requests() != midi_tuner_seen) {
        midi_tuner_seen = processor.midi_mode_requests();
        bool const open = processor.midi_tuner_request();
        if (open && !tuner_open) {
            open_tuner();
        } else if (!open && tuner_open) {
            tuner_open = false;
            dismiss_overlay({});
        }
    }
    auto const& settings = midi_hub->current();
    if (settings.enabled != midi_control_on) {
        midi_control_on = settings.enabled;
        resized();
    }
    if (midi_hub->settings_revision() != midi_revision_seen) {
        midi_revision_seen = midi_hub->settings_revision();
        midi_panel.refresh();
        pedal_detail.repaint();
    }
    double const now = juce::Time::getMillisecondCounterHiRes();
    if (!settings.enabled)
        midi_light_until = 0.0;
    else if (midi_hub->handled_count() != midi_activity_seen)
        midi_light_until = now + kMidiLightMs;
    midi_activity_seen = midi_hub->handled_count();
    midi_button.setToggleState(now < midi_light_until, juce::dontSendNotification);

    if (current_page != EditorPage::midi && current_page != EditorPage::my_presets) return;
    std::vector<MidiPanel::PresetRow> rows;
    for (auto const& b : preset_browser.current_scan().boards)
        if (!b.archived) rows.emplace_back(b.file.getFileName().toStdString(), b.name);
    if (rows != midi_panel.presets) {
        midi_panel.presets = rows;
        midi_panel.refresh();
    }
    std::vector<std::string> names;
    if (settings.enabled) {
        for (auto const& r : rows) names.push_back(r.first);
        names = midi::program_list(settings.program_order, names);
    }
    preset_browser.set_programs(std::move(names));
}

std::pair<catalog::Effect const*, presentation::Descriptor const*> Editor::card_presentation(PedalCard const& card) const {
    catalog::Effect const* presentation = nullptr;
    presentation::Descriptor const* descriptor = nullptr;
    for (auto const* entry : matching_effects(card.node)) {
        if (entry->asset && card.artwork)
            presentation = &card.artwork->effect;
        else if (entry->binding)
            presentation = &entry->binding->effect;
        if (entry->descriptor) descriptor = &*entry->descriptor;
    }
    return {presentation, descriptor};
}

std::vector<MidiBoardPedal> Editor::midi_board() const {
    std::vector<MidiBoardPedal> out;
    for (auto const& card : pedal_cards) {
        std::string const& key = card->node.effectSha256;
        if (std::any_of(out.begin(), out.end(), [&](MidiBoardPedal const& p) { return p.effect_key == key; })) continue;
        MidiBoardPedal pedal;
        pedal.effect_key = key;
        pedal.name = card->getButtonText();
        auto const* presentation = card_presentation(*card).first;
        auto numbered = [](juce::String const& stem, std::size_t i) { return stem + juce::String(static_cast<int>(i) + 1); };
        if (presentation != nullptr) {
            auto const& knobs = presentation->knobs;
            for (std::size_t k = 0; k < std::min<std::size_t>(knobs.size(), 10); ++k)
                pedal.knobs.add(knobs[k].label.empty() ? numbered("Knob ", k) : utf8(knobs[k].label));
            auto const& switches = presentation->switches;
            for (std::size_t s = 0; s < std::min<std::size_t>(switches.size(), 5); ++s)
                pedal.switches.emplace_back(switches[s].label.empty() ? numbered("Switch ", s) : utf8(switches[s].label),
                                            switches[s].images[2].has_value() ? 3 : 2);
        } else {
            for (std::size_t k = 0; k < 10; ++k) pedal.knobs.add(numbered("Knob ", k));
            for (std::size_t s = 0; s < 5; ++s) pedal.switches.emplace_back(numbered("Switch ", s), 3);
        }
        out.push_back(std::move(pedal));
    }
    return out;
}

// ---- tuner ---------------------------------------------------------------------------------------

void Editor::open_tuner() {
    if (overlay || file_chooser) return;
    auto const file = window_size::file_for(processor.wrapperType).getSiblingFile("tuner-v1.json");
    juce::Component::SafePointer<Editor> self(this);
    auto close = [self] {
        if (self == nullptr) return;
        self->tuner_open = false;
        self->dismiss_overlay({});
    };
    auto panel = std::make_unique<TunerPanel>(
        processor, tuner_mute, [self](bool muted) { if (self != nullptr) self->tuner_mute = muted; }, close, file);
    present_overlay(std::move(panel), close);
    ++tuner_openings;
    tuner_open = true;
}

// ---- the editor's size ---------------------------------------------------------------------------

bool Editor::uses_hosted_window_size() const noexcept {
    return processor.wrapperType == juce::AudioProcessor::wrapperType_VST3 ||
           processor.wrapperType == juce::AudioProcessor::wrapperType_AudioUnit;
}

void Editor::remember_window_size() {
    bool const hosted = uses_hosted_window_size();
    if (auto const kept = hosted ? processor.hosted_editor_size() : std::nullopt) {
        setSize(kept->first, kept->second);
    } else {
        if (auto const size = window_size::read(window_size::file_for(processor.wrapperType)))
            setSize(size->width, size->height);
        if (hosted && window_size::within_limits({getWidth(), getHeight()}))
            processor.set_hosted_editor_size(getWidth(), getHeight());
    }
    window_size_restored = true;
    window_size_dirty_since = 0.0;
}

// ---- hand-off to the standalone application --------------------------------------------------------

void Editor::open_companion() {
    if (standalone() || current_page != EditorPage::companion || companion_pending) return;
    companion_pending = true;
    companion_deadline = juce::Time::getMillisecondCounterHiRes() + kCompanionDeadlineMs;
    companion_panel.set_busy(true);
    std::uint64_t const id = ++companion_request_id;
    auto const destination = companion_panel.destination;
    CompanionCommerce const target = destination == CompanionDestination::Account         ? CompanionCommerce::Account
                                     : destination == CompanionDestination::FxBuilder     ? CompanionCommerce::BuildEffect
                                     : destination == CompanionDestination::PresetBuilder ? CompanionCommerce::BuildPreset
                                                                                          : CompanionCommerce::OpenOnly;
    juce::Component::SafePointer<Editor> self(this);
    try {
        open_companion_app(target, [self, id, destination](CompanionOpenResult result) {
            juce::MessageManager::callAsync([self, id, destination, result] {
                if (self != nullptr) self->complete_companion(id, destination, result);
            });
        });
    } catch (...) {
        complete_companion(id, destination, CompanionOpenResult::Unverified);
    }
}

void Editor::complete_companion(std::uint64_t id, CompanionDestination destination, CompanionOpenResult result) {
    if (!companion_pending || id != companion_request_id) return;
    companion_pending = false;
    companion_deadline = 0.0;
    if (destination == companion_panel.destination) {
        companion_panel.complete(result);
    } else {
        companion_panel.set_busy(false);
        companion_panel.set_destination(companion_panel.destination);
    }
}

void Editor::follow_companion_deadline(double now) {
    if (!companion_pending || companion_deadline <= 0.0 || now < companion_deadline) return;
    companion_deadline = 0.0;
    if (companion_panel.busy())
        companion_panel.set_status("Opening is taking longer than usual. You can go back and keep working; this request "
                                   "has not been retried.");
}

}  // namespace orvex::plugin
