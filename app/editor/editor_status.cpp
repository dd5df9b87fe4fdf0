// The editor's polling timer: four times a second (and right after a page change or an audio
// status change) it brings the controls in line with the processor. Nothing here blocks;
// the board is parsed only when its text changed, and only what changed is repainted.

#include "app/editor/editor_status.hpp"

#include <algorithm>

#include "app/editor/editor.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/window_size_file.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {

namespace {
// Goes through fromUTF8 because juce::String's plain char pointer constructor expects ASCII, and
// these bytes are not.
juce::String const ellipsis = juce::String::fromUTF8("\xe2\x80\xa6");
}

// An empty reason gives an empty note, which the notice and button code read as "settings are
// supported". The reason should come without a closing full stop, since one is added here: "rate
// too low" ends up as "... unprocessed audio. Rate too low. Open Device settings to adjust them."
// in the standalone app.
juce::String unsupported_note(juce::String const& reason, bool standalone) {
    if (reason.isEmpty()) return {};
    return "Your current audio settings are unsupported. You're hearing unprocessed audio. " +
           reason.substring(0, 1).toUpperCase() + reason.substring(1) +
           (standalone ? ". Open Device settings to adjust them." : ". Open your DAW audio settings to adjust them.");
}

// Only states 2 and 3 have a note. tick_status raises the input warnings in state 1 alone, so a
// device note and an input warning never appear in the same tick.
juce::String device_note_for(int standalone_audio_status) {
    if (standalone_audio_status == 2) return "No output selected";
    if (standalone_audio_status == 3) return "Audio device unavailable";
    return {};
}

// With audio off the diagnostics are dropped altogether, even if a mode change is pending.
juce::String diagnostics_line(bool audio_off, juce::String const& diagnostics, bool mode_change_pending) {
    if (audio_off) return "Latency is negotiated when audio starts. Save your board before closing this preview.";
    return mode_change_pending ? diagnostics + " - Stop playback to apply mode" : diagnostics;
}

// Whichever heading applies, the details stay at the end of the text. The device note outranks the
// unsupported interface, and it must arrive without a full stop because one is appended.
juce::String readiness_details_text(juce::String const& device_note, bool unsupported_interface,
                                    juce::String const& details) {
    if (device_note.isNotEmpty()) return device_note + ". Choose an output in Device settings.\n\n" + details;
    if (unsupported_interface)
        return "A local effect uses an unsupported Veltrix DSP version or format. Replace that effect to restore "
               "processing.\n\n" +
               details;
    return details;
}

