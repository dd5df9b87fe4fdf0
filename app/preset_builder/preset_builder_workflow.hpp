#pragma once
// The client-side state machine of the preset builder for one customer account: its
// per-account folder ("state-v1.json" with the one saved request, the conversation cache
// and kept plans) and the lease that serialises the account's operations across threads
// and processes. Holds nothing between calls but the account, client, root and library.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <juce_core/juce_core.h>

#include "app/backend/account.hpp"
#include "app/backend/errors.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/preset_builder/preset_builder_client.hpp"
#include "app/preset_builder/preset_builder_view.hpp"

namespace orvex::plugin::backend {

inline constexpr std::string_view kPresetRecoveryError =
    "Preset Builder changed or needs recovery. Your Pedalboard and saved chats are unchanged";

// Planning is not available, or the prompt does not fit the service's limits.
class PresetPlanningDenied : public std::runtime_error {
public:
    explicit PresetPlanningDenied(PresetCapabilities capabilities)
        : std::runtime_error("Preset Builder prompt or availability changed"), capabilities(std::move(capabilities)) {}
    PresetCapabilities capabilities;
};

// An HTTP failure this program raised itself for a saved request whose outcome is still
// open: the service sent no such answer, so the page must not say it did.
class LocallyRaisedHttpFailure : public HttpFailure {
public:
    explicit LocallyRaisedHttpFailure(int status) : HttpFailure(status, false, PresetRequestLimit::none) {}
};

// The service's current library could not vouch for a proposal: code 1 when its
// capabilities carry no binding or planning runtime, 0 when rebinding failed.
class PresetProposalAuthorityFailure : public std::runtime_error {
public:
    explicit PresetProposalAuthorityFailure(int code)
        : std::runtime_error("Preset Builder could not verify this proposal's current library"), code(code) {}
    int code;
};

// One request saved before it is sent.
struct PresetPendingRequest {
    std::string kind;  // "create", "turn", "selection", "continue", "delete", "resume"
    std::string request_id;
    std::string conversation_id;     // empty for "create" only
    std::string version_request_id;  // the version's request id ("resume": the paused one)
    std::string body;                // the exact text sent
    std::uint32_t expected_revision = 0;
    std::string planning_target = std::string(preset_builder::kPlanningTargetId);
    std::int32_t last_http_status = 0;
};

// One account's preset builder as stored on disk, plus what the last call learned.
struct PresetBuilderView {
    std::string account;
    std::string fingerprint;
    std::uint64_t epoch = 0;
    std::optional<PresetCapabilities> capabilities;
    PresetConversationPage page;
    std::optional<PresetConversation> conversation;
    std::optional<PresetPendingRequest> pending;
    juce::String status;
    std::int32_t tone_link = 0;  // 0 not checked, 1 check failed, 2 not linked, 3 linked
    std::string reply_request_id;
    bool has_plans = false;
    std::uint32_t poll_after_ms = 0;
    bool stop_requested = false;
};

class PresetBuilderWorkflow {
public:
    struct State {
        std::string current;
        std::optional<PresetPendingRequest> pending;
    };

    // A scoped hold on one account's store: a process-wide mutex, then an inter-process
    // lock named from the root and the account key, each tried for 100 ms; the recovery
    // error when either is busy.
    class Lease {
    public:
        Lease(juce::File const& root, std::string const& account_key);
        ~Lease();
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;

    private:
        std::unique_ptr<juce::InterProcessLock> lock_;
        bool entered_ = false;
        bool locked_ = false;
    };

    // Throws the recovery error for a null account.
    PresetBuilderWorkflow(std::shared_ptr<CustomerAccount> account, LocalEffectLibrary library);

    juce::File folder(CustomerSession const& session) const;
    State read(CustomerSession const& session) const;
    void write(CustomerSession const& session, State const& state, CancelFlag const& cancel) const;
    void cache(CustomerSession const& session, State const& state, PresetConversation const& conversation,
               CancelFlag const& cancel) const;
    static void need(bool condition);

    // Views: built from the store under the lease; `approved` ties an action to the view
    // the page showed.
    PresetBuilderView view(CustomerSession const& session, State const& state) const;
    void approved(PresetBuilderView const& shown, CustomerSession const& session, State const& state) const;
    PresetBuilderView inspect(CancelFlag const& cancel) const;
    using Progress = std::function<void(PresetBuilderView)>;
    PresetBuilderView refresh(CancelFlag const& cancel, std::string const& cursor, Progress const& progress) const;
    PresetBuilderView open(PresetBuilderView const& shown, std::string const& conversation_id,
                           CancelFlag const& cancel) const;
    PresetBuilderView accept(CustomerSession const& session, State state, PresetGeneration generation,
                             CancelFlag const& cancel) const;

