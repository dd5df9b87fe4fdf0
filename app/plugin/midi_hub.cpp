// The MIDI hub: settings file, inputs, the MIDI-thread queue and the listeners.

#include "app/plugin/midi_hub.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "app/backend/files.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin::midi {
namespace {

bool same_devices(const juce::Array<juce::MidiDeviceInfo>& a, const juce::Array<juce::MidiDeviceInfo>& b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].identifier != b[i].identifier) return false;
    return true;
}

std::vector<DeviceInfo> as_devices(const juce::Array<juce::MidiDeviceInfo>& list) {
    std::vector<DeviceInfo> out;
    for (const juce::MidiDeviceInfo& d : list) out.push_back({d.name.toStdString(), d.identifier.toStdString()});
    return out;
}

}  // namespace

DeviceSource DeviceSource::system() {
    DeviceSource s;
    s.available = [] { return juce::MidiInput::getAvailableDevices(); };
    s.open = [](const juce::MidiDeviceInfo& device, juce::MidiInputCallback* callback) {
        Opened result;
        result.input = juce::MidiInput::openDevice(device.identifier, callback);
        result.opened = result.input != nullptr;
        if (result.input) result.input->start();
        return result;
    };
    return s;
}

Hub::Hub(juce::File file_, bool open_devices_, juce::File legacy_file_, DeviceSource source_)
    : file(std::move(file_)), legacy_file(std::move(legacy_file_)), open_devices(open_devices_),
      source(std::move(source_)) {
    load();
    reopen();
    pace();
}

Hub::~Hub() {
    stopTimer();
    for (auto& open : inputs_open)
        if (open.input) open.input->stop();
    inputs_open.clear();
}

namespace {

// The process's one hub, while someone holds it.
std::shared_ptr<Hub> shared_hub(std::optional<DeviceSource> source) {
    static std::mutex guard;
    static std::weak_ptr<Hub> current;
    std::lock_guard lock(guard);
    if (auto hub = current.lock()) return hub;
    const juce::File settings = Hub::default_file();
    auto hub = std::make_shared<Hub>(settings, true, settings.getSiblingFile("midi-v1.json"),
                                     source ? std::move(*source) : DeviceSource::system());
    current = hub;
    return hub;
}

}  // namespace

std::shared_ptr<Hub> Hub::shared() { return shared_hub(std::nullopt); }

std::shared_ptr<Hub> Hub::shared_with(DeviceSource source) { return shared_hub(std::move(source)); }

juce::File Hub::default_file() {
    const std::filesystem::path root = LocalEffectLibrary::default_root().parent_path();
    return juce::File(juce::String::fromUTF8((root / "Interface" / "midi-v2.json").c_str()));
}

juce::File Hub::readable_file() const {
    if (legacy_file == juce::File() || file.exists() || file.isSymbolicLink()) return file;
    return legacy_file;
}

void Hub::load() {
    status_text.clear();
    if (file == juce::File()) return;
    source_file = readable_file();
    if (!source_file.existsAsFile()) {
        source_modified = juce::Time();
        return;
    }
    source_modified = source_file.getLastModificationTime();
    try {
        const std::vector<std::uint8_t> bytes = backend::files::read(source_file, kMaximumFileBytes);
        settings = Settings::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception&) {
        status_text = settings.enabled ? "Could not read MIDI settings. Still using the previous settings."
                                       : "Could not read MIDI settings. MIDI control is off.";
    }
}

bool Hub::save() {
    if (file == juce::File()) return true;
    const juce::String before = status_text;
    try {
        const std::string text = settings.to_json();
        backend::files::publish(file, std::vector<std::uint8_t>(text.begin(), text.end()));
        source_file = file;
        source_modified = file.getLastModificationTime();
        last_save_failed = false;
        status_text.clear();
    } catch (const std::exception&) {
        last_save_failed = true;
        status_text = "MIDI settings could not be saved. Changes still apply for this session.";
    }
    if (status_text != before) ++revision;
    return !last_save_failed;
}

bool Hub::change(const std::function<void(Settings&)>& mutate) {
    Settings next = settings;
    mutate(next);
    if (next == settings) return !last_save_failed;
    const Settings previous = settings;
    settings = std::move(next);
    apply_settings_change(previous);
    return save();
}

void Hub::apply_settings_change(const Settings& previous) {
    ++revision;
    reopen();
    if (previous.enabled != settings.enabled || previous.channel != settings.channel ||
        previous.inputs != settings.inputs || previous.selected_input != settings.selected_input)
        generation.fetch_add(1, std::memory_order_release);
    pace();
    if (previous.enabled && !settings.enabled) {
        learn_owner = nullptr;
        learn_callback = nullptr;
        const std::vector<Listener*> copy = listeners;
        for (Listener* l : copy)
            if (std::find(listeners.begin(), listeners.end(), l) != listeners.end()) l->midi_disabled();
    }
}

void Hub::pace() { startTimer(settings.enabled ? 10 : 1000); }

