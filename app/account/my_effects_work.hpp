#pragma once
// The background half of "My effects": the synchronisation of the owned list with the local
// receipts, the check of one local copy, and one owned-effect download with its artwork. They
// run on the account queue and hand their results back in slots that the message thread reads
// once the work has returned.
//
// The account's lock is never held across the network: each work takes a snapshot of the
// session, runs its requests outside the lock, hands a rejected session back with
// `reject_if_current`, and writes its slots only while that session is still current.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <juce_core/juce_core.h>

#include "app/account/owned_inventory.hpp"
#include "app/backend/acquisition.hpp"
#include "app/backend/artwork_cache.hpp"
#include "app/backend/download_receipts.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin::my_effects {

inline constexpr std::uint64_t local_check_bytes = 536870912;
inline constexpr std::uint32_t local_check_hashes = 64;
inline constexpr std::uint64_t artwork_budget = 33554432;

inline constexpr const char* up_to_date = "My effects is up to date.";
inline constexpr const char* checked_locally =
    "Selected receipt and binary checked locally. No network request or audio execution was made.";
inline constexpr const char* preparing_artwork = "Preparing original artwork for offline use...";

using LocalStates = std::map<std::string, backend::LocalDownload>;

// Lists the owned effects from `source` and reconciles them with the local receipts. Throws
// on any failure (a 401 first hands the session back to the account); the slots are written
// only while the session is still the account's.
backend::AccountView sync(backend::CustomerAccount& account, const LocalEffectLibrary& library,
                          backend::CancelFlag cancel, backend::OwnedLibrarySource source,
                          backend::OwnedInventory& inventory_slot, LocalStates& local_slot);

// Checks the receipt and file of one effect; no session and no network.
backend::AccountView check_local(backend::CustomerAccount& account, const LocalEffectLibrary& library,
                                 const catalog::Effect& effect, backend::CancelFlag cancel, LocalStates& local_slot);

struct DownloadSlots {
    backend::AcquisitionResult result;
    std::shared_ptr<const backend::PreparedArtwork> artwork;
    std::uint64_t elapsed_ms = 0;
    bool artwork_missing = false;
};

// What the download tells the page while it runs: the acquisition's stage texts and the
// artwork text as they are, and the progress text of the transfer.
using StatusPost = std::function<void(juce::String)>;

// The status text of a transfer's progress ("Downloading original binary: 1 KiB / 2929 KiB. ...").
juce::String progress_text(backend::TransferProgress progress);

// The user-facing message of a finished download work (the slots after the work's own codes).
juce::String download_message(const DownloadSlots& slots, bool cancelled);

// Downloads and installs one owned effect, then prepares its artwork. Never throws: every
// failure is recorded in the result slot with its stage and reason.
backend::AccountView download(backend::CustomerAccount& account, const LocalEffectLibrary& library,
                              const catalog::Effect& effect, bool desktop, backend::CancelFlag cancel,
                              const StatusPost& post, DownloadSlots& slots);

}  // namespace orvex::plugin::my_effects
