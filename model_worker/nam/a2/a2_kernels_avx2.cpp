// AVX2 + FMA A2 kernels; compiled with -mavx2 -mfma and entered only on CPUs that have them.
#define NAM_A2_TABLE_NAME "avx2"
#define NAM_A2_TABLE_SYMBOL avx2_kernels
#include "nam/a2/a2_kernels_impl.inl"
