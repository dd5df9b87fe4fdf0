// Our backend's four TONE3000 endpoints: the link status, the authorize address for a
// select request, the code exchange and the import of a tone into the account's model
// library. The application never talks to TONE3000's API itself.
//
// Every call runs on a background thread for one `CustomerSession`, goes through the
// checked fetch with the account's bearer token, drops its reply when the session changed
// or the cancel flag was set meanwhile, and verifies the reply before reporting anything.
// A 401 rejects the calling session. No state of its own: any thread, several calls at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/backend/account.hpp"
#include "app/library/model_library_records.hpp"
#include "app/tone3000/tone3000_select.hpp"

namespace orvex::plugin::backend {

inline constexpr const char* tone3000_status_unverified = "TONE3000 link status could not be verified";
inline constexpr const char* tone3000_destination_unverified = "The TONE3000 sign-in destination could not be verified";
inline constexpr const char* tone3000_import_unverified =
    "TONE3000 may have added the tone, but its exact library result could not be verified. Refresh My models before "
    "trying again.";

class Tone3000Client {
public:
    explicit Tone3000Client(std::shared_ptr<CustomerAccount> account);

    bool status(const CustomerSession& session, const CancelFlag& cancel) const;
    std::string select_url(const CustomerSession& session, const ToneSelectRequest& request,
                           const CancelFlag& cancel) const;
    bool exchange(const CustomerSession& session, const std::string& code, const std::string& verifier,
                  const ToneSelectRequest& request, const CancelFlag& cancel) const;
    ModelPack import_pack(const CustomerSession& session, const std::string& tone_id, const CancelFlag& cancel) const;

private:
    std::string request(Resource kind, const std::string& path, std::uint64_t limit, const CustomerSession& session,
                        const CancelFlag& cancel, std::string body) const;

    std::shared_ptr<CustomerAccount> account_;
};

bool parse_tone3000_status(std::string_view text);
ModelPack parse_tone3000_import(std::string_view text, std::string_view tone_id);

}  // namespace orvex::plugin::backend
