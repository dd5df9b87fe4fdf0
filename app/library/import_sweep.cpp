// What killed imports and downloads leave behind, swept at the next import or library scan
// (every start scans the library): staging copies in the Effects and Assets folders, a model
// record's staging file, the private folder in the system temporary folder that held the
// checked copy of a model, and in the Catalog folder the staged binary of an owned-effect
// download and the staging files of its catalog, receipts and artwork. Only what is old
// enough and that no live process holds locked is removed, whichever process (the
// application, a plug-in copy, orvex-engine-import) left it.

#include <string_view>

#include "app/backend/files.hpp"
#include "app/library/local_effect_library.hpp"
#include "catalog/import_staging.hpp"
#include "platform/private_files.hpp"

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;
namespace staging = orvex::appliance;

bool hex(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "<record>.orvexmodel_temp<hex>.json": the staging name of a model record written by
// earlier versions of the application, which held no lock on it.
bool earlier_record_staging(std::string_view name) {
    constexpr std::string_view marker = ".orvexmodel_temp", suffix = ".json";
    const auto at = name.find(marker);
    if (at == std::string_view::npos || !name.ends_with(suffix)) return false;
    const std::size_t digits = at + marker.size();
    if (digits + suffix.size() > name.size()) return false;
    return hex(name.substr(digits, name.size() - suffix.size() - digits));
}

bool library_staging(std::string_view name) {
    return staging::is_import_staging_name(name) || backend::files::is_staging_name(name) ||
           earlier_record_staging(name);
}

// Earlier versions staged a model's checked copy in "orvex-engine-XXXXXX" without a lock;
// that prefix also names other private folders, so only a folder holding nothing but the
// staged copy (or the staged renderer) counts as an import's.
bool earlier_import_folder(const fs::path& folder) {
    if (!folder.filename().string().starts_with("orvex-engine-")) return false;
    std::error_code error;
    int count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool staged =
            name == "source.nam" || name == "source.namb" || name == "source.wav" || name == ".renderer-stage.so";
        if (++count > 1 || !staged || it->is_symlink(error) || !it->is_regular_file(error)) return false;
    }
    return !error && count == 1;
}

// "owned-effect-<16 hex>.so": the file an owned-effect download stages its binary in before
// the import. It is written once the whole binary has arrived and removed when the import
// ends, seconds later, far inside the age a sweep waits for.
bool owned_download_staging(std::string_view name) {
    constexpr std::string_view prefix = "owned-effect-", suffix = ".so";
    return name.size() == prefix.size() + 16 + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
           hex(name.substr(prefix.size(), 16));
}

bool download_staging(std::string_view name) {
    return backend::files::is_staging_name(name) || owned_download_staging(name);
}

bool import_folder(const fs::path& folder) {
    return folder.filename().string().starts_with(import_stage_prefix) || earlier_import_folder(folder);
}

}  // namespace

std::size_t LocalEffectLibrary::sweep_stale_imports(std::chrono::seconds age) const noexcept {
    std::size_t removed = staging::sweep_stale_files(root, library_staging, age);
    removed += staging::sweep_stale_files(assets_root(), staging::is_import_staging_name, age);
    removed += staging::sweep_stale_folders(fs::path(orvex::appliance::detail::private_temp_root), import_folder, age);
    const fs::path catalog = root.parent_path() / "Catalog";
    removed += staging::sweep_stale_files(catalog, backend::files::is_staging_name, age);
    removed += staging::sweep_stale_files(catalog / "Incoming", download_staging, age);
    removed += staging::sweep_stale_files(catalog / "Downloads", backend::files::is_staging_name, age);
    removed += staging::sweep_stale_files(catalog / "Artwork", backend::files::is_staging_name, age);
    return removed;
}

}  // namespace orvex::plugin
