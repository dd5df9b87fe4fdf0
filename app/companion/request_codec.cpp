// Requests of the companion link in JSON. The root object holds exactly the keys of its
// action:
//   all actions   "token", "action", "effect", "guid", "version"
//   0             + "preferOwned" (true) when set
//   12, 13, 14    + "tone"
//   15            + "ownedOffset"
//   16            + "tone" when "effect" is 0
//   17            + "asset" {"hash", "kind", "bytes"}
//   18            + "mobileExport" {"nonce", "requestHash"}
//   19, 20, 21    + "buildScope", "draft"
#include <stdexcept>

#include "app/companion/codec_rules.hpp"
#include "app/companion/commerce_records.hpp"

namespace orvex::plugin::hosted_commerce::detail {

using namespace codec;
namespace json = orvex::json;

namespace {

constexpr std::uint32_t id_limit = 2147483647;
constexpr std::string_view tone_callback_prefix = "orvexaudio-desktop://tone3000/select-callback?";
constexpr std::size_t tone_callback_limit = 3000;

bool known_action(std::uint32_t number) noexcept {
    return number == 0 || number == 5 || number == 10 || (number >= 12 && number <= 21);
}

bool no_identity(const Request& request) noexcept {
    return request.effect == 0 && request.guid.empty() && request.version.empty();
}

// 1 to 20 decimal digits, not beginning with "0".
bool tone_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > 20 || text.front() == '0') return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool tone_reference(std::string_view text) noexcept {
    if (text.starts_with("nam:")) text.remove_prefix(4);
    else if (text.starts_with("ir:")) text.remove_prefix(3);
    else return false;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    return tone_id(text.substr(0, colon)) && tone_id(text.substr(colon + 1));
}

// The rules of actions 10 and 12 to 21; the asset's own validation throws its errors.
void check_fields(const Request& request) {
    const auto action = request.action;
    if (action == Action::AccountStatus) return require(no_identity(request));
    if (tone_action(action)) return require(no_identity(request) && tone_value_valid(action, request.tone));
    switch (action) {
        case Action::OwnedPage:
            return require(no_identity(request) && request.ownedOffset % owned_page_size == 0 &&
                           request.ownedOffset < owned_total_limit);
        case Action::PresetDependency: return require(valid_preset_dependency(request));
        case Action::ModelArtwork: return validate_rehydration_request(request);
        case Action::MobileExport:
            return require(no_identity(request) && request.mobileExport && hex_of(request.mobileExport->nonce, 32) &&
                           hex_of(request.mobileExport->request_hash, 64));
        default: return require(no_identity(request) && build_request_fields(request));
    }
}

}  // namespace

bool valid_token(std::string_view text) noexcept { return hex_of(text, 32); }

bool tone_value_valid(Action action, std::string_view tone) noexcept {
    switch (action) {
        case Action::TonePick: return tone == "nam" || tone == "ir";
        case Action::ToneCallback: return tone.size() <= tone_callback_limit && tone.starts_with(tone_callback_prefix);
        case Action::ToneVariant: return uuid(tone);
        default: return false;
    }
}

bool build_request_fields(const Request& request) noexcept {
    switch (request.action) {
        case Action::SavedBuilds: return request.buildScope.empty() && request.draft == 0;
        case Action::SavedBuildConfirm: return hex_of(request.buildScope, 32) && request.draft == 0;
        case Action::SavedBuildInstall: return hex_of(request.buildScope, 32) && request.draft >= 1;
        default: return false;
    }
}

bool tone_action(Action action) noexcept {
    return action == Action::TonePick || action == Action::ToneCallback || action == Action::ToneVariant;
}

bool saved_build_action(Action action) noexcept {
    return action == Action::SavedBuilds || action == Action::SavedBuildConfirm ||
           action == Action::SavedBuildInstall;
}

bool valid_preset_dependency(const Request& request) noexcept {
    if (request.action != Action::PresetDependency) return false;
    if (request.effect != 0)
        return request.effect <= id_limit && uuid(request.guid) && printable_between(request.version, 1, 64) &&
               request.tone.empty();
    return request.guid.empty() && request.version.empty() && tone_reference(request.tone);
}

