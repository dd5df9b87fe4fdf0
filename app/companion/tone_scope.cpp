/*
 * Runs the three tone actions for one client as a small state machine: a begin opens a pick, its
 * callback turns the pick into a pack with a list of variants, and a download fetches one of them.
 * `execute` holds the lock, checks the request and turns exceptions into outcomes, so the steps
 * below it may throw. `pending_` carries the pick from begin to callback, `picked_` the imported
 * pack from callback to download, and `platform_` the chosen kind through both. A new begin drops
 * the earlier pick and pack.
 */
#include "app/companion/tone_scope.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/backend/errors.hpp"
#include "app/backend/request.hpp"
#include "app/companion/link_transport.hpp"
#include "app/library/model_images.hpp"
#include "app/library/model_library_workflow.hpp"
#include "app/library/model_payloads.hpp"

namespace orvex::plugin::hosted_commerce {

bool tone_value_valid(std::int32_t action, const std::string& tone) {
    return action >= tone_begin && action <= tone_download && detail::tone_value_valid(static_cast<Action>(action), tone);
}

namespace detail {
namespace {
// `execute` compares this text with a caught exception's message to answer signed out, so it must
// match the thrown wording exactly.
constexpr const char* session_missing = "Customer sign-in expired or was rejected";

Reply outcome(std::int32_t value) {
    Reply r;
    r.outcome = value;
    return r;
}

[[noreturn]] void invalid() { throw std::runtime_error("Invalid commerce operation"); }

// The browser partition of TONE3000's web views: one per sign-in (account and session
// epoch), shared by every tone scope of the process, so that one sign-in keeps its
// TONE3000 browser session across picks and a new sign-in starts a fresh one.
struct Partition {
    std::mutex mutex;
    std::weak_ptr<backend::CustomerAccount> account;
    std::uint64_t epoch = 0;
    std::string name;
};

std::string partition_for(const std::shared_ptr<backend::CustomerAccount>& account, std::uint64_t epoch) {
    static Partition* shared = new Partition();  // used until the process ends
    std::lock_guard lock(shared->mutex);
    // Once the remembered account is gone, lock() gives null, which differs from a live account,
    // so a new account gets a new name even at an equal epoch. For one account, epochs 3, 3, 4
    // give the same name twice, then a fresh one.
    if (shared->name.empty() || shared->account.lock() != account || shared->epoch != epoch) {
        shared->name = mint_token();
        shared->account = account;
        shared->epoch = epoch;
    }
    return shared->name;
}

// The byte limits of a variant's name and detail for a pack of `models` models.
std::pair<std::size_t, std::size_t> variant_limits(std::size_t models) {
    // Bigger packs get shorter texts to curb the reply's growth: 24 models take at most 24 * 512 =
    // 12288 bytes, 64 at most 64 * 344 = 22016, and larger packs 196 per model.
    if (models <= 24) return {256, 256};
    if (models <= 64) return {200, 144};
    return {120, 76};
}

bool same_kind(const backend::OwnedModel& model, backend::TonePlatform platform) {
    return model.ir() == (platform == backend::TonePlatform::ir);
}
}  // namespace

// `account_` copies the pointer that `workflow_` then moves from. Members initialise in the order
// the class declares them, so `account_` must be declared before `workflow_`.
ToneScope::ToneScope(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library,
                     backend::Tone3000Workflow::Entropy entropy)
    : account_(account), library_(std::move(library)), workflow_(std::move(account), true, std::move(entropy)) {}

Reply ToneScope::execute(const Request& request, const backend::CancelFlag& cancel) {
    const auto action = static_cast<std::int32_t>(request.action);
    if (action < tone_begin || action > tone_download) throw std::runtime_error("Invalid commerce operation");
    std::lock_guard lock(mutex_);
    // Checked under the lock, so a request cancelled while it waited for another action fails
    // without touching the pick.
    if (backend::cancelled(cancel) || !tone_value_valid(request.action, request.tone)) return outcome(outcome_failed);
    try {
        return run(request, cancel);
    } catch (const backend::HttpFailure& failure) {
        if (failure.status == 401) return outcome(outcome_signed_out);
        if (failure.status == 409) return outcome(outcome_stale);
        // A status 500 during a callback gives outcome 6 if the workflow was left uncertain,
        // otherwise 5.
        return outcome(unconfirmed(action) ? outcome_lost : outcome_failed);
    } catch (const backend::UnsupportedNamDeclaration&) {
        return outcome(outcome_unusable);
    } catch (const std::exception& error) {
        if (std::string_view(error.what()) == session_missing) return outcome(outcome_signed_out);
        return outcome(unconfirmed(action) ? outcome_lost : outcome_failed);
    }
}

bool ToneScope::unconfirmed(std::int32_t action) const {
    return action == tone_callback && workflow_.view().state == backend::ToneViewState::uncertain;
}

Reply ToneScope::run(const Request& request, const backend::CancelFlag& cancel) {
    if (!account_->view().signed_in) return outcome(outcome_signed_out);
    switch (static_cast<std::int32_t>(request.action)) {
        case tone_begin: return begin(request, cancel);
        case tone_callback: return complete(request, cancel);
        default: return download(request, cancel);
    }
}

Reply ToneScope::begin(const Request& request, const backend::CancelFlag& cancel) {
    // Cleared before the new pick starts: if the workflow's begin throws, a late callback or
    // download answers stale.
    workflow_.cancel(true);
    picked_.reset();
    pending_ = 0;
    platform_ = request.tone == "ir" ? backend::TonePlatform::ir : backend::TonePlatform::nam;
    backend::ToneLaunch launch = workflow_.begin(platform_, false, cancel);
    launch.browser_partition = partition_for(account_, workflow_.view().epoch);
    pending_ = launch.id;
    Reply r = outcome(outcome_done);
    r.toneLaunch = std::move(launch);
    return r;
}

Reply ToneScope::complete(const Request& request, const backend::CancelFlag& cancel) {
    // A callback that does not match leaves `pending_` set, so the right one can still follow.
    if (pending_ == 0 || !workflow_.matches_pending_callback(pending_, request.tone)) return outcome(outcome_stale);
    const std::uint64_t id = pending_;
    // Spent before the exchange, so a repeated callback is stale even when this one throws.
    pending_ = 0;
    backend::ToneView view = workflow_.complete(id, request.tone, cancel);
    // The user closed the TONE3000 sign-in.
    if (view.state == backend::ToneViewState::stopped) return outcome(outcome_done);
    if (view.state != backend::ToneViewState::selected) invalid();
    view = workflow_.import_selected(view, cancel);
    if (!view.pack) invalid();
    const backend::ModelPack& pack = *view.pack;
    const auto [name_limit, detail_limit] = variant_limits(pack.models.size());
    Reply r = outcome(outcome_done);
    for (const backend::OwnedModel& m : pack.models) {
        if (!same_kind(m, platform_)) continue;
        // Label "Bright" and author "Maker" give "Bright · Maker"; a label equal to the name is
        // left out, giving "Maker".
        std::string detail = m.label != m.name ? m.label : std::string();
        if (!m.author.empty()) {
            if (!detail.empty()) detail += " \xC2\xB7 ";
            detail += m.author;
        }
        ToneVariant v;
        v.id = m.guid;
        v.name = display_field(m.name, name_limit);
        v.detail = display_field(detail, detail_limit);
        v.preferred = m.guid == pack.defaultModelGuid;
        v.image = backend::public_model_image_reference(m.imageUrl);
        v.avatar = backend::public_model_image_reference(m.authorAvatarUrl);
        r.toneVariants.push_back(std::move(v));
    }
    // `picked_` is still empty here, so a pack without a model of the chosen kind leaves nothing
    // to download.
    if (r.toneVariants.empty()) invalid();
    backend::ModelLibraryView picked;
    picked.inventory.packs.push_back(pack);
    picked.account_key = view.account_key;
    picked.epoch = view.epoch;
    picked_ = std::move(picked);
    r.toneName = pack.name;
    return r;
}

Reply ToneScope::download(const Request& request, const backend::CancelFlag& cancel) {
    if (!picked_) return outcome(outcome_stale);
    const auto& models = picked_->inventory.packs.front().models;
    // The kind is checked again because `picked_` keeps the whole pack, including models the reply
    // left out.
    const auto found = std::find_if(models.begin(), models.end(), [&](const backend::OwnedModel& m) {
        return m.guid == request.tone && same_kind(m, platform_);
    });
    if (found == models.end()) invalid();
    const backend::ModelLibraryWorkflow library(account_, library_);
    LibraryEffect entry;
    // Any exception from the local lookup leads to a download.
    try {
        entry = library.local(*picked_, *found, cancel);
    } catch (...) {
        entry = library.download(*picked_, *found, cancel, {});
    }
    if (!entry.asset) invalid();
    ModelDownload d;
    d.renderer = entry.id;
    d.asset = *entry.asset;
    // Artwork is optional: a failure here empties the pending artwork and the model is still
    // delivered.
    try {
        d.artworkPending = library.schedule_discover_artwork(*picked_, *found, entry, cancel, {});
    } catch (...) {
        d.artworkPending.clear();
    }
    Reply r = outcome(outcome_done);
    r.modelDownload = std::move(d);
    return r;
}

}  // namespace detail
}  // namespace orvex::plugin::hosted_commerce
