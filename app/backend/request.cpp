#include "app/backend/request.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <string>

#include "app/backend/auth.hpp"
#include "app/backend/errors.hpp"
#include "app/backend/settings.hpp"
#include "app/model/artwork_address.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::size_t kMaxUrl = 8192;
constexpr std::size_t kMaxBody = 32768;
constexpr std::size_t kMaxPresetBody = 131072;
constexpr std::string_view kNilGuid = "00000000-0000-0000-0000-000000000000";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool digits(std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), is_digit);
}
bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}

// True when the URL is exactly prefix + middle + suffix; `middle` is then that text.
bool between(std::string_view url, std::string_view prefix, std::string_view suffix, std::string_view& middle) {
    if (url.size() < prefix.size() + suffix.size() || !starts_with(url, prefix) || !ends_with(url, suffix)) {
        return false;
    }
    middle = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
    return true;
}
bool numbered(std::string_view url, std::string_view prefix, std::string_view suffix) {
    std::string_view middle;
    return between(url, prefix, suffix, middle) && digits(middle, 1, 10);
}
bool guided(std::string_view url, std::string_view prefix, std::string_view suffix) {
    std::string_view middle;
    return between(url, prefix, suffix, middle) && guid(middle);
}

// "..", also with its dots percent-encoded, which servers decode before resolving.
bool climbs(std::string_view url) {
    std::string lowered(url);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    for (std::size_t at = 0; (at = lowered.find("%2e", at)) != std::string::npos;) lowered.replace(at, 3, ".");
    return lowered.find("..") != std::string::npos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Decodes into one buffer sized for the text first (the query carries the OAuth state: no
// partly decoded copy is reallocated away unwiped).
bool url_decode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int high = hex_value(in[i + 1]);
        const int low = hex_value(in[i + 2]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

bool bearer_ok(const Request& r) { return valid_bearer(r.bearer); }

bool body_required(Resource kind) {
    switch (kind) {
        case Resource::customer_login:
        case Resource::customer_register:
        case Resource::customer_password_reset:
        case Resource::customer_refresh:
        case Resource::fx_analyze_prompt:
        case Resource::fx_draft_create:
        case Resource::fx_generate:
        case Resource::fx_quick_publish:
        case Resource::preset_builder_write:
        case Resource::preset_builder_discovery:
        case Resource::tone3000_exchange:
        case Resource::tone3000_import_pack:
        case Resource::fx_tone3000_skip:
        case Resource::customer_register_code:
        case Resource::customer_reset_code:
        case Resource::customer_verify_code:
        case Resource::customer_set_password: return true;
        default: return false;
    }
}

// An exact public or customer endpoint: URL, bearer rule and answer limit, one message.
void exact(const Request& r, const std::string& address, bool bearer_required, std::uint64_t limit,
           const char* message) {
    need(r.url == address, message);
    need(bearer_required ? bearer_ok(r) : r.bearer.empty(), message);
    need(r.max_bytes <= limit, message);
}

void exact_owned(const Request& r, const std::string& api, bool download) {
    constexpr const char* message = "Unsupported exact owned effect request";
    need(bearer_ok(r), message);
    need(r.max_bytes <= (download ? 16 * KiB : 512 * KiB), message);
    const std::string prefix = api + "/Purchases/desktop/effects/";
    need(starts_with(r.url, prefix), message);
    const std::string_view rest = std::string_view(r.url).substr(prefix.size());
    const std::size_t versions = rest.find("/versions/");
    need(versions != std::string_view::npos, message);
    const std::size_t query = rest.find("?guid=");
    need(query != std::string_view::npos && query >= versions + 10, message);
    const std::string_view id = rest.substr(0, versions);
    need(digits(id, 1, 10) && id.front() != '0' && std::stoull(std::string(id)) < 2147483648ull, message);
    const std::string_view effect_guid = rest.substr(query + 6);
    need(guid(effect_guid) && effect_guid != kNilGuid, message);
    std::string_view version = rest.substr(versions + 10, query - versions - 10);
    if (download) {
        need(ends_with(version, "/download"), message);
        version.remove_suffix(9);
    }
    need(canonical_version(version), message);
}

void preset_builder(const Request& r, const std::string& api) {
    need(bearer_ok(r) && r.max_bytes <= 4 * MiB, "Preset Builder requires a bounded authenticated request");
    const std::string b = api + "/api/preset-builder";
    const std::string_view url = r.url;
    bool ok = false;
    switch (r.resource) {
        case Resource::preset_builder_read: {
            const std::string cursor = b + "/conversations?pageSize=20&cursor=";
            ok = url == b + "/capabilities" || url == b + "/runtime" || url == b + "/conversations" ||
                 url == b + "/conversations?pageSize=20" ||
                 (starts_with(url, cursor) && url.size() <= cursor.size() + 8 &&
                  digits(url.substr(cursor.size()), 1, 8)) ||
                 guided(url, b + "/conversations/", "") || guided(url, b + "/requests/", "");
            break;
        }
        case Resource::preset_builder_write: {
            ok = url == b + "/conversations" || guided(url, b + "/requests/", "/stop");
            for (const char* suffix : {"/turns", "/selection", "/resume", "/fx-handoff", "/feedback", "/delete",
                                       "/continue"}) {
                ok = ok || guided(url, b + "/conversations/", suffix);
            }
            break;
        }
        default: ok = guided(url, b + "/conversations/", "/tone3000-discovery"); break;
    }
    need(ok, "Unsupported Preset Builder endpoint");
}

void tone3000(const Request& r, const CloudSettings& s) {
    const std::uint64_t limit = r.resource == Resource::tone3000_import_pack ? 256 * KiB : 16 * KiB;
    need(bearer_ok(r) && r.max_bytes <= limit, "TONE3000 requires a bounded authenticated request");
    constexpr const char* message = "Unsupported TONE3000 endpoint";
    switch (r.resource) {
        case Resource::tone3000_status: need(r.url == s.api_base + "/tone3000/status", message); break;
        case Resource::tone3000_select_url:
            need(starts_with(r.url, s.api_base + "/tone3000/select-url?") && tone_selection_query(r.url), message);
            break;
        case Resource::tone3000_exchange:
            need(r.url == s.api_base + "/tone3000/oauth/exchange", message);
            need(tone_exchange_body(r.body), message);
            break;
        default: need(r.url == s.api_base + "/nam/tone-packs", message); break;
    }
}

void tone3000_skip(const Request& r, const std::string& api) {
    need(r.url == api + "/ai/desktop/tone3000/skip" && bearer_ok(r) && r.max_bytes <= 1024 && r.body.size() <= 128,
         "Unsupported FX Builder TONE3000 decision");
    const json::Value body = json::parse(r.body, 3);
    const json::Object& members = body.asObject();
    const json::Value& draft = members.at("draftId");
    const json::Value& wait = members.at("waitId");
    constexpr const char* message = "Invalid FX Builder TONE3000 decision";
    need(members.size() == 2, message);
    need(draft.hasCanonicalUnsignedIntegerSyntax() && draft.asNumber() >= 1 && draft.asNumber() <= 2147483647.0,
         message);
    need(guid(wait.asString()) && wait.asString() != kNilGuid, message);
}

void kind_rule(const Request& r, const CloudSettings& s) {
    const std::string& api = s.api_base;
    const std::string_view url = r.url;
    switch (r.resource) {
        case Resource::public_catalog: {
            const bool shape = numbered(url, api + "/Effects/v2?withPedals=true&page=", "&pageSize=100") ||
                               numbered(url, api + "/Effects/v2/", "/components") ||
                               numbered(url, api + "/Effects/v2/", "?withPedals=true");
            need(shape, "Unsupported catalog endpoint");
            need(r.bearer.empty(), "Public catalog must not send credentials");
            return;
        }
        case Resource::public_artwork:
            need((catalog::public_artwork_url(url) || catalog::public_category_art_url(url)) && r.bearer.empty(),
                 "Unsupported public artwork request");
            return;
        case Resource::model_image:
            need(public_model_image_url(url) && r.bearer.empty() && r.max_bytes <= 4 * MiB,
                 "Unsupported model image request");
            return;
        case Resource::announcement_image:
            need(announcements::public_image_url(url) && r.bearer.empty() && r.max_bytes <= 4 * MiB,
                 "Unsupported public announcement image request");
            return;
        case Resource::ownership_download:
        case Resource::desktop_ownership_download: {
            const std::string prefix = api + (r.resource == Resource::ownership_download ? "/Purchases/effects/"
                                                                                           : "/Purchases/desktop/effects/");
            std::string_view middle;
            need(between(url, prefix, "/download", middle), "Unsupported ownership endpoint");
            need(digits(middle, 1, 10), "Invalid owned effect identity");
            need(bearer_ok(r), "A valid customer session is required");
            return;
        }
        case Resource::owned_binary: {
            const std::string& store = s.store_base;
            const bool origin = starts_with(url, store + "orvex-audio-effect-files-v2/") ||
                                starts_with(url, store + "orvex-audio-effect-files/") ||
                                starts_with(url, store + "effect-draft-binaries/");
            need(r.bearer.empty() && origin && !climbs(url), "Unsupported owned binary origin");
            return;
        }
        case Resource::customer_login: exact(r, api + "/Users/auth/email", false, 65536, "Unsupported customer login"); return;
        case Resource::customer_register:
            exact(r, api + "/Users/register/email", false, 65536, "Unsupported customer account setup");
            return;
        case Resource::customer_password_reset:
            exact(r, api + "/Users/reset/password/request", false, 65536, "Unsupported customer account setup");
            return;
        case Resource::customer_refresh: exact(r, api + "/Users/refresh", true, 65536, "Unsupported customer refresh"); return;
        case Resource::customer_inventory:
            exact(r, api + "/Purchases/effects", true, 16 * MiB, "Unsupported customer inventory");
            return;
        case Resource::desktop_customer_inventory:
            exact(r, api + "/Purchases/desktop/effects", true, 16 * MiB, "Unsupported customer inventory");
            return;
        case Resource::customer_effect:
        case Resource::desktop_customer_effect: {
            const std::string prefix = api + (r.resource == Resource::customer_effect ? "/Purchases/effects/"
                                                                                       : "/Purchases/desktop/effects/");
            constexpr const char* message = "Unsupported customer effect metadata";
            need(numbered(url, prefix, ""), message);
            need(bearer_ok(r) && r.max_bytes <= 512 * KiB, message);
            return;
        }
        case Resource::fx_analyze_prompt:
            exact(r, api + "/ai/analyze-prompt", true, 65536, "Unsupported FX Builder request");
            return;
        case Resource::fx_draft_list:
        case Resource::fx_draft_create:
        case Resource::fx_draft:
        case Resource::fx_generate:
        case Resource::fx_quick_publish:
        case Resource::fx_published_effect: {
            need(bearer_ok(r), "A valid customer session is required");
            bool ok = false;
            switch (r.resource) {
                case Resource::fx_draft_list: ok = url == api + "/effects/drafts" && r.max_bytes <= 8 * MiB; break;
                case Resource::fx_draft_create: ok = url == api + "/effects/drafts" && r.max_bytes <= MiB; break;
                case Resource::fx_draft: ok = numbered(url, api + "/effects/drafts/", "") && r.max_bytes <= MiB; break;
                case Resource::fx_generate: ok = url == api + "/ai/desktop/generate" && r.max_bytes <= MiB; break;
                case Resource::fx_quick_publish:
                    ok = numbered(url, api + "/effects/drafts/", "/quick-publish") && r.max_bytes <= 65536;
                    break;
                default:
                    ok = guided(url, api + "/effects/v2/by-guid/", "?withPedals=true") && r.max_bytes <= 256 * KiB;
                    break;
            }
            need(ok, "Unsupported Builder draft endpoint");
            return;
        }
        case Resource::cloud_preset_list:
            need(bearer_ok(r), "Cloud browsing requires a customer session");
            need(numbered(url, api + "/api/presets/cloud?sort=recent&page=", "&pageSize=20") && r.max_bytes <= 16 * MiB,
                 "Unsupported Cloud list endpoint");
            return;
        case Resource::cloud_preset:
            need(bearer_ok(r), "Cloud browsing requires a customer session");
            need(guided(url, api + "/api/presets/cloud/", "") && r.max_bytes <= MiB, "Unsupported Cloud detail endpoint");
            return;
        case Resource::model_packs:
            need(bearer_ok(r), "Model library requires a customer session");
            need(url == api + "/nam/tone-packs" && r.max_bytes <= 4 * MiB, "Unsupported model pack endpoint");
            return;
        case Resource::model_metadata:
            need(bearer_ok(r), "Model library requires a customer session");
            need(guided(url, api + "/nam/models/", "") && r.max_bytes <= 65536, "Unsupported model metadata endpoint");
            return;
        case Resource::model_download:
            need(bearer_ok(r), "Model library requires a customer session");
            need(guided(url, api + "/nam/models/", "/download?format=nam") ||
                     guided(url, api + "/nam/models/", "/download?format=namb"),
                 "Unsupported model download endpoint");
            return;
        case Resource::preset_builder_read:
        case Resource::preset_builder_write:
        case Resource::preset_builder_discovery: preset_builder(r, api); return;
        case Resource::tone3000_status:
        case Resource::tone3000_select_url:
        case Resource::tone3000_exchange:
        case Resource::tone3000_import_pack: tone3000(r, s); return;
        case Resource::fx_tone3000_skip: tone3000_skip(r, api); return;
        case Resource::customer_register_code:
            exact(r, api + "/Users/register/email/code", false, 65536, "Unsupported customer code setup");
            return;
        case Resource::customer_reset_code:
            exact(r, api + "/Users/reset/verification/request/code", false, 65536, "Unsupported customer code setup");
            return;
        case Resource::customer_verify_code:
            exact(r, api + "/Users/verify/code", false, 65536, "Unsupported customer code setup");
            return;
        case Resource::customer_set_password:
            exact(r, api + "/Users/set/password", false, 65536, "Unsupported customer code setup");
            return;
        case Resource::announcement_latest:
            exact(r, api + "/api/whats-new/latest", false, 65536, "Unsupported public announcement request");
            return;
        case Resource::exact_owned_effect: exact_owned(r, api, false); return;
        case Resource::exact_owned_download: exact_owned(r, api, true); return;
    }
    throw std::runtime_error("Unsupported resource type");
}

}  // namespace

Request::~Request() {
    clear_secret(url);
    clear_secret(bearer);
    clear_secret(body);
}

void need(bool condition, const char* message) {
    if (!condition) throw std::runtime_error(message);
}

void validate_request(const Request& r) {
    if (cancelled(r.cancel)) throw TransferError(TransferFailure::cancelled);
    need(r.max_bytes >= 1 && r.max_bytes <= kMaxAnswerBytes, "Invalid download size limit");
    need(r.url.size() <= kMaxUrl && r.url.find_first_of("\t\n\r#\\") == std::string::npos, "Invalid download URL");
    need(std::none_of(r.url.begin(), r.url.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
         "Invalid download URL");
    const bool preset_write =
        r.resource == Resource::preset_builder_write || r.resource == Resource::preset_builder_discovery;
    if (body_required(r.resource)) {
        need(!r.body.empty() && r.body.size() <= (preset_write ? kMaxPresetBody : kMaxBody), "Unsupported request body");
    } else {
        need(r.body.empty(), "Unsupported request body");
    }
    const bool preset = preset_write || r.resource == Resource::preset_builder_read;
    need(r.planning_target.empty() || (preset && r.planning_target == kPlanningTargetProfile),
         "Unsupported preset planning envelope");
    need(!r.prefer_async || r.resource == Resource::preset_builder_write, "Unsupported async preference");
    need(!r.on_chunk || r.resource == Resource::fx_generate, "Streaming callbacks are restricted to generation");
    kind_rule(r, *cloud_settings());
}

bool guid(std::string_view text) noexcept {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!(is_digit(c) || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool canonical_version(std::string_view text) noexcept {
    int parts = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (!digits(part, 1, 10) || (part.size() > 1 && part.front() == '0')) return false;
        std::uint64_t value = 0;
        for (const char c : part) value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 2147483647u) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 3;
}

bool tone_selection_query(std::string_view url) {
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos) return false;
    std::map<std::string, std::string> parameters;
    // The decoded values (the state among them) are wiped whichever way the check ends.
    struct Wiped {
        std::map<std::string, std::string>& values;
        ~Wiped() {
            for (auto& [name, value] : values) clear_secret(value);
        }
    } const wiped{parameters};
    std::string_view query = url.substr(question + 1);
    std::size_t count = 0;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        std::string name, value;
        struct WipedValue {
            std::string& value;
            ~WipedValue() { clear_secret(value); }
        } const wiped_value{value};
        if (!url_decode(pair.substr(0, eq), name)) return false;
        if (eq != std::string_view::npos && !url_decode(pair.substr(eq + 1), value)) return false;
        if (!parameters.emplace(std::move(name), std::move(value)).second) return false;
        ++count;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (count != 5) return false;
    auto get = [&](const char* name) -> std::string_view {
        const auto found = parameters.find(name);
        return found == parameters.end() ? std::string_view() : std::string_view(found->second);
    };
    const auto tokens = [](std::string_view s, std::size_t size) {
        return s.size() == size && std::all_of(s.begin(), s.end(), token_char);
    };
    const std::string_view state = get("state");
    const std::string_view auth_only = get("authOnly");
    const std::string_view platform = get("platform");
    return get("redirectUri") == cloud_settings()->tone3000_select_callback && tokens(get("codeChallenge"), 43) &&
           state.size() == 48 && starts_with(state, "oad1_") && tokens(state.substr(5), 43) &&
           (auth_only == "true" || auth_only == "false") && (platform == "nam" || platform == "ir");
}

bool tone_exchange_body(std::string_view body) {
    // The code and the verifier read from the body are wiped with it.
    struct Wiped {
        json::Value value;
        ~Wiped() { clear_secret(value); }
    } const parsed{json::parse(body, 4)};
    const json::Object& members = parsed.value.asObject();
    const std::string& redirect = members.at("redirectUri").asString();
    const std::string& verifier = members.at("codeVerifier").asString();
    const std::string& code = members.at("code").asString();
    return members.size() == 3 && redirect == cloud_settings()->tone3000_select_callback && verifier.size() >= 43 &&
           verifier.size() <= 128 && std::all_of(verifier.begin(), verifier.end(), token_char) && !code.empty() &&
           code.size() <= 2048 &&
           std::none_of(code.begin(), code.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool public_tone3000_image_url(std::string_view url) {
    const std::string prefix = "https://" + cloud_settings()->tone3000_asset_host + "/";
    // The tail after the host is what is bounded, whatever the host's length.
    if (url.size() <= prefix.size() || !starts_with(url, prefix)) return false;
    std::string_view name = url.substr(prefix.size());
    if (name.size() > 128) return false;
    for (const std::string_view ext : {".png", ".jpg", ".jpeg"}) {
        if (ends_with(name, ext)) {
            name.remove_suffix(ext.size());
            return !name.empty() && std::all_of(name.begin(), name.end(), token_char);
        }
    }
    return false;
}

bool public_model_image_url(std::string_view url) {
    if (public_tone3000_image_url(url)) return true;
    const std::string prefix = cloud_settings()->store_base + "orvex-audio-pedal-images/";
    // The maker's storage names its images freely (any case, any extension or none): the
    // tail is only kept to one path segment of plain characters that cannot climb.
    if (url.size() > 2048 || !starts_with(url, prefix)) return false;
    const std::string_view name = url.substr(prefix.size());
    return !name.empty() && !climbs(name) &&
           std::all_of(name.begin(), name.end(), [](char c) { return token_char(c) || c == '.'; });
}

}  // namespace orvex::plugin::backend

namespace orvex::plugin::announcements {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most && std::all_of(text.begin(), text.end(), ascii_digit);
}
bool ends_with_case_insensitive(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); });
}

// "D/D/D/files/NAME.ext": three segments of 1 to 20 digits, then a plain picture name.
bool storefront_path(std::string_view path) {
    for (int segment = 0; segment < 3; ++segment) {
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos || !all_digits(path.substr(0, slash), 20)) return false;
        path.remove_prefix(slash + 1);
    }
    constexpr std::string_view files = "files/";
    if (path.substr(0, files.size()) != files) return false;
    const std::string_view name = path.substr(files.size());
    if (name.empty() || name.size() > 256) return false;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_'; }))
        return false;
    return ends_with_case_insensitive(name, ".png") || ends_with_case_insensitive(name, ".jpg") ||
           ends_with_case_insensitive(name, ".jpeg");
}

}  // namespace

