#pragma once

// Receipts of owned effects downloaded into the local effect library: which catalog
// effect (id, guid, version) an installed binary (its SHA-256) came from, and, for a
// list of catalog effects, the local state of each against the library.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "app/backend/request.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin::backend {

enum class LocalDownloadState : int {
    NoRecord = 0,
    Verified = 1,
    DifferentVersion = 2,
    FileMissing = 3,
    VerificationFailed = 4,
    Deferred = 5,
};

const char* local_state_name(LocalDownloadState state) noexcept;

struct LocalDownload {
    LocalDownloadState state = LocalDownloadState::NoRecord;
    std::optional<LibraryEffect> effect;  // Verified and DifferentVersion only
    std::string recorded_version;
};

class DownloadReceipts {
public:
    explicit DownloadReceipts(LocalEffectLibrary library) : library_(std::move(library)) {}

    juce::File root() const;
    juce::File file_for(const catalog::Effect& effect) const;
    juce::File exact_file_for(const catalog::Effect& effect) const;

    void record(const catalog::Effect& effect, const std::string& sha256, bool exact) const;
    std::map<std::string, LocalDownload> reconcile(const std::vector<catalog::Effect>& effects, CancelFlag cancel,
                                                   std::uint64_t byte_budget, std::uint32_t verification_budget) const;

private:
    LocalEffectLibrary library_;
};

}  // namespace orvex::plugin::backend