// The first matching branch wins, so the order of the tests is the priority of the notices. The
// function keeps no state itself: the connection wait comes in as not_connected_ticks and goes
// back as next_not_connected_ticks, which the caller must hand in again on the next tick.
StageNoticeChoice choose_stage_notice(BoardStatusInputs const& in) {
    StageNoticeChoice c;
    // Fills all four visible fields at once. At most one branch calls it; a branch that doesn't
    // leaves the choice at its defaults, which is how a state stays without a notice.
    auto say = [&c](juce::String message, juce::String action, NoticeAction id, bool warning) {
        c.message = std::move(message);
        c.action_text = std::move(action);
        c.action = id;
        c.warning = warning;
    };
    // Turned off only by the branch for a board that is connected or processing, not ready and not
    // preparing, which also shows nothing.
    bool counter = true;
    // Device and input trouble comes before repairs and missing files. The input warnings wait
    // until audio is on, while a device note is shown either way.
    if (in.device_note.isNotEmpty())
        say(in.device_note, "Device settings", NoticeAction::DeviceSettings, true);
    else if (in.no_input && !in.audio_off)
        say(no_input_notice, "Device settings", NoticeAction::DeviceSettings, true);
    else if (in.silent_input && !in.audio_off)
        say(silent_input_notice, "Device settings", NoticeAction::DeviceSettings, true);
    else if (in.replacement_stage == 0)
        say("Opening the Mac file picker...", {}, NoticeAction::None, false);
    else if (in.replacement_stage == 1)
        say("Choose the original file in Veltrix Native.", "Check repair", NoticeAction::CheckRepair, false);
    else if (in.replacement_stage == 2)
        say("Checking the original file...", {}, NoticeAction::None, false);
    else if (in.model_file_missing)
        say("A NAM model is missing. Choose the original file.", "Import NAM", NoticeAction::ImportNam, true);
    else if (in.ir_file_missing)
        say("An impulse response is missing. Choose the original file.", "Import WAV", NoticeAction::ImportWav, true);
    else if (in.audio_off) {
        // This branch is taken even when the start button is hidden and nothing is said, so no
        // preparing, bypass or engine notice can show while audio is off. The empty-board branch
        // below ends the chain silently in the same way.
        if (in.start_audio_visible) say("Audio is off", "Start audio", NoticeAction::StartAudio, false);
    } else if (in.processor_preparing)
        say("Preparing your Pedalboard" + ellipsis, {}, NoticeAction::None, false);
    else if (in.pedals == 0) {
    } else if (in.bypassed)
        say("The board is bypassed", "Turn on", NoticeAction::TurnOn, false);
    else if (in.unsupported_note.isNotEmpty())
        say("Effects inactive: unsupported audio settings", "Details", NoticeAction::DetailsPage, true);
    else if (in.host_block_notice.isNotEmpty())
        say("Effects inactive: audio buffer too large", "Details", NoticeAction::DetailsPage, true);
    else if (in.engine_full)
        say("The engine is full: other Orvex Audio boards are using it", "Try again", NoticeAction::RetryEngine, true);
    else if (in.too_many_effects)
        say("Too many effects for the engine", "Details", NoticeAction::DetailsPage, true);
    else if (in.ir_unreadable)
        say("Impulse response missing or unreadable. Audio is dry.", "Import WAV", NoticeAction::ImportWav, true);
    else if (in.local_effect_incompatible)
        say("A local effect is incompatible. Audio is dry.", "Details", NoticeAction::DetailsPage, true);
    else if (in.nam_failed)
        say("A NAM model could not be loaded. Audio is dry.", in.choose_model_offered ? "Choose model" : "Details",
            in.choose_model_offered ? NoticeAction::ChooseModel : NoticeAction::DetailsDrawer, true);
    else if (in.ready)
        say("Pedalboard ready", {}, NoticeAction::None, false);
    else if (!in.preparing && (in.connected || in.processing_active))
        counter = false;
    else if (in.engine_failure)
        say("Playing unprocessed: the engine is not answering", "Try again", NoticeAction::RetryEngine, true);
    else if (in.preparing)
        say("Preparing your Pedalboard" + ellipsis, {}, NoticeAction::None, false);
    else if (in.not_connected_ticks >= 9)
        say("Connecting to the engine" + ellipsis, {}, NoticeAction::None, false);

    // The wait grows on every call that finds a board with pedals, audio on and no connection,
    // even while a notice of higher rank is showing. Starting from 0, the tenth such call sees 9
    // and may say "Connecting", a little over two seconds at four ticks a second. Connecting,
    // processing, emptying the board or turning audio off starts it again from 0.
    if (!counter)
        c.next_not_connected_ticks = 0;
    else if (in.connected || in.processing_active || in.pedals == 0 || in.audio_off)
        c.next_not_connected_ticks = 0;
    else
        c.next_not_connected_ticks = in.not_connected_ticks + 1;
    return c;
}

// The result also serves audio_button_state as its fallback tooltip, so the status label and the
// button explain a general alert in the same words.
juce::String engine_status_line(BoardStatusInputs const& in) {
    if (in.device_note.isNotEmpty()) return in.device_note;
    if (in.audio_off) return "Audio device is off - Pedalboard editing is available";
    return in.engine_status;
}

