#pragma once
// The native ARM route's own typed refusal.

#include <stdexcept>

namespace orvex::service {

// The internal NAM renderer refused its model asset at start-up: the model does not suit
// this route (not a runtime fault).
class NativeArmNamAssetRejected : public std::runtime_error {
public:
    NativeArmNamAssetRejected();
};

}  // namespace orvex::service
