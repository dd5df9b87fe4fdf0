/*
 * Scalar dot product that performs one float addition at a time, so the grouping of the sums is
 * explicit.
 */
#include "fir_kernel.hpp"

namespace orvex::ir {

float firDotReference(const float* history, const float* impulse, int paddedTaps) {
    float acc[4][4] = {};
    for (int group = 0; group < paddedTaps; group += 16) {
        for (int a = 0; a < 4; ++a) {
            for (int lane = 0; lane < 4; ++lane) {
                // Group 16, accumulator 2, lane 3 reads tap 16 + 8 + 3 = 27.
                const int k = group + 4 * a + lane;
                acc[a][lane] = acc[a][lane] + history[k] * impulse[k];
            }
        }
    }
    float sum[4];
    for (int lane = 0; lane < 4; ++lane) sum[lane] = (acc[0][lane] + acc[1][lane]) + (acc[2][lane] + acc[3][lane]);
    return (sum[0] + sum[2]) + (sum[1] + sum[3]);
}

}  // namespace orvex::ir
