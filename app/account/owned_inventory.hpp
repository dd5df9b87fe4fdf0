#pragma once
// The account's owned effects as the desktop listing reports them.

#include <vector>

#include "app/backend/account.hpp"
#include "app/backend/transport.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin::backend {

struct OwnedInventory {
    std::vector<catalog::Effect> effects;  // at most 4096, reply order, ids unique
};

inline constexpr const char* owned_inventory_invalid = "Owned library response is invalid or exceeds limits";

// Source 1: one GET of the desktop owned-effects listing with the session's token.
// Throws HttpFailure for HTTP errors and `owned_inventory_invalid` for an unusable reply.
OwnedInventory owned_inventory(const CustomerSession& session, const FetchFunction& fetch, CancelFlag cancel, int source);

// Reads one listing reply: {"data": [owned effect record, ...]}.
OwnedInventory parse_owned_inventory(std::string_view text);

}  // namespace orvex::plugin::backend
