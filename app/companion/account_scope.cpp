/*
 * Runs account actions for one customer session, pinned by account id and epoch when the scope is
 * built. Each call to execute checks that the session still matches, wraps the account's fetch in
 * a guard, dispatches the action and checks the session again before the reply leaves. State
 * carries over between calls: a lookup stores the effect that a later install must name, and the
 * first owned page stores the listing that later pages are cut from. Inner steps report trouble by
 * throwing, and execute turns that into an outcome.
 */
#include "app/companion/account_scope.hpp"

#include <juce_core/juce_core.h>

#include "app/account/owned_inventory.hpp"
#include "app/backend/acquisition.hpp"
#include "app/backend/errors.hpp"
#include "app/backend/settings.hpp"

namespace orvex::plugin::hosted_commerce::detail {

namespace {

// 30 minutes.
constexpr std::int64_t limited_lifetime_ms = 1800000;
constexpr std::uint64_t owned_detail_limit = 524288;
constexpr std::uint64_t catalog_effect_limit = 262144;

// Inside execute this ends as Outcome::failed; from the constructor it reaches the caller.
[[noreturn]] void invalid() { throw std::runtime_error("Invalid commerce operation"); }

bool served_elsewhere(Action action) noexcept {
    return tone_action(action) || action == Action::PresetDependency || action == Action::ModelArtwork ||
           action == Action::MobileExport;
}

// Keeps the six fields copied here and leaves the rest at their defaults, so the stored listing
// and its pages stay small.
catalog::Effect reduced(const catalog::Effect& effect) {
    catalog::Effect row;
    row.id = effect.id;
    row.guid = effect.guid;
    row.version = effect.version;
    row.name = effect.name;
    row.author = effect.author;
    row.category = effect.category;
    return row;
}

// The view borrows the bytes, so they must outlive its use.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool exact_effect(const Request& request, const catalog::Effect& effect) noexcept {
    return request.effect == effect.id && request.guid == effect.guid && request.version == effect.version;
}

backend::FetchFunction guarded_fetch(const Scope& scope, const backend::CustomerSession& session,
                                     const CancelFlag& cancel) {
    // Scope, session and flag are captured by reference, so the function must not outlive them;
    // execute keeps it within a single call.
    return [&scope, &session, &cancel](const backend::Request& request) -> std::vector<std::uint8_t> {
        const auto& account = scope.account();
        if (backend::cancelled(cancel) || !account->session_is_current(session)) invalid();
        try {
            return account->fetch(request);
        } catch (const backend::HttpFailure& failure) {
            if (failure.status != 401) throw;
            // A 401 without a bearer says nothing about the customer's session. Throwing another
            // type here makes execute answer failed instead of sign_in.
            if (request.bearer.empty()) throw std::runtime_error("Public commerce metadata is unavailable");
            account->reject_if_current(session);
            throw;
        }
    };
}

Scope::Scope(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library, bool limited)
    : account_(std::move(account)), library_(std::move(library)) {
    if (!account_) invalid();
    const auto session = account_->session_snapshot(nullptr);
    session_account_ = session.account_id;
    // The epoch is pinned beside the id, so the same account under a different epoch is refused
    // too.
    session_epoch_ = session.epoch;
    // A deadline_ of 0 means that the scope has no time limit; owned_page also reads it to tell a
    // limited scope.
    if (limited) deadline_ = juce::Time::currentTimeMillis() + limited_lifetime_ms;
}

Reply Scope::execute(const Request& request, const CancelFlag& cancel) {
    if (served_elsewhere(request.action)) return outcome_only(Outcome::failed);
    if (backend::cancelled(cancel) || (deadline_ != 0 && juce::Time::currentTimeMillis() >= deadline_))
        return outcome_only(Outcome::unavailable);
    try {
        // The subject is compared before a snapshot is taken, so a signed-out or changed account
        // is answered with sign_in without asking for a session.
        const auto subject = account_->current_subject();
        if (!subject || *subject != session_account_) return outcome_only(Outcome::sign_in);
        const backend::CustomerSession session = account_->session_snapshot(cancel);
        if (session.account_id != session_account_ || session.epoch != session_epoch_) return outcome_only(Outcome::sign_in);
        const auto fetch = guarded_fetch(*this, session, cancel);
        Reply reply = run(request, cancel, session, fetch);
        // The session may have ended or the flag been set while the action ran. The finished reply
        // is then dropped and the outcome is failed, even if the action itself succeeded.
        if (!account_->session_is_current(session) || backend::cancelled(cancel)) invalid();
        return reply;
    } catch (const backend::HttpFailure& failure) {
        return outcome_only(failure.status == 401 ? Outcome::sign_in : Outcome::failed);
    } catch (...) {
        return outcome_only(Outcome::failed);
    }
}

Reply Scope::run(const Request& request, const CancelFlag& cancel, const backend::CustomerSession& session,
                 const backend::FetchFunction& fetch) {
    switch (request.action) {
        case Action::LookUpEffect: return look_up(request, cancel, session, fetch);
        case Action::InstallEffect: return install(request, cancel, session, fetch);
        case Action::OwnedPage: return owned_page(request, cancel, session, fetch);
        case Action::AccountStatus:
            // The status action takes no effect, so a request that names one is refused. Reaching
            // done is itself the answer, as execute has already matched the session.
            if (request.effect != 0 || !request.guid.empty() || !request.version.empty()) invalid();
            return outcome_only(Outcome::done);
        default: return outcome_only(Outcome::failed);
    }
}

Reply Scope::look_up(const Request& request, const CancelFlag& cancel, const backend::CustomerSession& session,
                     const backend::FetchFunction& fetch) {
    const std::string id = std::to_string(request.effect);
    backend::Request fetch_request;
    fetch_request.cancel = cancel;
    catalog::Effect found;
    if (request.preferOwned) {
        fetch_request.resource = backend::Resource::desktop_customer_effect;
        fetch_request.url = backend::cloud_settings()->api_base + "/Purchases/desktop/effects/" + id;
        fetch_request.max_bytes = owned_detail_limit;
        fetch_request.bearer = session.access_token;
        const auto bytes = backend::fetch_checked(fetch, fetch_request);
        backend::clear_secret(fetch_request.bearer);
        found = backend::parse_owned_detail(std::string(text_of(bytes)));
    } else {
        fetch_request.resource = backend::Resource::public_catalog;
        fetch_request.url = backend::cloud_settings()->api_base + "/Effects/v2/" + id + "?withPedals=true";
        fetch_request.max_bytes = catalog_effect_limit;
        // The temporary byte vector lives until the end of this full expression, so the view stays
        // valid while it is parsed.
        found = catalog::parse_single_effect(text_of(backend::fetch_checked(fetch, fetch_request)));
    }
    // The state changes only after this test, so a failed lookup leaves the previously found
    // effect and its route in place.
    if (!exact_effect(request, found)) invalid();
    effect_ = std::move(found);
    owned_route_ = request.preferOwned;
    return outcome_only(Outcome::done);
}

Reply Scope::install(const Request& request, const CancelFlag& cancel, const backend::CustomerSession& session,
                     const backend::FetchFunction& fetch) {
    // Needs an earlier successful lookup of the same id, guid and version. The effect is kept
    // afterwards, so an install can be repeated without a new lookup.
    if (!effect_ || !exact_effect(request, *effect_)) invalid();
    backend::AcquisitionOptions options;
    options.owned_metadata = true;
    options.exact_version = true;
    // Follows the route of the lookup that found the effect, not the preferOwned of this request.
    options.desktop_listing = owned_route_;
    options.reuse_verified_copy = true;
    options.versioned = false;
    const auto result = backend::acquire_owned_effect(*effect_, session, library_, fetch, cancel, std::move(options));
    if (result.session_rejected) return outcome_only(Outcome::sign_in);
    if (!result.effect) invalid();
    Reply reply = outcome_only(Outcome::installed);
    reply.downloadedHash = result.effect->id;
    return reply;
}

Reply Scope::owned_page(const Request& request, const CancelFlag& cancel, const backend::CustomerSession& session,
                        const backend::FetchFunction& fetch) {
    if (deadline_ != 0) invalid();
    // Pages must be asked for in order: after offset 0 only the offset last handed out is
    // accepted, and 0 starts again at any time.
    if (request.ownedOffset != 0 && request.ownedOffset != next_offset_) invalid();
    if (request.ownedOffset == 0) {
        // Cleared before the fetch, so if that throws, no old rows remain and only offset 0 is
        // accepted next.
        owned_.clear();
        next_offset_ = 0;
        const auto inventory = backend::owned_inventory(session, fetch, cancel, backend::OwnedLibrarySource::desktop);
        // Offsets count the rows kept here, not those the inventory returned.
        for (const auto& effect : inventory.effects)
            if (owned_fields_valid(effect)) owned_.push_back(reduced(effect));
    }
    if (owned_.size() < request.ownedOffset) invalid();
    const std::size_t begin = request.ownedOffset;
    const std::size_t end = std::min(begin + owned_page_size, owned_.size());
    // With a page size of 48 and 100 rows, the pages are 0 to 48, 48 to 96 and 96 to 100, with
    // next offsets 48, 96 and 0. An empty listing gives one empty page and 0.
    const std::uint32_t next = end < owned_.size() ? static_cast<std::uint32_t>(end) : 0;
    Reply reply = outcome_only(Outcome::done);
    reply.ownedEffects = std::vector<catalog::Effect>(owned_.begin() + static_cast<std::ptrdiff_t>(begin),
                                                      owned_.begin() + static_cast<std::ptrdiff_t>(end));
    reply.nextOwnedOffset = static_cast<int>(next);
    next_offset_ = next;
    // After the last page the rows are released; next_offset_ is 0 by now, so repeating that
    // page's nonzero offset is refused.
    if (next == 0) owned_.clear();
    return reply;
}

}  // namespace orvex::plugin::hosted_commerce::detail