void validate_rehydration_request(const Request& request) {
    require(request.action == Action::ModelArtwork && no_identity(request) && request.asset &&
            request.asset->slot == 0 &&
            (request.asset->kind == "nam" || request.asset->kind == "namb" || request.asset->kind == "ir"));
    orvex::appliance::validate_asset(*request.asset);
}

std::string encode_request(std::string_view token, const Request& request) {
    require(valid_token(token));
    json::Object root;
    root["token"] = std::string(token);
    root["action"] = static_cast<std::uint32_t>(request.action);
    root["effect"] = request.effect;
    root["guid"] = request.guid;
    root["version"] = request.version;
    const auto action = request.action;
    if (action == Action::LookUpEffect && request.preferOwned) {
        require(request.effect >= 1 && !request.guid.empty() && !request.version.empty());
        root["preferOwned"] = true;
    }
    if (static_cast<std::uint32_t>(action) >= 12) {
        check_fields(request);
        if (tone_action(action)) root["tone"] = request.tone;
        else if (action == Action::OwnedPage) root["ownedOffset"] = request.ownedOffset;
        else if (action == Action::PresetDependency) {
            if (!request.tone.empty()) root["tone"] = request.tone;
        } else if (action == Action::ModelArtwork) {
            root["asset"] = json::Object{{"hash", request.asset->sha256},
                                         {"kind", request.asset->kind},
                                         {"bytes", request.asset->size_bytes}};
        } else if (action == Action::MobileExport) {
            root["mobileExport"] =
                json::Object{{"nonce", request.mobileExport->nonce}, {"requestHash", request.mobileExport->request_hash}};
        } else {
            root["buildScope"] = request.buildScope;
            root["draft"] = request.draft;
        }
    }
    return json::stringify(json::Value(std::move(root)));
}

std::pair<std::string, Request> decode_request(const std::string& text) {
    require(text.size() <= request_text_limit);
    const json::Value parsed = json::parse(text, 3);
    require(parsed.isObject());
    const auto& root = parsed.asObject();
    std::string token = codec::text(root, "token");
    require(valid_token(token));
    Request request;
    const std::uint32_t number = integer(member(root, "action"), 21);
    request.effect = integer(member(root, "effect"), id_limit);
    request.guid = codec::text(root, "guid");
    request.version = codec::text(root, "version");
    require(request.guid.size() <= 36 && request.version.size() <= 64);
    require(known_action(number));
    request.action = static_cast<Action>(number);
    const auto action = request.action;

    std::size_t keys = 5;
    if (action == Action::LookUpEffect) {
        if (root.contains("preferOwned")) {
            require(member(root, "preferOwned").asBool() && request.effect >= 1 && !request.guid.empty() &&
                    !request.version.empty());
            request.preferOwned = true;
            ++keys;
        }
    } else if (tone_action(action) || (action == Action::PresetDependency && request.effect == 0)) {
        request.tone = codec::text(root, "tone");
        ++keys;
    } else if (action == Action::OwnedPage) {
        request.ownedOffset = integer(member(root, "ownedOffset"), 4095);
        ++keys;
    } else if (action == Action::ModelArtwork) {
        const auto& asset = member(root, "asset").asObject();
        require(asset.size() == 3);
        request.asset = orvex::appliance::AssetReference{0, codec::text(asset, "hash"), codec::text(asset, "kind"),
                                                         integer(member(asset, "bytes"), 134217728)};
        ++keys;
    } else if (action == Action::MobileExport) {
        const auto& ticket = member(root, "mobileExport").asObject();
        require(ticket.size() == 2);
        request.mobileExport = MobileExportTicket{codec::text(ticket, "nonce"), codec::text(ticket, "requestHash")};
        ++keys;
    } else if (saved_build_action(action)) {
        request.buildScope = codec::text(root, "buildScope");
        request.draft = integer(member(root, "draft"), id_limit);
        keys += 2;
    }
    require(root.size() == keys);
    if (action != Action::LookUpEffect && action != Action::InstallEffect) check_fields(request);
    return {std::move(token), std::move(request)};
}

}  // namespace orvex::plugin::hosted_commerce::detail
