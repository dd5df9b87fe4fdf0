#pragma once
// The native ARM route's refusal of a NAM model asset, as a base runtime raises it. It is
// recognised by its fixed text, so that this runtime needs nothing of that route's code.

#include <exception>
#include <stdexcept>
#include <string_view>

namespace orvex::service::native_model {

inline constexpr std::string_view kNativeArmNamAssetRejected = "Native ARM NAM renderer rejected its model asset";

inline bool is_native_arm_nam_rejection(const std::exception& failure) noexcept {
    return dynamic_cast<const std::runtime_error*>(&failure) != nullptr &&
           std::string_view(failure.what()) == kNativeArmNamAssetRejected;
}

}  // namespace orvex::service::native_model
