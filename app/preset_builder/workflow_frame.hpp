#pragma once
// Private to the workflow's sources: the recovery error and the account frame every
// operation runs in (session snapshot, lease, state read, optional view check; the
// session's token wiped on every way out).

#include <optional>
#include <stdexcept>
#include <string>

#include "app/backend/auth.hpp"
#include "app/backend/errors.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"

namespace orvex::plugin::backend::detail {

[[noreturn]] inline void refuse_recovery() { throw std::runtime_error(std::string(kPresetRecoveryError)); }

inline void need_recovery(bool condition) {
    if (!condition) refuse_recovery();
}

// What `fetch` returns, or nothing when the service answers that it does not know what was
// asked for (404); every other failure propagates. Only the fetch itself is covered: what
// the caller does with its answer fails on its own.
template <typename Fetch>
auto unless_unknown(Fetch&& fetch) -> std::optional<decltype(fetch())> {
    try {
        return fetch();
    } catch (HttpFailure const& failure) {
        if (failure.status != 404) throw;
    }
    return std::nullopt;
}

struct WipedSession {
    CustomerSession session;
    ~WipedSession() { clear_secret(session.access_token); }
};

struct AccountFrame {
    // With `shown`, the page's view must match the store (`approved`).
    AccountFrame(PresetBuilderWorkflow const& workflow, CancelFlag const& cancel, PresetBuilderView const* shown)
        : wiped{workflow.account()->session_snapshot(cancel)},
          lease(workflow.root(), workflow.key(wiped.session)),
          state(workflow.read(wiped.session)) {
        if (shown != nullptr) workflow.approved(*shown, wiped.session, state);
    }

    CustomerSession const& session() const noexcept { return wiped.session; }

    WipedSession wiped;
    PresetBuilderWorkflow::Lease lease;
    PresetBuilderWorkflow::State state;
};

}  // namespace orvex::plugin::backend::detail
