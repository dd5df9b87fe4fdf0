// The local effect library: the user's folder of installed effects, neural models and
// impulse responses, shared by the application, plug-in copies in DAWs and the engine
// service (which resolves graph nodes by SHA-256 in the same content-addressed stores).
//
// Layout of the Effects folder (<hash> is 64 lower-case hexadecimal characters):
//   <hash>.so                         effect shared object, named by its SHA-256
//   <hash>.name                       its display name (UTF-8, no BOM, no line break)
//   <hash>.orvexeffect.json           control labels (presentation descriptor)
//   <hash>.orvexcatalog.json          default catalog record (a catalog binding)
//   <hash>-<suffix>.orvexcatalog.json per-identity catalog record
//   <id>-<kind>-<sha256>.orvexmodel.json model record: a one-node board preset
// Model and impulse-response files live in the sibling folder "Assets" of the data root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "catalog/import_staging.hpp"

#include "app/model/catalog_binding.hpp"
#include "app/model/presentation_descriptor.hpp"
#include "app/model/preset.hpp"
#include "app/library/model_presentation.hpp"
#include "catalog/asset_catalog.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin {

// The largest effect shared object the library imports or lists (128 MiB).
inline constexpr std::uint64_t maximum_effect_bytes = 134217728;

// One library entry: a plain effect, a catalog-bound effect or a model.
struct LibraryEffect {
    std::string id;  // SHA-256 of the effect .so; for a model the renderer that plays it
    juce::String name;
    std::optional<orvex::presentation::Descriptor> descriptor;
    std::shared_ptr<const orvex::catalog::Binding> binding;  // empty when unbound
    std::optional<orvex::appliance::AssetReference> asset;   // model entries only
    std::shared_ptr<const ModelPresentation> presentation;   // model entries only, may be empty
    bool default_binding = false;                            // `binding` is the default record
    // Catalog identity the entry stands for when it carries no stored binding; set only
    // by components other than the library.
    std::optional<orvex::pedalboard::CatalogIdentity> catalog_identity;
};

// A model record whose model file is missing.
struct MissingModelLabel {
    std::string effect;  // the model entry's id
    orvex::appliance::AssetReference asset;
    juce::String name;  // trimmed, never empty
};

// The result of one library scan.
struct LibraryScan {
    std::vector<LibraryEffect> effects;  // every usable entry, sorted
    bool partial = false;                // a limit stopped the scan before the folder's end
    juce::String note;                   // last partial-failure note, empty when none
    std::vector<orvex::appliance::AssetReference> missing_assets;
    std::vector<MissingModelLabel> missing_models;
    std::map<std::string, juce::String> missing_effect_names;

    // The name of the missing model a one-asset node refers to, or empty.
    juce::String missing_model_name(const orvex::pedalboard::Node& node) const;
    // The remembered name of a removed plain effect a node refers to, or empty.
    juce::String missing_local_effect_name(const orvex::pedalboard::Node& node) const;
};

struct LocalEffectLibrary {
    std::filesystem::path root;  // the Effects folder; its parent is the data root

    // "<data folder>/Effects" (orvex::platform::user_data_folder), or, for a user without
    // an account home, "Orvex Audio Desktop/Effects" under JUCE's user application-data
    // folder. Creates nothing.
    static std::filesystem::path default_root();

    std::filesystem::path data_root() const { return root.parent_path(); }
    std::filesystem::path assets_root() const { return data_root() / "Assets"; }

    // Imports (each may throw std::runtime_error with the user's text).
    // `name` is the display name to save for the effect; empty: the file's name.
    LibraryEffect import_effect(const juce::File& file, const juce::String& name = {}) const;
    LibraryEffect import_model(const juce::File& file, const juce::String& name,
                               orvex::appliance::ExistingAsset existing) const;
    LibraryEffect import_descriptor(const juce::File& file) const;
    static orvex::presentation::Descriptor read_descriptor(const juce::File& file);
    std::uint64_t verify_effect(const std::string& hash) const;
    bool contains(const std::string& hash) const;

    // Removes what killed imports left: unlocked staging files older than `age` in the
    // Effects and Assets folders and import folders in the system temporary folder. Run by
    // every import and scan; never fails. Returns how many it removed.
    std::size_t sweep_stale_imports(std::chrono::seconds age = orvex::appliance::stale_staging_age) const noexcept;

    // Scan of the Effects folder, visiting at most `maximum_entries` folder entries
    // (capped at 16384) and reporting which of `assets` are absent from the Assets folder.
    LibraryScan scan(unsigned maximum_entries, std::span<const orvex::appliance::AssetReference> assets) const;
    std::vector<LibraryEffect> entries() const;

    // Catalog records.
    std::optional<orvex::catalog::Binding> catalog_binding(const std::string& hash, const std::string& guid,
                                                           const std::string& version) const;
    LibraryEffect bind_catalog(const orvex::catalog::Binding& binding) const;
    static orvex::catalog::Binding read_catalog_binding(const juce::File& file);

    // Pedalboard files (".orvexboard.json" and model records).
    static orvex::pedalboard::Preset read_preset(const juce::File& file);
    static void save_preset(const juce::File& file, const orvex::pedalboard::Preset& preset);

    // The entry a model record describes (also checks that a node can be made of it).
    static LibraryEffect model_entry(const orvex::pedalboard::Preset& preset);
};

// The name of an import's private folder in the system temporary folder starts so.
inline constexpr const char* import_stage_prefix = "orvex-import-";

// Identity string by which pickers, favourites, the board and the builders compare entries.
std::string library_identity(const LibraryEffect& entry);
// Lower-case hex SHA-256 of guid, a line feed and version.
std::string catalog_suffix(const std::string& guid, const std::string& version);
// "<id>-<kind>-<asset sha256>.orvexmodel.json"
std::string model_record_name(const LibraryEffect& entry);
// "<effectSha256>-<catalog_suffix>.orvexcatalog.json"
std::string catalog_record_name(const orvex::catalog::Binding& binding);
// Trimmed candidate when it is 1 to 128 UTF-8 bytes without control characters, else
// "Effect " and the first 8 characters of `hash`.
juce::String safe_display_name(const juce::String& candidate, const std::string& hash);

// Throws std::runtime_error with the import's text unless `path` is an ARM32 little-endian
// ELF shared object of at most 128 MiB whose header tables and loadable segments lie
// inside the file.
void require_arm_elf(const std::filesystem::path& path);

// Board nodes from library entries.
orvex::pedalboard::Node new_effect_node(const LibraryEffect& entry);
bool matches_node(const LibraryEffect& entry, const orvex::pedalboard::Node& node);
float normalized_catalog_knob_default(const orvex::catalog::Knob& knob);

std::filesystem::path as_path(const juce::File& file);
juce::File as_file(const std::filesystem::path& path);

}  // namespace orvex::plugin
