// Views of the store, the freshness check of an action, and the operations that produce
// views without starting a generation: inspect, refresh, open and accept.
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "app/backend/files.hpp"
#include "app/preset_builder/workflow_frame.hpp"

namespace orvex::plugin::backend {

namespace fs = std::filesystem;

namespace {

// Limit handed to files::read when view loads a cached conversation: 2 MiB (2 * 1024 * 1024).
constexpr std::uint64_t kMaxViewedConversationBytes = 2097152;

char const* const kIdleStatus = "Refresh chats to load your account's Preset Builder. Planning never changes your current sound.";
char const* const kChatActionSaved = "Chat action saved. Retry the same action to confirm its result.";
char const* const kRequestSaved =
    "Your request is saved. Check progress to retrieve it without submitting another generation.";
char const* const kNoAsync = "This server lacks asynchronous generation. You can still open saved chats.";

using detail::AccountFrame;
using detail::WipedSession;
using detail::refuse_recovery;

// True for the two kinds that act on a chat itself. The status text then asks for a retry of the
// same action, while the other kinds, "selection" included, get the text about checking progress.
bool chat_action(PresetPendingRequest const& p) { return p.kind == "delete" || p.kind == "continue"; }

// Returns a pointer into c.versions, so it is valid only while that conversation lives and its
// list is unchanged. The first match wins, and null means that no version has this id.
PresetVersion const* version_of(PresetConversation const& c, std::string const& request_id) {
    for (auto const& v : c.versions)
        if (v.request_id == request_id) return &v;
    return nullptr;
}

// Moves a file aside to the first free "<stem>.set-aside-N<ext>" beside it, never
// replacing anything.
void set_aside(fs::path const& file) {
    // For state-v1.json the names tried are state-v1.set-aside-1.json, state-v1.set-aside-2.json
    // and so on. After 1000 taken names it gives up and leaves the file in place.
    for (int n = 1; n <= 1000; ++n) {
        auto target = file.parent_path() / (file.stem().string() + ".set-aside-" + std::to_string(n) + file.extension().string());
        // A hard link fails with EEXIST when the target name is taken, so testing the name and
        // claiming it are one step. A rename would silently replace an earlier set-aside file.
        if (::link(file.c_str(), target.c_str()) == 0) {
            // Between link and unlink the content has two names. If the unlink fails, both remain,
            // so nothing is lost, but the move counts as failed.
            if (::unlink(file.c_str()) != 0) refuse_recovery();
            return;
        }
        // Only a taken name leads to the next number; on other errors a new number would not help.
        if (errno != EEXIST) refuse_recovery();
    }
    refuse_recovery();
}

}  // namespace

// Builds a view from the given state and the account's files, without using client_. Capabilities
// and page are left unset, so callers that have them must fill them in. It fails when a chat is
// open but its cache cannot be read or parsed, which is the case view_repairing handles.
PresetBuilderView PresetBuilderWorkflow::view(CustomerSession const& session, State const& state) const {
    PresetBuilderView v;
    v.account = key(session);
    v.epoch = session.epoch;
    v.pending = state.pending;
    auto const account_folder = folder(session);
    std::error_code error;
    // symlink_status does not follow links, so a link named Plans does not count as a folder. With
    // the error_code overload a missing path gives false instead of an exception.
    v.has_plans = fs::symlink_status(files::path(account_folder.getChildFile("Plans")), error).type() == fs::file_type::directory;
    if (!state.current.empty()) {
        // A missing or unreadable cache says only that recovery is needed (`refresh` or
        // `open` fetch the chat again), not what the file system or the parser found.
        try {
            auto const bytes = files::read(account_folder.getChildFile("Conversations").getChildFile(state.current + ".json"),
                                           kMaxViewedConversationBytes);
            v.conversation = parse_preset_conversation(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
        } catch (std::exception const&) {
            refuse_recovery();
        }
    }
    // Only generation requests can show a requested stop here. It is read from the cached version
    // that the pending request names, and only while that version is still "pending".
    if (state.pending && v.conversation && state.pending->kind != "delete" && state.pending->kind != "continue" &&
        state.pending->kind != "selection") {
        auto const* version = version_of(*v.conversation, state.pending->version_request_id);
        v.stop_requested = version != nullptr && version->status == "pending" && version->stop_requested;
    }
    // The digest covers the account, the open chat's id, the pending request and the cached chat's
    // JSON, so a change in one of them makes an older view stale for approved. The epoch is not
    // part of it, which is why approved compares that separately.
    v.fingerprint = preset_digest(preset_state_text(v.account, state.current, state.pending) +
                                  (v.conversation ? v.conversation->json : std::string()));
    v.status = !state.pending ? kIdleStatus : chat_action(*state.pending) ? kChatActionSaved : kRequestSaved;
    return v;
}

// Checks that the page the user acted on still describes the store, by building a new view and
// comparing fingerprints. That build reads the cache file and fails if it is damaged, so open
// repairs the cache before calling this.
void PresetBuilderWorkflow::approved(PresetBuilderView const& shown, CustomerSession const& session,
                                     State const& state) const {
    need(shown.account == key(session) && shown.epoch == session.epoch &&
         shown.fingerprint == view(session, state).fingerprint);
}

PresetBuilderView PresetBuilderWorkflow::inspect(CancelFlag const& cancel) const {
    AccountFrame const frame(*this, cancel, nullptr);
    auto v = view(frame.session(), frame.state);
    // Comes after the local view is built, so the view is returned only if this call succeeds.
    client_.active(frame.session(), cancel);
    return v;
}

// Gives an empty state both when there is no saved text and when the text was refused by
// parse_state. In the second case the old file is kept under a set-aside name, so the next write
// cannot overwrite it.
PresetBuilderWorkflow::State PresetBuilderWorkflow::read_or_set_aside(CustomerSession const& session,
                                                                      CancelFlag const& cancel) const {
    // Only a file that was read whole and then refused is set aside: an I/O error says
    // nothing about the file's content, and moving it would lose a saved request.
    auto const text = read_state_text(session);
    if (!text) return {};
    try {
        return parse_state(session, *text);
    } catch (std::exception const&) {
        auto const file = files::path(folder(session).getChildFile("state-v1.json"));
        // The move is passed as a callback together with the session instead of being run
        // directly. The empty state is returned only after this call has come back without an
        // error.
        account_->publish_if_current(session, [&] { set_aside(file); }, cancel);
        return {};
    }
}

// Builds the view and, if that fails with a chat open, restores the cache from the service and
// tries once more. It may change both the state argument and the stored files, so refresh and open
// both hold the account's lease when they call it.
PresetBuilderView PresetBuilderWorkflow::view_repairing(CustomerSession const& session, State& state,
                                                        CancelFlag const& cancel) const {
    try {
        return view(session, state);
    } catch (std::exception const&) {
        // With no chat open, view never touched the cache, so fetching cannot help and the
        // original error goes on.
        if (state.current.empty()) throw;
    }
    // The conversation file is only a cache: fetch the open conversation again.
    const auto conversation = detail::unless_unknown([&] { return client_.get(session, state.current, cancel); });
    if (!conversation) {
        // The service deleted the open chat: nothing can bring its cache back.
        state.current.clear();
        // Only the open chat is dropped; a pending request stays in the saved state. Writing
        // before the next view keeps the file and the caller's state in step.
        write(session, state, cancel);
        return view(session, state);
    }
    cache(session, state, *conversation, cancel);
    // This second attempt is not guarded: if it fails too, the error reaches the caller instead of
    // starting another fetch.
    return view(session, state);
}

// Works in two ways. With a progress callback it shows the local view at once, then lists chats
// and reports again before asking for capabilities. Without one it asks for capabilities first,
// then lists chats, and may also bring the open chat up to date.
PresetBuilderView PresetBuilderWorkflow::refresh(CancelFlag const& cancel, std::string const& cursor,
                                                 Progress const& progress) const {
    WipedSession s{account_->session_snapshot(cancel)};
    // A reference into s, so s has to live until the end of the function.
    auto const& session = s.session;
    auto const account_key = key(session);
    PresetBuilderView v;
    State state;
    {
        // The lease covers only reading and repairing the store. It is released before the list
        // and capabilities calls, so the store may change meanwhile; the later fingerprint
        // comparison catches that.
        Lease lease(root_, account_key);
        state = read_or_set_aside(session, cancel);
        v = view_repairing(session, state, cancel);
    }
    if (progress) {
        client_.active(session, cancel);
        // A provisional page holding just the open chat, so the first progress call has something
        // to show. The listed page replaces it below.
        if (v.conversation)
            v.page.items.push_back({v.conversation->id, v.conversation->title, v.conversation->revision});
        v.status = "Loading your chats...";
        progress(v);
        v.page = client_.list(session, cancel, cursor);
        client_.active(session, cancel);
        v.status = "Checking planning availability...";
        progress(v);
    }
    v.capabilities = client_.capabilities(session, cancel);
    if (!progress) {
        v.page = client_.list(session, cancel, cursor);
        // The open chat is brought up to date only when no cursor was given and no request is
        // pending.
        if (cursor.empty() && !state.pending && v.conversation) {
            PresetConversationSummary const* newer = nullptr;
            for (auto const& item : v.page.items) {
                if (item.id == v.conversation->id) {
                    // Only a strictly higher revision counts: cached 4 and listed 5 fetches,
                    // cached 4 and listed 4 does not. The pointer refers into v.page.items, so the
                    // page must not be moved until newer is no longer needed.
                    if (item.revision > v.conversation->revision) newer = &item;
                    break;
                }
            }
            if (newer != nullptr) {
                Lease lease(root_, account_key);
                auto const now = read(session);
                // The store was unlocked during the service calls, so it is read again under a new
                // lease. If it no longer matches the view built earlier, the fetch is skipped and
                // that view is kept.
                if (view(session, now).fingerprint == v.fingerprint) {
                    auto const fetched = client_.get(session, v.conversation->id, cancel);
                    // The chat may have advanced since it was listed, so a higher revision is
                    // fine, but an older one must not be cached.
                    need(fetched.revision >= newer->revision);
                    cache(session, now, fetched, cancel);
                    auto next = view(session, now);
                    next.capabilities = std::move(v.capabilities);
                    next.page = std::move(v.page);
                    v = std::move(next);
                }
            }
        }
    }
    client_.active(session, cancel);
    auto const& caps = v.capabilities;
    // The order matters: a requested stop implies a pending request, so it has to be tested before
    // the general pending cases. Capabilities decide the text only when nothing is pending.
    if (v.stop_requested)
        v.status = "Stop requested. Choose Check progress to confirm it.";
    else if (v.pending && chat_action(*v.pending))
        v.status = kChatActionSaved;
    else if (v.pending)
        v.status = "Saved request recovered. Choose Check progress.";
    else if (caps && caps->can_plan())
        v.status = "Chats refreshed. Choose a chat or describe a new Pedalboard; no generation or playback has started.";
    else if (caps && caps->lacks_async_generation())
        v.status = kNoAsync;
    else
        v.status = "Chats refreshed, but new preset planning is not available for this account right now. Your "
                   "downloaded effects and current sound still work.";
    return v;
}

// Makes another chat the open one, holding the lease from the first read to the last write. What
// the page showed is checked before the chat is fetched, and a pending request blocks the switch.
PresetBuilderView PresetBuilderWorkflow::open(PresetBuilderView const& shown, std::string const& conversation_id,
                                              CancelFlag const& cancel) const {
    WipedSession s{account_->session_snapshot(cancel)};
    auto const& session = s.session;
    Lease lease(root_, key(session));
    auto state = read(session);
    // A missing or damaged cache file of the open chat is fetched again first, so the
    // page's view is compared with what the store then holds.
    view_repairing(session, state, cancel);
    approved(shown, session, state);
    need(!state.pending.has_value());
    auto const conversation = client_.get(session, conversation_id, cancel);
    // The chat is cached before the state names it. If the fetch or the caching fails, the saved
    // state still points to the previous chat.
    cache(session, state, conversation, cancel);
    state.current = conversation.id;
    write(session, state, cancel);
    auto v = view(session, state);
    // view sets neither capabilities nor page, so both are carried over from the page the user was
    // on, without asking the service again.
    v.capabilities = shown.capabilities;
    v.page = shown.page;
    v.status = shown.capabilities && shown.capabilities->lacks_async_generation()
                   ? kNoAsync
                   : "Chat opened. Choosing a proposal does not change your Pedalboard.";
    return v;
}

// Stores the service's answer to the pending request and turns its status into text. The answer
// must match that request by id and contain the expected version. Unlike open and refresh, it
// takes no lease itself.
PresetBuilderView PresetBuilderWorkflow::accept(CustomerSession const& session, State state, PresetGeneration generation,
                                                CancelFlag const& cancel) const {
    need(state.pending.has_value() && generation.request_id == state.pending->request_id);
    // An empty conversation id in the pending request accepts whichever chat the answer names;
    // otherwise the two must be equal.
    need(state.pending->conversation_id.empty() || generation.conversation_id == state.pending->conversation_id);
    auto const* found = version_of(generation.conversation, state.pending->version_request_id);
    need(found != nullptr);
    auto const version = *found;
    cache(session, state, generation.conversation, cancel);
    state.current = generation.conversation_id;
    std::optional<PresetCapabilities> capabilities;
    bool const terminal = generation.terminal();
    if (terminal) {
        // Fetched before the pending request is dropped and the state written. If this call fails,
        // the saved state still holds the request and its result can be asked for again.
        capabilities = client_.capabilities(session, cancel);
        state.pending.reset();
    }
    write(session, state, cancel);
    auto v = view(session, state);
    v.capabilities = std::move(capabilities);
    // While the request runs, the generation's own status replaces the stop flag that view took
    // from the cached version.
    if (!terminal) {
        v.poll_after_ms = generation.poll_after_ms;
        v.stop_requested = generation.status == "stopping";
    }
    auto const& status = generation.status;
    bool const has_options = !version.options.empty();
    // A failed request that still brought options is described by those options, not as a failure.
    if ((status == "complete" || status == "failed") && has_options) {
        std::size_t usable = 0;
        for (auto const& o : version.options) usable += o.usable ? 1 : 0;
        // With a binding, 3 usable of 3 gives "ready" and 2 of 3 gives "some". Without a binding
        // the last text is used even if all are usable.
        if (version.binding && usable == version.options.size())
            v.status = "Your proposals are ready to review. Select one to try or save.";
        else if (version.binding && usable > 0)
            v.status = "Some proposals are unavailable. Choose an available one to try or save.";
        else
            v.status = "None of these proposals are available to try or save.";
    } else if (status == "complete") {
        v.status = version.fx_handoff_prompt.empty() ? "Reply added to this chat. Your current Pedalboard is unchanged."
                                                     : "Open FX Builder to create the effect described in this reply.";
    } else if (status == "failed") {
        v.status = version.insufficient_assets
                       ? "No matching effects or models were available for this request. Your chat and current sound are kept."
                       : "This request did not complete. Its chat is saved; your current Pedalboard is unchanged.";
    } else if (status == "awaitingAction") {
        v.status = "This request is waiting for a choice. Connect TONE3000 or continue with your library.";
    } else if (status == "cancelled") {
        v.status = "The service confirms this request is cancelled. Your chat and current sound are kept.";
    } else {
        v.status = v.stop_requested ? "Stop requested. Waiting for confirmation." : "Your request is still running. You can check progress later.";
    }
    // Set only for a complete request; a failed one with options leaves it unset.
    if (status == "complete") v.reply_request_id = version.request_id;
    return v;
}

}  // namespace orvex::plugin::backend
