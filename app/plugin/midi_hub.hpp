#pragma once
// The one place where MIDI input enters the application. The hub owns the live MIDI
// settings and their file, opens the inputs the settings accept, queues each incoming
// Program Change and Control Change on the MIDI thread (lock-free, no allocation) and,
// on the message thread, decodes the queued messages and hands the requests to its
// listeners, or the next learnable controller to a pending learn.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

#include "app/processor/midi/settings.hpp"

namespace orvex::plugin::midi {

// Where the hub finds and opens its inputs. The default lists and opens the system's MIDI
// inputs through JUCE; a test fills in a scripted list (a scripted input opens with no
// device object behind it and its messages arrive through `Hub::receive`).
struct DeviceSource {
    struct Opened {
        bool opened = false;
        std::unique_ptr<juce::MidiInput> input;  // empty for a scripted input
    };
    std::function<juce::Array<juce::MidiDeviceInfo>()> available;
    std::function<Opened(const juce::MidiDeviceInfo&, juce::MidiInputCallback*)> open;

    static DeviceSource system();
};

class Hub : public juce::Timer, public juce::MidiInputCallback {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void midi_request(const Request& request, const Settings& settings) = 0;
        virtual void midi_disabled() = 0;
    };

    static constexpr int kQueueSlots = 1024;
    static constexpr std::int64_t kMaximumFileBytes = 262144;

    // An empty `file` makes an in-memory hub that neither reads nor writes.
    Hub(juce::File file, bool open_devices, juce::File legacy_file, DeviceSource source = DeviceSource::system());
    ~Hub() override;
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    static std::shared_ptr<Hub> shared();
    // The same hub, made (when none lives yet) with `source` for its inputs: a test's
    // scripted inputs in a real application. The hub `shared()` returns while it lives.
    static std::shared_ptr<Hub> shared_with(DeviceSource source);
    static juce::File default_file();

    juce::File readable_file() const;
    void load();
    void reopen();
    void pace();
    bool change(const std::function<void(Settings&)>& mutate);
    void apply_settings_change(const Settings& previous);
    bool save();
    bool retry_save() { return last_save_failed ? save() : true; }
    void learn(const void* owner, std::function<void(int)> callback);
    void cancel_learning(const void* owner);
    void add(Listener* listener);
    void remove(Listener* listener);
    juce::StringArray open_inputs() const;
    // The inputs found at the last (re)open, in the system's order; empty while MIDI is off.
    const juce::Array<juce::MidiDeviceInfo>& available_inputs() const noexcept { return known_devices; }
    bool input_open(const juce::String& identifier) const;
    bool any_input_open() const noexcept { return !inputs_open.empty(); }

    void handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) override;
    // Queues a message that did not come from an input (any thread).
    void receive(const Message& message) noexcept;
    void drain();
    void handle(const Message& message);
    void timerCallback() override;

    const Settings& current() const noexcept { return settings; }
    std::uint64_t settings_revision() const noexcept { return revision; }
    const juce::String& status() const noexcept { return status_text; }
    const juce::String& last_handled() const noexcept { return last_message; }
    std::uint64_t handled_count() const noexcept { return message_count; }
    // juce::Time::getMillisecondCounterHiRes at the last handled message (0 before any).
    double last_handled_ms() const noexcept { return last_message_ms; }
    bool save_failed() const noexcept { return last_save_failed; }
    bool learning(const void* owner) const noexcept { return learn_owner == owner && learn_callback != nullptr; }

private:
    struct QueuedMessage {
        Message message;
        std::uint64_t generation = 0;
    };
    void queue(const Message& message) noexcept;
    void read_queue();

    juce::File file;
    juce::File legacy_file;
    juce::File source_file;
    bool open_devices;
    bool last_save_failed = false;
    DeviceSource source;
    Settings settings;
    std::uint64_t revision = 1;
    juce::Time source_modified;
    juce::String status_text;
    double last_file_check_ms = 0.0;
    std::vector<Listener*> listeners;
    const void* learn_owner = nullptr;
    std::function<void(int)> learn_callback;
    juce::String last_message;
    std::uint64_t message_count = 0;
    double last_message_ms = 0.0;
    struct OpenInput {
        juce::MidiDeviceInfo device;
        std::unique_ptr<juce::MidiInput> input;
    };
    std::vector<OpenInput> inputs_open;
    juce::Array<juce::MidiDeviceInfo> known_devices;
    juce::AbstractFifo fifo{kQueueSlots};
    std::array<QueuedMessage, kQueueSlots> slots{};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> queue_busy{false};
};

}  // namespace orvex::plugin::midi
