#pragma once
// The standalone application's juce::AudioDeviceManager with two rules stock JUCE lacks:
//
//   - a buffer-size ceiling (256 samples): every device type is wrapped so that a device
//     offers only its sizes from 1 to the ceiling (the settings panel lists no other), and an
//     applied setup takes the requested size when it is offered, else the device's default
//     when offered, else 128 when offered, else the largest offered. A device that offers
//     nothing at or below the ceiling, or that opens with a larger buffer, is closed with the
//     texts `no_buffer_error` / `above_ceiling_error`;
//   - no fall-back to the default device: when the system's device list changes and the
//     device in use has gone, the last explicit settings are applied again (and again on
//     later list changes until the device is back), never the system default instead.
//
// Message thread only, like the manager itself.

#include <functional>
#include <memory>

#include <juce_audio_devices/juce_audio_devices.h>

namespace orvex::plugin {

class StandaloneDeviceManager : public juce::AudioDeviceManager {
public:
    static constexpr int buffer_ceiling = 256;

    // Fills the list with the device types to offer (unwrapped); the manager wraps each.
    using TypeSource = std::function<void(juce::OwnedArray<juce::AudioIODeviceType>&)>;

    // Without a source: the platform's device types (platform/audio_device_types.hpp).
    explicit StandaloneDeviceManager(TypeSource source = {});
    ~StandaloneDeviceManager() override;

    // juce::AudioDeviceManager::initialise, remembering the channel counts so that the
    // device-list rule can apply the explicit settings again with them.
    juce::String initialise_standalone(int input_channels, int output_channels, const juce::XmlElement* saved,
                                       bool select_default_on_failure);

    // "This audio device offers no buffer at or below 256 samples. Choose another audio device."
    static juce::String no_buffer_error();
    // "The audio device opened with a buffer above 256 samples. Choose another audio device."
    static juce::String above_ceiling_error();
    // The ceiling rule over a device's offered sizes: the sizes from 1 to the ceiling.
    static juce::Array<int> offered_sizes(const juce::Array<int>& device_sizes);
    // The ceiling rule's choice among `offered` for `requested` (0 when `offered` is empty).
    static int chosen_size(const juce::Array<int>& offered, int requested, int device_default);

    // Called by the wrapped device types when the system's device list changed. True when
    // the device in use had gone and the explicit settings were applied again; false leaves
    // the change to JUCE's own handling (the device is still there, or none was lost).
    bool device_list_changed();

protected:
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override;

private:
    TypeSource source_;
    int input_channels_ = 0;
    int output_channels_ = 2;
    bool device_lost_ = false;
    std::shared_ptr<StandaloneDeviceManager*> self_;
};

}  // namespace orvex::plugin
