#pragma once

// The public effect catalog kept offline: one snapshot file, "public-v1.json", in the
// catalog folder. `cached` reads and checks it; `refresh` downloads the whole catalog
// page by page, checks that the pages form one listing, and only then replaces the
// snapshot. Neither throws: every failure becomes a result with a message for the user.

#include <cstdint>
#include <functional>
#include <string>

#include <juce_core/juce_core.h>

#include "app/backend/transport.hpp"
#include "app/model/catalog_page.hpp"

namespace orvex::plugin::backend {

struct CatalogResult {
    catalog::Page page;
    bool available = false;
    bool refreshed = false;
    juce::Time saved_at;
    juce::String message;
    std::uint64_t unavailable_entries = 0;
    bool failed = false;

    CatalogResult() = default;
    CatalogResult(const CatalogResult&) = default;
    CatalogResult& operator=(const CatalogResult&) = default;
    CatalogResult(CatalogResult&& other) noexcept;
    CatalogResult& operator=(CatalogResult&& other) noexcept;
};

class CatalogStore {
public:
    explicit CatalogStore(juce::File folder) : folder_(std::move(folder)) {}

    const juce::File& folder() const noexcept { return folder_; }
    juce::File snapshot_file() const { return folder_.getChildFile("public-v1.json"); }

    CatalogResult cached() const;
    // Blocks for the whole download; `on_cached` runs on the calling thread with the saved
    // snapshot before the download starts (only when there is one and no cancel is set).
    CatalogResult refresh(const FetchFunction& fetch, CancelFlag cancel,
                          const std::function<void(const CatalogResult&)>& on_cached) const;

private:
    juce::File folder_;
};

// The unavailable-entry count of a snapshot text whose data holds `effects` records.
std::uint64_t unavailable_count(const std::string& text, std::uint64_t effects);
// `base`, plus " <n> catalog entry unavailable." / " <n> catalog entries unavailable.".
juce::String unavailable_message(const juce::String& base, std::uint64_t count);

}  // namespace orvex::plugin::backend
