// Linux keeps no code signatures: the pinned SHA-256 of the helper, compared before this
// check, is the publisher check.
#include "native_arm/platform/helper_signature.hpp"

namespace orvex::service::native_arm::platform {

void check_helper_publisher(const std::string&) {}

}  // namespace orvex::service::native_arm::platform
