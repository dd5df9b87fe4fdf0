#pragma once
// The signed-in user's window on the maker's shared presets: list pages from the cloud with
// an offline copy of every page shown (one folder per account), and a listed preset turned
// into a board once every effect it needs is installed in exactly the listed edition. No
// state after construction; every call starts from the account's current session.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <juce_core/juce_core.h>

#include "app/account/cloud_preset.hpp"
#include "app/backend/account.hpp"
#include "app/backend/request.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/preset.hpp"

namespace orvex::plugin::backend {

struct CloudView {
    std::uint32_t page = 0;
    std::uint32_t total_count = 0;
    std::vector<CloudPreset> presets;
    std::string account_key;
    std::uint64_t epoch = 0;
    bool saved = false;  // from the offline cache
    juce::String status;
};

class MissingCloudEffects : public std::runtime_error {
public:
    explicit MissingCloudEffects(juce::StringArray editions)
        : std::runtime_error("Missing effects in cloud preset"), effects(std::move(editions)) {}
    juce::StringArray effects;  // editions, in pedal order, each once
};

namespace cloud_texts {
inline constexpr const char* saved_invalid_version =
    "Showing saved results. Cloud sent an invalid effect version. Refresh to try again.";
inline constexpr const char* saved_offline =
    "Showing saved results. Connect to the internet to load or save a Cloud preset.";
inline constexpr const char* changed = "Cloud presets changed. Showing the first page.";
inline constexpr const char* not_cached = "Couldn't save presets for offline browsing.";
}  // namespace cloud_texts

class CloudPresets {
public:
    CloudPresets(std::shared_ptr<CustomerAccount> account, LocalEffectLibrary library);

    bool active(const CustomerSession& session, const CancelFlag& cancel) const;
    std::string request(Resource kind, const std::string& path, std::uint64_t limit, const CustomerSession& session,
                        const CancelFlag& cancel) const;
    CloudView browse(std::uint32_t page, CancelFlag cancel) const;
    pedalboard::Preset prepare(const CloudView& view, const CloudPreset& preset, CancelFlag cancel) const;
    juce::File import_copy(const CloudView& view, const CloudPreset& preset, CancelFlag cancel) const;

    // "page-" + N + "-v1.json" in the account's cache folder.
    std::filesystem::path page_file(const std::string& account_key, std::uint32_t page) const;

private:
    CloudView read_cache(CloudView view, std::uint32_t page, const CustomerSession& session, const CancelFlag& cancel) const;
    void write_cache(const CloudView& view) const;

    std::shared_ptr<CustomerAccount> account_;
    LocalEffectLibrary library_;
    std::filesystem::path cache_;
};

}  // namespace orvex::plugin::backend
