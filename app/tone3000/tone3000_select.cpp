#include "app/tone3000/tone3000_select.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include <sys/random.h>

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/auth.hpp"
#include "app/backend/settings.hpp"

namespace orvex::plugin::backend {
namespace tone3000_detail {
namespace {
constexpr std::size_t max_query_bytes = 8192;
constexpr std::size_t max_part_bytes = 4096;
constexpr std::size_t max_parameters = 12;

[[noreturn]] void unverified() { throw std::runtime_error(tone3000_unverified); }

bool token_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool control(char c) noexcept { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Letters, digits and "_-.~()" stay; every other byte becomes %XX, appended to `out`.
void encode_into(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : text) {
        if (token_char(c) || c == '.' || c == '~' || c == '(' || c == ')') {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
}
}  // namespace

std::string base64url(const std::uint8_t* data, std::size_t size) {
    std::string text = juce::Base64::toBase64(data, size).toStdString();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

bool base64url_text(std::string_view text, std::size_t size) noexcept {
    return text.size() == size && std::all_of(text.begin(), text.end(), token_char);
}

bool tone_id(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), token_char);
}

bool code_text(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 2048 && std::none_of(text.begin(), text.end(), control);
}

bool verifier_text(std::string_view text) noexcept {
    return text.size() >= 43 && text.size() <= 128 && std::all_of(text.begin(), text.end(), token_char);
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    std::size_t diff = a.size() ^ b.size();
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

void request_valid(const ToneSelectRequest& request) {
    const std::string_view state = request.state;
    if (request.redirect_uri != tone3000_web_callback() || state.size() != 48 ||
        state.substr(0, tone3000_state_prefix.size()) != tone3000_state_prefix ||
        !base64url_text(state.substr(tone3000_state_prefix.size()), 43) ||
        !base64url_text(request.code_challenge, 43)) {
        unverified();
    }
}

// Every decoded byte of a refused text is wiped before it is given up: a value may be the
// sign-in code.
std::string decode(std::string_view text) {
    if (text.size() > max_part_bytes) unverified();
    std::string out;
    out.reserve(text.size());
    const auto refuse = [&out] {
        clear_secret(out);
        unverified();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (text.size() - i < 3) refuse();
            const int h = hex_value(text[i + 1]);
            const int l = hex_value(text[i + 2]);
            if (h < 0 || l < 0) refuse();
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    if (out.size() > max_part_bytes || std::any_of(out.begin(), out.end(), control)) refuse();
    return out;
}

std::map<std::string, std::string> query(std::string_view url, std::string_view base) {
    if (url.size() > max_query_bytes || url.size() <= base.size() || url.substr(0, base.size()) != base ||
        url[base.size()] != '?' || url.find('#') != std::string_view::npos) {
        unverified();
    }
    std::map<std::string, std::string> params;
    std::string_view rest = url.substr(base.size() + 1);
    if (rest.empty()) return params;
    try {
        while (true) {
            const std::size_t amp = rest.find('&');
            const std::string_view part = rest.substr(0, amp);
            const std::size_t eq = part.find('=');
            if (part.empty() || eq == std::string_view::npos || eq == 0) unverified();
            std::string key = decode(part.substr(0, eq));
            // One parameter too many, or a repeated name, is refused before its value is
            // decoded, so no decoded value is left outside the map that the refusal wipes.
            if (params.size() == max_parameters || params.count(key) != 0) unverified();
            std::string value = decode(part.substr(eq + 1));
            params.emplace(std::move(key), std::move(value));
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
            if (rest.empty()) unverified();
        }
    } catch (...) {
        for (auto& [key, value] : params) clear_secret(value);
        throw;
    }
    return params;
}

namespace {
// Wipes every value of a parameter map when it goes.
struct WipedParams {
    std::map<std::string, std::string> values;
    ~WipedParams() {
        for (auto& [key, value] : values) clear_secret(value);
    }
    const std::string* find(const std::string& key) const {
        const auto found = values.find(key);
        return found == values.end() ? nullptr : &found->second;
    }
};
}  // namespace
}  // namespace tone3000_detail

using namespace tone3000_detail;

TonePkce::~TonePkce() {
    clear_secret(code_verifier);
    clear_secret(code_challenge);
    clear_secret(state);
}

ToneCallback::~ToneCallback() { clear_secret(code); }

ToneSelectRequest::~ToneSelectRequest() { clear_secret(state); }

const char* platform_name(TonePlatform platform) noexcept { return platform == TonePlatform::ir ? "ir" : "nam"; }

std::string tone3000_web_callback() { return cloud_settings()->tone3000_select_callback; }

std::string tone3000_authorize_base() {
    return "https://" + cloud_settings()->tone3000_web_host + "/api/v1/oauth/authorize";
}

ToneEntropy tone3000_secure_entropy() {
    ToneEntropy bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            bytes.fill(0);
            throw std::runtime_error(tone3000_entropy_unavailable);
        }
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

TonePkce tone3000_pkce(const ToneEntropy& verifier_bytes, const ToneEntropy& state_bytes) {
    if (verifier_bytes == state_bytes) throw std::runtime_error(tone3000_unverified);
    TonePkce pkce;
    pkce.code_verifier = base64url(verifier_bytes.data(), verifier_bytes.size());
    pkce.state = base64url(state_bytes.data(), state_bytes.size());
    juce::MemoryBlock digest =
        juce::SHA256(pkce.code_verifier.data(), pkce.code_verifier.size()).getRawData();
    pkce.code_challenge = base64url(static_cast<const std::uint8_t*>(digest.getData()), digest.getSize());
    digest.fillWith(0);
    return pkce;
}

std::string tone3000_select_path(const ToneSelectRequest& request) {
    request_valid(request);
    const std::pair<const char*, std::string_view> params[] = {
        {"redirectUri", request.redirect_uri},
        {"codeChallenge", request.code_challenge},
        {"state", request.state},
        {"authOnly", request.auth_only ? "true" : "false"},
        {"platform", platform_name(request.platform)},
    };
    // One buffer sized for the longest encoding (the state must not be left behind in a
    // buffer given up while the path grows).
    std::string path = "/tone3000/select-url";
    std::size_t most = path.size();
    for (const auto& [name, value] : params) most += 2 + std::strlen(name) + 3 * value.size();
    path.reserve(most);
    char separator = '?';
    for (const auto& [name, value] : params) {
        path += separator;
        encode_into(path, name);
        path += '=';
        encode_into(path, value);
        separator = '&';
    }
    return path;
}

bool tone3000_authorize_url_approved(std::string_view url, const ToneSelectRequest& request) noexcept {
    try {
        request_valid(request);
        WipedParams params{query(url, tone3000_authorize_base())};
        std::set<std::string> expected = {"client_id", "redirect_uri", "response_type",
                                          "code_challenge", "code_challenge_method", "state"};
        if (!request.auth_only) {
            expected.insert({"prompt", "platform"});
            if (request.platform == TonePlatform::nam) expected.insert("architecture");
        }
        if (params.values.size() != expected.size()) return false;
        for (const auto& [key, value] : params.values) {
            if (expected.count(key) == 0) return false;
        }
        const std::string& client = *params.find("client_id");
        if (client.empty() || client.size() > 512 || std::any_of(client.begin(), client.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
            })) {
            return false;
        }
        if (*params.find("redirect_uri") != request.redirect_uri || *params.find("response_type") != "code" ||
            *params.find("code_challenge") != request.code_challenge ||
            *params.find("code_challenge_method") != "S256" ||
            !constant_time_equal(*params.find("state"), request.state)) {
            return false;
        }
        if (!request.auth_only) {
            if (*params.find("prompt") != "select_tone" || *params.find("platform") != platform_name(request.platform))
                return false;
            if (request.platform == TonePlatform::nam && *params.find("architecture") != "2") return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

ToneCallback tone3000_callback(std::string_view url, const ToneSelectRequest& request) {
    request_valid(request);
    WipedParams params{query(url, tone3000_app_callback)};
    static const std::set<std::string> known = {"code",     "state",    "tone_id", "tone_name", "tone_image_url",
                                                "canceled", "error",    "error_description"};
    for (const auto& [key, value] : params.values) {
        if (known.count(key) == 0) throw std::runtime_error(tone3000_unverified);
    }
    const std::string* state = params.find("state");
    if (state == nullptr || !constant_time_equal(*state, request.state)) throw std::runtime_error(tone3000_unverified);
    const std::string* code = params.find("code");
    ToneCallback result;
    if (params.find("canceled") != nullptr || params.find("error") != nullptr) {
        if (code != nullptr) throw std::runtime_error(tone3000_unverified);
        result.canceled = true;
        return result;
    }
    if (code == nullptr || !code_text(*code)) throw std::runtime_error(tone3000_unverified);
    const std::string* tone = params.find("tone_id");
    if (request.auth_only ? tone != nullptr : (tone == nullptr || !tone_id(*tone))) {
        throw std::runtime_error(tone3000_unverified);
    }
    result.code = *code;
    if (tone != nullptr) result.tone_id = *tone;
    return result;
}

std::optional<std::string> tone3000_inline_callback(std::string_view url, const ToneSelectRequest& request) noexcept {
    try {
        const std::string prefix = tone3000_web_callback() + "?";
        if (url.size() > tone3000_max_inline_bytes || url.substr(0, prefix.size()) != prefix) return std::nullopt;
        std::string app(tone3000_app_callback);
        app += '?';
        app.append(url.substr(prefix.size()));
        try {
            ToneCallback parsed = tone3000_callback(app, request);
            clear_secret(parsed.code);
        } catch (...) {
            clear_secret(app);
            return std::nullopt;
        }
        return app;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace orvex::plugin::backend
