// Stereo processors for the audio device tests.
#pragma once

#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

#include "app/plugin/standalone_start.hpp"

namespace orvex::shell_test {

// A stereo processor with no editor, programs or state: a test's processor overrides what
// it plays.
class StereoTestProcessor : public juce::AudioProcessor {
public:
    StereoTestProcessor()
        : juce::AudioProcessor(BusesProperties()
                                   .withInput("In", juce::AudioChannelSet::stereo())
                                   .withOutput("Out", juce::AudioChannelSet::stereo())) {}
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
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
};

// Plays silence and counts the blocks the device gives it, with the size of the last one.
// It takes the start flag as the product's processor does, and keeps what it read.
class CountingProcessor final : public StereoTestProcessor, public orvex::plugin::StandaloneStart {
public:
    const juce::String getName() const override { return "Counting"; }
    void prepareToPlay(double, int) override {
        start_seen = standalone_start_flag.exchange(false, std::memory_order_acq_rel);
        ++prepares;
    }
    bool start_seen = false;
    int prepares = 0;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
        buffer.clear();
        block_size = buffer.getNumSamples();
        ++blocks;
    }
    std::atomic<int> blocks{0};
    std::atomic<int> block_size{0};
};

}  // namespace orvex::shell_test
