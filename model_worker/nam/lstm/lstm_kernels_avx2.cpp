// AVX2 + FMA LSTM step; compiled with -mavx2 -mfma and entered only on CPUs that have them.
#define NAM_LSTM_TABLE_NAME "avx2"
#define NAM_LSTM_TABLE_SYMBOL avx2_step
#include "nam/lstm/lstm_kernels_impl.inl"
