// The cloud presets store: checked requests under the browsing session, the page cache, and
// the exact-dependency checks before a shared board becomes a local one.

#include "app/account/cloud_presets.hpp"

#include <set>

#include "app/backend/download_receipts.hpp"
#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/fx_builder/builder_account_key.hpp"
#include "app/library/preset_library.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPageLimit = 16777216;
constexpr std::uint64_t kPresetLimit = 1048576;
constexpr std::uint64_t kEffectLimit = 262144;

[[noreturn]] void refuse_store() { throw std::runtime_error(cloud_preset_refusal); }

// Absent, or a real folder (never a link or a file).
bool absent_or_folder(const fs::path& path) {
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    if (error && status.type() != fs::file_type::not_found) return false;
    return status.type() == fs::file_type::not_found || status.type() == fs::file_type::directory;
}

std::string page_json(const CloudView& view) {
    json::Array items;
    for (auto const& preset : view.presets) items.push_back(json::parse(preset.to_json(), 64));
    auto const n = [](std::uint64_t v) { return json::Value(static_cast<double>(v), true); };
    return json::stringify(json::Value(json::Object{
        {"items", json::Value(std::move(items))},
        {"totalCount", n(view.total_count)},
        {"page", n(view.page)},
        {"pageSize", n(cloud_page_size)},
        {"totalPages", n((view.total_count + 19) / 20)},
        {"hasNextPage", json::Value(static_cast<std::uint64_t>(view.page) * 20 < view.total_count)},
        {"hasPreviousPage", json::Value(view.page >= 2)},
    }));
}

std::string catalog_path(const std::string& guid) { return "/effects/v2/by-guid/" + guid + "?withPedals=true"; }

}  // namespace

CloudPresets::CloudPresets(std::shared_ptr<CustomerAccount> account, LocalEffectLibrary library)
    : account_(std::move(account)), library_(std::move(library)), cache_(library_.data_root() / "Cloud") {
    if (account_ == nullptr) refuse_store();
}

fs::path CloudPresets::page_file(const std::string& account_key, std::uint32_t page) const {
    return cache_ / account_key / ("page-" + std::to_string(page) + "-v1.json");
}

bool CloudPresets::active(const CustomerSession& session, const CancelFlag& cancel) const {
    if ((cancel != nullptr && cancel->load()) || !account_->session_is_current(session)) refuse_store();
    return true;
}

std::string CloudPresets::request(Resource kind, const std::string& path, std::uint64_t limit,
                                  const CustomerSession& session, const CancelFlag& cancel) const {
    active(session, cancel);
    CustomerSession snapshot = account_->session_snapshot(cancel);
    active(session, cancel);
    Request r;
    r.resource = kind;
    r.url = cloud_settings()->api_base + path;
    r.max_bytes = limit;
    r.bearer = snapshot.access_token;
    r.cancel = cancel;
    struct Wipe {
        std::string& token;
        ~Wipe() { clear_secret(token); }
    } wipe{r.bearer};
    std::vector<std::uint8_t> body;
    try {
        body = fetch_checked(account_->fetch, r);
    } catch (const HttpFailure& failure) {
        if (failure.status == 401) account_->reject_if_current(snapshot);
        throw;
    }
    active(session, cancel);
    return std::string(body.begin(), body.end());
}

CloudView CloudPresets::read_cache(CloudView view, std::uint32_t page, const CustomerSession& session,
                                   const CancelFlag& cancel) const {
    active(session, cancel);
    auto const bytes = files::read(files::file(page_file(view.account_key, page)), kPageLimit);
    CloudPage cached = parse_cloud_page(std::string(bytes.begin(), bytes.end()), page);
    view.page = cached.page;
    view.total_count = cached.total_count;
    view.presets = std::move(cached.presets);
    view.saved = true;
    view.status = cloud_texts::saved_offline;
    return view;
}

void CloudPresets::write_cache(const CloudView& view) const {
    std::string const text = page_json(view);
    files::publish(files::file(page_file(view.account_key, view.page)), std::vector<std::uint8_t>(text.begin(), text.end()));
}

