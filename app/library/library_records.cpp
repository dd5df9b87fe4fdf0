#include "app/library/local_effect_library.hpp"

#include "catalog/sha256.hpp"
#include "pedalboard/model_renderers.hpp"
#include "platform/data_folder.hpp"

namespace orvex::plugin {

std::filesystem::path LocalEffectLibrary::default_root() {
    const std::filesystem::path data = orvex::platform::user_data_folder();
    if (!data.empty()) return data / "Effects";
    return as_path(juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                       .getChildFile("Orvex Audio Desktop/Effects"));
}

std::filesystem::path as_path(const juce::File& file) {
    const std::string text = file.getFullPathName().toStdString();
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

juce::File as_file(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return juce::File(juce::String::fromUTF8(reinterpret_cast<const char*>(text.data()),
                                             static_cast<int>(text.size())));
}

std::string catalog_suffix(const std::string& guid, const std::string& version) {
    return orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_bytes(guid + '\n' + version));
}

std::string library_identity(const LibraryEffect& entry) {
    if (entry.asset) return entry.id + ":" + entry.asset->kind + ":" + entry.asset->sha256;
    if (entry.binding) {
        return entry.id + ":catalog:" + catalog_suffix(entry.binding->effect.guid, entry.binding->effect.version);
    }
    if (entry.catalog_identity) {
        return entry.id + ":catalog:" +
               catalog_suffix(entry.catalog_identity->catalogGuid, entry.catalog_identity->catalogVersion);
    }
    return entry.id;
}

std::string model_record_name(const LibraryEffect& entry) {
    const std::string kind = entry.asset ? entry.asset->kind : std::string();
    const std::string sha = entry.asset ? entry.asset->sha256 : std::string();
    return entry.id + "-" + kind + "-" + sha + ".orvexmodel.json";
}

std::string catalog_record_name(const orvex::catalog::Binding& binding) {
    return binding.effect_sha256 + "-" + catalog_suffix(binding.effect.guid, binding.effect.version) +
           ".orvexcatalog.json";
}

juce::String safe_display_name(const juce::String& candidate, const std::string& hash) {
    const juce::String trimmed = candidate.trim();
    bool printable = !trimmed.isEmpty() && trimmed.getNumBytesAsUTF8() <= 128;
    for (auto p = trimmed.getCharPointer(); printable && !p.isEmpty(); ++p) {
        const juce::juce_wchar c = *p;
        if (c < 32 || c == 127) printable = false;
    }
    if (printable) return trimmed;
    return "Effect " + juce::String(hash.substr(0, 8));
}

juce::String LibraryScan::missing_model_name(const orvex::pedalboard::Node& node) const {
    if (node.assets.size() != 1) return {};
    const auto& asset = node.assets.front();
    for (const auto& label : missing_models) {
        if (label.effect == node.effectSha256 && label.asset == asset) return label.name;
    }
    if (orvex::appliance::model_renderers::matches(node.effectSha256, asset.kind)) {
        for (const auto& missing : missing_assets) {
            if (missing == asset) return asset.kind == "ir" ? "Cabinet IR" : "NAM model";
        }
    }
    return {};
}

juce::String LibraryScan::missing_local_effect_name(const orvex::pedalboard::Node& node) const {
    if (partial || note.isNotEmpty() || !node.assets.empty() || node.catalogPresentation ||
        node.controlMapping.mode == orvex::appliance::ControlMappingMode::catalog_ranges) {
        return {};
    }
    const auto found = missing_effect_names.find(node.effectSha256);
    return found == missing_effect_names.end() ? juce::String() : found->second;
}

}  // namespace orvex::plugin