AudioButtonState audio_button_state(BoardStatusInputs const& in, juce::String const& engine_line) {
    // Both capacity refusals are treated alike here; the engine line carries the difference.
    bool const capacity = in.engine_full || in.too_many_effects;
    // Apart from the device note, every cause needs audio to be on. With audio off and a mode
    // change pending, for instance, the button still reads plain "Audio".
    bool const alert = in.device_note.isNotEmpty() || ((in.no_input || in.silent_input) && !in.audio_off) ||
                       (!in.audio_off && (capacity || in.engine_failure || in.mode_change_pending ||
                                          in.host_block_notice.isNotEmpty() || in.unsupported_note.isNotEmpty()));
    AudioButtonState s;
    s.text = alert ? "Audio !" : "Audio";
    // Specific causes are tested before general ones. A pending mode's text steps aside for a
    // capacity refusal or an engine failure: with engine_full set as well, the tooltip falls
    // through to the engine line. The unsupported and host block texts are not checked against
    // audio_off, so the caller must leave them empty when audio is off, as tick_status does.
    if (in.device_note.isNotEmpty())
        s.tooltip = in.device_note + ". Open Device settings to choose an output.";
    else if (in.no_input && !in.audio_off)
        s.tooltip = "No input selected. Open Device settings to choose an input.";
    else if (in.silent_input && !in.audio_off)
        s.tooltip = "Nothing is connected to the selected input. Open Device settings to choose an input.";
    else if (in.unsupported_note.isNotEmpty())
        s.tooltip = in.unsupported_note;
    else if (in.host_block_notice.isNotEmpty())
        s.tooltip = in.host_block_notice;
    else if (in.pending_mode_notice.isNotEmpty() && !capacity && !in.engine_failure)
        s.tooltip = in.pending_mode_notice;
    else if (alert)
        s.tooltip = engine_line;
    else
        s.tooltip = "Gain, meters, tuner and audio settings";
    return s;
}

// ---- the tick ----

juce::String Editor::audio_settings_note(std::optional<PreparedAudioDetails> const& details) const {
    // Without prepared details there is nothing to judge yet, so the settings count as supported
    // until a profile arrives that is not ok.
    if (standalone_audio_off || !details || details->profile.ok) return {};
    return unsupported_note(juce::String::fromUTF8(details->profile.error.c_str()), standalone());
}

// The board's one neural-model pedal when another installed model of the same renderer could
// replace its model: no candidate with none or two such pedals.
std::optional<std::string> Editor::model_replacement_candidate(std::vector<pedalboard::Node> const& nodes) const {
    // Pedals are recognised by the hash of their renderer, not by name, so several models that
    // share a renderer all pass.
    auto const plays_models = [](pedalboard::Node const& n) { return appliance::model_renderers::is_nam_renderer(n.effectSha256); };
    auto const first = std::find_if(nodes.begin(), nodes.end(), plays_models);
    // The second search starts just after the first hit, and the end test before it keeps
    // std::next from stepping past the end. With two neural pedals the choice would be ambiguous,
    // so none is offered.
    if (first == nodes.end() || std::find_if(std::next(first), nodes.end(), plays_models) != nodes.end())
        return std::nullopt;
    // The entry must hold an asset, use the pedal's own renderer and differ from what the pedal
    // already plays; otherwise "Choose model" would have nothing new to offer.
    bool const other = std::any_of(library_effects.begin(), library_effects.end(), [&](LibraryEffect const& e) {
        return e.asset && e.id == first->effectSha256 && !matches_node(e, *first);
    });
    if (!other) return std::nullopt;
    return first->id;
}

// Returns null for text that can't be parsed. The pointer leads into parsed_preset, so it goes
// stale at the next call with different text; don't keep it beyond the tick.
pedalboard::Preset const* Editor::current_preset(std::string const& json) {
    // parsed_valid means that parsed_json has been dealt with, not that it parsed. It forces the
    // first parse even when the text equals the initial parsed_json.
    if (json != parsed_json || !parsed_valid) {
        parsed_json = json;
        ++board_parses;
        try {
            parsed_preset = pedalboard::Preset::from_json(json);
            parsed_valid = true;
        } catch (...) {
            // A failure is remembered as well: the flag goes up with no preset stored, so a broken
            // board isn't parsed again on every tick until its text changes.
            parsed_preset.reset();
            parsed_valid = true;
        }
    }
    return parsed_preset ? &*parsed_preset : nullptr;
}

