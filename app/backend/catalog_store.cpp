#include "app/backend/catalog_store.hpp"

#include <filesystem>
#include <set>
#include <stdexcept>

#include "app/backend/catalog_requests.hpp"
#include "app/backend/files.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

constexpr std::uint64_t kSnapshotReadLimit = 16777216;
constexpr std::uint64_t kSnapshotCollectLimit = 15728640;
constexpr std::uint64_t kMaxEntries = 4096;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool linked(const juce::File& folder) {
    std::error_code error;
    return std::filesystem::is_symlink(files::path(folder), error);
}

std::string snapshot_text(const catalog::Page& page, std::uint64_t source, std::uint64_t unavailable) {
    std::string text = catalog::serialize_page(page);
    if (text.empty() || text.back() != '}') throw std::runtime_error("Catalog snapshot could not be written");
    text.insert(text.size() - 1, ",\"sourceCount\":" + std::to_string(source) + ",\"unavailableEntries\":" +
                                     std::to_string(unavailable));
    return text;
}

}  // namespace

CatalogResult::CatalogResult(CatalogResult&& other) noexcept
    : page(std::move(other.page)),
      available(other.available),
      refreshed(other.refreshed),
      saved_at(other.saved_at),
      message(std::move(other.message)),
      unavailable_entries(other.unavailable_entries),
      failed(other.failed) {
    other.page.effects.clear();
}

CatalogResult& CatalogResult::operator=(CatalogResult&& other) noexcept {
    if (this != &other) {
        page = std::move(other.page);
        other.page.effects.clear();
        available = other.available;
        refreshed = other.refreshed;
        saved_at = other.saved_at;
        message = std::move(other.message);
        unavailable_entries = other.unavailable_entries;
        failed = other.failed;
    }
    return *this;
}

std::uint64_t unavailable_count(const std::string& text, std::uint64_t effects) {
    const json::Value root = json::parse(text, 16);
    const json::Object& members = root.asObject();
    const auto source = members.find("sourceCount");
    const auto unavailable = members.find("unavailableEntries");
    const bool has_source = source != members.end();
    const bool has_unavailable = unavailable != members.end();
    if (!has_source && !has_unavailable) return 0;
    if (has_source != has_unavailable) throw std::runtime_error("Incomplete catalog availability metadata");
    const auto bounded = [](const json::Value& value) {
        return value.isNumber() && value.hasCanonicalUnsignedIntegerSyntax() && value.asNumber() <= kMaxEntries;
    };
    if (!bounded(source->second) || !bounded(unavailable->second)) {
        throw std::runtime_error("Invalid catalog availability metadata");
    }
    const auto s = static_cast<std::uint64_t>(source->second.asNumber());
    const auto u = static_cast<std::uint64_t>(unavailable->second.asNumber());
    if (s != u + effects) throw std::runtime_error("Invalid catalog availability metadata");
    return u;
}

juce::String unavailable_message(const juce::String& base, std::uint64_t count) {
    if (count == 0) return base;
    return base + " " + juce::String(static_cast<juce::int64>(count)) + " catalog " +
           (count == 1 ? "entry unavailable." : "entries unavailable.");
}

CatalogResult CatalogStore::cached() const {
    CatalogResult result;
    try {
        if (linked(folder_)) throw std::runtime_error("Linked catalog directory");
        const juce::File file = snapshot_file();
        const std::string text = text_of(files::read(file, kSnapshotReadLimit));
        catalog::Page page = catalog::parse_snapshot(text);
        const std::uint64_t unavailable = unavailable_count(text, page.effects.size());
        result.page = std::move(page);
        result.available = true;
        result.saved_at = file.getLastModificationTime();
        result.unavailable_entries = unavailable;
        result.message = unavailable_message("Saved effects catalog.", unavailable);
    } catch (...) {
        result = CatalogResult();
        result.message = "No valid offline catalog yet. Refresh to contact Orvex Audio.";
    }
    return result;
}

CatalogResult CatalogStore::refresh(const FetchFunction& fetch, CancelFlag cancel,
                                    const std::function<void(const CatalogResult&)>& on_cached) const {
    CatalogResult saved = cached();
    if (saved.available && on_cached && !cancelled(cancel)) on_cached(saved);
    try {
        catalog::PublicPage page = catalog_page(1, fetch, cancel);
        const std::uint64_t total = page.count;
        std::uint64_t received = 0;
        std::uint64_t unavailable = 0;
        std::uint64_t size = 0;
        std::set<std::uint32_t> ids;
        std::set<std::string> guids;
        catalog::Page collected;
        for (std::uint32_t number = 1;; ++number) {
            if (number > 1) page = catalog_page(number, fetch, cancel);
            const bool consistent = page.count == total && (page.entries >= 1 || received >= total) &&
                                    page.entries <= total - received &&
                                    page.not_included + page.effects.size() == page.entries;
            if (!consistent) throw std::runtime_error("Catalog changed during pagination; refresh again");
            for (catalog::Effect& effect : page.effects) {
                if (!ids.insert(effect.id).second || !guids.insert(effect.guid).second) {
                    throw std::runtime_error("Catalog repeated identities during pagination");
                }
                size += effect.to_json().size();
                if (size > kSnapshotCollectLimit) throw std::runtime_error("Catalog snapshot size limit reached");
                collected.effects.push_back(std::move(effect));
            }
            received += page.entries;
            unavailable += page.not_included;
            if (received == total) break;
        }
        collected.count = collected.effects.size();
        const std::string text = snapshot_text(collected, total, unavailable);
        catalog::parse_snapshot(text);
        if (unavailable_count(text, collected.effects.size()) != unavailable) {
            throw std::runtime_error("Catalog availability metadata changed");
        }
        if (cancelled(cancel)) throw std::runtime_error("Catalog operation cancelled");
        const juce::File file = snapshot_file();
        files::publish(file, std::vector<std::uint8_t>(text.begin(), text.end()));

        CatalogResult result;
        result.page = std::move(collected);
        result.available = true;
        result.refreshed = true;
        result.saved_at = file.getLastModificationTime();
        result.message = unavailable_message("Effects updated.", unavailable);
        result.unavailable_entries = unavailable;
        return result;
    } catch (...) {
        saved.failed = true;
        saved.message = saved.available
                            ? unavailable_message("Couldn't refresh effects. Showing your saved catalog.",
                                                  saved.unavailable_entries)
                            : juce::String("Catalog unavailable. Check your connection and refresh. Local effects still work.");
        return saved;
    }
}

}  // namespace orvex::plugin::backend
