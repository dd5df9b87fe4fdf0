#pragma once
// The audio device types the standalone application offers on this platform (ALSA and JACK
// here; Core Audio on a Mac).

#include <juce_audio_devices/juce_audio_devices.h>

namespace orvex::plugin::platform {

void create_system_device_types(juce::OwnedArray<juce::AudioIODeviceType>& types);

}  // namespace orvex::plugin::platform
