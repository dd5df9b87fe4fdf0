// One pass over the Effects folder: usable effects and models in display order, the
// files that boards refer to but that are missing, and one note when something was
// invalid. Effect and asset files are sized, never read or hashed.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "app/library/library_files.hpp"
#include "app/library/local_effect_library.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;
namespace renderers = orvex::appliance::model_renderers;

constexpr unsigned entry_cap = 16384;
constexpr std::size_t collect_cap = 4096;
constexpr std::size_t missing_name_cap = 4096;

constexpr const char* note_unavailable = "Local library is unavailable or is not a regular directory.";
constexpr const char* note_unfinished = "Local library scan could not finish. Check directory access and refresh.";
constexpr const char* note_invalid_model = "Some local model records were invalid. Existing boards and files are retained.";
constexpr const char* note_missing_model =
    "Some local models are missing their exact renderer or asset. Reimport to repair; existing boards are retained.";
constexpr const char* note_labels = "Some local labels were invalid; those effects retain generic controls.";
constexpr const char* note_default_record =
    "Some catalog associations were invalid; generic presentation is retained for those effects.";
constexpr const char* note_identity_record =
    "Some catalog associations were invalid; existing effects and files are retained.";

bool is_renderer(const std::string& stem) {
    return stem == renderers::first_ir_renderer_identity() || stem == renderers::nam_renderer_identity();
}

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Text of a name file: printable bytes that are valid UTF-8, trimmed.
std::optional<juce::String> printable_utf8(const std::string& bytes) {
    for (const unsigned char c : bytes) {
        if (c < 32 || c == 127) return std::nullopt;
    }
    if (!juce::CharPointer_UTF8::isValidString(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
    return juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size())).trim();
}

void add_missing(std::vector<orvex::appliance::AssetReference>& list, const orvex::appliance::AssetReference& asset) {
    if (std::find(list.begin(), list.end(), asset) == list.end()) list.push_back(asset);
}

}  // namespace

