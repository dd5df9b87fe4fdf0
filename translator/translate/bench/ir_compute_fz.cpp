// Linked into the AArch64 build of ir_compute_bench for one more figure of ir_bench.sh:
// FPCR gets flush-to-zero and default NaN before main, the mode in which the translator
// runs ARMv7 Advanced SIMD arithmetic (under qemu its softfloat then checks every operand
// for a subnormal). A benchmark helper, not a test.
#include <cstdint>

__attribute__((constructor)) static void neon_mode_fpcr() {
    const std::uint64_t fz_dn = (1u << 24) | (1u << 25);
    asm volatile("msr fpcr, %0" ::"r"(fz_dn));
}