// Gathers the processor's state into one BoardStatusInputs, lets the free functions above choose
// texts and actions, then applies them to the controls. The order matters in places: recall runs
// before the saved-state comparison, and the capacity text is set before the cards are updated.
void Editor::tick_status() {
    // Announcements: checked half a second after the editor is first seen on screen, then
    // every second until a check succeeds.
    if (!announcement_checked) {
        double const now = juce::Time::getMillisecondCounterHiRes();
        if (getPeer() != nullptr && isShowing()) {
            // Zero stands for "not on screen yet". If the editor is first seen at 10000 ms, the
            // first check can run from 10500; if that fails at 10500, the next may run from 11500.
            if (announcement_seen_at == 0.0) announcement_seen_at = now;
            if (now - announcement_seen_at >= 500.0 && now >= announcement_next_attempt) {
                if (whats_new_panel.check())
                    announcement_checked = true;
                else
                    announcement_next_attempt = now + 1000.0;
            }
        } else {
            // Hiding the editor starts the half second again, so a brief appearance doesn't
            // trigger a check.
            announcement_seen_at = 0.0;
        }
    }
    if (shown_in_window(*this)) whats_new_panel.sync_dismissal();

    // This one copy of the text serves both the parse and the saved-state comparison. The recall
    // that follows may replace loaded_preset_json, so a board just restored by the project is
    // compared with its own saved text in this same tick.
    std::string const json = processor.pedalboard_preset_json();
    auto const* preset = current_preset(json);

    // Project recall, then the board view when the board changed.
    follow_project_recall(false);

    // Saved state: compared byte for byte, never parsed.
    document_status_label.setText(loaded_preset_json.empty() ? "Not saved to My Presets"
                                  : json == loaded_preset_json ? "Saved board"
                                                              : "Unsaved board changes",
                                  juce::dontSendNotification);
    // A board that was never loaded or saved has no reference text, so it gets no mark although
    // its label says it isn't saved.
    bool const mark = !loaded_preset_json.empty() && json != loaded_preset_json;
    if (mark != unsaved_mark) {
        unsaved_mark = mark;
        repaint(footer_rect);
        ++footer_repaints;
    }

    // Header tabs.
    int effective = current_page;
    // The hand-off and TONE3000 pages belong to no tab of their own; they light the tab of the
    // page they will return to.
    if (current_page == EditorPage::companion) effective = companion_back_page;
    if (current_page == EditorPage::tone3000) effective = tone3000_back_page;
    auto in = [effective](std::initializer_list<int> pages) {
        for (int p : pages)
            if (p == effective) return true;
        return false;
    };
    // The three page lists don't overlap, so a page number lights at most one tab, and a page in
    // none of them lights none. A new page must be added to one list to get a lit tab. The toggles
    // are set without notification so that following the state doesn't act like a click.
    presets_tab.setToggleState(preset_browser.isVisible() || cloud_preset_panel.isVisible() || in({2, 12, 19}),
                               juce::dontSendNotification);
    settings_tab.setToggleState(in({3, 6, 7, 14, 17, 23, 24}), juce::dontSendNotification);
    board_tab.setToggleState(in({0, 1, 4, 5, 8, 9, 10, 11, 13}), juce::dontSendNotification);
    // On the hand-off page, the link that leads to its destination stays lit.
    auto hands_off_to = [this](CompanionDestination d) {
        return current_page == EditorPage::companion && companion_panel.destination == d;
    };
    account_link.setToggleState(current_page == EditorPage::account || hands_off_to(CompanionDestination::Account),
                                juce::dontSendNotification);
    fx_builder_button.setToggleState(
        current_page == EditorPage::fx_builder || hands_off_to(CompanionDestination::FxBuilder), juce::dontSendNotification);
    preset_builder_shortcut.setToggleState(
        current_page == EditorPage::preset_builder || hands_off_to(CompanionDestination::PresetBuilder),
        juce::dontSendNotification);

    // Account link text on the standalone settings page.
    if (standalone() && current_page == EditorPage::settings) {
        juce::String const text = account_panel.view.signed_in ? "Manage your Orvex Audio account and saved login"
                                                            : "Sign in to Orvex Audio and manage your saved login";
        // The tooltip doubles as the record of the last text set, so the link is repainted only
        // when signing in or out changes it.
        if (account_link.getTooltip() != text) {
            account_link.set_link_description(text);
            account_link.setTooltip(text);
            account_link.repaint();
        }
    }

    // Readiness inputs, from the processor's telemetry.
    auto const telemetry = processor.graph_telemetry();
    bool const connected = processor.engine_connected();
    // A board that can't be parsed counts as having no pedals, and so takes the silent empty-board
    // path in choose_stage_notice.
    int const pedals = preset != nullptr ? static_cast<int>(preset->graph()->nodes().size()) : 0;
    bool const failure = telemetry.automatic_retries_stopped;
    // Retrying by hand is offered only after the automatic retries have stopped, and not while
    // connected or with audio off.
    retry_engine_button.setEnabled(!standalone_audio_off && failure && !connected);

    // Capacity text.
    juce::String const capacity = board_capacity_text(preset, static_cast<std::size_t>(pedals));
    // Any capacity text both blocks duplicating and becomes the tooltip that explains why.
    duplicate_button.setEnabled(!selected_node.empty() && capacity.isEmpty());
    duplicate_button.setTooltip(capacity.isNotEmpty() ? capacity
                                                      : juce::String("Duplicate selected pedal with an independent identity"));
    capacity_text = capacity;

    // Stage notice, "Audio" button and engine status line.
    BoardStatusInputs s;
    // A repair speaks for the board it was made for only.
    if (companion_repair && companion_repair->revision == processor.pedalboard_selection().revision)
        s.replacement_stage = companion_repair->state;
    // In a host the device belongs to the DAW, so these fields keep their defaults there.
    if (standalone()) {
        s.device_note = device_note_for(standalone_audio_status);
        s.no_input = standalone_no_input && standalone_audio_status == 1;
        s.silent_input = standalone_silent_input && standalone_audio_status == 1;
    }
    s.audio_off = standalone_audio_off;
    // The caption is how this code learns that the button would start audio. Changing the button's
    // wording elsewhere without changing it here would silence the "Audio is off" notice.
    s.start_audio_visible = audio_device_toggle.isVisible() && audio_device_toggle.getButtonText() == "Start audio";
    s.pedals = pedals;
    s.bypassed = board_bypass_toggle.getToggleState();
    // Left empty when audio is off; audio_button_state relies on this because it shows these texts
    // without checking audio_off.
    if (!s.audio_off) {
        s.host_block_notice = processor.host_block_notice();
        s.pending_mode_notice = processor.pending_mode_notice();
        s.unsupported_note = audio_settings_note(processor.prepared_audio_details());
    }
    s.processor_preparing = !s.audio_off && processor.board_preparing();
    s.mode_change_pending = processor.processing_mode_pending();
    // The telemetry's capacity state is 2 for a full engine and 1 for too many effects; any value
    // but 0 also counts as a refusal below.
    s.engine_full = telemetry.capacity_state == 2;
    s.too_many_effects = telemetry.capacity_state == 1;
    s.ir_unreadable = telemetry.impulse_response_unavailable;
    s.local_effect_incompatible = telemetry.raw_effect_unsupported;
    s.nam_failed = telemetry.native_model_unsupported;
    std::optional<std::string> model_choice;
    // The library is searched only after a model has failed, as the result is used for nothing but
    // that notice.
    if (s.nam_failed && preset != nullptr) model_choice = model_replacement_candidate(preset->graph()->nodes());
    s.choose_model_offered = model_choice.has_value();
    // The board plays once the engine has served it blocks without a refusal; until then,
    // connected, it is being prepared.
    bool const refused = failure || telemetry.capacity_state != 0 || telemetry.native_model_unsupported ||
                         telemetry.impulse_response_unavailable || telemetry.raw_effect_unsupported;
    s.connected = connected;
    s.processing_active = connected && telemetry.measured_blocks > 0;
    // With three pedals, a connection and no refusal, zero measured blocks means preparing and the
    // first measured block means ready. After a refusal neither is inferred, though the engine's
    // own pedalboard_ready still counts as ready.
    s.ready = pedals > 0 && (telemetry.pedalboard_ready || (s.processing_active && !refused));
    s.preparing = !s.audio_off && pedals > 0 && connected && !s.processing_active && !refused;
    s.engine_failure = failure;
    s.not_connected_ticks = notice_ticks;
    s.engine_status = processor.engine_status();
    // Missing model files, once a library scan has completed.
    if (!connected && feeds.report_current && !library_scan.missing_assets.empty()) {
        // Both hash and kind must match an entry of the scan. This runs only while disconnected,
        // so a connected engine's own reports decide instead.
        for (auto const& ref : board_asset_list) {
            bool const missing =
                std::any_of(library_scan.missing_assets.begin(), library_scan.missing_assets.end(),
                            [&](auto const& m) { return m.sha256 == ref.sha256 && m.kind == ref.kind; });
            if (!missing) continue;
            // Every kind other than "ir" is reported as a missing model.
            if (ref.kind != "ir")
                s.model_file_missing = true;
            else
                s.ir_file_missing = true;
        }
        // With both missing, the model is asked for first; the impulse response gets its turn once
        // the model is no longer listed as missing.
        if (s.model_file_missing) s.ir_file_missing = false;
    }
    auto const choice = choose_stage_notice(s);
    // Closes the loop of the connection wait. Storing this result more than once per tick would
    // make the "Connecting" notice appear early.
    notice_ticks = choice.next_not_connected_ticks;
    // The pedal's id is passed by value, so a later click acts on the pedal found in this tick
    // even though model_choice is gone by then.
    auto run = notice_action(choice.action, model_choice.value_or(std::string()));
    // The layout is redone only when say returns true, not four times a second.
    if (stage_notice->say(choice.message, choice.action_text, choice.warning, std::move(run))) resized();

    juce::String const line = engine_status_line(s);
    if (engine_status_label.getText() != line) {
        engine_status_label.setText(line, juce::dontSendNotification);
        engine_status_label.setTooltip(line);
    }
    auto const button = audio_button_state(s, line);
    if (audio_button.getButtonText() != button.text) audio_button.setButtonText(button.text);
    audio_button.setTooltip(button.tooltip);

    diagnostics_label.setText(diagnostics_line(s.audio_off, processor.processing_diagnostics(), s.mode_change_pending),
                              juce::dontSendNotification);

    // Board power button follows the bypass switch.
    if (board_power_button.getToggleState() == board_bypass_toggle.getToggleState()) {
        // Power is the inverse of bypass, so equal toggle states mean that the two are out of
        // step. Only then are the button's state and tooltip updated.
        bool const bypassed = board_bypass_toggle.getToggleState();
        board_power_button.setToggleState(!bypassed, juce::dontSendNotification);
        board_power_button.setTooltip(bypassed ? "The board is bypassed. Click to turn it on."
                                               : "The board is on. Click to bypass every pedal.");
    }

    // Track name (a DAW's).
    juce::String const track = standalone() ? juce::String() : processor.host_track_name();
    // footer_status holds the last track name shown; the standalone app always compares with an
    // empty name.
    if (track != footer_status) {
        footer_status = track;
        board_name_label.setDescription(track.isEmpty() ? juce::String() : "DAW track " + track);
        resized();
        repaint(footer_rect);
        ++footer_repaints;
    }

    // Window size, once resizing has rested.
    if (window_size_dirty_since > 0.0 && juce::Time::getMillisecondCounterHiRes() - window_size_dirty_since > 900.0)
        save_window_size();

    // The pedal cards, last: their may-duplicate flag follows this tick's capacity text.
    tick_cards();
}

