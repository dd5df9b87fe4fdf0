/* The ARMv8 cryptographic extension in translated code (jit_crypto.c): one host AES,
 * SHA-1, SHA-256 or PMULL instruction per guest instruction, on Q registers held by the
 * VFP register cache. */
#ifndef A32_JIT_CRYPTO_H
#define A32_JIT_CRYPTO_H

#include <stdint.h>

#include "a64_emit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One A64 word each; d, n, m are host vector register numbers 0-31. */
void a64_emit_aese(a32_block_buf *b, int d, int n);        /* AESE Vd.16B, Vn.16B */
void a64_emit_aesd(a32_block_buf *b, int d, int n);        /* AESD Vd.16B, Vn.16B */
void a64_emit_aesmc(a32_block_buf *b, int d, int n);       /* AESMC Vd.16B, Vn.16B */
void a64_emit_aesimc(a32_block_buf *b, int d, int n);      /* AESIMC Vd.16B, Vn.16B */
void a64_emit_pmull_1q(a32_block_buf *b, int d, int n, int m); /* PMULL Vd.1Q, Vn.1D, Vm.1D */
void a64_emit_sha1c(a32_block_buf *b, int d, int n, int m);    /* SHA1C Qd, Sn, Vm.4S */
void a64_emit_sha1p(a32_block_buf *b, int d, int n, int m);    /* SHA1P Qd, Sn, Vm.4S */
void a64_emit_sha1m(a32_block_buf *b, int d, int n, int m);    /* SHA1M Qd, Sn, Vm.4S */
void a64_emit_sha1su0(a32_block_buf *b, int d, int n, int m);  /* SHA1SU0 Vd.4S, Vn.4S, Vm.4S */
void a64_emit_sha1h(a32_block_buf *b, int d, int n);           /* SHA1H Sd, Sn */
void a64_emit_sha1su1(a32_block_buf *b, int d, int n);         /* SHA1SU1 Vd.4S, Vn.4S */
void a64_emit_sha256h(a32_block_buf *b, int d, int n, int m);  /* SHA256H Qd, Qn, Vm.4S */
void a64_emit_sha256h2(a32_block_buf *b, int d, int n, int m); /* SHA256H2 Qd, Qn, Vm.4S */
void a64_emit_sha256su0(a32_block_buf *b, int d, int n);       /* SHA256SU0 Vd.4S, Vn.4S */
void a64_emit_sha256su1(a32_block_buf *b, int d, int n, int m); /* SHA256SU1 Vd.4S, Vn.4S, Vm.4S */

/* A32-form word (T32 encodings rewritten): -1 when it is not one of the cryptographic
 * instructions, 1 when translated, 0 when refused (nothing emitted): an encoding the
 * manual makes undefined, or a host without the instruction. */
int a32_decode_neon_crypto(a32_block_buf *b, uint32_t insn);

#ifdef __cplusplus
}
#endif

#endif
