#pragma once
// The requests and replies of the companion link and their JSON codec. Both ends link
// this: the plug-in encodes requests and decodes replies, the standalone application's
// effects service decodes requests and encodes replies. Every rule is checked by the
// writer before sending and by the reader before use; a violation throws
// std::runtime_error "Invalid commerce operation".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <juce_core/juce_core.h>

#include "app/backend/account.hpp"
#include "app/model/catalog_effect.hpp"
#include "app/tone3000/tone3000_workflow.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin::hosted_commerce {

// The request kinds; the wire carries the number.
enum class Action : std::uint32_t {
    LookUpEffect = 0,
    InstallEffect = 5,
    AccountStatus = 10,
    TonePick = 12,
    ToneCallback = 13,
    ToneVariant = 14,
    OwnedPage = 15,
    PresetDependency = 16,
    ModelArtwork = 17,
    MobileExport = 18,
    SavedBuilds = 19,
    SavedBuildConfirm = 20,
    SavedBuildInstall = 21,
};

// Reply outcomes (the same numbers for every action).
namespace Outcome {
inline constexpr int unavailable = 0;      // not done: cancelled, link unavailable, executor ended
inline constexpr int sign_in = 1;          // nobody signed in, session changed, or sign-in failed
inline constexpr int done = 2;
inline constexpr int accepted = 3;         // work continues in the background
inline constexpr int installed = 4;
inline constexpr int failed = 5;
inline constexpr int pick_unconfirmed = 6;
inline constexpr int no_context = 7;
inline constexpr int other_account = 8;
inline constexpr int unusable_variant = 11;
}  // namespace Outcome

// Why a sign-in failed (with outcome 1).
namespace SignInIssue {
inline constexpr int none = 0;
inline constexpr int rejected = 1;
inline constexpr int failed = 2;
inline constexpr int too_fast = 3;
inline constexpr int rate_limited = 4;
}  // namespace SignInIssue

struct MobileExportTicket {
    std::string nonce;
    std::string request_hash;
    bool operator==(const MobileExportTicket&) const = default;
};

struct Request {
    Action action = Action::LookUpEffect;
    std::uint32_t effect = 0;
    std::string guid;
    std::string version;
    std::string tone;
    std::uint32_t ownedOffset = 0;
    bool preferOwned = false;
    std::optional<orvex::appliance::AssetReference> asset;
    std::optional<MobileExportTicket> mobileExport;
    std::string buildScope;
    std::uint32_t draft = 0;

    bool operator==(const Request&) const = default;
};

struct SavedBuildSummary {
    std::uint32_t id = 0;
    std::string name;
    bool published = false;
    bool operator==(const SavedBuildSummary&) const = default;
};

struct SavedBuildPage {
    std::string scope;
    std::vector<SavedBuildSummary> rows;
    bool operator==(const SavedBuildPage&) const = default;
};

struct ToneVariant {
    std::string id;  // the model's guid
    std::string name;
    std::string detail;
    bool preferred = false;
    std::string image;   // public model image references
    std::string avatar;
    bool operator==(const ToneVariant&) const = default;
};

struct ModelDownload {
    std::string renderer;  // content id of the installed model effect
    orvex::appliance::AssetReference asset;
    std::string artworkPending;  // empty, or the key of artwork still being fetched
    bool operator==(const ModelDownload&) const = default;
};

struct Reply {
    int outcome = Outcome::unavailable;
    std::string downloadedHash;
    int signInIssue = 0;
    std::string mobileExportHash;
    std::optional<SavedBuildPage> savedBuilds;
    std::optional<orvex::pedalboard::CatalogIdentity> installedBuild;
    std::optional<backend::ToneLaunch> toneLaunch;
    std::string toneName;
    std::vector<ToneVariant> toneVariants;
    std::optional<ModelDownload> modelDownload;
    std::optional<std::vector<orvex::catalog::Effect>> ownedEffects;
    int nextOwnedOffset = 0;

    bool operator==(const Reply& other) const;
};

// A reply with the outcome and nothing else.
inline Reply outcome_only(int outcome) {
    Reply reply;
    reply.outcome = outcome;
    return reply;
}

inline constexpr std::size_t request_text_limit = 4096;
inline constexpr std::size_t reply_text_limit = 65536;
inline constexpr std::size_t owned_page_size = 48;
inline constexpr std::uint32_t owned_total_limit = 4096;

namespace detail {

bool valid_token(std::string_view text) noexcept;
// The rule of an owned-effects row: id, guid, version, name, author and category.
bool owned_fields_valid(const orvex::catalog::Effect& effect) noexcept;
bool tone_action(Action action) noexcept;
bool saved_build_action(Action action) noexcept;
// The `tone` rule of actions 12 to 14 (false for any other action).
bool tone_value_valid(Action action, std::string_view tone) noexcept;
// The `buildScope` and `draft` rule of actions 19 to 21 (false for any other action).
bool build_request_fields(const Request& request) noexcept;
// A display text of at most `max` bytes: longer texts keep their first and last
// characters around the ellipsis U+2026.
std::string display_field(std::string_view text, std::size_t max);

// The rules of action 16 and of action 17, which their executors apply again.
bool valid_preset_dependency(const Request& request) noexcept;
// Throws "Invalid commerce operation", or the asset validation's own error.
void validate_rehydration_request(const Request& request);

std::string encode_request(std::string_view token, const Request& request);
std::pair<std::string, Request> decode_request(const std::string& text);
std::string encode_reply(const Reply& reply);
Reply decode_reply(const std::string& text);

Reply sign_in_reply(const orvex::plugin::backend::AccountView& view);
juce::String sign_in_status(const Reply& reply);

}  // namespace detail
}  // namespace orvex::plugin::hosted_commerce
