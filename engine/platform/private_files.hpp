#pragma once
// Private directories and files, and secure random bytes.
//
// Stateless helpers for places that create private directories and files or need
// unpredictable names. Failures are std::system_error (generic category) carrying the
// system's error number and the name of the failing operation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::appliance::detail {

// The root under which private per-user temporary directories are made.
inline constexpr std::string_view private_temp_root = "/tmp";

// Creates a new directory "<private_temp_root>/orvex-engine-XXXXXX" with mode 0700 and
// returns its path.
std::string create_private_temp_directory();

// Returns `count` bytes read from "/dev/urandom".
std::vector<std::uint8_t> secure_random(std::uint64_t count);

// Creates `path` exclusively (never following a link, mode 0600), writes `bytes` and
// flushes them to stable storage.
void write_private_file(const std::string& path, std::span<const std::uint8_t> bytes);
void write_private_file(const std::string& path, std::string_view bytes);

// Overwrites the start of the file with zero bytes (without following a link) and
// unlinks the path. Reports nothing.
void best_effort_secure_remove(const std::string& path) noexcept;

}  // namespace orvex::appliance::detail
