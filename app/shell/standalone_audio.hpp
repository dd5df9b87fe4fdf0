#pragma once
// The audio side of the standalone window's content: opening the device from the saved
// preferences, starting and stopping audio, saving a changed device selection and the
// device-settings window. The content owns one and forwards its own operations
// (start_audio, open_audio_device, save_device_selection, show_device_settings and the
// stop-audio steps) to it; recovery gating ("Restoring your last Pedalboard...") stays with
// the content, which calls `start_audio` once the start-up inspection has been applied.
//
// Message thread only. The processor's start flag is the one value shared with audio.
//
// Wiring in the content, in its construction order:
//
//   StandaloneDeviceManager device_manager;   // the buffer ceiling and no default fall-back
//   ... build the editor, then:
//   audio = std::make_unique<StandaloneAudio>(
//       device_manager, *processor,
//       StandaloneAudioDevicePreferences{shell::interface_folder().getChildFile("audio-device-v1.json")},
//       StandaloneAudio::Hooks{[this] { resized(); },
//                              [this](StandaloneAudioStatus s) { editor->set_standalone_audio_status(s); },
//                              this});
//
// A processor that offers a start flag (StandaloneStart) has it raised around the hand-over
// to the device; others are handed over as they are.
//
// The constructor registers the monitor and reports `Off` once, so the editor must exist.
// The start/stop action calls `start_audio` (once recovery is ready) or `stop_audio`; the
// status strip shows `audio_message` and `device_message`. Destroy it before the editor, the
// processor and the device manager (its destructor runs the stop-audio steps).

#include <atomic>
#include <functional>
#include <memory>

#include <juce_audio_utils/juce_audio_utils.h>

#include "app/shell/audio_monitor.hpp"
#include "app/shell/device_preferences.hpp"
#include "app/shell/device_settings_window.hpp"
#include "app/plugin/standalone_start.hpp"
#include "app/shell/finished_output.hpp"
#include "app/shell/standalone_device_manager.hpp"

namespace orvex::plugin {

class StandaloneAudio {
public:
    static constexpr const char* restore_failed_text =
        "Couldn\xe2\x80\x99t restore audio settings. Choose a device in Audio settings.";
    static constexpr const char* save_failed_text =
        "Couldn\xe2\x80\x99t save audio settings. This choice may be lost when you quit.";
    static constexpr const char* no_device_text = "No audio device could be opened.";

    struct Hooks {
        std::function<void()> relayout;                    // the content lays itself out again
        std::function<void(StandaloneAudioStatus)> report;  // to Editor::set_standalone_audio_status
        juce::Component* centre_over = nullptr;            // the settings window centres over it
        bool settings_window_on_desktop = true;
    };

    StandaloneAudio(StandaloneDeviceManager& manager, juce::AudioProcessor& processor,
                    StandaloneAudioDevicePreferences preferences, Hooks hooks);
    // Runs the stop-audio steps and tears the window and monitor down.
    ~StandaloneAudio();

    juce::String open_audio_device();
    void start_audio();
    void stop_audio();
    void save_device_selection();
    void show_device_settings();

    bool running() const noexcept { return audio_running; }
    juce::AudioProcessorPlayer& audio_player() noexcept { return player; }

    StandaloneDeviceManager& device_manager;
    juce::AudioProcessor& processor;
    StandaloneAudioDevicePreferences device_preferences;
    std::unique_ptr<juce::XmlElement> saved_device_setup;
    juce::String last_device_state;
    juce::String device_message;
    juce::String audio_message;
    juce::AudioProcessorPlayer player{false};
    FinishedBlockOutput device_callback{player};  // what the device calls: the player, written out once finished
    std::unique_ptr<StandaloneAudioMonitor> monitor;
    std::unique_ptr<StandaloneDeviceSettingsWindow> settings_window;
    bool audio_running = false;
    bool preferences_loaded = false;

private:
    void relayout();
    bool current_device_ready() const;
    void settings_window_closed();

    Hooks hooks_;
};

}  // namespace orvex::plugin