bool safe_action_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < 8 || url.size() > 2048 || url.substr(0, scheme.size()) != scheme) return false;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '\\') return false;
    }
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.front() == '.' || authority.back() == '.') return false;
    if (authority.find_first_of("%:@[]") != std::string_view::npos) return false;
    std::string host(authority);
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host.find('.') == std::string::npos || host == "localhost") return false;
    for (const std::string_view local : {".local", ".localhost", ".internal"})
        if (host.ends_with(local)) return false;
    bool letter = false;
    for (const char c : host) {
        if (!ascii_letter(c) && !ascii_digit(c) && c != '-' && c != '.') return false;
        letter = letter || ascii_letter(c);
    }
    return letter;
}

bool public_image_url(std::string_view url) {
    if (!safe_action_url(url)) return false;
    if (url.find_first_of("#%") != std::string_view::npos || url.find("..") != std::string_view::npos) return false;
    const auto settings = backend::cloud_settings();
    // The storefront's file CDN.
    if (!settings->announcement_cdn_host.empty()) {
        const std::string prefix = "https://" + settings->announcement_cdn_host + "/s/files/1/";
        if (url.substr(0, prefix.size()) == prefix) {
            std::string_view path = url.substr(prefix.size());
            const std::size_t query = path.find('?');
            if (query != std::string_view::npos) {
                const std::string_view q = path.substr(query + 1);
                if (q.substr(0, 2) != "v=" || !all_digits(q.substr(2), 20)) return false;
                path = path.substr(0, query);
            }
            return storefront_path(path);
        }
    }
    // The allowed origins: any path, no query.
    if (url.find('?') != std::string_view::npos) return false;
    for (const std::string& host : settings->announcement_origin_hosts) {
        if (host.empty()) continue;
        const std::string prefix = "https://" + host + "/";
        if (url.size() > prefix.size() && url.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

}  // namespace orvex::plugin::announcements
