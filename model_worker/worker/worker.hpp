#pragma once
// The native model worker program: one model instance served over the native model link.
namespace orvex::model_worker {
// The whole program; returns 0 after a stop request, else 64 plus the failed stage's code.
int run(int argc);
}  // namespace orvex::model_worker
