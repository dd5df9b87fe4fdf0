#pragma once
// The publisher check of the native ARM helper beyond its pinned digest.

#include <string>

namespace orvex::service::native_arm::platform {

// Throws "Cannot resolve native ARM signature", "Cannot open native ARM helper signature"
// or "Native ARM helper failed the Orvex Audio publisher requirement" where the system
// keeps code signatures.
void check_helper_publisher(const std::string& helper_path);

}  // namespace orvex::service::native_arm::platform
