// Portable baseline A2 kernels (the target's default instruction set).
#define NAM_A2_TABLE_NAME "generic"
#define NAM_A2_TABLE_SYMBOL generic_kernels
#include "nam/a2/a2_kernels_impl.inl"
