#include "app/shell/window_size_file.hpp"

#include <cmath>

#include "app/backend/files.hpp"
#include "app/shell/data_folder.hpp"
#include "json/json.hpp"

namespace orvex::plugin::window_size {
namespace {

int integer_member(const json::Object& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.isNumber()) return 0;
    const double value = found->second.asNumber();
    if (!std::isfinite(value) || value != std::floor(value) || value < -1e9 || value > 1e9) return 0;
    return static_cast<int>(value);
}

}  // namespace

bool within_limits(Size size) noexcept {
    return size.width >= minimum_width && size.width <= maximum_width && size.height >= minimum_height &&
           size.height <= maximum_height;
}

juce::String file_name(juce::AudioProcessor::WrapperType wrapper) {
    switch (wrapper) {
        case juce::AudioProcessor::wrapperType_VST3:
            return "window-vst3-v1.json";
        case juce::AudioProcessor::wrapperType_AudioUnit:
            return "window-au-v1.json";
        default:
            return "window-v1.json";
    }
}

juce::File file_for(juce::AudioProcessor::WrapperType wrapper) {
    return shell::interface_folder().getChildFile(file_name(wrapper));
}

std::optional<Size> parse(const juce::String& text) {
    try {
        const std::string bytes = text.toStdString();
        if (bytes.size() > maximum_file_bytes) return std::nullopt;
        const json::Value root = json::parse(bytes, 1);
        if (!root.isObject()) return std::nullopt;
        const Size size{integer_member(root.asObject(), "width"), integer_member(root.asObject(), "height")};
        if (!within_limits(size)) return std::nullopt;
        return size;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Size> read(const juce::File& file) {
    try {
        const std::vector<std::uint8_t> bytes = backend::files::read(file, maximum_file_bytes);
        return parse(juce::String::fromUTF8(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
    } catch (...) {
        return std::nullopt;
    }
}

juce::String text_of(Size size) {
    auto* object = new juce::DynamicObject();
    object->setProperty("width", size.width);
    object->setProperty("height", size.height);
    const juce::String text = juce::JSON::toString(juce::var(object), false, 15);
    return text.replace("\r\n", "\n").replace("\n", "\r\n");
}

bool write(const juce::File& file, Size size) {
    try {
        const std::string text = text_of(size).toStdString();
        backend::files::publish(file, std::vector<std::uint8_t>(text.begin(), text.end()));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace orvex::plugin::window_size
