#pragma once
// The private temporary root under which the service makes the worker's staging directory
// (/private/tmp on the desktop system, /tmp here).
#include <string_view>

namespace orvex::model_worker::platform {
inline constexpr std::string_view private_temp_root = "/tmp";
}  // namespace orvex::model_worker::platform
