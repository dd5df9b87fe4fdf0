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

// How long an open request may go unanswered before the panel shows its slow-opening message.
// Passing it changes the text but does not end the request.
constexpr double kCompanionDeadlineMs = 15000.0;
// How long the MIDI button stays lit after a handled message. Another message within that time
// moves the end to 400 ms after itself.
constexpr double kMidiLightMs = 400.0;

}  // namespace

// ---- My Presets ------------------------------------------------------------------------------

void Editor::watch_shared_presets(double milliseconds) {
    // One clock reading sets both marks, so the first poll is due at once. A second call replaces
    // the window instead of extending it: 5000 ms requested at 0 and again at 2000 ends at 7000.
    double const now = juce::Time::getMillisecondCounterHiRes();
    shared_presets_watch_until = now + milliseconds;
    shared_presets_next_poll = now;
}

// Polls the preset folder while a watch is running. An end time of zero means no watch, so expiry
// is handled once and later calls return on the first line.
void Editor::refresh_shared_presets_if_changed() {
    if (shared_presets_watch_until == 0.0) return;
    double const now = juce::Time::getMillisecondCounterHiRes();
    if (now >= shared_presets_watch_until) {
        shared_presets_watch_until = 0.0;
        if (!companion_preset_opening) preset_browser.clear_transfer_guidance();
        return;
    }
    // Returning here leaves the next poll time alone, so a poll held back by another page, a
    // hidden editor or a busy preset happens on the first call after that clears.
    if (current_page != EditorPage::my_presets || !isShowing() || preset_busy || now < shared_presets_next_poll)
        return;
    shared_presets_next_poll = now + 1000.0;
    auto const stamp = PresetLibrary::beside(library).folder().getLastModificationTime();
    if (stamp == shared_presets_stamp) return;
    // The stamp is stored before the refresh, so a change to the folder during the refresh is
    // compared with the earlier time at the next poll.
    shared_presets_stamp = stamp;
    refresh_library();
    refresh_presets(false);
}

// ---- MIDI --------------------------------------------------------------------------------------

void Editor::follow_midi() { follow_midi(juce::Time::getMillisecondCounterHiRes()); }

// Meant to be called repeatedly. It compares the counters of the processor and the hub with the
// last values seen here and acts on the differences. The caller passes the time, which drives the
// button light.
void Editor::follow_midi(double const now) {
    if (!midi_hub) return;
    auto const program = processor.midi_program_outcome();
    // The sequence number, not the content, tells a new outcome from an old one, so two program
    // changes with the same message both show their notice.
    if (program.sequence != midi_program_seen) {
        midi_program_seen = program.sequence;
        // An outcome without a board shows its message and leaves the loaded preset, the history
        // and the view as they are.
        if (!program.board_json.empty()) {
            loaded_preset_file = juce::File();
            // The file reference is dropped in any case, but the undo history and the view are
            // reset just when the board differs from the one already loaded.
            if (program.board_json != loaded_preset_json) {
                loaded_preset_json = program.board_json;
                board_model.clear_history();
                refresh_board();
            }
        }
        set_notice(program.message);
    }
    // Requests are counted and the wanted state is read separately. If open and close both arrive
    // between two calls, the last state wins and a tuner already in that state is left alone.
    if (processor.midi_mode_requests() != midi_tuner_seen) {
        midi_tuner_seen = processor.midi_mode_requests();
        bool const open = processor.midi_tuner_request();
        if (open && tuner == nullptr) {
            open_tuner();
        } else if (!open && tuner != nullptr) {
            // Only the tuner's own overlay: never one that replaced it.
            if (overlay && overlay->content() == tuner.getComponent()) dismiss_overlay({});
            tuner = nullptr;
        }
    }
    auto const& settings = midi_hub->current();
    // The header shows the MIDI button depending on this flag, so a change needs a new layout and
    // not just a repaint.
    if (settings.enabled != midi_control_on) {
        midi_control_on = settings.enabled;
        resized();
    }
    if (midi_hub->settings_revision() != midi_revision_seen) {
        midi_revision_seen = midi_hub->settings_revision();
        midi_panel.refresh();
        pedal_detail.repaint();
    }
    if (!settings.enabled)
        midi_light_until = 0.0;
    else if (midi_hub->handled_count() != midi_activity_seen)
        midi_light_until = now + kMidiLightMs;
    // Taken over even while MIDI control is off, so messages counted in that time do not light the
    // button once it is switched on.
    midi_activity_seen = midi_hub->handled_count();
    midi_button.setToggleState(now < midi_light_until, juce::dontSendNotification);

    if (current_page != EditorPage::midi && current_page != EditorPage::my_presets) return;
    std::vector<MidiPanel::PresetRow> rows;
    for (auto const& b : preset_browser.current_scan().boards)
        if (!b.archived) rows.emplace_back(b.file.getFileName().toStdString(), b.name);
    // Names and order both count in this comparison. Leaving an equal list untouched keeps the
    // user's selection and scroll position between calls.
    if (rows != midi_panel.presets) {
        // A new list starts at its top with nothing selected.
        midi_panel.presets = rows;
        midi_panel.preset_list.deselectAllRows();
        midi_panel.preset_list.setVerticalPosition(0.0);
        midi_panel.refresh();
    }
    // Stays empty while MIDI control is off, which passes the preset browser an empty program
    // list.
    std::vector<std::string> names;
    if (settings.enabled) {
        for (auto const& r : rows) names.push_back(r.first);
        names = midi::program_list(settings.program_order, names);
    }
    preset_browser.set_programs(std::move(names));
}

