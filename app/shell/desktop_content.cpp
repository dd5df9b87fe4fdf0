// The window's content: construction, the start-up restore, autosave, the quit decision
// and the status strip. The audio device members are in desktop_content_audio.cpp.

#include "app/shell/desktop_content.hpp"

#include "app/backend/transport.hpp"
#include "app/editor/editor.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/plugin/midi_hub.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/data_folder.hpp"
#include "app/shell/update_module.hpp"
#include "app/tone3000/picker_session_folder.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin {

namespace {

constexpr juce::uint32 kBackground = 0xff231f20;

// The start-up inspection runs on one process-wide thread, so that a content closed while it
// reads never waits for it.
juce::ThreadPool& recovery_reader() {
    static juce::ThreadPool pool(1);
    return pool;
}

}  // namespace

juce::File file_from_path(std::filesystem::path const& path) {
    return juce::File(juce::String::fromUTF8(path.native().c_str()));
}

PresetLoadGuard::PresetLoadGuard(Processor const& p)
    : preset_json(p.pedalboard_preset_json()), revision(p.pedalboard_selection().revision) {}

bool PresetLoadGuard::matches(Processor const& p) const {
    return p.pedalboard_selection().revision == revision && p.pedalboard_preset_json() == preset_json;
}

DesktopContent::DesktopContent(std::shared_ptr<backend::CustomerAccount> account)
    : processor(std::make_unique<Processor>(ProcessingMode::Fixed)), recovery(shell::recovery_folder()) {
    quit_without_recovery.setComponentID("quit-without-session-recovery");
    // The editor remembers the window's size as this content's (the strip's height included).
    getProperties().set("orvex-window-size-owner", true);

    processor->hold_back_live_mode();
    setLookAndFeel(&theme);
    status_label.setFont(DesktopTheme::font(13.0f, false));

    // An empty start board, counted as saved.
    processor->set_pedalboard(pedalboard::Snapshot::create({}, 1, 256), false);
    PresetLoadGuard const empty_board(*processor);
    last_saved_json = empty_board.preset_json;
    processor->listen_to_midi(midi::Hub::shared());

    editor = std::make_unique<Editor>(*processor, LocalEffectLibrary{LocalEffectLibrary::default_root()},
                                      Editor::MessageBoxPresenter{}, std::move(account), Editor::CompanionOpener{},
                                      backend::https_get, backend::https_get, std::nullopt);
    editor->setSize(990, 700);
    editor->remember_window_size();
    editor->set_device_audio_actions(
        [this] {
            if (audio->running())
                audio->stop_audio();
            else
                start_audio();
        },
        [this] { show_device_settings(); });
    StandaloneAudio::Hooks hooks;
    hooks.relayout = [this] { resized(); };
    hooks.report = [this](StandaloneAudioStatus status) {
        if (editor) editor->set_standalone_audio_status(status.state, status.playing, status.no_input, status.silent_input);
    };
    hooks.centre_over = this;
    audio = std::make_unique<StandaloneAudio>(
        device_manager, *processor,
        StandaloneAudioDevicePreferences{shell::interface_folder().getChildFile("audio-device-v1.json")},
        std::move(hooks));

    editor->check_for_update = [](std::function<void(NativeUpdateResult)> done) {
        bool const started = check_for_native_update();
        if (done) done(started ? NativeUpdateResult::Done : NativeUpdateResult::Failed);
    };

    addAndMakeVisible(*editor);
    addChildComponent(status_label);
    addChildComponent(quit_without_recovery);
    quit_without_recovery.onClick = [] { juce::JUCEApplicationBase::quit(); };
    setSize(editor->getWidth(), editor->getHeight());

    // Restore the last session in the background; a board the user builds meanwhile wins.
    // First goes what killed runs left: staging files of interrupted saves and the pickers'
    // web session folders.
    juce::Component::SafePointer<DesktopContent> self(this);
    recovery_reader().addJob([self, guard = empty_board, store = recovery,
                              data = shell::library_parent_folder()]() mutable {
        (void)shell::sweep_stale_saves(data);
        (void)sweep_dead_picker_sessions();
        std::string json;
        juce::String status;
        try {
            auto found = store.inspect();
            json = std::move(found.board_json);
            status = found.status;
        } catch (...) {
            json.clear();
        }
        juce::MessageManager::callAsync([self, guard, json = std::move(json), status]() mutable {
            if (self != nullptr) self->apply_inspection(std::move(json), status, guard);
        });
    });

    startTimer(2000);
    editor->account_page().restore_saved_login_on_startup();
}

