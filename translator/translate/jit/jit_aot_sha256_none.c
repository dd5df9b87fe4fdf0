/* Hosts without SHA-256 instructions that this engine uses: the reference blocks only. */
#include "jit_aot_sha256.h"

a32_aot_sha256_blocks_fn a32_aot_sha256_blocks_hw(void) { return NULL; }