CloudView CloudPresets::browse(std::uint32_t page, CancelFlag cancel) const {
    if (page < 1 || page > cloud_max_page) refuse_store();
    CustomerSession session = account_->session_snapshot(cancel);
    CloudView view;
    view.account_key = builder_account_key(session);
    view.epoch = session.epoch;
    if (!absent_or_folder(cache_) || !absent_or_folder(cache_ / view.account_key)) refuse_store();

    CloudPage online;
    try {
        online = parse_cloud_page(request(Resource::cloud_preset_list,
                                          "/api/presets/cloud?sort=recent&page=" + std::to_string(page) + "&pageSize=20",
                                          kPageLimit, session, cancel),
                                  page);
    } catch (const InvalidEffectVersion&) {
        CloudView cached = read_cache(view, page, session, cancel);
        cached.status = cloud_texts::saved_invalid_version;
        return cached;
    } catch (const HttpFailure& failure) {
        if (failure.status == 401) throw;
        return read_cache(view, page, session, cancel);
    } catch (...) {
        return read_cache(view, page, session, cancel);
    }
    view.page = online.page;
    view.total_count = online.total_count;
    view.presets = std::move(online.presets);
    active(session, cancel);
    if (page >= 2 && view.presets.empty()) {
        CloudView first = browse(1, cancel);
        if (first.account_key != view.account_key || first.epoch != view.epoch) refuse_store();
        if (!first.saved) first.status = cloud_texts::changed;
        return first;
    }
    try {
        write_cache(view);
    } catch (...) {
        view.status = cloud_texts::not_cached;
    }
    return view;
}

pedalboard::Preset CloudPresets::prepare(const CloudView& view, const CloudPreset& preset, CancelFlag cancel) const {
    CustomerSession session = account_->session_snapshot(cancel);
    if (view.account_key != builder_account_key(session) || view.epoch != session.epoch || !preset.supported) refuse_store();
    std::string const fingerprint = preset.fingerprint();
    bool listed = false;
    for (auto const& p : view.presets) listed = listed || (p.id == preset.id && p.fingerprint() == fingerprint);
    if (!listed) refuse_store();

    auto const fetch_preset = [&] {
        return parse_cloud_preset(request(Resource::cloud_preset, "/api/presets/cloud/" + preset.id, kPresetLimit, session, cancel));
    };
    CloudPreset const fetched = fetch_preset();
    if (fetched.id != preset.id || fetched.fingerprint() != fingerprint) refuse_store();

    std::vector<catalog::Effect> records;
    for (auto const& pedal : fetched.pedals) {
        auto record = catalog::parse_single_effect(
            request(Resource::fx_published_effect, catalog_path(pedal.effect.guid), kEffectLimit, session, cancel));
        if (record.guid != pedal.effect.guid || record.id != pedal.effect.id || record.version != pedal.effect.version)
            refuse_store();
        records.push_back(std::move(record));
    }

    auto const local = DownloadReceipts(library_).reconcile(records, cancel, 536870912, 64);
    std::vector<LibraryEffect> effects;
    juce::StringArray missing;
    std::set<std::pair<std::string, std::string>> named;
    for (auto const& record : records) {
        auto const found = local.find(record.guid);
        if (found != local.end() && found->second.state == LocalDownloadState::Verified && found->second.effect) {
            LibraryEffect entry = *found->second.effect;
            if (entry.binding == nullptr || !entry.binding->owned_download) refuse_store();
            auto binding = std::make_shared<catalog::Binding>();
            binding->effect_sha256 = entry.id;
            binding->effect = record;
            binding->owned_download = true;
            entry.binding = std::move(binding);
            effects.push_back(std::move(entry));
        } else if (named.emplace(record.guid, record.version).second) {
            missing.add(cloud_effect_edition(record));
        }
    }
    if (!missing.isEmpty()) throw MissingCloudEffects(missing);
    pedalboard::Preset board = convert_cloud_preset(fetched, effects);

    if (fetch_preset().fingerprint() != fetched.fingerprint()) refuse_store();
    for (auto const& record : records) {
        auto again = catalog::parse_single_effect(
            request(Resource::fx_published_effect, catalog_path(record.guid), kEffectLimit, session, cancel));
        if (again.to_json() != record.to_json()) refuse_store();
    }
    active(session, cancel);
    return board;
}

juce::File CloudPresets::import_copy(const CloudView& view, const CloudPreset& preset, CancelFlag cancel) const {
    CustomerSession session = account_->session_snapshot(cancel);
    pedalboard::Preset board = prepare(view, preset, cancel);
    juce::File saved;
    account_->publish_if_current(
        session, [&] { saved = PresetLibrary(files::file(library_.data_root() / "Presets")).save_copy(board); }, cancel);
    return saved;
}

}  // namespace orvex::plugin::backend
