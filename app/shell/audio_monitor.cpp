#include "app/shell/audio_monitor.hpp"

namespace orvex::plugin {
namespace {

// Whether the user chose an input channel. The manager's setup follows the device's active
// channels (JACK counts only connected ports as active), so a channel whose port was
// disconnected is still found in the setup last chosen explicitly.
bool input_chosen(juce::AudioDeviceManager& manager) {
    if (!manager.getAudioDeviceSetup().inputChannels.isZero()) return true;
    const std::unique_ptr<juce::XmlElement> chosen = manager.createStateXml();
    if (chosen == nullptr) return false;
    juce::BigInteger channels;
    channels.parseString(chosen->getStringAttribute("audioDeviceInChans"), 2);
    return !channels.isZero();
}

}  // namespace

StandaloneAudioMonitor::StandaloneAudioMonitor(juce::AudioDeviceManager& manager, juce::AudioIODeviceCallback& callback,
                                               Report report)
    : manager(manager), callback(callback), report(std::move(report)) {}

StandaloneAudioMonitor::~StandaloneAudioMonitor() {
    manager.removeChangeListener(this);
    if (attached) manager.removeAudioCallback(&callback);
}

void StandaloneAudioMonitor::changeListenerCallback(juce::ChangeBroadcaster*) { refresh(); }

StandaloneAudioStatus StandaloneAudioMonitor::current() const {
    StandaloneAudioStatus status;
    juce::AudioIODevice* device = manager.getCurrentAudioDevice();
    status.playing = enabled && device != nullptr && device->isOpen() && device->isPlaying();
    if (!enabled) {
        status.state = StandaloneAudioStatus::Off;
    } else if (device == nullptr) {
        status.state = StandaloneAudioStatus::Unavailable;
    } else if (manager.getAudioDeviceSetup().outputChannels.isZero()) {
        status.state = StandaloneAudioStatus::NoOutput;
    } else if (!status.playing) {
        status.state = StandaloneAudioStatus::Unavailable;
    } else {
        status.state = device->getActiveOutputChannels().isZero() ? StandaloneAudioStatus::NoOutput
                                                                  : StandaloneAudioStatus::Running;
        const bool running = status.state == StandaloneAudioStatus::Running;
        const bool chosen = input_chosen(manager);
        const bool live = !device->getActiveInputChannels().isZero();
        status.no_input = running && !chosen && !live;
        status.silent_input = running && chosen && !live;
    }
    return status;
}

void StandaloneAudioMonitor::refresh() {
    const StandaloneAudioStatus status = current();
    if (status.playing != attached) {
        if (status.playing) {
            manager.addAudioCallback(&callback);
        } else {
            manager.removeAudioCallback(&callback);
        }
        attached = status.playing;
    }
    if (reported && status == last) return;
    last = status;
    reported = true;
    if (report) report(status);
}

}  // namespace orvex::plugin
