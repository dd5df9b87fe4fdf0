#pragma once
// What's New: at most one announcement from the cloud service (a title, a text, an optional
// picture and link), the rules for which links may open and which pictures may be fetched,
// the reply parser, and the store folder that keeps the last confirmed announcement, the
// dismissals and the cached picture. The standalone application and every plug-in copy
// share the folder: dismissals are written under a lock, every file is replaced atomically.
// Nothing here touches the user interface; any thread may call it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "app/backend/request.hpp"

namespace orvex::plugin::announcements {

struct Announcement {
    std::string id;           // 1 to 160 bytes
    std::string title;        // 1 to 240 bytes
    std::string description;  // 1 to 24000 bytes, may hold TAB, LF and CR
    std::string image_url;    // empty or a public picture address
    std::string action_text;  // not empty when action_url is not
    std::string action_url;   // empty or a safe link
    bool operator==(const Announcement&) const = default;
};

struct Result {
    std::optional<Announcement> announcement;
    bool online = false;     // confirmed by the service during this refresh
    bool dismissed = false;  // the announcement's id is recorded as dismissed
    juce::String status;     // the status line the page shows
};

using Fetch = std::function<std::vector<std::uint8_t>(const backend::Request&)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// None when the service has no active announcement. Throws std::runtime_error
// "Invalid announcement response", or the JSON reader's own errors.
std::optional<Announcement> parse_response(const std::string& body);

class Store {
public:
    explicit Store(juce::File folder) : folder_(std::move(folder)) {}
    const juce::File& folder() const noexcept { return folder_; }

    bool dismissed(const std::string& id) const;
    // Throws "Invalid announcement response", "Linked announcement cache" or
    // "Announcement dismissal is busy", or a write's error.
    void dismiss(const std::string& id) const;
    // The state as of the last confirmed check, without the network.
    Result cached() const;
    // Asks the service; `latest-v1.json` follows a confirmed answer unless cancelled.
    Result refresh(const Fetch& fetch, CancelFlag cancel) const;

    // File names and limits of the folder.
    static constexpr const char* latest_name = "latest-v1.json";
    static constexpr const char* dismissed_name = "dismissed-v2.json";
    static constexpr const char* legacy_name = "dismissed-v1.json";
    static constexpr const char* image_name = "image-v1.bin";
    static constexpr std::uint64_t image_limit = 4194304;

private:
    juce::File folder_;
};

// The key of the cached picture: hex SHA-256 of the id, one line feed and the address.
std::string image_key(const Announcement& announcement);
// Whether the folder is a symbolic link (the store then reads and writes nothing).
bool linked(const juce::File& folder);

}  // namespace orvex::plugin::announcements
