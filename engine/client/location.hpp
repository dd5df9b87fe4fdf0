#pragma once
// Where the per-user engine service lives (its socket and its token file), and the
// token file upkeep the service runs and every client relies on.

#include <cstdint>
#include <filesystem>
#include <string>

#include "pedalboard/control_mapping.hpp"

namespace orvex::service {

struct Location {
    std::filesystem::path endpoint;    // the service's listening Unix socket
    std::filesystem::path token_file;  // the auth-token file beside it
};

// "<private temp root>/com.orvexaudio.engine-<euid>/kova.sock" and ".../auth-token".
Location default_location();
// The private directory of default_location().
std::filesystem::path default_private_directory();

enum class TokenUpkeep : std::uint8_t {
    unchanged = 0,
    refreshed = 1,  // the file's times were set to now
    restored = 2,   // the file was missing or differed and has been written anew
};

// Draws a new token and writes it to a new token file (which must not exist yet).
std::string create_private_token_file(const std::filesystem::path& token_file);
// Reads the token of an existing private token file.
std::string load_private_token_file(const std::filesystem::path& token_file);
// Puts the expected token back when the file is missing or changed, or refreshes the
// file's times once it is older than `refresh_age_seconds`. Never touches a foreign object.
TokenUpkeep keep_private_token_file(const std::filesystem::path& token_file, const std::string& expected_token,
                                    std::int64_t refresh_age_seconds);

// The text form of a control mapping, for callers that carry it as a string.
std::string serialize_control_mapping(const appliance::ControlMapping& mapping);
appliance::ControlMapping parse_control_mapping(const std::string& text);

}  // namespace orvex::service
