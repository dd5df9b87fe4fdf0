/*
 * Finds which of a proposal's dependencies are not verified locally and fetches them one at a
 * time. The review comes first and its list is passed to the download, which derives the plan's
 * dependencies again and refuses a list that no longer matches. Both steps hold one session
 * snapshot and compare it repeatedly with the selection and the live account. Failures before the
 * download loop are thrown; inside the loop they are counted in the result, and the loop goes on
 * unless the sign-in was rejected, the run was cancelled or the session changed.
 */
#include "app/preset_builder/dependency_download.hpp"

#include <algorithm>
#include <optional>

#include "app/account/owned_inventory.hpp"
#include "app/backend/acquisition.hpp"
#include "app/backend/errors.hpp"
#include "app/backend/settings.hpp"
#include "app/library/model_library_workflow.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"

namespace orvex::plugin::preset_builder {
namespace {

using backend::CancelFlag;
using backend::CustomerAccount;
using backend::CustomerSession;
using backend::HttpFailure;
using backend::PresetBuilderSelection;

constexpr unsigned kScanLimit = 16384;
constexpr std::size_t kMostDependencies = 8;

[[noreturn]] void changed() { throw LocalResolutionError(LocalFailure::changed); }

// A null flag means the run cannot be cancelled.
bool cancelled(CancelFlag const& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

// Cancellation and a session that no longer fits the selection both end in the same changed
// failure, so callers need only one check before each step.
void bound_session(PresetBuilderSelection const& selection, CustomerSession const& session, CancelFlag const& cancel) {
    auto const key = preset_account_key(session);
    if (cancelled(cancel) || key != selection.account || selection.epoch != session.epoch) changed();
}

// Trimmed and lower-cased because validated_runtime compares it exactly with the manifest's user
// id.
std::string authenticated_owner(CustomerAccount& account) {
    return juce::String::fromUTF8(account.view().email.c_str()).trim().toLowerCase().toStdString();
}

// Only the first failing name is kept; later failures just raise the count.
void note_failure(DependencyDownloadResult& result, PlanDependency const& dependency) {
    ++result.failed;
    if (result.first_failure.empty()) result.first_failure = dependency.name;
}

LibraryScan scan(LocalEffectLibrary const& library) { return library.scan(kScanLimit, {}); }

// The session snapshot of a run; its token is wiped however the run ends.
struct HeldSession {
    CustomerSession session;
    ~HeldSession() { backend::clear_secret(session.access_token); }
};

}  // namespace

// The service's base address is part of the digest input, so the same account id on two services
// gives two different keys.
std::string preset_account_key(CustomerSession const& session) {
    return backend::preset_digest(backend::cloud_settings()->api_base + "/preset-builder/" + session.account_id);
}

DependencyDownloadReview review_dependency_download(PresetBuilderSelection const& selection,
                                                    std::shared_ptr<CustomerAccount> const& account,
                                                    LocalEffectLibrary const& library, CancelFlag const& cancel) {
    if (!account) changed();
    HeldSession held{account->session_snapshot(cancel)};
    bound_session(selection, held.session, cancel);
    auto const dependencies = inspect_plan_dependencies(selection, authenticated_owner(*account));
    // One scan serves the whole review, since nothing is installed here. The download scans afresh
    // for each check because its own imports change the library.
    auto const local = scan(library);
    DependencyDownloadReview review;
    for (auto const& d : dependencies)
        if (!local_dependency_verified(d, library, local)) review.dependencies.push_back(d);
    // Checked again at the end, so a review made while the account changed is thrown away.
    if (!account->session_is_current(held.session)) changed();
    return review;
}

DependencyDownloadResult download_plan_dependencies(PresetBuilderSelection const& selection,
                                                    DependencyDownloadReview const& review,
                                                    std::shared_ptr<CustomerAccount> const& account,
                                                    LocalEffectLibrary const& library, CancelFlag const& cancel) {
    if (!account || review.dependencies.size() > kMostDependencies) changed();
    HeldSession held{account->session_snapshot(cancel)};
    auto const& session = held.session;
    bound_session(selection, session, cancel);
    auto const owner = authenticated_owner(*account);
    // The review may be older than the selection's present state, so the plan is inspected again
    // and every reviewed entry must equal a current one in all its fields.
    auto const current = inspect_plan_dependencies(selection, owner);
    for (std::size_t i = 0; i < review.dependencies.size(); ++i) {
        auto const& d = review.dependencies[i];
        // Each entry must occur once: a list A, A counts 2 for A and is refused.
        if (std::count(review.dependencies.begin(), review.dependencies.end(), d) != 1) changed();
        if (std::find(current.begin(), current.end(), d) == current.end()) changed();
    }
    if (!account->session_is_current(session)) changed();

    DependencyDownloadResult result;
    backend::ModelLibraryWorkflow models(account, library);
    // Both listings are fetched on first need and reused, so a run with only models never asks for
    // the effect listing.
    std::optional<backend::OwnedInventory> listing;
    std::optional<backend::ModelLibraryView> model_view;
    for (auto const& d : review.dependencies) {
        try {
            bound_session(selection, session, cancel);
            if (!account->session_is_current(session)) changed();
            // Something installed since the review counts as completed without any request, so a
            // run can be repeated after a partial failure.
            if (local_dependency_verified(d, library, scan(library))) {
                ++result.completed;
                continue;
            }
            if (d.kind == AssetKind::effect) {
                // The listing and the download go out on a snapshot of the session, not under
                // the account's lock: the message thread asks the account meanwhile, and a
                // rejection drops the login only while it is still the one they used.
                CustomerSession const fresh = account->session_snapshot(cancel);
                try {
                    bound_session(selection, fresh, cancel);
                    if (!listing)
                        listing = backend::owned_inventory(fresh, account->fetch, cancel,
                                                           backend::OwnedLibrarySource::desktop_or_legacy);
                    auto const record = std::find_if(listing->effects.begin(), listing->effects.end(), [&](auto const& e) {
                        return e.guid == d.asset_id && e.version == d.version;
                    });
                    if (record == listing->effects.end()) changed();
                    // Wraps the account's fetch so that the session is checked before each request
                    // and an effect binary is hashed before the acquisition code receives it.
                    // Replies for other resources pass through unhashed. It captures locals by
                    // reference and must not outlive this block.
                    backend::FetchFunction verifying = [&](backend::Request const& request) {
                        bound_session(selection, fresh, cancel);
                        auto bytes = account->fetch(request);
                        if (request.resource == backend::Resource::owned_binary &&
                            backend::preset_digest(std::string_view(reinterpret_cast<char const*>(bytes.data()),
                                                                    bytes.size())) != d.binary_sha256)
                            changed();
                        return bytes;
                    };
                    backend::AcquisitionOptions options;
                    options.desktop_listing = listing->desktop;
                    auto const acquired = backend::acquire_owned_effect(*record, fresh, library, verifying, cancel, options);
                    // Acquisition reports a rejected session as a flag; throwing a 401 sends it
                    // down the same path as a rejection from the listing.
                    if (acquired.session_rejected)
                        throw HttpFailure(401, false, backend::PresetRequestLimit::none);
                    if (!acquired.effect || acquired.effect->id != d.binary_sha256 || !acquired.stage.empty()) changed();
                } catch (HttpFailure const& failure) {
                    // The account is told about the snapshot that was really used, then the error
                    // goes on to the outer handler, which ends the run.
                    if (failure.status == 401) account->reject_if_current(fresh);
                    throw;
                }
            } else {
                // If sync throws, model_view stays empty and the next model dependency tries
                // again.
                if (!model_view) model_view = models.sync(cancel);
                if (model_view->offline || !d.model) changed();
                backend::OwnedModel const* match = nullptr;
                // The library id, model id and tone id must all agree; the plan's digest and
                // format go to the download itself.
                for (auto const& pack : model_view->inventory.packs)
                    for (auto const& variant : pack.models)
                        if (variant.guid == d.asset_id && variant.tone3000ModelId == d.model->tone3000_model_id &&
                            variant.tone3000ToneId == d.model->tone3000_tone_id)
                            match = &variant;
                if (match == nullptr) changed();
                models.download_exact(*model_view, *match, d.binary_sha256, d.format, cancel, {});
            }
            if (!account->session_is_current(session)) changed();
            // Success is counted only after a new scan finds the item and verifies it, not merely
            // because the download returned.
            if (!local_dependency_verified(d, library, scan(library))) changed();
            ++result.completed;
        } catch (HttpFailure const& failure) {
            note_failure(result, d);
            // A rejected sign-in would fail every later item too, so the loop stops. With three
            // items, one done and the second rejected, the result is completed 1, failed 1, and
            // the third is in neither count.
            if (failure.status == 401) {
                result.sign_in_rejected = true;
                break;
            }
        } catch (std::exception const&) {
            note_failure(result, d);
            // A fault of one item does not stop the others; cancellation or a changed session
            // does, since each remaining item would fail the same check.
            if (cancelled(cancel) || !account->session_is_current(session)) break;
        }
    }
    return result;
}

}  // namespace orvex::plugin::preset_builder
