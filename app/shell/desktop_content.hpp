#pragma once
// The root component of the standalone program's window. It owns everything the program
// runs: the look and feel, the audio processor, the audio device manager and the player
// that drives the processor from the device, the editor that fills the window, the session
// recovery store and a status strip along the bottom edge. It restores the last session in
// the background at start, saves the board to the recovery store whenever it changed
// (looked at every 2000 ms, written on a writer thread) and decides at quit whether the
// program may close: the board must have been saved first.
//
// Threads: the message thread runs everything here except the autosave jobs (one writer
// thread, which touches only the recovery store) and the start-up inspection (a process-wide
// reader thread working on its own copy of the store). The device's audio thread runs the
// processor through the player, which is attached only while the device plays.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/shell/desktop_theme.hpp"
#include "app/shell/session_recovery.hpp"
#include "app/shell/standalone_audio.hpp"

namespace orvex::plugin {

namespace backend {
class CustomerAccount;
}
class Processor;
class Editor;

// The juce::File named by a path, its native text taken as UTF-8.
juce::File file_from_path(std::filesystem::path const& path);

// A token of the processor's board at one moment: a load that finishes after the user
// changed the board is dropped.
struct PresetLoadGuard {
    explicit PresetLoadGuard(Processor const& processor);
    bool matches(Processor const& processor) const;
    std::string preset_json;
    std::uint64_t revision = 0;
};

class DesktopContent : public juce::Component, public juce::Timer {
public:
    explicit DesktopContent(std::shared_ptr<backend::CustomerAccount> account);
    ~DesktopContent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    // True when the program may quit now (the board is saved); otherwise the strip says why.
    bool prepare_to_close();

    // Audio device: start (once the start-up restore is done), open, remember the
    // selection, the settings window; the device work itself is the audio side's.
    void start_audio();
    juce::String open_audio_device() { return audio->open_audio_device(); }
    void save_device_selection() { audio->save_device_selection(); }
    void show_device_settings() { audio->show_device_settings(); }

    // Read by the application and by tests.
    Processor& audio_processor() noexcept { return *processor; }
    Editor& main_editor() noexcept { return *editor; }
    juce::AudioDeviceManager& devices() noexcept { return device_manager; }
    bool audio_is_running() const noexcept { return audio && audio->running(); }
    bool recovery_done() const noexcept { return recovery_ready; }
    bool autosaving() const noexcept { return saving; }
    juce::String strip_text() const { return status_label.getText(); }
    bool strip_shown() const { return status_label.isVisible() || quit_without_recovery.isVisible(); }
    std::string const& saved_board_json() const noexcept { return last_saved_json; }
    juce::String const& recovery_status() const noexcept { return recovery_status_text; }

private:
    void apply_inspection(std::string json, juce::String status, PresetLoadGuard const& guard);
    void autosave_finished(std::string text, bool ok);

    DesktopTheme theme;
    std::unique_ptr<Processor> processor;
    StandaloneDeviceManager device_manager;
    // The device preferences, player, monitor and settings window, with their messages.
    std::unique_ptr<StandaloneAudio> audio;
    std::unique_ptr<Editor> editor;
    juce::TextButton quit_without_recovery{"Quit without recovery"};
    juce::Label status_label;
    juce::String session_message;
    juce::String start_message;  // "Restoring your last Pedalboard..." while a start waits
    bool recovery_ready = false;
    bool audio_start_pending = false;
    bool saving = false;
    bool quit_offered = false;
    std::string last_saved_json;
    juce::String recovery_status_text;
    SessionRecovery recovery;
    juce::ThreadPool recovery_writer{1};
};

}  // namespace orvex::plugin
