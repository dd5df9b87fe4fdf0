// The saved FX build executor of actions 19 to 21 over the FX build workflow.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "app/backend/errors.hpp"
#include "app/companion/action_executors.hpp"
#include "app/companion/codec_rules.hpp"
#include "app/companion/link_transport.hpp"
#include "app/companion/saved_build_scope.hpp"

namespace orvex::plugin::hosted_commerce::detail {

namespace {

// Serves both as the cut-off passed to display_field and as the upper bound of the printable
// check, so a row name never leaves here longer than 96.
constexpr std::size_t name_limit = 96;
constexpr const char* published_status = "published_private";

// The text never reaches the peer: execute catches the exception and answers Outcome::failed.
[[noreturn]] void invalid_saved_build() { throw std::runtime_error("Invalid commerce operation"); }

// Id and epoch must both match, so a session of the same account from an earlier epoch counts as
// ended. An empty current scope gives false.
bool current(backend::CustomerAccount& account, const backend::CustomerSession& session) {
    const auto scope = account.current_scope();
    return scope && scope->account_id == session.account_id && scope->epoch == session.epoch;
}

}  // namespace

// The two members are copied before the parameters are moved into workflow_. This relies on
// workflow_ being declared last in the class, since members are initialised in declaration order.
SavedBuildScope::SavedBuildScope(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library)
    : account_(account), library_(library), workflow_(std::move(account), std::move(library)) {}

void SavedBuildScope::clear() noexcept {
    selection_.reset();
    scope_.clear();
    drafts_.clear();
}

Reply SavedBuildScope::execute(const Request& request, const CancelFlag& cancel) {
    try {
        return run(request, cancel);
    } catch (const backend::HttpFailure& failure) {
        // Only a 401 asks for a new sign-in; other HTTP failures look like any other refusal.
        return outcome_only(failure.status == 401 ? Outcome::sign_in : Outcome::failed);
    } catch (...) {
        return outcome_only(Outcome::failed);
    }
}

Reply SavedBuildScope::run(const Request& request, const CancelFlag& cancel) {
    if (!saved_build_action(request.action) || !build_request_fields(request) || backend::cancelled(cancel)) invalid_saved_build();
    const backend::CustomerSession session = account_->session_snapshot(cancel);
    if (!current(*account_, session)) {
        clear();
        return outcome_only(Outcome::sign_in);
    }
    // Handled before the selection checks, because a new listing needs no open one and replaces
    // whatever was there.
    if (request.action == Action::SavedBuilds) return list(session, cancel);
    // A listing made for a session that has ended since is closed.
    if (selection_ && (selection_->first != session.account_id || selection_->second != session.epoch)) {
        clear();
        return outcome_only(Outcome::sign_in);
    }
    // The scope must equal the token of the latest listing, so a request made from an older page
    // gets no_context.
    if (!selection_ || request.buildScope != scope_) return outcome_only(Outcome::no_context);
    if (request.action == Action::SavedBuildConfirm) return outcome_only(Outcome::done);
    return install(request, session, cancel);
}

Reply SavedBuildScope::list(const backend::CustomerSession& session, const CancelFlag& cancel) {
    // Closing the old listing first means that a failure below leaves none open, and a later
    // confirm or install gets no_context.
    clear();
    std::vector<backend::RemoteDraft> listed = workflow_.list_saved_drafts(session, cancel);
    // The session may have ended or the request been cancelled while the drafts were fetched, so
    // both are checked again before anything is stored.
    if (!current(*account_, session) || backend::cancelled(cancel)) invalid_saved_build();
    SavedBuildPage page;
    page.scope = mint_token();
    std::vector<backend::RemoteDraft> kept;
    std::set<std::uint32_t> seen;
    for (const backend::RemoteDraft& draft : listed) {
        // Runs before the name check, so a repeated id fails the listing even if its row would
        // have been skipped.
        if (!seen.insert(draft.id).second) invalid_saved_build();  // the whole listing fails
        std::string name = display_field(draft.name, name_limit);
        // A draft whose name is empty or unprintable is left out of both the page and drafts_, so
        // its id cannot be installed either.
        if (!codec::printable_between(name, 1, name_limit)) continue;
        const bool published = draft.status == published_status;
        page.rows.push_back({draft.id, std::move(name), published});
        if (published) {
            backend::RemoteDraft entry;
            entry.id = draft.id;
            entry.veltrix_id = draft.veltrix_id;
            entry.status = draft.status;
            kept.push_back(std::move(entry));
        }
    }
    // State is stored only after the whole loop has passed. scope_ has to be copied before page is
    // moved into the reply.
    selection_ = std::make_pair(session.account_id, session.epoch);
    scope_ = page.scope;
    drafts_ = std::move(kept);
    Reply reply = outcome_only(Outcome::done);
    reply.savedBuilds = std::move(page);
    return reply;
}

Reply SavedBuildScope::install(const Request& request, const backend::CustomerSession& session,
                               const CancelFlag& cancel) {
    // drafts_ holds published entries only, so an unpublished or unlisted id ends in
    // Outcome::failed without reaching the workflow.
    const auto found = std::find_if(drafts_.begin(), drafts_.end(), [&](const backend::RemoteDraft& draft) {
        return draft.id == request.draft && draft.status == published_status;
    });
    if (found == drafts_.end()) return outcome_only(Outcome::failed);
    const LibraryEffect installed = workflow_.install_saved_private_build(session, *found, cancel);
    // The result counts only if it is an owned download of the very guid that was listed. A
    // session that ended or a cancel during the install also turns the answer into a failure,
    // although the workflow call has already returned.
    if (!installed.binding || !installed.binding->owned_download || installed.binding->effect.guid != found->veltrix_id ||
        !current(*account_, session) || backend::cancelled(cancel))
        invalid_saved_build();
    Reply reply = outcome_only(Outcome::done);
    reply.downloadedHash = installed.id;
    reply.installedBuild = pedalboard::CatalogIdentity{installed.binding->effect.guid, installed.binding->effect.version};
    return reply;
}

// Without an account there is no scope to build, so callers must be ready for a null pointer.
std::unique_ptr<ActionScope> make_saved_build_scope(const AccountPointer& account, const LocalEffectLibrary& library) {
    if (!account) return nullptr;
    return std::make_unique<ScopedActions<SavedBuildScope>>(account, library);
}

}  // namespace orvex::plugin::hosted_commerce::detail