void DesktopContent::apply_inspection(std::string json, juce::String status, PresetLoadGuard const& guard) {
    // What the inspection found is said in the strip until the board is next saved or audio
    // starts: a restored board, or why the recovery files could not be used.
    if (guard.matches(*processor)) {
        bool imported = false;
        if (!json.empty()) {
            try {
                imported = processor->import_pedalboard_preset(json, false);
            } catch (...) {
                imported = false;
            }
        }
        if (imported) {
            last_saved_json = processor->pedalboard_preset_json();
            editor->refresh_board();
        }
        if (imported || json.empty()) recovery_status_text = status;
    }
    recovery_ready = true;
    if (audio_start_pending) {
        audio_start_pending = false;
        start_message.clear();
        start_audio();
    }
    resized();
}

void DesktopContent::start_audio() {
    if (!recovery_ready) {
        audio_start_pending = true;
        start_message = "Restoring your last Pedalboard...";
        resized();
        return;
    }
    start_message.clear();
    recovery_status_text.clear();
    audio->start_audio();
    resized();
}

void DesktopContent::timerCallback() {
    if (!recovery_ready || saving) return;
    std::string text = processor->pedalboard_preset_json();
    if (text == last_saved_json) return;
    saving = true;
    juce::Component::SafePointer<DesktopContent> self(this);
    recovery_writer.addJob([this, self, text = std::move(text)]() mutable {
        bool ok = true;
        try {
            recovery.writes_enabled = true;
            recovery.save(text);
        } catch (...) {
            ok = false;
        }
        juce::MessageManager::callAsync([self, text = std::move(text), ok]() mutable {
            if (self != nullptr) self->autosave_finished(std::move(text), ok);
        });
    });
}

void DesktopContent::autosave_finished(std::string text, bool ok) {
    saving = false;
    if (!ok) {
        session_message = "Could not save the session. Export your board to keep a copy.";
    } else {
        last_saved_json = std::move(text);
        quit_offered = false;
        session_message.clear();
        recovery_status_text.clear();
    }
    resized();
}

bool DesktopContent::prepare_to_close() {
    audio_start_pending = false;
    start_message.clear();
    audio->stop_audio();
    try {
        std::string const text = processor->pedalboard_preset_json();
        if (!saving && text == last_saved_json) return true;
        if (!recovery_writer.removeAllJobs(false, 5000)) {
            session_message = "Saving your session. Try closing again shortly.";
            resized();
            return false;
        }
        recovery.writes_enabled = true;
        recovery.save(text);
        last_saved_json = text;
        return true;
    } catch (...) {
        quit_offered = true;
        session_message = "Could not save the session. Export your board before quitting.";
        resized();
        return false;
    }
}

void DesktopContent::paint(juce::Graphics& g) { g.fillAll(juce::Colour(kBackground)); }

void DesktopContent::resized() {
    juce::String audio_text = start_message, device_text;
    if (audio) {
        if (audio_text.isEmpty()) audio_text = audio->audio_message;
        device_text = audio->device_message;
    }
    juce::String const text = session_message.isNotEmpty() ? session_message
                              : audio_text.isNotEmpty()    ? audio_text
                              : device_text.isNotEmpty()   ? device_text
                                                           : recovery_status_text;
    bool const strip = quit_offered || text.isNotEmpty();
    status_label.setText(text, juce::dontSendNotification);
    status_label.setVisible(strip);
    quit_without_recovery.setVisible(quit_offered);
    auto const area = getLocalBounds();
    if (!editor) return;
    if (!strip) {
        editor->setBounds(area);
        return;
    }
    int const x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();
    int const s = std::min(h, 38);
    int a = std::max(0, w - 24);
    int const top = y + h - s + 4;
    int const r = std::max(0, s - 8);
    if (quit_without_recovery.isVisible()) {
        int const b = std::min(a, 164);
        quit_without_recovery.setBounds(x + 12 + a - b + 3, top, std::max(b, 6) - 6, r);
        a -= b;
    }
    status_label.setBounds(x + 12, top, a, r);
    editor->setBounds(x, y, w, h - s);
}

DesktopContent::~DesktopContent() {
    stopTimer();
    recovery_writer.removeAllJobs(true, -1);
    // The audio side stops audio, closes its window and detaches its monitor.
    audio.reset();
    editor.reset();
    setLookAndFeel(nullptr);
}

}  // namespace orvex::plugin
