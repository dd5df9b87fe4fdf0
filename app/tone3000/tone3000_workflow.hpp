// The state machine behind every TONE3000 action: checking the link, opening a sign-in or
// tone selection, completing it from the callback and importing the selected tone into the
// account's model library. Bound to the process's one `CustomerAccount`; refuses every
// result that belongs to an earlier sign-in, an earlier action or a cancelled wait.
//
// One action at a time. Operation numbers: `reserve` and `cancel` each add one; a launch
// keeps its number from `begin` to `complete`; an import reuses its selection's number.
// Every commit and every failure record compares its number with the counter, so work
// that finishes after a `cancel` or a newer action never changes the view.
//
// Operations block their thread on the backend; `view`, `cancel` and
// `matches_pending_callback` may be called from any thread at any time. The one mutex is
// never held across a backend, clock or entropy call; commits run inside the account's
// `publish_if_current`, so the account's lock is always taken first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <juce_core/juce_core.h>

#include "app/tone3000/tone3000_client.hpp"

namespace orvex::plugin::backend {

inline constexpr const char* tone3000_stale = "This TONE3000 action is stale, unavailable or belongs to another sign-in";
inline constexpr std::int64_t tone3000_launch_lifetime_ms = 600000;

enum class ToneViewState : std::int32_t {
    idle = 0,
    waiting = 2,
    linked = 3,
    selected = 4,
    importing = 5,
    imported = 6,
    stopped = 7,
    uncertain = 8,
    failed = 9,
};

struct ToneView {
    ToneViewState state = ToneViewState::idle;
    bool interactive = false;
    bool status_known = false;
    bool linked = false;
    std::string account_key;
    std::string tone_id;
    std::uint64_t epoch = 0;
    std::uint64_t operation = 0;
    std::optional<ModelPack> pack;
    juce::String message;
};

struct ToneLaunch {
    std::uint64_t id = 0;
    ToneSelectRequest request;
    std::string url;
    std::string browser_partition;

    // The authorize address is wiped with every copy (the request wipes its state).
    ~ToneLaunch();
};

// The sentences of the views.
namespace tone3000_messages {
inline constexpr const char* constructed =
    "Connect your own TONE3000 account to discover models and IRs. Nothing starts automatically.";
inline constexpr const char* not_linked =
    "Link your own TONE3000 account to browse and select models. No shared account is substituted.";
inline constexpr const char* reset = "Your TONE3000 status has not been checked for this sign-in.";
inline constexpr const char* waiting =
    "Continue in TONE3000. Sign-in and selection do not add anything to your Pedalboard.";
inline constexpr const char* linked = "Your TONE3000 account is linked. Choose NAM models or IRs to explore.";
inline constexpr const char* link_confirmed = "Your TONE3000 link is confirmed. Choose NAM models or IRs to explore.";
inline constexpr const char* selected =
    "Tone selected. Add it to My models, then choose and download the exact variant. Your Pedalboard is unchanged.";
inline constexpr const char* importing =
    "Adding your selected tone to My models. No model is being added to the Pedalboard.";
inline constexpr const char* imported =
    "Added to My models. Open your models library to choose a variant, download it and Add to Pedalboard.";
inline constexpr const char* sign_in_closed =
    "TONE3000 sign-in was closed. No tone was imported and existing links were not removed.";
inline constexpr const char* stopped =
    "Stopped waiting. A server action may still have completed; check status or My models before retrying.";
inline constexpr const char* uncertain =
    "The server result could not be confirmed. Check TONE3000 status or My models before starting another action. "
    "Nothing was retried.";
inline constexpr const char* failed =
    "TONE3000 could not complete this action. Your local effects and Pedalboard are unchanged.";
}  // namespace tone3000_messages

class Tone3000Workflow {
public:
    using Entropy = std::function<ToneEntropy()>;
    using Clock = std::function<std::int64_t()>;  // milliseconds

    // Callers pass `tone3000_secure_entropy` and an empty clock (the steady clock).
    Tone3000Workflow(std::shared_ptr<CustomerAccount> account, bool interactive, Entropy entropy, Clock clock = {});
    ~Tone3000Workflow();
    Tone3000Workflow(const Tone3000Workflow&) = delete;
    Tone3000Workflow& operator=(const Tone3000Workflow&) = delete;

    ToneView view() const;
    ToneView check_status(const CancelFlag& cancel);
    ToneLaunch begin(TonePlatform platform, bool auth_only, const CancelFlag& cancel,
                     std::optional<std::uint64_t> expected_epoch = std::nullopt);
    bool matches_pending_callback(std::uint64_t launch_id, const std::string& url) const;
    ToneView complete(std::uint64_t launch_id, std::string url, const CancelFlag& cancel);
    ToneView import_selected(const ToneView& shown, const CancelFlag& cancel);
    void cancel(bool reset);

private:
    struct Pending {
        ToneSelectRequest request;
        std::string code_verifier;
        std::string account_key;
        std::uint64_t epoch = 0;
        std::uint64_t operation = 0;
        std::int64_t created_ms = 0;
        ~Pending();
    };

    std::uint64_t reserve();
    // Commits `next` (and installs `install` as the open launch) under the session check.
    void publish(const CustomerSession& session, std::uint64_t operation, ToneView next, const CancelFlag& cancel,
                 std::unique_ptr<Pending> install = nullptr);
    void fail(std::uint64_t operation, bool uncertain);
    ToneView fresh_view(ToneViewState state, const char* message) const;
    static std::string key(const CustomerSession& session);

    const bool interactive_;
    std::shared_ptr<CustomerAccount> account_;
    Tone3000Client client_;
    Entropy entropy_;
    Clock clock_;
    mutable std::mutex mutex_;
    bool busy_ = false;
    std::uint64_t counter_ = 0;
    std::unique_ptr<Pending> pending_;
    ToneView view_;
};

}  // namespace orvex::plugin::backend
