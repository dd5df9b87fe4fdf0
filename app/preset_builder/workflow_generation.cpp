// The generation lifecycle: generate, poll, retry, stop and resume, each finishing the one
// saved request of the account with its own request id and body.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "app/preset_builder/workflow_frame.hpp"
#include "app/tone3000/tone3000_client.hpp"

namespace orvex::plugin::backend {

namespace {

using detail::AccountFrame;

std::string trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto const first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

bool chat_change(PresetPendingRequest const& p) { return p.kind == "delete" || p.kind == "continue"; }

// The caller's capabilities and chat list carried into a view built after an action.
PresetBuilderView carried(PresetBuilderView v, PresetBuilderView const& shown) {
    if (!v.capabilities && shown.capabilities) v.capabilities = shown.capabilities;
    v.page = shown.page;
    return v;
}

}  // namespace

PresetBuilderView PresetBuilderWorkflow::generate(PresetBuilderView const& shown, std::string_view prompt, bool new_chat,
                                                  CancelFlag const& cancel, std::string request_id, bool refine) const {
    AccountFrame frame(*this, cancel, &shown);
    auto const& session = frame.session();
    auto& state = frame.state;
    need(!state.pending.has_value());
    std::string_view const text = prompt.size() > 16000 || prompt.find('\0') != std::string_view::npos ? std::string_view() : prompt;
    if (shown.capabilities) {
        if (!shown.capabilities->can_plan() || !preset_prompt_fits(text, shown.capabilities->max_prompt_characters))
            throw PresetPlanningDenied(*shown.capabilities);
    } else {
        need(preset_prompt_fits(text, 4000));
    }
    PresetPendingRequest p;
    p.request_id = request_id.empty() ? random_request_id() : std::move(request_id);
    p.version_request_id = p.request_id;
    auto const sent = trimmed(text);
    if (new_chat || state.current.empty()) {
        p.kind = "create";
        p.body = preset_create_body(p.request_id, sent, std::nullopt, "chat");
    } else {
        need(shown.conversation && shown.conversation->id == state.current && !shown.conversation->pending_action);
        auto const& c = *shown.conversation;
        p.kind = "turn";
        p.conversation_id = c.id;
        p.expected_revision = c.revision;
        p.body = preset_turn_body(p.request_id, c.revision, sent, std::nullopt, refine ? "refine" : "chat",
                                  refine ? c.selected_option_id : std::string());
    }
    state.pending = std::move(p);
    write(session, state, cancel);
    return submit_generation(session, std::move(state), shown, cancel);
}

PresetBuilderView PresetBuilderWorkflow::submit_generation(CustomerSession const& session, State state,
                                                           PresetBuilderView const& shown, CancelFlag const& cancel) const {
    need(state.pending && (state.pending->kind == "create" || state.pending->kind == "turn"));
    auto& pending = *state.pending;
    try {
        auto generation = client_.submit(session, pending.conversation_id, pending.body, cancel);
        return carried(accept(session, state, std::move(generation), cancel), shown);
    } catch (PresetTurnRevisionConflict const&) {
        need(pending.kind == "turn" && state.current == pending.conversation_id);
        auto const latest = client_.get(session, pending.conversation_id, cancel);
        need(latest.revision > pending.expected_revision);
        need(std::none_of(latest.versions.begin(), latest.versions.end(),
                          [&](PresetVersion const& v) { return v.request_id == pending.request_id; }));
        auto capabilities = shown.capabilities;
        if (!capabilities) {
            try {
                capabilities = client_.capabilities(session, cancel);
            } catch (std::exception const&) {
                client_.active(session, cancel);
            }
        }
        cache(session, state, latest, cancel);
        state.pending.reset();
        write(session, state, cancel);
        auto v = view(session, state);
        v.capabilities = capabilities;
        v.page = shown.page;
        for (auto& row : v.page.items)
            if (row.id == latest.id) row = {latest.id, latest.title, latest.revision};
        v.status = "This chat changed elsewhere. The latest reply is here and your draft is kept.";
        if (!capabilities)
            v.status += " Refresh chats before sending.";
        else if (capabilities->can_plan() && !latest.pending_action)
            v.status += " Choose Send when ready.";
        return v;
    } catch (HttpFailure const& failure) {
        try {
            client_.active(session, cancel);
            pending.last_http_status = failure.status;
            write(session, state, cancel);
        } catch (std::exception const&) {
        }
        throw;
    }
}

PresetBuilderView PresetBuilderWorkflow::poll(CancelFlag const& cancel) const {
    AccountFrame const frame(*this, cancel, nullptr);
    auto const& session = frame.session();
    auto const& state = frame.state;
    need(state.pending.has_value());
    auto const& pending = *state.pending;
    need(!chat_change(pending));
    if (pending.kind == "selection") return recover_selection(session, state, false, cancel);
    if (pending.kind == "resume") {
        if (auto v = check_resume(session, state, cancel)) return std::move(*v);
        throw LocallyRaisedHttpFailure(404);
    }
    return accept(session, state, client_.poll(session, pending.request_id, cancel), cancel);
}

PresetBuilderView PresetBuilderWorkflow::retry(PresetBuilderView const& shown, CancelFlag const& cancel) const {
    AccountFrame const frame(*this, cancel, &shown);
    auto const& session = frame.session();
    auto const& state = frame.state;
    need(state.pending.has_value());
    auto const& pending = *state.pending;
    if (chat_change(pending)) return submit_chat_change(session, state, shown.page, cancel);
    if (pending.kind == "selection") return recover_selection(session, state, true, cancel);
    if (pending.kind == "resume") {
        if (auto v = check_resume(session, state, cancel)) return std::move(*v);
        return submit_resume(session, state, cancel);
    }
    // Only the service's own "not known" for this request id sends the body again: a 404 of
    // anything that accepting the outcome fetches propagates.
    if (auto known = detail::unless_unknown([&] { return client_.poll(session, pending.request_id, cancel); }))
        return accept(session, state, std::move(*known), cancel);
    client_.active(session, cancel);
    need(pending.planning_target == preset_builder::kPlanningTargetId);
    return submit_generation(session, state, shown, cancel);
}

PresetBuilderView PresetBuilderWorkflow::stop(PresetBuilderView const& shown, CancelFlag const& cancel) const {
    AccountFrame const frame(*this, cancel, &shown);
    auto const& session = frame.session();
    auto const& state = frame.state;
    need(state.pending && !chat_change(*state.pending) && state.pending->kind != "selection");
    return accept(session, state, client_.stop(session, state.pending->request_id, cancel), cancel);
}

PresetBuilderView PresetBuilderWorkflow::resume(PresetBuilderView const& shown, std::string const& choice,
                                                CancelFlag const& cancel) const {
    AccountFrame frame(*this, cancel, &shown);
    auto const& session = frame.session();
    auto& state = frame.state;
    need(!state.pending && shown.conversation && shown.conversation->id == state.current &&
         shown.conversation->pending_action);
    auto const& conversation = *shown.conversation;
    if (choice == "connected") {
        need(conversation.pending_action->type == "toneAuthenticationRequired");
        std::int32_t const link = tone_link_status(session, cancel);
        if (link != 3) {
            auto v = carried(view(session, state), shown);
            v.capabilities = shown.capabilities;
            v.tone_link = link;
            v.status = link == 2 ? "Connect TONE3000 or use your library."
                                 : "Couldn't check your TONE3000 link. Try again or use your library.";
            return v;
        }
    }
    PresetPendingRequest p;
    p.kind = "resume";
    p.request_id = random_request_id();
    p.conversation_id = conversation.id;
    p.version_request_id = conversation.pending_action->original_request_id;
    p.expected_revision = conversation.revision;
    p.body = preset_resume_body(conversation, p.request_id, choice);
    state.pending = std::move(p);
    write(session, state, cancel);
    return carried(submit_resume(session, std::move(state), cancel), shown);
}

std::int32_t PresetBuilderWorkflow::tone_link_status(CustomerSession const& session, CancelFlag const& cancel) const {
    try {
        return Tone3000Client(account_).status(session, cancel) ? 3 : 2;
    } catch (HttpFailure const& failure) {
        if (failure.status == 401) throw;
    } catch (...) {
    }
    client_.active(session, cancel);  // a cancel or a changed session fails here
    return 1;
}

std::int32_t PresetBuilderWorkflow::tone_link_status(std::string const& account_key, std::uint64_t epoch,
                                                     CancelFlag const& cancel) const {
    CustomerSession const session = account_->session_snapshot(cancel);  // wiped when it goes
    need(key(session) == account_key && session.epoch == epoch);
    return tone_link_status(session, cancel);
}

PresetBuilderView PresetBuilderWorkflow::submit_resume(CustomerSession const& session, State state,
                                                       CancelFlag const& cancel) const {
    need(state.pending && state.pending->kind == "resume" && state.current == state.pending->conversation_id);
    try {
        return accept(session, state, client_.resume(session, state.pending->conversation_id, state.pending->body, cancel),
                      cancel);
    } catch (HttpFailure const& failure) {
        if (failure.status != 409) throw;
        if (state.pending->last_http_status != 409) {
            state.pending->last_http_status = 409;
            write(session, state, cancel);
        }
        if (auto v = check_resume(session, state, cancel)) return std::move(*v);
        throw;
    }
}

std::optional<PresetBuilderView> PresetBuilderWorkflow::check_resume(CustomerSession const& session, State state,
                                                                     CancelFlag const& cancel) const {
    need(state.pending && state.pending->kind == "resume" && state.current == state.pending->conversation_id);
    auto const pending = *state.pending;
    if (auto known = detail::unless_unknown([&] { return client_.poll(session, pending.request_id, cancel); })) {
        need(known->conversation.revision > pending.expected_revision);
        return accept(session, state, std::move(*known), cancel);
    }
    auto const paused = client_.poll(session, pending.version_request_id, cancel);
    auto const& c = paused.conversation;
    need(c.id == pending.conversation_id);
    PresetVersion const* found = nullptr;
    std::size_t matches = 0;
    for (auto const& v : c.versions)
        if (v.request_id == pending.version_request_id) found = (++matches, &v);
    need(matches == 1);
    auto const& continuations = found->continuation_request_ids;
    if (std::find(continuations.begin(), continuations.end(), pending.request_id) != continuations.end()) {
        auto attached = client_.poll(session, pending.request_id, cancel);
        need(attached.conversation.revision >= c.revision && attached.conversation.revision > pending.expected_revision);
        return accept(session, state, std::move(attached), cancel);
    }
    auto const body = json::parse(pending.body, 12);
    auto const& action_id = body.asObject().at("pendingActionId").asString();
    if (c.revision <= pending.expected_revision || (c.pending_action && c.pending_action->id == action_id))
        return std::nullopt;
    if (paused.status == "awaitingAction")
        need(c.pending_action && c.pending_action->original_request_id == pending.version_request_id &&
             c.pending_action->version == found->version);
    cache(session, state, c, cancel);
    state.pending.reset();
    write(session, state, cancel);
    auto v = view(session, state);
    v.status = "This step is no longer waiting. The latest chat is open and your Pedalboard is unchanged.";
    return v;
}

}  // namespace orvex::plugin::backend
