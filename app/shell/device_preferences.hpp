#pragma once
// The standalone application's saved audio device choice: "audio-device-v1.json" in the
// "Interface" folder, converted to and from the device setup of juce::AudioDeviceManager.
//
// The file holds one JSON object of at most 8192 bytes with exactly the members
// schemaVersion (1), deviceType, input, output, inputChannels, outputChannels (masks of
// "0"/"1", highest channel first, at most two channels on), sampleRate (0 or 8000..768000)
// and bufferSize (at most 65536). Anything else is refused with `invalid()`.

#include <memory>
#include <stdexcept>
#include <string>

#include <juce_audio_devices/juce_audio_devices.h>

namespace orvex::plugin {

struct StandaloneAudioDevicePreferences {
    juce::File file;

    static constexpr std::size_t maximum_file_bytes = 8192;

    // The JSON text of the manager's current setup; `state` (the manager's state XML) gives
    // "deviceType".
    static std::string serialize(const juce::AudioDeviceManager& manager, const juce::XmlElement& state);
    // Checks a JSON text against every rule and returns its "DEVICESETUP" element. Throws on
    // any failure (`invalid()` for a broken rule, the parser's error for bad JSON).
    static std::unique_ptr<juce::XmlElement> to_setup(const std::string& text);
    // The setup saved in `file`, or nothing when there is no file. Throws `invalid()` for a
    // linked folder or an unexpected look-up error, the reader's error for a linked, empty
    // or oversized file, and the rule failures of `to_setup`.
    std::unique_ptr<juce::XmlElement> read() const;
    // Publishes the text to `file` in one step (staging file, then atomic replace; folder
    // 0700, file 0600). Throws `invalid()` when the folder is a link, else the writer's error.
    void save(const std::string& text) const;

    // "Invalid standalone audio settings"
    static std::runtime_error invalid();
};

}  // namespace orvex::plugin
