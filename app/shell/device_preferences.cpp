#include "app/shell/device_preferences.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "app/backend/files.hpp"
#include "json/json.hpp"

namespace orvex::plugin {
namespace {

constexpr std::size_t maximum_name_bytes = 1024;
constexpr std::size_t maximum_mask_length = 256;
constexpr int maximum_mask_channels = 2;
constexpr double maximum_buffer_size = 65536;

std::string utf8(const juce::String& text) { return text.toStdString(); }

std::string mask_text(const juce::String& device_name, const juce::BigInteger& mask) {
    if (device_name.isEmpty()) return "0";
    return utf8(mask.toString(2, 1));
}

const json::Value& member(const json::Object& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw StandaloneAudioDevicePreferences::invalid();
    return found->second;
}

std::string name_member(const json::Object& object, const char* key) {
    const json::Value& value = member(object, key);
    if (!value.isString()) throw StandaloneAudioDevicePreferences::invalid();
    const std::string& text = value.asString();
    if (text.size() > maximum_name_bytes || text.find('\0') != std::string::npos) {
        throw StandaloneAudioDevicePreferences::invalid();
    }
    return text;
}

std::string mask_member(const json::Object& object, const char* key) {
    const json::Value& value = member(object, key);
    if (!value.isString()) throw StandaloneAudioDevicePreferences::invalid();
    const std::string& text = value.asString();
    if (text.empty() || text.size() > maximum_mask_length) throw StandaloneAudioDevicePreferences::invalid();
    int on = 0;
    for (const char c : text) {
        if (c == '1') {
            ++on;
        } else if (c != '0') {
            throw StandaloneAudioDevicePreferences::invalid();
        }
    }
    if (on > maximum_mask_channels) throw StandaloneAudioDevicePreferences::invalid();
    return text;
}

double number_member(const json::Object& object, const char* key) {
    const json::Value& value = member(object, key);
    if (!value.isNumber()) throw StandaloneAudioDevicePreferences::invalid();
    return value.asNumber();
}

juce::String juce_text(const std::string& text) {
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

bool parent_is_link(const juce::File& file) {
    struct stat info {};
    const std::filesystem::path parent = backend::files::path(file.getParentDirectory());
    return ::lstat(parent.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

std::runtime_error StandaloneAudioDevicePreferences::invalid() {
    return std::runtime_error("Invalid standalone audio settings");
}

std::string StandaloneAudioDevicePreferences::serialize(const juce::AudioDeviceManager& manager,
                                                        const juce::XmlElement& state) {
    const juce::AudioDeviceManager::AudioDeviceSetup setup = manager.getAudioDeviceSetup();
    json::Object object;
    object.emplace("schemaVersion", json::Value(1));
    object.emplace("deviceType", json::Value(utf8(state.getStringAttribute("deviceType"))));
    object.emplace("input", json::Value(utf8(setup.inputDeviceName)));
    object.emplace("output", json::Value(utf8(setup.outputDeviceName)));
    object.emplace("inputChannels", json::Value(mask_text(setup.inputDeviceName, setup.inputChannels)));
    object.emplace("outputChannels", json::Value(mask_text(setup.outputDeviceName, setup.outputChannels)));
    object.emplace("sampleRate", json::Value(setup.sampleRate));
    object.emplace("bufferSize", json::Value(setup.bufferSize));
    return json::stringify(json::Value(std::move(object)));
}

std::unique_ptr<juce::XmlElement> StandaloneAudioDevicePreferences::to_setup(const std::string& text) {
    if (text.size() > maximum_file_bytes) throw invalid();
    const json::Value root = json::parse(text, 2);
    if (!root.isObject()) throw invalid();
    const json::Object& object = root.asObject();

    const json::Value& schema = member(object, "schemaVersion");
    if (!schema.hasCanonicalUnsignedIntegerSyntax() || schema.asNumber() != 1) throw invalid();
    if (object.size() != 8) throw invalid();

    const std::string type = name_member(object, "deviceType");
    const std::string input = name_member(object, "input");
    const std::string output = name_member(object, "output");
    const std::string input_mask = mask_member(object, "inputChannels");
    const std::string output_mask = mask_member(object, "outputChannels");
    const double rate = number_member(object, "sampleRate");
    const json::Value& buffer = member(object, "bufferSize");
    if (!buffer.isNumber()) throw invalid();

    if (type.empty()) throw invalid();
    if (input.empty() && input_mask != "0") throw invalid();
    if (output.empty() && output_mask != "0") throw invalid();
    if (!std::isfinite(rate) || !(rate == 0 || (rate >= 8000 && rate <= 768000))) throw invalid();
    if (!buffer.hasCanonicalUnsignedIntegerSyntax() || buffer.asNumber() > maximum_buffer_size) throw invalid();

    auto setup = std::make_unique<juce::XmlElement>("DEVICESETUP");
    setup->setAttribute("deviceType", juce_text(type));
    setup->setAttribute("audioInputDeviceName", juce_text(input));
    setup->setAttribute("audioOutputDeviceName", juce_text(output));
    setup->setAttribute("audioDeviceInChans", juce_text(input_mask));
    setup->setAttribute("audioDeviceOutChans", juce_text(output_mask));
    setup->setAttribute("audioDeviceRate", rate);
    setup->setAttribute("audioDeviceBufferSize", static_cast<int>(buffer.asNumber()));
    return setup;
}

std::unique_ptr<juce::XmlElement> StandaloneAudioDevicePreferences::read() const {
    const std::filesystem::path where = backend::files::path(file);
    struct stat info {};
    if (::lstat(where.c_str(), &info) != 0) {
        if (errno == ENOENT) return nullptr;
        throw invalid();
    }
    if (parent_is_link(file)) throw invalid();
    const std::vector<std::uint8_t> bytes = backend::files::read(file, maximum_file_bytes);
    return to_setup(std::string(bytes.begin(), bytes.end()));
}

void StandaloneAudioDevicePreferences::save(const std::string& text) const {
    if (parent_is_link(file)) throw invalid();
    backend::files::publish(file, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace orvex::plugin