LibraryScan LocalEffectLibrary::scan(unsigned maximum_entries,
                                     std::span<const orvex::appliance::AssetReference> assets) const {
    LibraryScan result;
    const fs::path asset_folder = assets_root();

    // 1. The boards' asset references.
    for (const auto& asset : assets) {
        if (asset.kind != "nam" && asset.kind != "namb" && asset.kind != "ir") continue;
        orvex::appliance::validate_asset(asset);
        if (library_files::absent(asset_folder / (asset.sha256 + orvex::appliance::asset_extension(asset.kind)))) {
            add_missing(result.missing_assets, asset);
        }
    }

    // 2. The folder itself.
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0) {
        if (errno != ENOENT) result.note = note_unavailable;
        return result;
    }
    if (!S_ISDIR(info.st_mode)) {
        result.note = note_unavailable;
        return result;
    }
    // What killed imports left behind goes first (never listed, never fails the scan).
    (void)sweep_stale_imports();

    // 3. One pass over the entries.
    const unsigned limit = std::min(maximum_entries, entry_cap);
    std::vector<LibraryEffect> effects;
    std::vector<LibraryEffect> pending;  // catalog-bound entries from per-identity records
    std::error_code error;
    fs::directory_iterator it(root, fs::directory_options::none, error);
    if (error) result.note = note_unfinished;
    unsigned visited = 0;
    const fs::directory_iterator end;
    while (!error && it != end && visited < limit && effects.size() + pending.size() < collect_cap) {
        ++visited;
        const fs::path path = it->path();
        const std::string file_name = path.filename().string();
        const std::string stem = path.stem().string();
        const std::string ext = path.extension().string();

        if (ext == ".name") {
            if (orvex::appliance::is_lower_hex_sha256(stem) && !is_renderer(stem) &&
                result.missing_effect_names.size() < missing_name_cap &&
                library_files::absent(root / (stem + ".so")) && result.missing_effect_names.count(stem) == 0) {
                if (const auto bytes = library_files::read_bounded(path, 1, 128)) {
                    if (const auto name = printable_utf8(*bytes); name && name->isNotEmpty()) {
                        result.missing_effect_names.emplace(stem, *name);
                    }
                }
            }
        } else if (ends_with(file_name, ".orvexcatalog.json")) {
            const bool default_record =
                file_name.size() >= 64 && file_name == file_name.substr(0, 64) + ".orvexcatalog.json";
            if (!default_record) {
                try {
                    const auto binding =
                        std::make_shared<const orvex::catalog::Binding>(read_catalog_binding(as_file(path)));
                    if (file_name != catalog_record_name(*binding) || !contains(binding->effect_sha256)) {
                        throw std::runtime_error("unbound catalog record");
                    }
                    LibraryEffect entry;
                    entry.id = binding->effect_sha256;
                    entry.name = juce::String::fromUTF8(binding->effect.name.data(),
                                                        static_cast<int>(binding->effect.name.size()));
                    entry.binding = binding;
                    pending.push_back(std::move(entry));
                } catch (const std::exception&) {
                    result.note = note_identity_record;
                }
            }
        } else if (ends_with(file_name, ".orvexmodel.json")) {
            std::optional<LibraryEffect> entry;
            try {
                LibraryEffect read = model_entry(read_preset(as_file(path)));
                if (file_name != model_record_name(read)) throw std::runtime_error("renamed model record");
                read.presentation = backend::load_model_presentation(*this, read);
                entry = std::move(read);
            } catch (const std::exception&) {
                result.note = note_invalid_model;
            }
            if (entry) {
                const auto& asset = *entry->asset;
                const fs::path asset_file = asset_folder / (asset.sha256 + orvex::appliance::asset_extension(asset.kind));
                const auto size = library_files::regular_file_size(asset_file);
                const bool usable = contains(entry->id) && size && *size >= 1 &&
                                    *size <= orvex::appliance::asset_size_limit(asset.kind) &&
                                    *size == asset.size_bytes;
                if (usable) {
                    effects.push_back(std::move(*entry));
                } else {
                    result.note = note_missing_model;
                    if (library_files::absent(asset_file)) {
                        add_missing(result.missing_assets, asset);
                        const juce::String name = entry->name.trim();
                        if (name.isNotEmpty()) result.missing_models.push_back({entry->id, asset, name});
                    }
                }
            }
        } else if (ext == ".so") {
            const auto size = library_files::regular_file_size(path);
            if (orvex::appliance::is_lower_hex_sha256(stem) && size && *size >= 1 && *size <= maximum_effect_bytes &&
                !is_renderer(stem)) {
                LibraryEffect entry;
                entry.id = stem;
                juce::String candidate;
                if (const auto text = library_files::read_bounded(root / (stem + ".name"), 1, 128)) {
                    candidate = juce::String::fromUTF8(text->data(), static_cast<int>(text->size()));
                }
                entry.name = safe_display_name(candidate, stem);
                const fs::path labels = root / (stem + ".orvexeffect.json");
                if (library_files::exists_following_links(labels)) {
                    try {
                        auto descriptor = read_descriptor(as_file(labels));
                        if (descriptor.effect_sha256 != stem) throw std::runtime_error("labels of another effect");
                        entry.name = juce::String::fromUTF8(descriptor.name.data(),
                                                            static_cast<int>(descriptor.name.size()));
                        entry.descriptor = std::move(descriptor);
                    } catch (const std::exception&) {
                        result.note = note_labels;
                    }
                }
                const fs::path record = root / (stem + ".orvexcatalog.json");
                if (library_files::exists_following_links(record)) {
                    try {
                        auto binding = std::make_shared<const orvex::catalog::Binding>(read_catalog_binding(as_file(record)));
                        if (binding->effect_sha256 != stem) throw std::runtime_error("record of another effect");
                        entry.name = juce::String::fromUTF8(binding->effect.name.data(),
                                                            static_cast<int>(binding->effect.name.size()));
                        entry.binding = std::move(binding);
                        entry.default_binding = true;
                    } catch (const std::exception&) {
                        result.note = note_default_record;
                    }
                }
                effects.push_back(std::move(entry));
            }
        }
        it.increment(error);
        if (error) result.note = note_unfinished;
    }

    // 4. Whether a limit stopped the pass.
    result.partial = !error && it != end;

    // 5. Merge catalog-bound entries with the plain ones.
    std::set<std::string> presented;
    std::map<std::string, orvex::presentation::Descriptor> descriptors;
    std::map<std::string, LibraryEffect> by_identity;
    for (auto& entry : effects) {
        if (entry.binding) presented.insert(entry.id);
        if (entry.descriptor) descriptors.emplace(entry.id, *entry.descriptor);
        const std::string identity = library_identity(entry);
        by_identity.emplace(identity, std::move(entry));
    }
    for (auto& entry : pending) {
        presented.insert(entry.id);
        if (const auto found = descriptors.find(entry.id); found != descriptors.end()) entry.descriptor = found->second;
        const std::string identity = library_identity(entry);
        if (const auto found = by_identity.find(identity); found != by_identity.end()) {
            entry.default_binding = found->second.default_binding;
        }
        by_identity.insert_or_assign(identity, std::move(entry));
    }
    result.effects.reserve(by_identity.size());
    for (auto& [identity, entry] : by_identity) {
        if (!entry.binding && !entry.asset && presented.count(entry.id) != 0) continue;
        result.effects.push_back(std::move(entry));
    }

    // 6. Display order.
    std::sort(result.effects.begin(), result.effects.end(), [](const LibraryEffect& a, const LibraryEffect& b) {
        const int order = a.name.compareIgnoreCase(b.name);
        if (order != 0) return order < 0;
        return library_identity(a) < library_identity(b);
    });
    return result;
}

std::vector<LibraryEffect> LocalEffectLibrary::entries() const { return scan(entry_cap, {}).effects; }

}  // namespace orvex::plugin
