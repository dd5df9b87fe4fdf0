#include "app/shell/audio_monitor.hpp"

namespace orvex::plugin {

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
        status.no_input = status.state == StandaloneAudioStatus::Running && device->getActiveInputChannels().isZero();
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
