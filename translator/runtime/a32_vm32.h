/*
 * MMU layer: direct regime (4 KiB host pages: guest protection is host protection)
 * or soft-TLB regime (16/64 KiB host pages: host pages stay readable and writable,
 * translated code checks per-page tags), one protection byte per guest page, and the
 * exclusive monitor behind LDREX/STREX.
 */
#ifndef A32_VM32_H
#define A32_VM32_H

#include <stdint.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_REGIME_DIRECT 1u
#define A32_REGIME_SOFT 2u

#define A32_GUEST_PAGE 4096u
#define A32_GUEST_PAGES (1u << 20)
#define A32_LL_GRANULES 1024u

/* Protection byte bits. */
#define A32_PROTB_READ 0x01u
#define A32_PROTB_WRITE 0x02u
#define A32_PROTB_EXEC 0x04u
#define A32_PROTB_EOF_CUT 0x80u

/* Soft TLB entry: access to A allowed when ((A + tag) >> 12) == 0. */
typedef struct a32_tlb_entry {
    int64_t read_tag;
    int64_t write_tag;
} a32_tlb_entry;

#define A32_TLB_PAGE0_INVALID ((int64_t)INT64_MIN)

typedef struct a32_ll_granule {
    uint64_t epoch;
    a32_guest_ctx *owner;
    uint32_t addr;
    uint32_t size;
    uint64_t value;
} a32_ll_granule;

/* The table translated code uses (NULL in the direct regime). */
extern a32_tlb_entry *a32_vm32_tlb_base;

uint32_t a32_vm32_select_regime(uint32_t host_page_size);
int a32_vm32_init(a32_guest_ctx *ctx);
uint32_t a32_vm32_current_regime(void);
void *a32_vm32_hva(const a32_guest_ctx *ctx, uint32_t guest_addr);
void *a32_vm32_arena_base(void);
void a32_vm32_set_arena_base(void *base);

int a32_vm32_sync_region(uint32_t start, uint64_t end, int read, int write, int exec);
int a32_vm32_sync_unmap(uint32_t start, uint64_t end);
int a32_vm32_protect(a32_guest_ctx *ctx, uint32_t start, uint64_t len, uint32_t prot);
void a32_vm32_tlb_fill(uint32_t guest_addr, void *host_addr, int read, int write);
void a32_vm32_tlb_invalidate_range(uint32_t start, uint64_t end);
void a32_vm32_tlb_invalidate_all(void);
/* Tags of one page (tests and the slow path). */
a32_tlb_entry a32_vm32_tlb_entry_of(uint32_t guest_addr);
/* 1 when the soft TLB lets an access of that kind (write != 0: store) through. */
int a32_vm32_tlb_hit(uint32_t guest_addr, int write);

int a32_vm32_range_prot_ok(uint32_t start, uint64_t len, uint32_t wanted);
uint8_t a32_vm32_prot_byte(uint32_t guest_addr);
/* The protection byte of every guest page (read with acquire loads), as a32_vm32_prot_byte. */
const uint8_t *a32_vm32_prot_table(void);
int a32_vm32_page_eof_cut(uint32_t guest_addr);
int a32_vm32_set_eof_cut(uint32_t start, uint64_t len, int cut);

/* Exclusive monitor. */
uint64_t a32_vm32_ll_epoch(uint32_t guest_addr);
void a32_vm32_ll_record(a32_guest_ctx *ctx, uint32_t addr, uint32_t size, uint32_t value);
void a32_vm32_ll_record64(a32_guest_ctx *ctx, uint32_t addr, uint64_t value);
int a32_vm32_sc_attempt(a32_guest_ctx *ctx, uint32_t addr, uint32_t size, uint32_t value);
int a32_vm32_sc_attempt64(a32_guest_ctx *ctx, uint32_t addr, uint64_t value);
/* Load-exclusive as the engine performs it: loads, records and marks the context. */
uint32_t a32_vm32_load_exclusive(a32_guest_ctx *ctx, uint32_t addr, uint32_t size);
uint64_t a32_vm32_load_exclusive64(a32_guest_ctx *ctx, uint32_t addr);
/* Store-exclusive as the engine performs it: 0 when stored (ARM STREX status), 1 when not. */
uint32_t a32_vm32_store_exclusive(a32_guest_ctx *ctx, uint32_t addr, uint32_t size, uint32_t value);
uint32_t a32_vm32_store_exclusive64(a32_guest_ctx *ctx, uint32_t addr, uint64_t value);

void a32_vm32_copyout_invalidate(uint32_t guest_addr, uint64_t len);
void a32_vm32_copyout_invalidate_exec(a32_guest_ctx *ctx, uint32_t guest_addr, uint64_t len);
void a32_vm32_ll_clear_owner(a32_guest_ctx *ctx);
void a32_vm32_reservation_bump(uint32_t guest_addr);
/* In a fork child: releases the monitor lock a vanished thread may have held. */
void a32_vm32_fork_child_reset(void);
void a32_vm32_mark_code_range(void);
void a32_vm32_clear_code_watches(void);

#ifdef __cplusplus
}
#endif

#endif
