// A stereo processor for the audio device tests: it plays silence and counts the blocks
// the device gives it, with the size of the last one.
#pragma once

#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

namespace orvex::shell_test {

class CountingProcessor final : public juce::AudioProcessor {
public:
    CountingProcessor()
        : juce::AudioProcessor(BusesProperties()
                                   .withInput("In", juce::AudioChannelSet::stereo())
                                   .withOutput("Out", juce::AudioChannelSet::stereo())) {}
    const juce::String getName() const override { return "Counting"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
        buffer.clear();
        block_size = buffer.getNumSamples();
        ++blocks;
    }
    double getTailLengthSeconds() const override { return 0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
    std::atomic<int> blocks{0};
    std::atomic<int> block_size{0};
};

}  // namespace orvex::shell_test
