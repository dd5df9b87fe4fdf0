// A device type for fault injection: devices with chosen buffer sizes that appear and
// disappear on demand and "play" without a clock (tests drive the state they check).
#pragma once

#include <memory>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

namespace orvex::shell_test {

struct FakeDeviceSpec {
    juce::String name;
    juce::Array<int> sizes{64, 128, 256};
    int default_size = 256;
    int opens_at = 0;  // when not 0, the device opens at this size whatever is asked
    int inputs = 2;
    int outputs = 2;
};

class FakeDevice;

struct FakeDeviceLog {
    int last_open_size = 0;
    int opens = 0;
    // False: opened inputs are reported inactive, as JACK reports a port that nothing is
    // connected to any longer.
    bool inputs_connected = true;
    // The device that plays now (the test clocks it), or null.
    FakeDevice* playing = nullptr;
};

class FakeDevice final : public juce::AudioIODevice {
public:
    FakeDevice(const FakeDeviceSpec& spec, std::shared_ptr<FakeDeviceLog> log)
        : juce::AudioIODevice(spec.name, "Fake"), spec_(spec), log_(std::move(log)) {}
    ~FakeDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return names("out", spec_.outputs); }
    juce::StringArray getInputChannelNames() override { return names("in", spec_.inputs); }
    juce::Array<double> getAvailableSampleRates() override { return {44100.0, 48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return spec_.sizes; }
    int getDefaultBufferSize() override { return spec_.default_size; }
    juce::String open(const juce::BigInteger& ins, const juce::BigInteger& outs, double rate, int size) override {
        inputs_ = ins;
        inputs_.setRange(spec_.inputs, 256, false);
        outputs_ = outs;
        outputs_.setRange(spec_.outputs, 256, false);
        rate_ = rate;
        size_ = spec_.opens_at != 0 ? spec_.opens_at : size;
        log_->last_open_size = size;
        ++log_->opens;
        open_ = true;
        return {};
    }
    void close() override {
        stop();
        open_ = false;
    }
    bool isOpen() override { return open_; }
    void start(juce::AudioIODeviceCallback* callback) override {
        if (!open_ || callback == nullptr) return;
        callback_ = callback;
        callback_->audioDeviceAboutToStart(this);
        playing_ = true;
        log_->playing = this;
    }
    void stop() override {
        if (playing_ && callback_ != nullptr) callback_->audioDeviceStopped();
        if (log_->playing == this) log_->playing = nullptr;
        playing_ = false;
        callback_ = nullptr;
    }
    bool isPlaying() override { return playing_; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return size_; }
    double getCurrentSampleRate() override { return rate_; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return outputs_; }
    juce::BigInteger getActiveInputChannels() const override { return log_->inputs_connected ? inputs_ : juce::BigInteger(); }
    // One period of the playing device, clocked by the test: the callback takes one input
    // buffer per active input channel and fills one output buffer per active output channel.
    // False when the device does not play.
    bool run_period(std::vector<const float*> const& inputs, std::vector<float*> const& outputs, int frames) {
        if (!playing_ || callback_ == nullptr) return false;
        callback_->audioDeviceIOCallbackWithContext(inputs.data(), static_cast<int>(inputs.size()), outputs.data(),
                                                    static_cast<int>(outputs.size()), frames, {});
        return true;
    }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    static juce::StringArray names(const char* prefix, int count) {
        juce::StringArray out;
        for (int i = 0; i < count; ++i) out.add(juce::String(prefix) + juce::String(i + 1));
        return out;
    }
    FakeDeviceSpec spec_;
    std::shared_ptr<FakeDeviceLog> log_;
    juce::BigInteger inputs_, outputs_;
    double rate_ = 0;
    int size_ = 0;
    bool open_ = false;
    bool playing_ = false;
    juce::AudioIODeviceCallback* callback_ = nullptr;
};

// Shared between the test and the type the manager owns.
struct FakeSystem {
    std::vector<FakeDeviceSpec> devices;
    std::shared_ptr<FakeDeviceLog> log = std::make_shared<FakeDeviceLog>();
    juce::AudioIODeviceType* type = nullptr;
};

class FakeDeviceType final : public juce::AudioIODeviceType {
public:
    explicit FakeDeviceType(std::shared_ptr<FakeSystem> system) : juce::AudioIODeviceType("Fake"), system_(std::move(system)) {
        system_->type = this;
    }
    ~FakeDeviceType() override { system_->type = nullptr; }
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool) const override {
        juce::StringArray names;
        for (const auto& d : system_->devices) names.add(d.name);
        return names;
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool) const override {
        return device == nullptr ? -1 : getDeviceNames(false).indexOf(device->getName());
    }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice(const juce::String& output, const juce::String& input) override {
        const juce::String wanted = output.isNotEmpty() ? output : input;
        for (const auto& d : system_->devices) {
            if (d.name == wanted) return new FakeDevice(d, system_->log);
        }
        return nullptr;
    }
    // The system's device list changed (a device was plugged in or out).
    void announce_change() { callDeviceChangeListeners(); }

private:
    std::shared_ptr<FakeSystem> system_;
};

}  // namespace orvex::shell_test
