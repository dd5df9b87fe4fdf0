#include "app/backend/auth.hpp"

#include <stdexcept>
#include <utility>

#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

constexpr std::size_t kMaxReply = 65536;
constexpr std::uint64_t kReplyDepth = 8;
constexpr std::int64_t kLatestExpiry = 4102444800;  // 2100-01-01T00:00:00Z
constexpr const char* kInvalidData = "Invalid customer authentication data";
constexpr const char* kInvalidResponse = "Invalid customer authentication response";
constexpr const char* kInvalidStored = "Saved customer session is invalid";
constexpr const char* kUnconfirmed = "Account request could not be confirmed; check your email before retrying";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

const json::Value& field(const json::Value& value, const char* name) {
    const auto& object = value.asObject();
    const auto found = object.find(name);
    if (found == object.end()) fail(kInvalidData);
    return found->second;
}

bool control_free(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

const std::string& text(const json::Value& value, std::size_t max) {
    if (!value.isString()) fail(kInvalidData);
    const std::string& s = value.asString();
    if (s.empty() || s.size() > max || !control_free(s)) fail(kInvalidData);
    return s;
}

std::int64_t time(const json::Value& value) {
    if (!value.hasCanonicalUnsignedIntegerSyntax()) fail(kInvalidData);
    const double seconds = value.asNumber();
    if (!(seconds > 0) || seconds > static_cast<double>(kLatestExpiry)) fail(kInvalidData);
    return static_cast<std::int64_t>(seconds);
}

bool all_digits(std::string_view s) {
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A parsed JSON value whose strings (the tokens) are wiped before it goes away.
struct WipedValue {
    json::Value value;
    ~WipedValue() { clear_secret(value); }
};

AuthData read_auth(const json::Value& root) {
    AuthData auth;
    const json::Value& data = field(root, "data");
    const json::Value& authentication = field(data, "authenticationData");
    const json::Value& user = field(data, "authenticatedUser");

    auth.user_id = text(field(authentication, "id"), 10);
    if (auth.user_id.front() == '0' || !all_digits(auth.user_id)) fail(kInvalidData);
    const json::Value& numeric_id = field(user, "id");
    if (!numeric_id.hasCanonicalUnsignedIntegerSyntax()) fail(kInvalidData);
    const double id = numeric_id.asNumber();
    if (!(id > 0) || id > 2147483647.0) fail(kInvalidData);
    if (std::to_string(static_cast<std::int64_t>(id)) != auth.user_id) fail(kInvalidData);

    auth.email = text(field(user, "email"), 320);
    if (auth.email.find('@') == std::string::npos) fail(kInvalidData);

    const json::Value& access = field(authentication, "accessToken");
    const json::Value& refresh = field(authentication, "refreshToken");
    auth.access_token = text(field(access, "value"), 16384);
    auth.refresh_token = text(field(refresh, "value"), 16384);
    if (!valid_bearer(auth.access_token) || !valid_bearer(auth.refresh_token)) fail(kInvalidData);
    auth.access_expiry = time(field(access, "expirationTime"));
    auth.refresh_expiry = time(field(refresh, "expirationTime"));
    return auth;
}

// The e-mail rule of the sign-in body: exactly one at sign, neither first nor last, at
// most 320 bytes, no byte at or below 0x20 and no 0x7F.
bool valid_email(std::string_view email) {
    if (email.empty() || email.size() > 320) return false;
    std::size_t ats = 0;
    for (const char c : email) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
        if (c == '@') ++ats;
    }
    return ats == 1 && email.front() != '@' && email.back() != '@';
}

// Members are added in place (never copied out of an initializer list, whose copies would
// be freed unwiped) and the text is written by `secret_json`.
std::string stringify_wiping(json::Object members) { return secret_json(json::Value(std::move(members))); }

}  // namespace

AuthData::AuthData(AuthData&& other) noexcept
    : user_id(std::move(other.user_id)),
      email(std::move(other.email)),
      access_token(std::move(other.access_token)),
      refresh_token(std::move(other.refresh_token)),
      access_expiry(std::exchange(other.access_expiry, 0)),
      refresh_expiry(std::exchange(other.refresh_expiry, 0)) {
    clear_auth(other);
}

AuthData& AuthData::operator=(AuthData&& other) noexcept {
    if (this != &other) {
        clear_auth(*this);
        user_id = std::move(other.user_id);
        email = std::move(other.email);
        access_token = std::move(other.access_token);
        refresh_token = std::move(other.refresh_token);
        access_expiry = std::exchange(other.access_expiry, 0);
        refresh_expiry = std::exchange(other.refresh_expiry, 0);
        clear_auth(other);
    }
    return *this;
}

AuthData::~AuthData() { clear_auth(*this); }

void clear_auth(AuthData& auth) noexcept {
    clear_secret(auth.access_token);
    clear_secret(auth.refresh_token);
    auth.user_id.clear();
    auth.email.clear();
    auth.access_expiry = 0;
    auth.refresh_expiry = 0;
}

