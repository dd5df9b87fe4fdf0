// The layer dilations and kernel sizes of the fixed "A2" WaveNet shape, in layer order:
// plain constants, for code that names the shape without building models.
#pragma once

namespace nam::wavenet::a2_fast {

inline constexpr int kDilations[23] = {1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239, 1, 13, 1, 3, 7, 17, 41, 101, 239};
inline constexpr int kKernelSizes[23] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};

}  // namespace nam::wavenet::a2_fast
