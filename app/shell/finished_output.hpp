#pragma once
// The standalone device's audio callback: the player works in buffers of its own, and the
// device's outputs are written once, when the block is finished.
//
// The player processes in place: it copies the input into its output channels before the
// processor runs. Handed the device's own outputs, it would leave the dry input there for
// as long as the block takes; a server that takes the outputs of a callback that has not
// finished (JACK's "client was not finished" overrun) would play that input, past the
// tuner's mute and everything else the processor does at the block's end. Here the
// device's outputs hold silence from the callback's start until the finished block is
// copied in.
//
// REAL-TIME: the I/O callback neither locks nor allocates; the buffers are sized when the
// device starts.

#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

namespace orvex::plugin {

class FinishedBlockOutput final : public juce::AudioIODeviceCallback {
public:
    // The fewest frames the buffers hold, whatever the device says of its block size.
    static constexpr int minimum_frames = 4096;

    explicit FinishedBlockOutput(juce::AudioIODeviceCallback& inner) : inner_(inner) {}

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int input_count, float* const* outputs,
                                          int output_count, int frames,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    // Sizes the buffers for the device's outputs and largest block, then starts the inner
    // callback.
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override { inner_.audioDeviceStopped(); }
    void audioDeviceError(const juce::String& message) override { inner_.audioDeviceError(message); }

private:
    juce::AudioIODeviceCallback& inner_;
    juce::AudioBuffer<float> block_;
    std::vector<float*> channels_;
};

}  // namespace orvex::plugin
