#pragma once
// Tells the editor whether standalone audio runs, and attaches the audio callback (the
// content's player) to the device manager exactly while the device really plays.

#include <cstdint>
#include <functional>

#include <juce_audio_devices/juce_audio_devices.h>

namespace orvex::plugin {

struct StandaloneAudioStatus {
    enum : std::int32_t { Off = 0, Running = 1, NoOutput = 2, Unavailable = 3 };
    std::int32_t state = Off;
    bool playing = false;
    // Running with no input channel chosen (the first open's default, which keeps a laptop's
    // microphone away from its speakers): the board hears silence until an input is chosen.
    bool no_input = false;
    // Running with an input channel chosen that the device does not deliver: nothing is
    // connected to it (JACK reports an unconnected port so), and the board hears silence.
    bool silent_input = false;
    bool operator==(const StandaloneAudioStatus&) const = default;
};

class StandaloneAudioMonitor : public juce::ChangeListener {
public:
    using Report = std::function<void(StandaloneAudioStatus)>;

    // Does not register itself: the owner adds it as a change listener of the manager and
    // refreshes it once.
    StandaloneAudioMonitor(juce::AudioDeviceManager& manager, juce::AudioIODeviceCallback& callback, Report report);
    // Removes itself as a change listener and, when attached, the callback from the manager.
    ~StandaloneAudioMonitor() override;

    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    // Works out the status, attaches or detaches the callback and reports a changed status.
    void refresh();

    // The status the rules give now (no side effects).
    StandaloneAudioStatus current() const;

    juce::AudioDeviceManager& manager;
    juce::AudioIODeviceCallback& callback;
    Report report;
    StandaloneAudioStatus last;
    bool reported = false;
    bool enabled = false;   // audio is meant to run; the content sets and clears it
    bool attached = false;  // the callback is registered with the manager
};

}  // namespace orvex::plugin
