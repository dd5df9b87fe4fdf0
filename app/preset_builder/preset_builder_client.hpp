#pragma once
// The one client of the preset builder service: blocking JSON exchanges over the cloud
// transport with the signed-in account's token, each reply tied to the request that
// caused it. Holds nothing but the account; safe to share between worker threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/backend/account.hpp"
#include "app/backend/request.hpp"
#include "app/preset_builder/preset_bodies.hpp"
#include "app/preset_builder/preset_formats.hpp"

namespace orvex::plugin::backend {

// A chat version claimed by the FX builder.
struct PresetFxHandoffClaim {
    PresetConversation conversation;
    std::uint32_t draft_id = 0;
    std::string prompt;
    bool auto_start_granted = false;
};

// A fresh random request id in canonical form.
std::string random_request_id();

class PresetBuilderClient {
public:
    // Throws std::runtime_error(kPresetDataError) for a null account.
    explicit PresetBuilderClient(std::shared_ptr<CustomerAccount> account);

    PresetCapabilities capabilities(CustomerSession const& session, CancelFlag const& cancel) const;
    PresetConversationPage list(CustomerSession const& session, CancelFlag const& cancel, std::string_view cursor) const;
    PresetConversation get(CustomerSession const& session, std::string_view conversation_id, CancelFlag const& cancel) const;
    // An empty conversation id starts a new chat.
    PresetGeneration submit(CustomerSession const& session, std::string_view conversation_id, std::string body,
                            CancelFlag const& cancel) const;
    PresetGeneration poll(CustomerSession const& session, std::string_view request_id, CancelFlag const& cancel) const;
    PresetGeneration stop(CustomerSession const& session, std::string_view request_id, CancelFlag const& cancel) const;
    PresetConversation select(CustomerSession const& session, std::string_view conversation_id, std::string body,
                              CancelFlag const& cancel, bool accept_newer) const;
    PresetConversation feedback(CustomerSession const& session, PresetConversation const& conversation,
                                std::string_view option_id, std::uint32_t version, bool negative,
                                CancelFlag const& cancel) const;
    PresetConversation continue_chat(CustomerSession const& session, std::string_view conversation_id, std::string body,
                                     CancelFlag const& cancel) const;
    PresetFxHandoffClaim claim_fx_handoff(CustomerSession const& session, PresetFxHandoffSource const& source,
                                          std::string_view request_id, CancelFlag const& cancel) const;
    void delete_chat(CustomerSession const& session, std::string_view conversation_id, std::string body,
                     CancelFlag const& cancel) const;
    PresetGeneration resume(CustomerSession const& session, std::string_view conversation_id, std::string body,
                            CancelFlag const& cancel) const;
    // Throws the client's error when the operation was abandoned or its session replaced.
    void active(CustomerSession const& session, CancelFlag const& cancel) const;

    std::shared_ptr<CustomerAccount> const& account() const noexcept { return account_; }

private:
    std::string read(CustomerSession const& session, Resource kind, std::string const& path, std::string body,
                     bool asynchronous, CancelFlag const& cancel) const;

    std::shared_ptr<CustomerAccount> account_;
};

}  // namespace orvex::plugin::backend
