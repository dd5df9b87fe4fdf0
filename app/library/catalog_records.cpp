// Catalog records of local effects: the bindings that tie one installed effect file to
// catalog effect versions, published under an inter-process lock.
#include <mutex>
#include <stdexcept>

#include "app/library/library_files.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/backend/platform/exclusive_named_lock.hpp"

namespace orvex::plugin {

using backend::platform::ExclusiveNamedLock;
namespace {

namespace fs = std::filesystem;

constexpr library_files::PublishTexts record_texts{"Catalog association destination is not a regular file",
                                                   "Could not stage catalog association",
                                                   "Could not publish catalog association"};

bool names(const orvex::catalog::Binding& binding, const std::string& guid, const std::string& version) {
    return binding.effect.guid == guid && binding.effect.version == version;
}

// Writers of this process, then of every process.
ExclusiveNamedLock catalog_publication() {
    static std::mutex threads;
    return ExclusiveNamedLock(threads, "OrvexAudioDesktopCatalogPublication", 2000,
                              "Catalog association publication is busy");
}

}  // namespace

orvex::catalog::Binding LocalEffectLibrary::read_catalog_binding(const juce::File& file) {
    const auto bytes = library_files::read_bounded(as_path(file), 1, 262144);
    if (!bytes) throw std::runtime_error("Catalog association must be a bounded regular file");
    return orvex::catalog::Binding::from_json(*bytes);
}

std::optional<orvex::catalog::Binding> LocalEffectLibrary::catalog_binding(const std::string& hash,
                                                                           const std::string& guid,
                                                                           const std::string& version) const {
    if (!orvex::appliance::is_lower_hex_sha256(hash) || guid.empty() || guid.size() > 64 || version.size() > 64) {
        throw std::invalid_argument("Invalid catalog record identity");
    }
    const fs::path candidates[] = {root / (hash + "-" + catalog_suffix(guid, version) + ".orvexcatalog.json"),
                                   root / (hash + ".orvexcatalog.json")};
    for (const fs::path& candidate : candidates) {
        if (!library_files::exists_following_links(candidate)) continue;
        orvex::catalog::Binding binding = read_catalog_binding(as_file(candidate));
        if (binding.effect_sha256 == hash && names(binding, guid, version)) return binding;
    }
    return std::nullopt;
}

LibraryEffect LocalEffectLibrary::bind_catalog(const orvex::catalog::Binding& given) const {
    const std::string json = given.to_json();
    const auto binding = std::make_shared<const orvex::catalog::Binding>(orvex::catalog::Binding::from_json(json));
    if (!contains(binding->effect_sha256)) {
        throw std::runtime_error("Import the exact .so before associating its presentation");
    }
    (void)verify_effect(binding->effect_sha256);

    bool is_default = false;
    {
        const ExclusiveNamedLock lock = catalog_publication();
        library_files::publish_text(root / catalog_record_name(*binding), json, record_texts);
        const fs::path default_record = root / (binding->effect_sha256 + ".orvexcatalog.json");
        if (!library_files::exists_following_links(default_record) && library_files::absent(default_record)) {
            library_files::publish_text(default_record, json, record_texts);
            is_default = true;
        } else {
            try {
                const orvex::catalog::Binding stored = read_catalog_binding(as_file(default_record));
                if (names(stored, binding->effect.guid, binding->effect.version)) {
                    library_files::publish_text(default_record, json, record_texts);
                    is_default = true;
                }
            } catch (const std::exception&) {
                // An unreadable default record (a link, a damaged file) is left alone.
            }
        }
    }
    LibraryEffect entry;
    entry.id = binding->effect_sha256;
    entry.name = juce::String::fromUTF8(binding->effect.name.data(), static_cast<int>(binding->effect.name.size()));
    entry.binding = binding;
    entry.default_binding = is_default;
    return entry;
}

}  // namespace orvex::plugin
