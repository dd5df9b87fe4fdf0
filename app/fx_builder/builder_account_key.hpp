#pragma once
// The per-account key of the builders and the cloud preset cache: it names per-account
// folders and ties views to one account.

#include <string>

#include "app/backend/account.hpp"

namespace orvex::plugin::backend {

inline constexpr const char* builder_state_unsupported = "Builder state or response is unsupported; existing draft retained";

// The lower-case hexadecimal SHA-256 of the backend base address followed by "/customer/"
// and the session's account id; an empty account id or one over 128 bytes throws
// `builder_state_unsupported`.
std::string builder_account_key(const CustomerSession& session);

}  // namespace orvex::plugin::backend