// The click action of the notice the timer shows; `model_node` is the pedal "Choose model"
// selects.
std::function<void()> Editor::notice_action(NoticeAction action, std::string model_node) {
    // The stored click handlers of the buttons named run directly (nothing when one has none).
    auto click = [](juce::Button& button) {
        // Holds a reference, so the button must outlive the notice. The handler is looked up at
        // the click, so one assigned later still runs.
        return [&button] {
            if (button.onClick) button.onClick();
        };
    };
    switch (action) {
        case NoticeAction::DeviceSettings: return click(device_settings_button);
        case NoticeAction::CheckRepair: return [this] { check_companion_model_repair(); };
        case NoticeAction::ImportNam: return [this] { choose_file(FilePurpose::reimport_nam_model); };
        case NoticeAction::ImportWav: return [this] { choose_file(FilePurpose::reimport_impulse_response); };
        case NoticeAction::StartAudio: return click(audio_device_toggle);
        case NoticeAction::TurnOn:
            return [this] {
                // The synchronous notification lets the switch's own handlers finish first; the
                // tick that follows then reads the new state and replaces the notice without
                // waiting for the timer.
                board_bypass_toggle.setToggleState(false, juce::sendNotificationSync);
                timerCallback();
            };
        case NoticeAction::DetailsPage: return [this] { show_page(EditorPage::readiness); };
        case NoticeAction::RetryEngine: return click(retry_engine_button);
        case NoticeAction::ChooseModel:
            return [this, node = std::move(model_node)] {
                // choose_local_model takes no argument, so the pedal has to be selected before the
                // call. This replaces whatever the user had selected.
                selected_node = node;
                choose_local_model();
            };
        case NoticeAction::DetailsDrawer: return [this] { set_audio_drawer_open(true, stage_notice.get()); };
        case NoticeAction::None: break;
    }
    return {};
}

