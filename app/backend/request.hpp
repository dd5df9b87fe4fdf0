#pragma once

// One value describes every exchange with the cloud service, and one gate,
// `validate_request`, checks it against the allow-list of endpoint kinds before any
// byte is sent and again before any byte of the answer is read. For each kind the gate
// fixes the host and path shape, the method (through the body), whether a bearer token
// is forbidden or required, the body size, the largest answer and the optional features.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvex::plugin::backend {

enum class Resource : int {
    public_catalog = 0,
    public_artwork = 1,
    ownership_download = 2,
    owned_binary = 3,
    customer_login = 4,
    customer_register = 5,
    customer_password_reset = 6,
    customer_refresh = 7,
    customer_inventory = 8,
    customer_effect = 9,
    fx_analyze_prompt = 11,
    fx_draft_list = 12,
    fx_draft_create = 13,
    fx_draft = 14,
    fx_generate = 15,
    fx_quick_publish = 16,
    fx_published_effect = 17,
    cloud_preset_list = 18,
    cloud_preset = 19,
    model_packs = 20,
    model_metadata = 21,
    model_download = 22,
    model_image = 23,
    preset_builder_read = 32,
    preset_builder_write = 33,
    preset_builder_discovery = 34,
    tone3000_status = 35,
    tone3000_select_url = 36,
    tone3000_exchange = 37,
    tone3000_import_pack = 38,
    fx_tone3000_skip = 39,
    desktop_customer_inventory = 44,
    desktop_customer_effect = 45,
    desktop_ownership_download = 46,
    customer_register_code = 50,
    customer_reset_code = 51,
    customer_verify_code = 52,
    customer_set_password = 53,
    announcement_latest = 62,
    announcement_image = 63,
    exact_owned_effect = 74,
    exact_owned_download = 75,
};

struct TransferProgress {
    std::uint64_t received = 0;
    std::int64_t total = -1;  // -1: the server announced no length
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::uint64_t kMaxAnswerBytes = 134217728;  // 128 MiB
inline constexpr std::string_view kPlanningTargetProfile = "veltrix-1.0.102-customer-testflight-v1";

struct Request {
    Resource resource = Resource::public_catalog;
    std::string url;             // absolute, at most 8192 bytes
    std::uint64_t max_bytes = 0; // 1 to 128 MiB
    std::string bearer;          // empty: no Authorization header
    CancelFlag cancel;           // null: never cancelled
    std::string body;            // empty: GET; else POST (PUT for preset_builder_discovery)
    std::function<void(TransferProgress)> progress;
    std::function<void(std::string_view)> on_chunk;  // fx_generate only
    std::string planning_target;  // empty or kPlanningTargetProfile (preset builder only)
    bool prefer_async = false;    // preset_builder_write only
    bool fresh = false;           // ask every cache on the way for a new answer ("Cache-Control: no-cache")

    // The address (a TONE3000 select query carries the OAuth state), the bearer token and the
    // body (a password, a code, a verifier) are wiped when a request goes, and a request
    // moved from is wiped when it goes too.
    Request() = default;
    Request(const Request&) = default;
    Request(Request&&) noexcept = default;
    Request& operator=(const Request&) = default;
    Request& operator=(Request&&) noexcept = default;
    ~Request();
};

inline bool cancelled(const CancelFlag& flag) noexcept { return flag && flag->load(); }

// Throws TransferError(cancelled) or std::runtime_error at the first rule that fails.
void validate_request(const Request& request);

// A lower-case UUID: 36 characters, '-' at 8, 13, 18 and 23, the rest 0-9 a-f.
bool guid(std::string_view text) noexcept;
// Three '.'-separated parts of 1 to 10 digits, no leading zero but "0", each <= 2^31-1.
bool canonical_version(std::string_view text) noexcept;
bool tone_selection_query(std::string_view url);
// Throws the JSON reader's or the member lookup's error for a body that cannot be read.
bool tone_exchange_body(std::string_view body);
// Throws std::runtime_error(message) when the condition is false.
void need(bool condition, const char* message);

// Public image addresses accepted for model artwork.
bool public_tone3000_image_url(std::string_view url);
bool public_model_image_url(std::string_view url);

}  // namespace orvex::plugin::backend

namespace orvex::plugin::announcements {
// A link an announcement may open: https on a public named host, no port, user
// information, escapes, control bytes or white space, 8 to 2048 bytes.
bool safe_action_url(std::string_view url);
// A picture an announcement may fetch: a safe link on the storefront's file CDN
// (".../s/files/1/D/D/D/files/NAME.png|jpg|jpeg", optionally "?v=DIGITS") or any path
// on one of the allowed origins (no query).
bool public_image_url(std::string_view url);
}  // namespace orvex::plugin::announcements