bool valid_bearer(std::string_view token) noexcept {
    if (token.empty() || token.size() > 16384) return false;
    for (const char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

AuthData parse_auth_response(std::string_view reply) {
    try {
        if (reply.size() > kMaxReply) fail(kInvalidResponse);
        WipedValue root{json::parse(reply, kReplyDepth)};
        return read_auth(root.value);
    } catch (...) {
        // The partly read record is a local of read_auth and wipes itself.
        fail(kInvalidResponse);
    }
}

AuthData parse_stored_auth(std::string_view record) {
    try {
        if (record.size() > kMaxReply) fail(kInvalidStored);
        WipedValue root{json::parse(record, kReplyDepth)};
        const json::Value& version = root.value.asObject().at("schemaVersion");
        if (!version.hasCanonicalUnsignedIntegerSyntax() || version.asNumber() != 1) fail(kInvalidStored);
        return read_auth(root.value);
    } catch (...) {
        fail(kInvalidStored);
    }
}

std::string serialize_stored_auth(const AuthData& auth) {
    std::string text;
    try {
        // Built in place: an initializer list would leave copies of the tokens to be freed.
        const auto token = [](const std::string& value, std::int64_t expiry) {
            json::Object o;
            o.emplace("value", value);
            o.emplace("expirationTime", json::Value(expiry));
            return o;
        };
        json::Object authentication;
        authentication.emplace("id", auth.user_id);
        authentication.emplace("accessToken", token(auth.access_token, auth.access_expiry));
        authentication.emplace("refreshToken", token(auth.refresh_token, auth.refresh_expiry));
        std::uint64_t id = 0;
        for (const char c : auth.user_id) {
            if (c < '0' || c > '9' || id > 2147483647u) fail(kInvalidStored);
            id = id * 10 + static_cast<std::uint64_t>(c - '0');
        }
        json::Object user;
        user.emplace("id", json::Value(id));
        user.emplace("email", auth.email);
        json::Object data;
        data.emplace("authenticationData", std::move(authentication));
        data.emplace("authenticatedUser", std::move(user));
        json::Object record;
        record.emplace("schemaVersion", 1);
        record.emplace("data", std::move(data));
        text = stringify_wiping(std::move(record));
        AuthData check = parse_stored_auth(text);
        (void)check;
        return text;
    } catch (...) {
        clear_secret(text);
        fail(kInvalidStored);
    }
}

std::string login_body(std::string_view email, std::string_view password) {
    if (!valid_email(email)) fail(kInvalidData);
    if (password.empty() || password.size() > 1024 || password.find('\0') != std::string_view::npos) {
        fail(kInvalidData);
    }
    json::Object members;
    members.emplace("email", std::string(email));
    members.emplace("password", std::string(password));
    return stringify_wiping(std::move(members));
}

std::string password_reset_body(std::string_view email) {
    std::string check = login_body(email, "placeholder");
    clear_secret(check);
    json::Object members;
    members.emplace("email", std::string(email));
    return stringify_wiping(std::move(members));
}

std::string registration_body(std::string_view email, std::string_view first_name, std::string_view last_name,
                              bool agreed) {
    if (!agreed || email.size() > 128) fail(kInvalidData);
    std::string check = password_reset_body(email);
    check.clear();
    for (const std::string_view name : {first_name, last_name}) {
        if (name.empty() || name.size() > 256 || !control_free(name)) fail(kInvalidData);
        bool visible = false;
        for (const char c : name) visible = visible || static_cast<unsigned char>(c) > 0x20;
        if (!visible) fail(kInvalidData);
    }
    return json::stringify(json::Value(json::Object{{"confirmedAgreement", true},
                                                    {"email", std::string(email)},
                                                    {"firstName", std::string(first_name)},
                                                    {"lastName", std::string(last_name)},
                                                    {"subscribed", false}}));
}

std::string refresh_body(std::string_view refresh_token) {
    if (!valid_bearer(refresh_token)) fail(kInvalidData);
    json::Object members;
    members.emplace("refreshToken", std::string(refresh_token));
    return stringify_wiping(std::move(members));
}

void validate_account_acknowledgement(std::string_view reply) {
    try {
        if (reply.size() > kMaxReply) fail(kUnconfirmed);
        const json::Value root = json::parse(reply, kReplyDepth);
        const json::Object& object = root.asObject();
        if (const auto status = object.find("status"); status != object.end()) {
            if (!status->second.hasCanonicalUnsignedIntegerSyntax() || status->second.asNumber() != 0) {
                fail(kUnconfirmed);
            }
        }
        const json::Value& count = object.at("count");
        if (!count.hasCanonicalUnsignedIntegerSyntax() || count.asNumber() != 1) fail(kUnconfirmed);
        if (!object.at("data").isObject()) fail(kUnconfirmed);
    } catch (...) {
        fail(kUnconfirmed);
    }
}

}  // namespace orvex::plugin::backend