// ---- project recall ----------------------------------------------------------------------

void Editor::follow_project_recall(bool same_board_only) {
    // The serial makes each recall count once: nothing newer than the last one seen means nothing
    // to do.
    auto const recall = processor.project_recall_after(last_recall_serial);
    if (!recall) return;
    // Stored before the revision check, so a recall skipped because the board has since moved on
    // is used up and won't be applied by a later call.
    last_recall_serial = recall->count;
    if (same_board_only && recall->revision != processor.pedalboard_selection().revision) return;
    // The recalled text becomes the reference for "Saved board", but no file is tied to it. The
    // history is cleared so that undo can't step back to a board from before the recall.
    loaded_preset_json = recall->presetJson;
    loaded_preset_file = juce::File();
    board_model.clear_history();
}

// ---- window size -------------------------------------------------------------------------

void Editor::save_window_size() {
    // Cleared before the early returns, so a size that isn't written is dropped rather than tried
    // again on every tick; the next resize has to set it again.
    window_size_dirty_since = 0.0;
    // Until the stored size has been restored, the current size may be just a default, and writing
    // it would overwrite the user's choice.
    if (!window_size_restored || !isShowing()) return;
    // In the standalone window the size is the window's content's (a status strip below the
    // editor takes its height from the editor, which must not shrink the next start's window).
    juce::Component const* sized = this;
    // The parent is used only if it carries the owner property; otherwise the editor's own size is
    // saved.
    if (auto* parent = getParentComponent(); parent != nullptr && parent->getProperties()["orvex-window-size-owner"])
        sized = parent;
    window_size::Size const size{sized->getWidth(), sized->getHeight()};
    bool const host = processor.wrapperType == juce::AudioProcessor::wrapperType_VST3 ||
                      processor.wrapperType == juce::AudioProcessor::wrapperType_AudioUnit;
    // Only VST3 and Audio Unit sizes are checked against the limits, and one outside them is
    // skipped rather than clamped, leaving the stored size as it was.
    if (host && !window_size::within_limits(size)) return;
    window_size::write(window_size::file_for(processor.wrapperType), size);
}

}  // namespace orvex::plugin
