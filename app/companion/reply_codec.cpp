// Replies of the companion link in JSON. The decoder reads only the keys it knows, in a
// fixed order, and ignores others; the encoder writes "outcome", "downloadedHash" and
// each optional key whose value is set, then as much tone artwork as the 65536-byte
// budget leaves room for.
#include <set>
#include <tuple>
#include <stdexcept>

#include "app/companion/codec_rules.hpp"
#include "app/companion/commerce_records.hpp"
#include "app/library/model_images.hpp"
#include "app/tone3000/tone3000_select.hpp"

namespace orvex::plugin::hosted_commerce::detail {

using namespace codec;
namespace json = orvex::json;

namespace {

constexpr std::uint32_t reply_id_limit = 2147483647;
constexpr std::size_t saved_rows_limit = 256;
constexpr std::size_t variants_limit = 128;

}  // namespace

bool owned_fields_valid(const orvex::catalog::Effect& effect) noexcept {
    return effect.id >= 1 && effect.id <= reply_id_limit && printable_between(effect.guid, 1, 36) &&
           printable_between(effect.version, 1, 64) && printable_between(effect.name, 1, 128) &&
           printable_between(effect.author, 0, 256) && printable_between(effect.category, 0, 64);
}

namespace {

bool owned_offset_valid(int offset) noexcept {
    return offset >= 0 && offset <= 4095 && offset % static_cast<int>(owned_page_size) == 0;
}

bool public_reference(const std::string& reference) {
    return !orvex::plugin::backend::public_model_image_for_reference(reference).empty();
}

void check_saved_builds(const Reply& reply) {
    const auto& page = *reply.savedBuilds;
    require(reply.outcome == Outcome::done && hex_of(page.scope, 32) && page.rows.size() <= saved_rows_limit);
    for (const auto& row : page.rows) require(row.id >= 1 && row.id <= reply_id_limit && printable_between(row.name, 1, 96));
}

void check_installed_build(const Reply& reply) {
    require(reply.outcome == Outcome::done && uuid(reply.installedBuild->catalogGuid) &&
            !reply.installedBuild->catalogVersion.empty() && reply.installedBuild->catalogVersion.size() <= 64 &&
            hex_of(reply.downloadedHash, 64));
}

void check_owned(const Reply& reply) {
    require(reply.outcome == Outcome::done && reply.ownedEffects->size() <= owned_page_size &&
            owned_offset_valid(reply.nextOwnedOffset));
    for (const auto& effect : *reply.ownedEffects) require(owned_fields_valid(effect));
}

void check_model_download(const ModelDownload& download) {
    require(hex_of(download.renderer, 64) && (download.asset.kind == "nam" || download.asset.kind == "ir") &&
            download.asset.slot == 0 && download.asset.size_bytes <= 134217728);
    orvex::appliance::validate_asset(download.asset);
    require(download.artworkPending.empty() || hex_of(download.artworkPending, 64));
}

// Adds as much artwork as the byte budget allows, in variant order.
void add_tone_artwork(json::Object& root, const std::vector<ToneVariant>& variants) {
    std::size_t budget = json::stringify(json::Value(root)).size() + 32;
    json::Object artwork;
    for (const auto& variant : variants) {
        if (variant.image.empty() && variant.avatar.empty()) continue;
        if ((!variant.image.empty() && !public_reference(variant.image)) ||
            (!variant.avatar.empty() && !public_reference(variant.avatar)))
            continue;
        budget += variant.id.size() + variant.image.size() + variant.avatar.size() + 16;
        if (budget > reply_text_limit) break;
        artwork.emplace(variant.id, json::Array{variant.image, variant.avatar});
    }
    if (!artwork.empty()) root["toneArtwork"] = std::move(artwork);
}

// A launch is written only when its authorize address is approved for its select request,
// the request is not sign-in only and the browser partition is 32 hexadecimal characters.
bool launch_sendable(const backend::ToneLaunch& launch) noexcept {
    return !launch.request.auth_only && hex_of(launch.browser_partition, 32) &&
           backend::tone3000_authorize_url_approved(launch.url, launch.request);
}

backend::ToneLaunch decode_tone_launch(const json::Value& value) {
    const auto& object = value.asObject();
    require(object.size() == 5);
    const std::string& platform = text(object, "platform");
    require(platform == "nam" || platform == "ir");
    backend::ToneLaunch launch;
    launch.id = 1;
    launch.request.redirect_uri = backend::tone3000_web_callback();
    launch.request.code_challenge = text(object, "challenge");
    launch.request.state = text(object, "state");
    launch.request.platform = platform == "ir" ? backend::TonePlatform::ir : backend::TonePlatform::nam;
    launch.request.auth_only = false;
    launch.url = text(object, "url");
    launch.browser_partition = text(object, "browserPartition");
    require(launch_sendable(launch));
    return launch;
}

orvex::catalog::Effect decode_owned(const json::Value& value) {
    const auto& entry = value.asObject();
    require(entry.size() == 6);
    orvex::catalog::Effect effect;
    effect.id = integer(member(entry, "id"), reply_id_limit);
    effect.guid = text(entry, "guid");
    effect.version = text(entry, "version");
    effect.name = text(entry, "name");
    effect.author = text(entry, "author");
    effect.category = text(entry, "category");
    require(owned_fields_valid(effect));
    return effect;
}

SavedBuildPage decode_saved_builds(const json::Value& value) {
    const auto& object = value.asObject();
    require(object.size() == 2);
    SavedBuildPage page;
    page.scope = text(object, "scope");
    require(hex_of(page.scope, 32));
    const auto& rows = member(object, "rows").asArray();
    require(rows.size() <= saved_rows_limit);
    std::set<std::uint32_t> seen;
    for (const auto& row : rows) {
        const auto& cells = row.asArray();
        require(cells.size() == 3);
        SavedBuildSummary summary{integer(cells[0], reply_id_limit), cells[1].asString(), cells[2].asBool()};
        require(summary.id >= 1 && printable_between(summary.name, 1, 96) && seen.insert(summary.id).second);
        page.rows.push_back(std::move(summary));
    }
    return page;
}

void decode_tone_variants(const json::Object& root, Reply& reply) {
    reply.toneName = text(root, "toneName");
    require(reply.toneName.size() <= 256);
    const auto& list = member(root, "toneVariants").asArray();
    require(!list.empty() && list.size() <= variants_limit);
    const json::Object* artwork = nullptr;
    if (const auto found = root.find("toneArtwork"); found != root.end() && found->second.isObject())
        artwork = &found->second.asObject();
    std::set<std::string> seen;
    for (const auto& value : list) {
        const auto& entry = value.asObject();
        require(entry.size() == 4);
        ToneVariant variant{text(entry, "id"), text(entry, "name"), text(entry, "detail"),
                            member(entry, "preferred").asBool(), {}, {}};
        require(uuid(variant.id) && seen.insert(variant.id).second && !variant.name.empty() &&
                variant.name.size() <= 256 && variant.detail.size() <= 256);
        if (artwork != nullptr) {
            const auto pictures = artwork->find(variant.id);
            if (pictures != artwork->end() && pictures->second.isArray() && pictures->second.asArray().size() == 2 &&
                pictures->second.asArray()[0].isString() && pictures->second.asArray()[1].isString()) {
                const auto& pair = pictures->second.asArray();
                if (public_reference(pair[0].asString())) variant.image = pair[0].asString();
                if (public_reference(pair[1].asString())) variant.avatar = pair[1].asString();
            }
        }
        reply.toneVariants.push_back(std::move(variant));
    }
}

ModelDownload decode_model_download(const json::Object& root) {
    const auto& object = member(root, "modelDownload").asObject();
    require(object.size() == 4);
    ModelDownload download;
    download.renderer = text(object, "renderer");
    download.asset = orvex::appliance::AssetReference{0, text(object, "hash"), text(object, "kind"),
                                                      integer(member(object, "bytes"), 134217728)};
    require(hex_of(download.renderer, 64) && (download.asset.kind == "nam" || download.asset.kind == "ir"));
    orvex::appliance::validate_asset(download.asset);
    return download;
}

}  // namespace

std::string encode_reply(const Reply& reply) {
    require(reply.outcome >= 0);
    json::Object root;
    root["outcome"] = reply.outcome;
    root["downloadedHash"] = reply.downloadedHash;
    if (reply.signInIssue != 0) {
        require(reply.outcome == Outcome::sign_in && reply.signInIssue > 0);
        root["signInIssue"] = reply.signInIssue;
    }
    if (!reply.mobileExportHash.empty()) {
        require(reply.outcome == Outcome::done && hex_of(reply.mobileExportHash, 64));
        root["mobileExportHash"] = reply.mobileExportHash;
    }
    if (reply.savedBuilds) {
        check_saved_builds(reply);
        json::Array rows;
        for (const auto& row : reply.savedBuilds->rows) rows.push_back(json::Array{row.id, row.name, row.published});
        root["savedBuilds"] = json::Object{{"scope", reply.savedBuilds->scope}, {"rows", std::move(rows)}};
    }
    if (reply.installedBuild) {
        check_installed_build(reply);
        root["installedBuild"] = json::Object{{"guid", reply.installedBuild->catalogGuid},
                                              {"version", reply.installedBuild->catalogVersion}};
    }
    if (reply.toneLaunch) {
        const auto& launch = *reply.toneLaunch;
        if (launch_sendable(launch))
            root["toneLaunch"] = json::Object{
                {"url", launch.url},
                {"state", launch.request.state},
                {"challenge", launch.request.code_challenge},
                {"platform", launch.request.platform == backend::TonePlatform::ir ? "ir" : "nam"},
                {"browserPartition", launch.browser_partition}};
    }
    if (!reply.toneVariants.empty()) {
        json::Array variants;
        for (const auto& variant : reply.toneVariants)
            variants.push_back(json::Object{{"id", variant.id},
                                            {"name", variant.name},
                                            {"detail", variant.detail},
                                            {"preferred", variant.preferred}});
        root["toneName"] = reply.toneName;
        root["toneVariants"] = std::move(variants);
    }
    if (reply.modelDownload) {
        const auto& download = *reply.modelDownload;
        check_model_download(download);
        root["modelDownload"] = json::Object{{"renderer", download.renderer},
                                             {"hash", download.asset.sha256},
                                             {"kind", download.asset.kind},
                                             {"bytes", download.asset.size_bytes}};
        if (!download.artworkPending.empty()) root["modelArtworkPending"] = download.artworkPending;
    }
    if (reply.ownedEffects) {
        check_owned(reply);
        json::Array effects;
        for (const auto& effect : *reply.ownedEffects)
            effects.push_back(json::Object{{"id", effect.id},
                                           {"guid", effect.guid},
                                           {"version", effect.version},
                                           {"name", effect.name},
                                           {"author", effect.author},
                                           {"category", effect.category}});
        root["ownedEffects"] = std::move(effects);
        root["nextOwnedOffset"] = reply.nextOwnedOffset;
    }
    if (!reply.toneVariants.empty()) add_tone_artwork(root, reply.toneVariants);
    return json::stringify(json::Value(std::move(root)));
}

Reply decode_reply(const std::string& text) {
    require(text.size() <= reply_text_limit);
    const json::Value parsed = json::parse(text, 6);
    require(parsed.isObject());
    const auto& root = parsed.asObject();
    Reply reply;
    reply.outcome = static_cast<int>(integer(member(root, "outcome"), 11));
    if (root.contains("mobileExportHash")) {
        reply.mobileExportHash = codec::text(root, "mobileExportHash");
        require(reply.outcome == Outcome::done && hex_of(reply.mobileExportHash, 64));
    }
    if (root.contains("signInIssue")) {
        reply.signInIssue = static_cast<int>(integer(member(root, "signInIssue"), 4));
        require(reply.outcome == Outcome::sign_in && reply.signInIssue >= 1);
    }
    reply.downloadedHash = codec::text(root, "downloadedHash");
    require(reply.downloadedHash.empty() || hex_of(reply.downloadedHash, 64));
    if (root.contains("savedBuilds")) {
        reply.savedBuilds = decode_saved_builds(member(root, "savedBuilds"));
        require(reply.outcome == Outcome::done);
    }
    if (root.contains("installedBuild")) {
        const auto& build = member(root, "installedBuild").asObject();
        require(build.size() == 2);
        reply.installedBuild = orvex::pedalboard::CatalogIdentity{codec::text(build, "guid"),
                                                                  codec::text(build, "version")};
        check_installed_build(reply);
    }
    if (root.contains("toneLaunch")) reply.toneLaunch = decode_tone_launch(member(root, "toneLaunch"));
    if (root.contains("toneVariants")) decode_tone_variants(root, reply);
    if (root.contains("modelArtworkPending")) {
        require(root.contains("modelDownload"));
        const std::string& pending = codec::text(root, "modelArtworkPending");
        require(hex_of(pending, 64));
        reply.modelDownload = decode_model_download(root);
        reply.modelDownload->artworkPending = pending;
    } else if (root.contains("modelDownload")) {
        reply.modelDownload = decode_model_download(root);
    }
    if (root.contains("ownedEffects")) {
        std::vector<orvex::catalog::Effect> effects;
        const auto& list = member(root, "ownedEffects").asArray();
        require(list.size() <= owned_page_size);
        for (const auto& entry : list) effects.push_back(decode_owned(entry));
        reply.ownedEffects = std::move(effects);
        reply.nextOwnedOffset = static_cast<int>(integer(member(root, "nextOwnedOffset"), 4095));
        require(reply.outcome == Outcome::done && owned_offset_valid(reply.nextOwnedOffset));
    }
    return reply;
}

Reply sign_in_reply(const orvex::plugin::backend::AccountView& view) {
    Reply reply;
    if (view.signed_in && view.outcome == 0) {
        reply.outcome = Outcome::done;
    } else {
        reply.outcome = Outcome::sign_in;
        reply.signInIssue = view.outcome;
    }
    return reply;
}

juce::String sign_in_status(const Reply& reply) {
    if (reply.outcome == Outcome::other_account)
        return "A different account is signed in. To switch accounts, sign out in Veltrix Native first.";
    if (reply.outcome == Outcome::sign_in) {
        switch (reply.signInIssue) {
            case 0:
            case 1: return "Sign-in was not accepted. Check your email and password.";
            case 2: return "Sign-in could not be completed. Check your connection and try again.";
            case 3: return "Please wait a moment before trying to sign in again.";
            case 4: return "Too many sign-in attempts. Wait one minute, then try again.";
            case 8:
                return "Open Veltrix Native and choose Check for Updates in Settings. Then reopen your DAW and sign in "
                       "again.";
            default: break;
        }
    }
    return "Sign-in could not be completed. Please try again.";
}

}  // namespace orvex::plugin::hosted_commerce::detail

namespace orvex::plugin::hosted_commerce {

bool Reply::operator==(const Reply& other) const {
    const auto launch_fields = [](const std::optional<backend::ToneLaunch>& launch) {
        return launch ? std::optional(std::tuple(launch->id, launch->url, launch->browser_partition,
                                                 launch->request.redirect_uri, launch->request.code_challenge,
                                                 launch->request.state, launch->request.platform,
                                                 launch->request.auth_only))
                      : std::nullopt;
    };
    return outcome == other.outcome && downloadedHash == other.downloadedHash && signInIssue == other.signInIssue &&
           mobileExportHash == other.mobileExportHash && savedBuilds == other.savedBuilds &&
           installedBuild == other.installedBuild && launch_fields(toneLaunch) == launch_fields(other.toneLaunch) &&
           toneName == other.toneName && toneVariants == other.toneVariants && modelDownload == other.modelDownload &&
           ownedEffects == other.ownedEffects && nextOwnedOffset == other.nextOwnedOffset;
}

}  // namespace orvex::plugin::hosted_commerce