// Finds what to draw a card with. The two pointers are chosen independently, a later matching
// entry replaces an earlier one, and either can be null. They point into the card's artwork or the
// matching entries, so they must not outlive those.
std::pair<catalog::Effect const*, presentation::Descriptor const*> Editor::card_presentation(PedalCard const& card) const {
    catalog::Effect const* presentation = nullptr;
    presentation::Descriptor const* descriptor = nullptr;
    for (auto const* entry : matching_effects(card.node)) {
        // An entry with an asset uses the artwork held by the card. If the card has none, the
        // entry's binding is tried instead.
        if (entry->asset && card.artwork)
            presentation = &card.artwork->effect;
        else if (entry->binding)
            presentation = &entry->binding->effect;
        if (entry->descriptor) descriptor = &*entry->descriptor;
    }
    return {presentation, descriptor};
}

// Lists the board's pedals by effect key. Two cards of the same effect give one row, named after
// the first, so a board A, B, A yields A and B.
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
            // At most ten knobs and five switches are listed. A control with an empty label is
            // named by its position, so index 0 becomes "Knob 1".
            for (std::size_t k = 0; k < std::min<std::size_t>(knobs.size(), 10); ++k)
                pedal.knobs.add(knobs[k].label.empty() ? numbered("Knob ", k) : utf8(knobs[k].label));
            auto const& switches = presentation->switches;
            // A third image marks a switch with three positions; without it the switch counts as
            // having two.
            for (std::size_t s = 0; s < std::min<std::size_t>(switches.size(), 5); ++s)
                pedal.switches.emplace_back(switches[s].label.empty() ? numbered("Switch ", s) : utf8(switches[s].label),
                                            switches[s].images[2].has_value() ? 3 : 2);
        } else {
            // With no artwork to name the controls, the full set of ten knobs and five
            // three-position switches is offered under numbered names.
            for (std::size_t k = 0; k < 10; ++k) pedal.knobs.add(numbered("Knob ", k));
            for (std::size_t s = 0; s < 5; ++s) pedal.switches.emplace_back(numbered("Switch ", s), 3);
        }
        out.push_back(std::move(pedal));
    }
    return out;
}

// ---- tuner ---------------------------------------------------------------------------------------

