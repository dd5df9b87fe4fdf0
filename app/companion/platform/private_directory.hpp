#pragma once
// Where the companion link's private directory lives on this platform.

#include <string>

namespace orvex::plugin::hosted_commerce::platform {

// The private temporary root under which per-user directories are made.
inline constexpr const char* private_temp_root = "/tmp";
// The Unix-domain path field holds 104 bytes on every platform we build for; longer
// paths are refused so that the terminating zero always fits.
inline constexpr std::size_t socket_path_limit = 104;

// "<root>/orvex-commerce-<real uid>-production".
std::string private_directory_path();

// Creates the directory with mode 0700 when asked (an existing one is fine), then checks
// without following links that it is a directory owned by the effective user with mode
// exactly 0700. Returns false on any refusal; repairs nothing.
bool prepare_private_directory(const std::string& path, bool create);

}  // namespace orvex::plugin::hosted_commerce::platform
