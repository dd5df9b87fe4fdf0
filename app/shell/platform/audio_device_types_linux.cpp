#include "app/shell/platform/audio_device_types.hpp"

namespace orvex::plugin::platform {

void create_system_device_types(juce::OwnedArray<juce::AudioIODeviceType>& types) {
    if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA()) types.add(alsa);
    if (auto* jack = juce::AudioIODeviceType::createAudioIODeviceType_JACK()) types.add(jack);
}

}  // namespace orvex::plugin::platform