void Hub::reopen() {
    if (!open_devices) return;
    if (!settings.enabled) {
        for (auto& open : inputs_open)
            if (open.input) open.input->stop();
        inputs_open.clear();
        known_devices.clear();
        return;
    }
    const juce::Array<juce::MidiDeviceInfo> devices = source.available ? source.available() : juce::Array<juce::MidiDeviceInfo>();
    known_devices = devices;
    const std::vector<DeviceInfo> available = as_devices(devices);
    const auto accepted = [&](const juce::String& identifier) {
        for (const DeviceInfo& d : available)
            if (d.identifier == identifier.toStdString()) return accepts_input(settings, available, d);
        return false;
    };
    for (auto it = inputs_open.begin(); it != inputs_open.end();) {
        if (accepted(it->device.identifier)) {
            ++it;
        } else {
            if (it->input) it->input->stop();
            it = inputs_open.erase(it);
        }
    }
    for (int i = 0; i < devices.size(); ++i) {
        const DeviceInfo& d = available[static_cast<std::size_t>(i)];
        if (!accepts_input(settings, available, d)) continue;
        if (input_open(devices[i].identifier) || !source.open) continue;
        DeviceSource::Opened result = source.open(devices[i], this);
        if (result.opened) inputs_open.push_back({devices[i], std::move(result.input)});
    }
}

bool Hub::input_open(const juce::String& identifier) const {
    return std::any_of(inputs_open.begin(), inputs_open.end(),
                       [&](const OpenInput& open) { return open.device.identifier == identifier; });
}

void Hub::learn(const void* owner, std::function<void(int)> callback) {
    learn_owner = owner;
    learn_callback = std::move(callback);
}

void Hub::cancel_learning(const void* owner) {
    if (owner != learn_owner) return;
    learn_owner = nullptr;
    learn_callback = nullptr;
}

void Hub::add(Listener* listener) {
    if (listener == nullptr || std::find(listeners.begin(), listeners.end(), listener) != listeners.end()) return;
    listeners.push_back(listener);
}

void Hub::remove(Listener* listener) { listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end()); }

juce::StringArray Hub::open_inputs() const {
    juce::StringArray names;
    for (const auto& open : inputs_open) names.add(open.device.name);
    return names;
}

// MIDI thread. REAL-TIME: no allocation, no lock, no wait.
void Hub::handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage& message) {
    if (message.isSysEx() || message.getRawDataSize() < 2) return;
    const std::uint8_t* data = message.getRawData();
    queue({data[0], data[1], message.getRawDataSize() >= 3 ? data[2] : std::uint8_t{0}});
}

void Hub::receive(const Message& message) noexcept { queue(message); }

void Hub::queue(const Message& message) noexcept {
    const std::uint8_t kind = message.status & 0xF0;
    if (kind != 0xC0 && kind != 0xB0) return;
    const std::uint64_t current = generation.load(std::memory_order_acquire);
    if (queue_busy.exchange(true, std::memory_order_acquire)) return;
    {
        // The write is finished (the slot published) when the scope ends, before the next
        // writer may take a slot.
        const auto scope = fifo.write(1);
        if (scope.blockSize1 > 0) slots[static_cast<std::size_t>(scope.startIndex1)] = {message, current};
    }
    queue_busy.store(false, std::memory_order_release);
}

void Hub::read_queue() {
    for (int i = 0; i < kQueueSlots; ++i) {
        QueuedMessage item;
        {
            const auto scope = fifo.read(1);
            if (scope.blockSize1 == 0) return;
            item = slots[static_cast<std::size_t>(scope.startIndex1)];
        }
        if (item.generation == generation.load(std::memory_order_acquire)) handle(item.message);
    }
}

void Hub::drain() { read_queue(); }

void Hub::handle(const Message& message) {
    if (!settings.enabled) return;
    const Request request = decode(settings, message);
    if (std::holds_alternative<std::monostate>(request)) return;
    last_message = juce::String::fromUTF8(describe(request).c_str());
    if (settings.channel == 0) last_message << ", channel " << ((message.status & 0x0F) + 1);
    ++message_count;
    last_message_ms = juce::Time::getMillisecondCounterHiRes();
    if (learn_callback) {
        if (const auto* control = std::get_if<Control>(&request)) {
            auto callback = std::move(learn_callback);
            learn_callback = nullptr;
            learn_owner = nullptr;
            callback(control->controller);
        }
        return;
    }
    const std::vector<Listener*> copy = listeners;
    for (Listener* l : copy)
        if (std::find(listeners.begin(), listeners.end(), l) != listeners.end()) l->midi_request(request, settings);
}

void Hub::timerCallback() {
    const double now = juce::Time::getMillisecondCounterHiRes();
    if (now - last_file_check_ms >= 2000.0) {
        last_file_check_ms = now;
        if (file != juce::File() && !last_save_failed) {
            const juce::File r = readable_file();
            const juce::Time m = r.existsAsFile() ? r.getLastModificationTime() : juce::Time();
            if (r != source_file || m != source_modified) {
                const Settings before = settings;
                const juce::String text = status_text;
                load();
                if (!(settings == before)) apply_settings_change(before);
                else if (status_text != text) ++revision;
            }
        }
        if (open_devices && settings.enabled && source.available && !same_devices(source.available(), known_devices)) {
            reopen();
            generation.fetch_add(1, std::memory_order_release);
        }
    }
    read_queue();
}

}  // namespace orvex::plugin::midi
