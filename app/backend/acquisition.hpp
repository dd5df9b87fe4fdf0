#pragma once

// Downloading one effect of the signed-in customer's library and installing it into the
// local effect library: metadata, download link, binary, metadata again, then the static
// ELF check, the checks against the size and SHA-256 the link declares, the import through
// one staging file, the receipt and the catalog binding. Never throws: every outcome is an
// AcquisitionResult with a stage code, a reason code and a message free of tokens and URLs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "app/backend/account.hpp"
#include "app/backend/transport.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin::backend {

struct AcquisitionOptions {
    bool owned_metadata = false;
    std::function<void(const char*)> status;
    std::function<void(TransferProgress)> progress;
    bool exact_version = false;
    bool desktop_listing = false;
    bool reuse_verified_copy = false;
    bool versioned = false;
    // Writes the staging file; empty: the one-step publication. Tests inject failures here.
    std::function<void(const juce::File&, const std::vector<std::uint8_t>&)> stage_writer;
};

struct AcquisitionResult {
    std::optional<LibraryEffect> effect;
    bool presentation_bound = false;
    juce::String message;
    std::int32_t http_status = 0;
    std::string stage;
    bool session_rejected = false;
    std::string reason;
    std::uint64_t bytes_received = 0;
    bool receipt_saved = false;
    std::string catalog_version;
};

AcquisitionResult acquire_owned_effect(const catalog::Effect& effect, const CustomerSession& session,
                                       const LocalEffectLibrary& library, const FetchFunction& fetch, CancelFlag cancel,
                                       AcquisitionOptions options);

}  // namespace orvex::plugin::backend
