/*
 * Puts a wrapper around the system's audio device types and the devices they create, so that
 * buffer sizes and device-list changes pass through here before JUCE's manager acts on them.
 * `createAudioDeviceTypes` builds the type wrappers, which in turn wrap each device they create;
 * the size list, the default size and `open` all rest on `offered_sizes` and `chosen_size`. List
 * changes travel the other way, from the inner type to `device_list_changed`, whose answer decides
 * whether JUCE's own listeners hear of them. The wrappers reach the manager through a shared slot
 * holding its address, which the manager's destructor empties first.
 */
#include "app/shell/standalone_device_manager.hpp"

#include <algorithm>

#include "app/shell/platform/audio_device_types.hpp"

namespace orvex::plugin {
namespace {

using Owner = std::shared_ptr<StandaloneDeviceManager*>;

// A device under the ceiling: offers only sizes up to it and opens only with one of them.
class CeilingDevice final : public juce::AudioIODevice {
public:
    // The base class is initialised before `inner_`, so both names are read while `inner` still
    // holds the device. `inner` must not be null.
    explicit CeilingDevice(std::unique_ptr<juce::AudioIODevice> inner)
        : juce::AudioIODevice(inner->getName(), inner->getTypeName()), inner_(std::move(inner)) {}

    juce::AudioIODevice& inner() noexcept { return *inner_; }

    juce::StringArray getOutputChannelNames() override { return inner_->getOutputChannelNames(); }
    juce::StringArray getInputChannelNames() override { return inner_->getInputChannelNames(); }
    juce::Array<double> getAvailableSampleRates() override { return inner_->getAvailableSampleRates(); }
    juce::Array<int> getAvailableBufferSizes() override {
        return StandaloneDeviceManager::offered_sizes(inner_->getAvailableBufferSizes());
    }
    // The size an applied setup falls back to when its own is not offered.
    int getDefaultBufferSize() override {
        // Sizes below 1 are filtered out, so a request of 0 matches nothing and the choice starts
        // at the device's default. With sizes 64, 128 and 512 and a default of 512, the result is
        // 128; with nothing offered it is 0.
        return StandaloneDeviceManager::chosen_size(getAvailableBufferSizes(), 0, inner_->getDefaultBufferSize());
    }

    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double rate,
                      int buffer_size) override {
        const juce::Array<int> offered = getAvailableBufferSizes();
        // Refused before the inner device is opened, since `chosen_size` would return 0 for an
        // empty list.
        if (offered.isEmpty()) {
            error_ = StandaloneDeviceManager::no_buffer_error();
            return error_;
        }
        const int size = StandaloneDeviceManager::chosen_size(offered, buffer_size, inner_->getDefaultBufferSize());
        error_ = inner_->open(inputs, outputs, rate, size);
        if (error_.isNotEmpty()) return error_;
        // The size asked for is within the ceiling, but a driver may open with another, so the
        // size in effect is checked and the device closed again if it is too large.
        if (inner_->getCurrentBufferSizeSamples() > StandaloneDeviceManager::buffer_ceiling) {
            inner_->close();
            error_ = StandaloneDeviceManager::above_ceiling_error();
        }
        return error_;
    }
    void close() override { inner_->close(); }
    bool isOpen() override { return inner_->isOpen(); }
    void start(juce::AudioIODeviceCallback* callback) override { inner_->start(callback); }
    void stop() override { inner_->stop(); }
    bool isPlaying() override { return inner_->isPlaying(); }
    // The ceiling refusals are known to this wrapper alone, so its own error comes first. Each
    // `open` overwrites `error_`, so a success clears an earlier refusal.
    juce::String getLastError() override { return error_.isNotEmpty() ? error_ : inner_->getLastError(); }
    int getCurrentBufferSizeSamples() override { return inner_->getCurrentBufferSizeSamples(); }
    double getCurrentSampleRate() override { return inner_->getCurrentSampleRate(); }
    int getCurrentBitDepth() override { return inner_->getCurrentBitDepth(); }
    juce::BigInteger getActiveOutputChannels() const override { return inner_->getActiveOutputChannels(); }
    juce::BigInteger getActiveInputChannels() const override { return inner_->getActiveInputChannels(); }
    int getOutputLatencyInSamples() override { return inner_->getOutputLatencyInSamples(); }
    int getInputLatencyInSamples() override { return inner_->getInputLatencyInSamples(); }
    bool hasControlPanel() const override { return inner_->hasControlPanel(); }
    bool showControlPanel() override { return inner_->showControlPanel(); }
    bool setAudioPreprocessingEnabled(bool on) override { return inner_->setAudioPreprocessingEnabled(on); }
    int getXRunCount() const noexcept override { return inner_->getXRunCount(); }

private:
    std::unique_ptr<juce::AudioIODevice> inner_;
    juce::String error_;
};

// A device type whose devices live under the ceiling, and whose device-list changes go to
// the standalone manager first.
class CeilingType final : public juce::AudioIODeviceType, private juce::AudioIODeviceType::Listener {
public:
    CeilingType(std::unique_ptr<juce::AudioIODeviceType> inner, Owner owner)
        : juce::AudioIODeviceType(inner->getTypeName()), inner_(std::move(inner)), owner_(std::move(owner)) {
        inner_->addListener(this);
    }
    // Runs before `inner_` is destroyed, so the inner type never holds a dangling listener.
    ~CeilingType() override { inner_->removeListener(this); }

