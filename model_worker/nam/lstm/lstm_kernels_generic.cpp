// Portable baseline LSTM step (the target's default instruction set).
#define NAM_LSTM_TABLE_NAME "generic"
#define NAM_LSTM_TABLE_SYMBOL generic_step
#include "nam/lstm/lstm_kernels_impl.inl"
