#pragma once
// The effects the signed-in account owns, as the backend lists them: the desktop list
// (with the account's starter effects and the "My Created FX" category first) or the older
// list, and the reader of one owned effect's reply. Free functions without state; callers run
// them on their own background threads and pass their operation's cancel flag.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend/account.hpp"
#include "app/backend/transport.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin::backend {

struct OwnedInventory {
    std::vector<catalog::Effect> effects;          // reply order; ids and guids unique
    std::uint64_t skipped = 0;                     // entries that were not readable effect records
    bool desktop = false;                          // from the desktop list (else the older list)
    std::vector<catalog::Effect> starter_effects;  // copies from `effects`, desktop list only
};

// Which list to fetch.
enum class OwnedLibrarySource : int {
    legacy = 0,             // the older list only
    desktop = 1,            // the desktop list only
    desktop_or_legacy = 2,  // the desktop list; the older one when it answers 404 or 405
};

inline constexpr const char* owned_inventory_invalid = "Owned library response is invalid or exceeds limits";
inline constexpr const char* owned_detail_invalid = "Owned effect metadata is unavailable or unsupported";

inline constexpr std::size_t owned_list_max_bytes = 16777216;
inline constexpr std::size_t owned_detail_max_bytes = 524288;
inline constexpr std::size_t owned_list_max_entries = 4096;

// GETs the chosen list with the session's token. Transport failures and HttpFailure pass
// through unchanged (but the 404/405 fallback of `desktop_or_legacy`); an unusable reply
// throws `owned_inventory_invalid`. `fresh` asks every cache on the way for a new answer.
OwnedInventory owned_inventory(const CustomerSession& session, const FetchFunction& fetch, CancelFlag cancel,
                               OwnedLibrarySource source, bool fresh = false);

// Reads one list reply; `desktop` says which list it came from.
OwnedInventory parse_owned_inventory(const std::string& text, bool desktop);

// Reads one owned effect's reply ("data" -> "purchasedEffect" -> "item"); throws
// `owned_detail_invalid` for anything else.
catalog::Effect parse_owned_detail(const std::string& text);

}  // namespace orvex::plugin::backend