    void scanForDevices() override { inner_->scanForDevices(); }
    juce::StringArray getDeviceNames(bool inputs) const override { return inner_->getDeviceNames(inputs); }
    int getDefaultDeviceIndex(bool inputs) const override { return inner_->getDefaultDeviceIndex(inputs); }
    int getIndexOfDevice(juce::AudioIODevice* device, bool inputs) const override {
        // The manager holds the wrapper, which the inner type did not create and could not find
        // among its own devices, so the device inside is looked up instead. A null pointer passes
        // through unchanged.
        if (auto* wrapped = dynamic_cast<CeilingDevice*>(device)) device = &wrapped->inner();
        return inner_->getIndexOfDevice(device, inputs);
    }
    bool hasSeparateInputsAndOutputs() const override { return inner_->hasSeparateInputsAndOutputs(); }
    juce::AudioIODevice* createDevice(const juce::String& output, const juce::String& input) override {
        std::unique_ptr<juce::AudioIODevice> device(inner_->createDevice(output, input));
        // The wrapper's constructor dereferences the device, so a failed creation has to be passed
        // on as null here.
        if (device == nullptr) return nullptr;
        return new CeilingDevice(std::move(device));
    }

private:
    void audioDeviceListChanged() override {
        // An empty slot means the manager is being destroyed; the change then takes the ordinary
        // route.
        if (*owner_ != nullptr && (*owner_)->device_list_changed()) return;
        callDeviceChangeListeners();
    }

    std::unique_ptr<juce::AudioIODeviceType> inner_;
    Owner owner_;
};

}  // namespace

StandaloneDeviceManager::StandaloneDeviceManager(TypeSource source)
    : source_(std::move(source)), self_(std::make_shared<StandaloneDeviceManager*>(this)) {}

// The slot is emptied before the device closes, so a list change arriving during teardown cannot
// call into a half-destroyed manager. The base class destroys the type wrappers later, and their
// shared copies keep the slot itself alive until then.
StandaloneDeviceManager::~StandaloneDeviceManager() {
    *self_ = nullptr;
    closeAudioDevice();
}

juce::String StandaloneDeviceManager::initialise_standalone(int input_channels, int output_channels,
                                                            const juce::XmlElement* saved,
                                                            bool select_default_on_failure) {
    input_channels_ = input_channels;
    output_channels_ = output_channels;
    // A fresh initialisation ends any wait for a lost device.
    device_lost_ = false;
    return initialise(input_channels, output_channels, saved, select_default_on_failure);
}

juce::String StandaloneDeviceManager::no_buffer_error() {
    return "This audio device offers no buffer at or below " + juce::String(buffer_ceiling) +
           " samples. Choose another audio device.";
}

juce::String StandaloneDeviceManager::above_ceiling_error() {
    return "The audio device opened with a buffer above " + juce::String(buffer_ceiling) +
           " samples. Choose another audio device.";
}

juce::Array<int> StandaloneDeviceManager::offered_sizes(const juce::Array<int>& device_sizes) {
    juce::Array<int> offered;
    for (const int size : device_sizes) {
        // For example, 512, 256, 0, 64, 256 becomes 64, 256 after sorting.
        if (size >= 1 && size <= buffer_ceiling) offered.addIfNotAlreadyThere(size);
    }
    offered.sort();
    return offered;
}

int StandaloneDeviceManager::chosen_size(const juce::Array<int>& offered, int requested, int device_default) {
    if (offered.isEmpty()) return 0;
    if (offered.contains(requested)) return requested;
    if (offered.contains(device_default)) return device_default;
    if (offered.contains(128)) return 128;
    // Reached with, say, 32 and 64 offered, 512 requested and a default of 1024: the result is 64.
    // The list is not empty here, so the iterator is valid.
    return *std::max_element(offered.begin(), offered.end());
}

void StandaloneDeviceManager::createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) {
    juce::OwnedArray<juce::AudioIODeviceType> plain;
    if (source_) {
        source_(plain);
    } else {
        platform::create_system_device_types(plain);
    }
    while (!plain.isEmpty()) {
        // `removeAndReturn` gives up ownership without deleting, so each type moves into its
        // wrapper and the original order is kept.
        types.add(new CeilingType(std::unique_ptr<juce::AudioIODeviceType>(plain.removeAndReturn(0)), self_));
    }
}

bool StandaloneDeviceManager::device_list_changed() {
    juce::AudioIODevice* device = getCurrentAudioDevice();
    bool gone = false;
    if (device != nullptr) {
        gone = true;
        for (auto* type : getAvailableDeviceTypes()) {
            // Names are compared within the device's own type, as another type may list a device
            // of the same name.
            if (type->getTypeName() != device->getTypeName()) continue;
            for (const bool inputs : {true, false}) {
                if (type->getDeviceNames(inputs).contains(device->getName())) gone = false;
            }
        }
    }
    // The second case retries while an earlier loss is unresolved. Having no device without such a
    // loss is left to JUCE.
    if (gone || (device == nullptr && device_lost_)) {
        // Apply the last explicit settings again, never the system default in their place.
        device_lost_ = true;
        closeAudioDevice();
        // JUCE returns null when no explicit settings were ever applied; the device then stays
        // closed.
        if (const std::unique_ptr<juce::XmlElement> state = createStateXml()) {
            initialise(input_channels_, output_channels_, state.get(), false);
        }
        // If reopening failed the flag stays set, so the next list change tries again.
        if (getCurrentAudioDevice() != nullptr) device_lost_ = false;
        // Returning true keeps the change from the type's listeners, so the manager's own
        // listeners are notified here.
        sendChangeMessage();
        return true;
    }
    // The device in use is still there (or none was in use): JUCE's own handling, which then
    // has nothing to fall back from.
    return false;
}

}  // namespace orvex::plugin
