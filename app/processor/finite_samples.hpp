#pragma once

#include <cmath>

namespace orvex {

// A sample that is not a finite number plays as silence.
inline float finite_or_zero(float s) noexcept { return std::isfinite(s) ? s : 0.0f; }

}  // namespace orvex
