/*
 * Opens, runs and closes the standalone program's audio device, and remembers the device the user
 * picked. Starting opens the device, gives the processor to the player and lets the monitor attach
 * it; stopping undoes this in reverse and closes the device last. The settings window can also
 * open the device while audio is off, and closing that window saves the selection. Failures end up
 * in two messages, one for starting audio and one for the stored selection, and a relayout lets
 * the interface follow.
 */
#include "app/shell/standalone_audio.hpp"

namespace orvex::plugin {

StandaloneAudio::StandaloneAudio(StandaloneDeviceManager& manager, juce::AudioProcessor& processor,
                                 StandaloneAudioDevicePreferences preferences, Hooks hooks)
    : device_manager(manager), processor(processor), device_preferences(std::move(preferences)),
      hooks_(std::move(hooks)) {
    monitor = std::make_unique<StandaloneAudioMonitor>(device_manager, device_callback, hooks_.report);
    device_manager.addChangeListener(monitor.get());
    monitor->refresh();
}

// stop_audio still uses the settings window and the monitor, so it must run before either is
// destroyed.
StandaloneAudio::~StandaloneAudio() {
    stop_audio();
    settings_window.reset();
    monitor.reset();  // removes itself as a listener, and the device callback when attached
}

void StandaloneAudio::relayout() {
    if (hooks_.relayout) hooks_.relayout();
}

// A closed device also counts as ready when its setup has no output channels.
bool StandaloneAudio::current_device_ready() const {
    juce::AudioIODevice* device = device_manager.getCurrentAudioDevice();
    return device != nullptr &&
           (device->isOpen() || device_manager.getAudioDeviceSetup().outputChannels.isZero());
}

// An empty result means success. A device that is already ready is kept, and the preferences are
// not read.
juce::String StandaloneAudio::open_audio_device() {
    if (current_device_ready()) return {};
    // The stored setup is read once per object. The flag is set before the attempt, so a failed
    // read is not repeated and the null setup is used instead.
    if (!preferences_loaded) {
        preferences_loaded = true;
        try {
            saved_device_setup = device_preferences.read();
        } catch (...) {
            saved_device_setup.reset();
            device_message = juce::String::fromUTF8(restore_failed_text);
        }
    }
    const juce::String error = saved_device_setup != nullptr
                                   ? device_manager.initialise_standalone(0, 2, saved_device_setup.get(), false)
                                   : device_manager.initialise_standalone(0, 2, nullptr, true);
    if (error.isNotEmpty()) return error;
    // Opening can report no error and still leave no usable device, which needs a message of its
    // own.
    return current_device_ready() ? juce::String() : juce::String(no_device_text);
}

void StandaloneAudio::start_audio() {
    audio_message = open_audio_device();
    if (audio_message.isNotEmpty()) {
        relayout();
        return;
    }
    juce::AudioIODevice* device = device_manager.getCurrentAudioDevice();
    // True only for an open, playing device with both active inputs and outputs under a standalone
    // processor; a device with two outputs and no input gives false.
    const bool start = device != nullptr && device->isOpen() && device->isPlaying() &&
                       !device->getActiveInputChannels().isZero() && !device->getActiveOutputChannels().isZero() &&
                       processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone;
    auto* const flag = dynamic_cast<StandaloneStart*>(&processor);
    // The flag is raised only around the refresh in which the processor is prepared. Clearing it
    // afterwards keeps a later preparation, such as after a device change, from being taken for
    // the start.
    if (flag != nullptr) flag->standalone_start_flag.store(start, std::memory_order_release);
    player.setProcessor(&processor);
    audio_running = true;
    monitor->enabled = true;
    monitor->refresh();  // attaches the player once the device plays: the processor is prepared there
    if (flag != nullptr) flag->standalone_start_flag.store(false, std::memory_order_release);
    relayout();
}

void StandaloneAudio::stop_audio() {
    if (settings_window != nullptr && settings_window->shows_content()) {
        settings_window->setVisible(false);
        settings_window->clearContentComponent();
        // The selection has to be saved while the device is still open, before closeAudioDevice
        // below.
        save_device_selection();
    }
    audio_running = false;
    // The monitor is disabled and refreshed before the player lets go of the processor and the
    // device closes.
    monitor->enabled = false;
    monitor->refresh();
    player.setProcessor(nullptr);
    device_manager.closeAudioDevice();
}

void StandaloneAudio::save_device_selection() {
    const std::unique_ptr<juce::XmlElement> state = device_manager.createStateXml();
    if (state == nullptr) return;
    const juce::String text = state->toString();
    // show_device_settings records the state when it opens, so closing the window without a change
    // writes nothing.
    if (text == last_device_state) return;
    const auto setup = device_manager.getAudioDeviceSetup();
    // The state and the active setup must name the same devices. If they differ nothing is stored,
    // and the remembered text stays old so that a later call compares again.
    if (setup.inputDeviceName != state->getStringAttribute("audioInputDeviceName") ||
        setup.outputDeviceName != state->getStringAttribute("audioOutputDeviceName")) {
        return;
    }
    last_device_state = text;
    try {
        const std::string json = StandaloneAudioDevicePreferences::serialize(device_manager, *state);
        // The setup is kept in memory before the file is written, so the choice holds for this run
        // even when saving fails.
        saved_device_setup = StandaloneAudioDevicePreferences::to_setup(json);
        device_preferences.save(json);
        device_message.clear();
    } catch (...) {
        device_message = juce::String::fromUTF8(save_failed_text);
    }
    relayout();
}

void StandaloneAudio::settings_window_closed() {
    save_device_selection();
    // A device opened only for the settings window is closed again with it.
    if (!audio_running) device_manager.closeAudioDevice();
}

void StandaloneAudio::show_device_settings() {
    if (settings_window != nullptr && settings_window->shows_content()) {
        settings_window->toFront(true);
        return;
    }
    if (!audio_running) {
        audio_message = open_audio_device();
        // When the saved device fails, one more attempt is made without a saved setup. The window
        // opens even if that fails too, so the user can choose another device.
        if (audio_message.isNotEmpty()) audio_message = device_manager.initialise_standalone(0, 2, nullptr, true);
        relayout();
    }
    const std::unique_ptr<juce::XmlElement> state = device_manager.createStateXml();
    last_device_state = state != nullptr ? state->toString() : juce::String();

    auto selector = std::make_unique<DeviceSettingsContent>(device_manager);
    if (settings_window == nullptr) {
        settings_window = std::make_unique<StandaloneDeviceSettingsWindow>(
            juce::Colour(0xff231f20), [this] { settings_window_closed(); }, hooks_.settings_window_on_desktop);
    }
    // The window object is reused, but its content is built anew each time; release passes
    // ownership to the window.
    settings_window->setContentOwned(selector.release(), true);
    // Centred over the content, or on the main display; with no display at all (a headless
    // test) the window keeps its size where it is.
    if (hooks_.centre_over != nullptr || juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr) {
        settings_window->centreAroundComponent(hooks_.centre_over, settings_window->getWidth(),
                                               settings_window->getHeight());
    }
    settings_window->setVisible(true);
    settings_window->toFront(true);
}

}  // namespace orvex::plugin
