#include "app/shell/finished_output.hpp"

#include <algorithm>

namespace orvex::plugin {

void FinishedBlockOutput::audioDeviceAboutToStart(juce::AudioIODevice* device) {
    int channels = 2;
    int frames = minimum_frames;
    if (device != nullptr) {
        channels = std::max({channels, device->getOutputChannelNames().size(),
                             device->getActiveOutputChannels().getHighestBit() + 1});
        frames = std::max(frames, device->getCurrentBufferSizeSamples());
        for (const int size : device->getAvailableBufferSizes()) frames = std::max(frames, size);
    }
    block_.setSize(channels, frames, false, true, false);
    channels_.assign(static_cast<std::size_t>(channels), nullptr);
    inner_.audioDeviceAboutToStart(device);
}

void FinishedBlockOutput::audioDeviceIOCallbackWithContext(const float* const* inputs, int input_count,
                                                           float* const* outputs, int output_count, int frames,
                                                           const juce::AudioIODeviceCallbackContext& context) {
    for (int c = 0; c < output_count; ++c)
        if (outputs[c] != nullptr) juce::FloatVectorOperations::clear(outputs[c], frames);
    // A block larger than the buffers (a device that grew its block without a restart)
    // stays silent rather than reach the device unfinished.
    if (frames <= 0 || frames > block_.getNumSamples() || output_count > block_.getNumChannels()) return;
    for (int c = 0; c < output_count; ++c) channels_[static_cast<std::size_t>(c)] = block_.getWritePointer(c);
    inner_.audioDeviceIOCallbackWithContext(inputs, input_count, channels_.data(), output_count, frames, context);
    for (int c = 0; c < output_count; ++c)
        if (outputs[c] != nullptr) juce::FloatVectorOperations::copy(outputs[c], channels_[static_cast<std::size_t>(c)], frames);
}

}  // namespace orvex::plugin
