#pragma once

// Customer sign-in values: the sign-in record, the reader of the sign-in and refresh
// replies, the saved-login text, the JSON bodies of the account requests, and the wiping
// of secrets in memory. No input or output happens here.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/backend/secret.hpp"

namespace orvex::plugin::backend {


struct AuthData {
    std::string user_id;        // 1 to 10 digits, no leading zero, 1 to 2147483647
    std::string email;          // 1 to 320 bytes with an at sign, no control byte
    std::string access_token;   // empty: no login held
    std::string refresh_token;
    std::int64_t access_expiry = 0;   // unix seconds
    std::int64_t refresh_expiry = 0;

    AuthData() = default;
    AuthData(const AuthData&) = default;
    AuthData& operator=(const AuthData&) = default;
    AuthData(AuthData&& other) noexcept;
    AuthData& operator=(AuthData&& other) noexcept;
    ~AuthData();

    bool operator==(const AuthData&) const = default;
};

void clear_auth(AuthData& auth) noexcept;

// 1 to 16384 characters of A-Z a-z 0-9 '-' '.' '_'.
bool valid_bearer(std::string_view token) noexcept;

// Any failure: "Invalid customer authentication response".
AuthData parse_auth_response(std::string_view reply);
// Any failure: "Saved customer session is invalid".
std::string serialize_stored_auth(const AuthData& auth);
AuthData parse_stored_auth(std::string_view record);

// Failures: "Invalid customer authentication data".
std::string login_body(std::string_view email, std::string_view password);
std::string password_reset_body(std::string_view email);
std::string registration_body(std::string_view email, std::string_view first_name, std::string_view last_name,
                              bool agreed);
std::string refresh_body(std::string_view refresh_token);

// Failure: "Account request could not be confirmed; check your email before retrying".
void validate_account_acknowledgement(std::string_view reply);

}  // namespace orvex::plugin::backend
