// Direct FIR dot products of the impulse-response effect.
//
// Both kernels compute, for one output, sum_k history[k] * impulse[k] over `paddedTaps`
// (a multiple of 16) in the same order: four 4-lane accumulators, accumulator a taking taps
// 16g + 4a .. 16g + 4a + 3 of every 16-tap group, then (acc0 + acc1) + (acc2 + acc3), then
// the lanes as (lane0 + lane2) + (lane1 + lane3). The plain reference spells that order out
// in scalar code; the vector kernel must give bit-identical results on IEEE targets.
#pragma once

namespace orvex::ir {

// Real-time: no allocation, no locks.
float firDotReference(const float* history, const float* impulse, int paddedTaps);

// Real-time. Computes two consecutive outputs at once: out[0] from history, out[1] from
// history + 1, each in the order above (the impulse loads are shared).
void firDotPairVector(const float* history, const float* impulse, int paddedTaps, float out[2]);
float firDotVector(const float* history, const float* impulse, int paddedTaps);

}  // namespace orvex::ir