void Editor::open_tuner() {
    // Passes itself as the continuation for an overlay that has to close first. A true result ends
    // this call.
    if (after_closing_overlay([this] { open_tuner(); })) return;
    if (overlay || file_chooser) return;
    auto const file = window_size::file_for(processor.wrapperType).getSiblingFile("tuner-v1.json");
    juce::Component::SafePointer<Editor> self(this);
    // Used both by the panel and by the overlay's dismissal. It does nothing once the editor or
    // the tuner is gone, and it dismisses the overlay just when the tuner is its content.
    auto close = [self] {
        if (self == nullptr || self->tuner == nullptr) return;
        if (self->overlay && self->overlay->content() == self->tuner.getComponent()) self->dismiss_overlay({});
        self->tuner = nullptr;
    };
    auto panel = std::make_unique<TunerPanel>(
        processor, tuner_mute, [self](bool muted) { if (self != nullptr) self->tuner_mute = muted; }, close, file);
    // The pointer is taken before the panel is moved into the overlay; afterwards the unique_ptr
    // here is empty.
    tuner = panel.get();
    present_overlay(std::move(panel), close);
    ++tuner_openings;
}

// ---- the editor's size ---------------------------------------------------------------------------

bool Editor::uses_hosted_window_size() const noexcept {
    return processor.wrapperType == juce::AudioProcessor::wrapperType_VST3 ||
           processor.wrapperType == juce::AudioProcessor::wrapperType_AudioUnit;
}

// Restores a size. A hosted editor prefers the size kept by the processor, then the size file;
// whatever size results is handed back to the processor if it is within limits.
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
    // Set after the setSize calls above, because resized() treats a size change as one to save
    // once this flag is true.
    window_size_restored = true;
    window_size_dirty_since = 0.0;
}

// ---- hand-off to the standalone application --------------------------------------------------------

void Editor::open_companion() {
    if (standalone() || current_page != EditorPage::companion || companion_pending) return;
    companion_pending = true;
    companion_deadline = juce::Time::getMillisecondCounterHiRes() + kCompanionDeadlineMs;
    companion_panel.set_busy(true);
    // Numbers the request, so that complete_companion can drop an answer belonging to an earlier
    // one.
    std::uint64_t const id = ++companion_request_id;
    auto const destination = companion_panel.destination;
    CompanionCommerce const target = destination == CompanionDestination::Account         ? CompanionCommerce::Account
                                     : destination == CompanionDestination::FxBuilder     ? CompanionCommerce::BuildEffect
                                     : destination == CompanionDestination::PresetBuilder ? CompanionCommerce::BuildPreset
                                                                                          : CompanionCommerce::OpenOnly;
    juce::Component::SafePointer<Editor> self(this);
    // One result per request, whoever calls the callback again or from another thread.
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    try {
        open_companion_app(target, [self, id, destination, delivered](CompanionOpenResult result) {
            if (delivered->exchange(true)) return;
            // The callback may arrive on another thread, so the result is posted to the message
            // thread. The editor is checked there because it may be destroyed before the post
            // runs.
            juce::MessageManager::callAsync([self, id, destination, result] {
                if (self != nullptr) self->complete_companion(id, destination, result);
            });
        });
    } catch (...) {
        // If the launch throws after the callback has already reported, that first result stands.
        if (!delivered->exchange(true)) complete_companion(id, destination, CompanionOpenResult::Unverified);
    }
}

void Editor::complete_companion(std::uint64_t id, CompanionDestination destination, CompanionOpenResult result) {
    if (!companion_pending || id != companion_request_id) return;
    companion_pending = false;
    companion_deadline = 0.0;
    // If the destination changed while waiting, the result does not belong to what the panel now
    // shows. The busy state is lifted and the current destination applied again instead.
    if (destination == companion_panel.destination) {
        companion_panel.complete(result);
    } else {
        companion_panel.set_busy(false);
        companion_panel.set_destination(companion_panel.destination);
    }
}

// Clearing the deadline makes the message appear once. The request stays pending, so a late result
// is still accepted and open_companion refuses a second request until then.
void Editor::follow_companion_deadline(double now) {
    if (!companion_pending || companion_deadline <= 0.0 || now < companion_deadline) return;
    companion_deadline = 0.0;
    if (companion_panel.busy())
        companion_panel.set_status("Opening is taking longer than usual. You can go back and keep working; this request "
                                   "has not been retried.");
}

}  // namespace orvex::plugin
