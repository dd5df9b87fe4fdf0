// AVX2 + FMA kernels; this file alone is compiled with -mavx2 -mfma and is only entered after
// the CPU check in dispatch.cpp.
#define NAM_KERNEL_TABLE_NAME "avx2"
#define NAM_KERNEL_TABLE_SYMBOL avx2_table
#include "nam/kernels/kernels_impl.inl"
