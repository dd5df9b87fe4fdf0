// Portable baseline kernels (the target's default instruction set: SSE2 on x86-64).
#define NAM_KERNEL_TABLE_NAME "generic"
#define NAM_KERNEL_TABLE_SYMBOL generic_table
#include "nam/kernels/kernels_impl.inl"
