#pragma once
// The executor of the account actions of the companion link: a lookup of one effect (0),
// its install into the shared library (5), the account status (10) and one page of the
// owned-effects listing (15). A scope belongs to the customer session that was current
// when it was made and refuses to act for any other.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/backend/account.hpp"
#include "app/backend/transport.hpp"
#include "app/companion/commerce_records.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin::hosted_commerce::detail {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class Scope {
public:
    // Throws "Invalid commerce operation" without an account. `limited`: the scope ends
    // 30 minutes after it was made.
    Scope(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library, bool limited);

    // Never throws.
    Reply execute(const Request& request, const CancelFlag& cancel);

    const std::shared_ptr<backend::CustomerAccount>& account() const noexcept { return account_; }

private:
    Reply run(const Request& request, const CancelFlag& cancel, const backend::CustomerSession& session,
              const backend::FetchFunction& fetch);
    Reply look_up(const Request& request, const CancelFlag& cancel, const backend::CustomerSession& session,
                  const backend::FetchFunction& fetch);
    Reply install(const Request& request, const CancelFlag& cancel, const backend::CustomerSession& session,
                  const backend::FetchFunction& fetch);
    Reply owned_page(const Request& request, const CancelFlag& cancel, const backend::CustomerSession& session,
                     const backend::FetchFunction& fetch);

    std::shared_ptr<backend::CustomerAccount> account_;
    LocalEffectLibrary library_;
    std::string session_account_;
    std::uint64_t session_epoch_ = 0;
    std::int64_t deadline_ = 0;
    std::optional<catalog::Effect> effect_;
    bool owned_route_ = false;
    std::vector<catalog::Effect> owned_;
    std::uint32_t next_offset_ = 0;
};

// The fetch of one account action: refuses to send once the action's session is no
// longer current or its cancel flag is set, rejects the session on a 401 to an
// authenticated request, and turns a 401 to a public request into "Public commerce
// metadata is unavailable".
backend::FetchFunction guarded_fetch(const Scope& scope, const backend::CustomerSession& session,
                                     const CancelFlag& cancel);

// True when the request names the effect exactly: id, guid and version.
bool exact_effect(const Request& request, const catalog::Effect& effect) noexcept;

}  // namespace orvex::plugin::hosted_commerce::detail