    juce::File const& root() const noexcept { return root_; }
    std::shared_ptr<CustomerAccount> const& account() const noexcept { return account_; }
    std::string key(CustomerSession const& session) const;
    PresetBuilderClient const& client() const noexcept { return client_; }

    // The generation lifecycle: every request is saved before it is sent and finished by
    // `poll` or `retry` with the same request id and body.
    PresetBuilderView generate(PresetBuilderView const& shown, std::string_view prompt, bool new_chat,
                               CancelFlag const& cancel, std::string request_id = {}, bool refine = false) const;
    PresetBuilderView poll(CancelFlag const& cancel) const;
    PresetBuilderView retry(PresetBuilderView const& shown, CancelFlag const& cancel) const;
    PresetBuilderView stop(PresetBuilderView const& shown, CancelFlag const& cancel) const;
    PresetBuilderView resume(PresetBuilderView const& shown, std::string const& choice, CancelFlag const& cancel) const;
    // The account's TONE3000 link: 1 the check failed, 2 not linked, 3 linked. A rejected
    // sign-in (401), a cancel and a changed session fail instead. The first form is for a
    // page that holds no session: it takes a snapshot and refuses one of another account
    // or epoch; neither form takes the lease.
    std::int32_t tone_link_status(std::string const& account_key, std::uint64_t epoch, CancelFlag const& cancel) const;
    std::int32_t tone_link_status(CustomerSession const& session, CancelFlag const& cancel) const;

    // Chat and proposal actions on the open chat.
    PresetBuilderView select(PresetBuilderView const& shown, std::string const& option_id, std::uint32_t version,
                             CancelFlag const& cancel) const;
    PresetBuilderView toggle_feedback(PresetBuilderView const& shown, std::string const& option_id,
                                      std::uint32_t version, CancelFlag const& cancel) const;
    PresetBuilderView change_chat(PresetBuilderView const& shown, bool delete_chat, CancelFlag const& cancel) const;
    PresetFxHandoffClaim claim_fx_draft(CustomerSession const& session, PresetFxHandoffSource const& source,
                                        std::string const& request_id, std::string const& expected_prompt_digest,
                                        CancelFlag const& cancel) const;
    PresetBuilderSelection selection(PresetBuilderView const& shown, std::string const& option_id,
                                     std::uint32_t version, CancelFlag const& cancel) const;
    juce::File keep_plan(PresetBuilderView const& shown, std::string const& option_id, std::uint32_t version,
                         CancelFlag const& cancel) const;
    juce::File kept_plans_folder(PresetBuilderView const& shown, CancelFlag const& cancel) const;

private:
    PresetBuilderView submit_chat_change(CustomerSession const& session, State state, PresetConversationPage page,
                                         CancelFlag const& cancel) const;
    PresetBuilderView recover_selection(CustomerSession const& session, State state, bool resend,
                                        CancelFlag const& cancel) const;
    PresetBuilderView submit_generation(CustomerSession const& session, State state, PresetBuilderView const& shown,
                                        CancelFlag const& cancel) const;
    std::optional<PresetBuilderView> check_resume(CustomerSession const& session, State state,
                                                  CancelFlag const& cancel) const;
    PresetBuilderView submit_resume(CustomerSession const& session, State state, CancelFlag const& cancel) const;

    // The state file's bytes as text (nothing when there is no file; the file layer's errors
    // when it cannot be read) and the strict reader of that text (`read` is the two).
    std::optional<std::string> read_state_text(CustomerSession const& session) const;
    State parse_state(CustomerSession const& session, std::string_view text) const;
    // The state for `refresh`: a state file that reads but fails validation is moved aside
    // under a new name beside it and an empty state is used instead; a file that cannot be
    // read stays where it is and the read's error propagates.
    State read_or_set_aside(CustomerSession const& session, CancelFlag const& cancel) const;
    // The view; when the open conversation's cache file is missing or unreadable, the
    // conversation is fetched again and cached (under the caller's lease). When the service
    // no longer has that conversation (404), the state forgets it: `state` is updated and
    // written, and the view shows no open chat.
    PresetBuilderView view_repairing(CustomerSession const& session, State& state, CancelFlag const& cancel) const;

    std::shared_ptr<CustomerAccount> account_;
    PresetBuilderClient client_;
    juce::File root_;
    LocalEffectLibrary library_;
};

// The lower-case hexadecimal SHA-256 of a text.
std::string preset_digest(std::string_view text);
// Refuses a folder that is, or lies below, anything but real directories (links included).
void checked_directory(juce::File const& folder);
// The state file's text and the strict reader of its saved request.
std::string preset_state_text(std::string const& account_key, std::string const& current,
                              std::optional<PresetPendingRequest> const& pending);
json::Value preset_pending_value(PresetPendingRequest const& pending);
PresetPendingRequest parse_preset_pending(json::Value const& value);

}  // namespace orvex::plugin::backend
