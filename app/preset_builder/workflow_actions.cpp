// Chat and proposal actions: select, feedback, continue or delete, the FX hand-off claim,
// taking a proposal out for the board, and kept plans; with the finishing of saved
// selections and chat changes.
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "app/backend/files.hpp"
#include "app/preset_builder/rebinding.hpp"
#include "app/preset_builder/workflow_frame.hpp"

namespace orvex::plugin::backend {

namespace fs = std::filesystem;

namespace {

using json::Object;
using json::Value;

constexpr std::size_t kKeptPlans = 128;
constexpr std::uint64_t kMaxKeptPlanBytes = 524288;

char const* const kSelected = "Proposal selected for this chat. Your current sound has not changed.";
char const* const kSelectionRefreshed = "The service's current selection was refreshed. Your Pedalboard is unchanged.";

using detail::AccountFrame;
using detail::need_recovery;
using detail::refuse_recovery;

std::vector<std::uint8_t> action_bytes_of(std::string const& text) { return {text.begin(), text.end()}; }

PresetConversation const& open_chat(PresetBuilderView const& shown, PresetBuilderWorkflow::State const& state) {
    need_recovery(!state.pending && shown.conversation && shown.conversation->id == state.current);
    return *shown.conversation;
}

PresetVersion const& version_in(PresetConversation const& c, std::uint32_t number) {
    for (auto const& v : c.versions)
        if (v.version == number) return v;
    refuse_recovery();
}

PresetCandidate const& option_in(PresetVersion const& v, std::string const& option_id) {
    for (auto const& o : v.options)
        if (o.id == option_id) return o;
    refuse_recovery();
}

bool any_pending_version(PresetConversation const& c) {
    return std::any_of(c.versions.begin(), c.versions.end(), [](PresetVersion const& v) { return v.status == "pending"; });
}

// A saved request about the open chat under a new id; the caller adds its body.
PresetPendingRequest chat_request(std::string kind, PresetConversation const& c) {
    PresetPendingRequest p;
    p.kind = std::move(kind);
    p.request_id = random_request_id();
    p.version_request_id = p.request_id;
    p.conversation_id = c.id;
    p.expected_revision = c.revision;
    return p;
}

}  // namespace

PresetBuilderView PresetBuilderWorkflow::select(PresetBuilderView const& shown, std::string const& option_id,
                                                std::uint32_t version, CancelFlag const& cancel) const {
    AccountFrame frame(*this, cancel, &shown);
    auto const& session = frame.session();
    auto& state = frame.state;
    auto const& c = open_chat(shown, state);
    option_in(version_in(c, version), option_id);
    state.pending = chat_request("selection", c);
    state.pending->body = preset_selection_body(state.pending->request_id, c.revision, option_id, version);
    write(session, state, cancel);
    auto const chosen = client_.select(session, c.id, state.pending->body, cancel, false);
    cache(session, state, chosen, cancel);
    state.pending.reset();
    write(session, state, cancel);
    auto v = view(session, state);
    v.capabilities = shown.capabilities;
    v.page = shown.page;
    v.status = kSelected;
    return v;
}

PresetBuilderView PresetBuilderWorkflow::toggle_feedback(PresetBuilderView const& shown, std::string const& option_id,
                                                         std::uint32_t version, CancelFlag const& cancel) const {
    AccountFrame const frame(*this, cancel, &shown);
    auto const& session = frame.session();
    auto const& state = frame.state;
    auto const& c = open_chat(shown, state);
    option_in(version_in(c, version), option_id);
    need_recovery(!c.pending_action && !any_pending_version(c));
    bool const marked = c.negative_feedback(option_id, version) == std::optional<bool>(true);
    bool const requested = !marked;
    PresetConversation result;
    try {
        result = client_.feedback(session, c, option_id, version, requested, cancel);
    } catch (HttpFailure const& failure) {
        if (failure.status != 409 && failure.status < 500) throw;
        result = client_.get(session, c.id, cancel);
    } catch (std::exception const&) {
        client_.active(session, cancel);
        result = client_.get(session, c.id, cancel);
    }
    need_recovery(result.revision >= c.revision);
    bool const confirmed =
        result.revision > c.revision && result.negative_feedback(option_id, version) == std::optional<bool>(requested);
    cache(session, state, result, cancel);
    auto v = view(session, state);
    v.capabilities = shown.capabilities;
    v.page = shown.page;
    for (auto& row : v.page.items)
        if (row.id == c.id) row.revision = result.revision;
    v.status = !confirmed ? "Feedback couldn't be confirmed. Check the current label before trying again."
               : marked   ? "Feedback removed."
                          : "Feedback saved. We'll avoid this exact tone in this chat.";
    return v;
}

PresetBuilderView PresetBuilderWorkflow::change_chat(PresetBuilderView const& shown, bool delete_chat,
                                                     CancelFlag const& cancel) const {
    AccountFrame frame(*this, cancel, &shown);
    auto const& session = frame.session();
    auto& state = frame.state;
    auto const& c = open_chat(shown, state);
    need_recovery((delete_chat || !c.pending_action) && !any_pending_version(c));
    state.pending = chat_request(delete_chat ? "delete" : "continue", c);
    state.pending->body = preset_lifecycle_body(state.pending->request_id, c.revision);
    write(session, state, cancel);
    auto v = submit_chat_change(session, std::move(state), shown.page, cancel);
    v.capabilities = shown.capabilities;
    return v;
}

PresetBuilderView PresetBuilderWorkflow::submit_chat_change(CustomerSession const& session, State state,
                                                            PresetConversationPage page, CancelFlag const& cancel) const {
    need_recovery(state.pending && (state.pending->kind == "continue" || state.pending->kind == "delete"));
    auto const pending = *state.pending;
    bool const deleting = pending.kind == "delete";
    std::optional<PresetConversation> next;
    try {
        if (deleting)
            client_.delete_chat(session, pending.conversation_id, pending.body, cancel);
        else
            next = client_.continue_chat(session, pending.conversation_id, pending.body, cancel);
    } catch (HttpFailure const& failure) {
        static constexpr int kFinal[] = {400, 404, 409, 410, 429};
        if (std::find(std::begin(kFinal), std::end(kFinal), failure.status) != std::end(kFinal)) {
            state.pending.reset();
            write(session, state, cancel);
        }
        throw;
    }
    auto const without = [&](std::string const& id) {
        std::erase_if(page.items, [&](PresetConversationSummary const& row) { return row.id == id; });
    };
    if (deleting) {
        need_recovery(state.current.empty() || state.current == pending.conversation_id);
        state.current.clear();
        write(session, state, cancel);
        auto const cache_folder = folder(session).getChildFile("Conversations");
        checked_directory(cache_folder);
        auto const file = files::path(cache_folder.getChildFile(pending.conversation_id + ".json"));
        account_->publish_if_current(
            session,
            [&] {
                std::error_code error;
                fs::remove(file, error);
                if (error) refuse_recovery();
            },
            cancel);
        without(pending.conversation_id);
    } else {
        cache(session, state, *next, cancel);
        state.current = next->id;
        without(next->id);
        page.items.insert(page.items.begin(), {next->id, next->title, next->revision});
    }
    state.pending.reset();
    write(session, state, cancel);
    auto v = view(session, state);
    v.page = std::move(page);
    v.status = deleting ? "Chat deleted. Your saved presets are still in My Presets." : "New chat opened with the earlier context.";
    return v;
}

PresetBuilderView PresetBuilderWorkflow::recover_selection(CustomerSession const& session, State state, bool resend,
                                                           CancelFlag const& cancel) const {
    need_recovery(state.pending.has_value());
    auto const pending = *state.pending;
    auto conversation = client_.get(session, pending.conversation_id, cancel);
    need_recovery(conversation.revision >= pending.expected_revision);
    char const* text = kSelectionRefreshed;
    if (conversation.revision == pending.expected_revision && resend) {
        try {
            conversation = client_.select(session, pending.conversation_id, pending.body, cancel, true);
            text = conversation.revision == pending.expected_revision + 1 ? kSelected : kSelectionRefreshed;
        } catch (HttpFailure const& failure) {
            if (failure.status != 409) throw;
            auto latest = client_.get(session, pending.conversation_id, cancel);
            if (latest.revision <= pending.expected_revision) throw;
            conversation = std::move(latest);
        }
    }
    cache(session, state, conversation, cancel);
    state.current = conversation.id;
    if (conversation.revision > pending.expected_revision) state.pending.reset();
    write(session, state, cancel);
    auto v = view(session, state);
    v.status = state.pending ? "The selection has not been recorded. Retry the saved selection to resend the same request. "
                               "Your Pedalboard is unchanged."
                             : text;
    return v;
}

PresetFxHandoffClaim PresetBuilderWorkflow::claim_fx_draft(CustomerSession const& session,
                                                           PresetFxHandoffSource const& source,
                                                           std::string const& request_id,
                                                           std::string const& expected_prompt_digest,
                                                           CancelFlag const& cancel) const {
    Lease lease(root_, key(session));
    auto const state = read(session);
    auto claim = client_.claim_fx_handoff(session, source, request_id, cancel);
    need_recovery(preset_digest(claim.prompt) == expected_prompt_digest);
    if (!state.pending && state.current == source.conversation_id) {
        auto const v = view(session, state);
        if (v.conversation && claim.conversation.revision >= v.conversation->revision)
            cache(session, state, claim.conversation, cancel);
    }
    return claim;
}

PresetBuilderSelection PresetBuilderWorkflow::selection(PresetBuilderView const& shown, std::string const& option_id,
                                                        std::uint32_t version, CancelFlag const& cancel) const {
    AccountFrame const frame(*this, cancel, &shown);
    auto const& session = frame.session();
    auto const& state = frame.state;
    auto const& c = open_chat(shown, state);
    auto const& v = version_in(c, version);
    auto const& candidate = option_in(v, option_id);
    need_recovery(v.binding.has_value() && candidate.usable);
    client_.active(session, cancel);
    auto const caps = client_.capabilities(session, cancel);
    client_.active(session, cancel);
    if (!caps.binding || caps.planning_runtime.empty()) throw PresetProposalAuthorityFailure(1);
    PresetBuilderSelection chosen;
    chosen.account = key(session);
    chosen.conversation_id = c.id;
    chosen.epoch = session.epoch;
    chosen.version = version;
    chosen.candidate = candidate;
    chosen.binding = *v.binding;
    if (*caps.binding == *v.binding) {
        chosen.runtime = caps.planning_runtime;
    } else {
        chosen.runtime = v.resolved_runtime;
        try {
            chosen = preset_builder::rebind_account_playback_selection(std::move(chosen), *caps.binding, caps.planning_runtime,
                                                                       account_, library_, session, cancel);
        } catch (preset_builder::LocalResolutionError const&) {
            throw PresetProposalAuthorityFailure(0);
        }
    }
    client_.active(session, cancel);
    return chosen;
}

juce::File PresetBuilderWorkflow::keep_plan(PresetBuilderView const& shown, std::string const& option_id,
                                            std::uint32_t version, CancelFlag const& cancel) const {
    AccountFrame const frame(*this, cancel, &shown);
    auto const& session = frame.session();
    auto const& state = frame.state;
    auto const& c = open_chat(shown, state);
    auto const& v = version_in(c, version);
    auto const& candidate = option_in(v, option_id);
    need_recovery(v.binding.has_value());
    auto const doc = json::parse(c.json, 32);
    Value const* plan = nullptr;
    for (auto const& entry : doc.asObject().at("versions").asArray()) {
        if (!(entry.asObject().at("version") == Value(version))) continue;
        for (auto const& option : entry.asObject().at("options").asArray())
            if (option.asObject().at("optionId").asString() == option_id) plan = &option.asObject().at("plan");
    }
    need_recovery(plan != nullptr && !plan->isNull());
    try {
        need_recovery(preset_builder::parse_plan(json::stringify(*plan)).id == candidate.plan.id);
    } catch (std::invalid_argument const&) {
        refuse_recovery();
    }
    auto const& b = *v.binding;
    auto const text = json::stringify(Object{
        {"account", key(session)},
        {"binding", Object{{"deviceProfileId", b.device_profile_id}, {"manifestSha256", b.manifest_sha256},
                           {"manifestVersion", b.manifest_version}, {"profileSha256", b.profile_sha256}}},
        {"conversationId", c.id},
        {"optionId", option_id},
        {"plan", *plan},
        {"playbackApproved", false},
        {"schemaVersion", 1},
        {"version", version}});
    auto const account_folder = folder(session);
    auto const plans = account_folder.getChildFile("Plans");
    auto const file = plans.getChildFile(candidate.plan.id + ".json");
    checked_directory(plans);
    std::error_code error;
    if (fs::symlink_status(files::path(file), error).type() == fs::file_type::not_found) {
        if (files::real_directory(files::path(plans))) {
            std::size_t entries = 0;
            try {
                for (auto const& entry : fs::directory_iterator(files::path(plans))) {
                    (void)entry;
                    need_recovery(++entries < kKeptPlans);
                }
            } catch (fs::filesystem_error const&) {
                refuse_recovery();
            }
        }
    } else {
        need_recovery(files::read(file, kMaxKeptPlanBytes) == action_bytes_of(text));
    }
    account_->publish_if_current(
        session,
        [&] {
            files::directory(root_);
            files::directory(account_folder);
            files::publish(file, action_bytes_of(text));
        },
        cancel);
    return file;
}

juce::File PresetBuilderWorkflow::kept_plans_folder(PresetBuilderView const& shown, CancelFlag const& cancel) const {
    AccountFrame const frame(*this, cancel, &shown);
    auto const& session = frame.session();
    auto const plans = folder(session).getChildFile("Plans");
    checked_directory(plans);
    client_.active(session, cancel);
    return files::real_directory(files::path(plans)) ? plans : juce::File();
}

}  // namespace orvex::plugin::backend
