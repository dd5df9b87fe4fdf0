// The rules of one TONE3000 sign-in or tone selection: the PKCE values drawn for each
// launch, the select request sent to our backend, the check an authorize address must pass
// before it is opened, and the reading of the callback address TONE3000 returns with.
//
// Three fixed addresses take part: the web callback (our web application's host and
// "/tone3000/select-callback", a setting; the redirect_uri of every request), the
// application callback "orvexaudio-desktop://tone3000/select-callback" (every callback is
// read in this form) and the TONE3000 authorize address (the TONE3000 web host, a setting,
// and "/api/v1/oauth/authorize").
//
// Pure functions over plain records. The verifier, the state and the code are secrets:
// never logged or shown, wiped by every holder as soon as they are no longer needed. Every
// structural fault gives the one `tone3000_unverified` message, never which rule failed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::plugin::backend {

inline constexpr const char* tone3000_unverified = "TONE3000 response is unavailable or could not be verified";
inline constexpr const char* tone3000_entropy_unavailable = "Secure sign-in is unavailable";
inline constexpr std::string_view tone3000_app_callback = "orvexaudio-desktop://tone3000/select-callback";
inline constexpr std::string_view tone3000_state_prefix = "oad1_";
inline constexpr std::size_t tone3000_max_callback_bytes = 8192;
inline constexpr std::size_t tone3000_max_inline_bytes = 3072;

enum class TonePlatform : int { nam = 0, ir = 1 };

// "nam" or "ir".
const char* platform_name(TonePlatform platform) noexcept;

struct ToneSelectRequest {
    std::string redirect_uri;    // the web callback address
    std::string code_challenge;  // 43 base64url characters
    std::string state;           // "oad1_" and 43 base64url characters
    TonePlatform platform = TonePlatform::nam;
    bool auth_only = false;

    // The state is wiped with every copy (the record stays an aggregate; a move copies).
    ~ToneSelectRequest();
};

struct TonePkce {
    std::string code_verifier;
    std::string code_challenge;
    std::string state;

    TonePkce() = default;
    TonePkce(const TonePkce&) = default;
    TonePkce(TonePkce&&) noexcept = default;
    TonePkce& operator=(const TonePkce&) = default;
    TonePkce& operator=(TonePkce&&) noexcept = default;
    ~TonePkce();
};

struct ToneCallback {
    bool canceled = false;
    std::string code;     // 1 to 2048 bytes; empty when canceled
    std::string tone_id;  // empty when canceled or for an auth-only request

    ToneCallback() = default;
    ToneCallback(const ToneCallback&) = default;
    ToneCallback(ToneCallback&&) noexcept = default;
    ToneCallback& operator=(const ToneCallback&) = default;
    ToneCallback& operator=(ToneCallback&&) noexcept = default;
    ~ToneCallback();
};

using ToneEntropy = std::array<std::uint8_t, 32>;

// 32 bytes of the system's secure generator; throws `tone3000_entropy_unavailable`.
ToneEntropy tone3000_secure_entropy();
// The verifier, its S256 challenge and the state; refuses two equal draws.
TonePkce tone3000_pkce(const ToneEntropy& verifier_bytes, const ToneEntropy& state_bytes);
// "/tone3000/select-url?redirectUri=...&codeChallenge=...&state=...&authOnly=...&platform=...".
std::string tone3000_select_path(const ToneSelectRequest& request);
// True only for an authorize address that may be opened for this request; never throws.
bool tone3000_authorize_url_approved(std::string_view url, const ToneSelectRequest& request) noexcept;
ToneCallback tone3000_callback(std::string_view url, const ToneSelectRequest& request);
// The web callback seen as a navigation, rewritten to the application form when it is a
// valid callback for the request; never throws.
std::optional<std::string> tone3000_inline_callback(std::string_view url, const ToneSelectRequest& request) noexcept;

// The web callback address and the TONE3000 authorize address of the settings in force.
std::string tone3000_web_callback();
std::string tone3000_authorize_base();

namespace tone3000_detail {
// Unpadded base64url (RFC 4648 section 5).
std::string base64url(const std::uint8_t* data, std::size_t size);
bool base64url_text(std::string_view text, std::size_t size) noexcept;
// A tone id: 1 to 128 characters of [A-Za-z0-9_-].
bool tone_id(std::string_view text) noexcept;
// An authorization code: 1 to 2048 bytes without a control byte.
bool code_text(std::string_view text) noexcept;
// A PKCE verifier: 43 to 128 characters of [A-Za-z0-9_-].
bool verifier_text(std::string_view text) noexcept;
// Equal texts, compared without an early exit.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;
// Throws `tone3000_unverified` unless the request holds the fixed redirect and valid forms.
void request_valid(const ToneSelectRequest& request);
std::string decode(std::string_view text);
// The decoded parameters of `url`, which must begin with `base` and "?".
std::map<std::string, std::string> query(std::string_view url, std::string_view base);
}  // namespace tone3000_detail

}  // namespace orvex::plugin::backend
