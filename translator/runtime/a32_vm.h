/*
 * Guest window and region table: the 4 GiB host reservation that holds the 32-bit
 * guest address space (guest address a = window_base + a) and the VM's table of at
 * most 512 named regions, with the guest's brk, mmap2, munmap, mprotect and mremap.
 *
 * Lock order: g_vm_lock (spin with yield) before g_vmfile_lock (mutex); translated
 * code is invalidated only after the VM lock is released. Functions ending in
 * _locked expect the VM lock to be held.
 *
 * Guest operations return 0, a count or a guest address, or a negative Linux errno
 * (for the uint32_t results: values above 0xfffff000 are errors).
 */
#ifndef A32_VM_H
#define A32_VM_H

#include <stddef.h>
#include <stdint.h>

#include "a32_ctx.h"
#include "a32_runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_WINDOW_CHOOSE UINT64_MAX
#define A32_WINDOW_SIZE (UINT64_C(1) << 32)

#define A32_VM_MIN_ADDR_LINUX 0x10000u
#define A32_VM_MIN_ADDR_MACHO 0x1000u
#define A32_VM_MMAP_LOW 0x40000000u
#define A32_VM_MMAP_HIGH 0xdf000000u
#define A32_VM_MAP_LIMIT 0xffff0000u
#define A32_VM_STACK_LOW 0xdf800000u
#define A32_VM_STACK_TOP 0xe0000000u
#define A32_VM_KUSER_PAGE 0xffff0000u
#define A32_VM_INTERP_BASE 0x3f000000u

#define A32_MREMAP_MAYMOVE 1u
#define A32_MREMAP_FIXED 2u

/* 1 when a 32-bit guest result is a negated errno. */
/* a32_is_err: in the personalities' interface (a32_runtime_api.h). */

extern a32_guest_ctx *g_vm_root_ctx;
extern uint32_t g_vm_brk_base;
extern uint32_t g_vm_brk_curr;
extern uint32_t g_vm_mmap_cursor;
extern uint64_t g_vm_region_count;
extern a32_region g_vm_regions[A32_MAX_REGIONS];

/* window_base: a host base, or A32_WINDOW_CHOOSE. 0 or -1 (message printed). */
int a32_vm_init(a32_guest_ctx *ctx, uint64_t window_base);
uint32_t a32_vm_brk(a32_guest_ctx *ctx, uint32_t new_brk);
uint32_t a32_vm_mmap2(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot,
                      uint32_t flags, int32_t fd, uint32_t pgoff);
int a32_vm_munmap(a32_guest_ctx *ctx, uint32_t addr, uint32_t len);
int a32_vm_mprotect(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot);
uint32_t a32_vm_mremap(a32_guest_ctx *ctx, uint32_t old_addr, uint32_t old_len, uint32_t new_len,
                       uint32_t flags, uint32_t new_addr);
/* Takes the lock. 0, -1 (bad arguments or table full) or -5. */
int a32_vm_record_region(a32_guest_ctx *ctx, uint32_t start, uint32_t end, uint32_t prot,
                         uint32_t flags, const char *name);
int a32_vm_range_overlaps(uint32_t start, uint64_t end);
/* Whether the guest has mapped memory shared (MAP_SHARED: memory others may write) since
 * its table was last emptied. */
int a32_vm_any_shared(void);
int a32_vm_mapped_range(uint32_t start, uint64_t end, uint32_t *out_prot, uint32_t *out_flags,
                        char *out_name, size_t name_size);
void a32_vm_sync_ctx(a32_guest_ctx *ctx);
void a32_vm_sync_from_ctx(a32_guest_ctx *ctx);
void a32_vm_sync_to_ctx(a32_guest_ctx *ctx);
void a32_vm_lock_acquire(void);
void a32_vm_lock_release(void);
void a32_vm_fork_child_reset(void);
/* Minimum guest mapping address for the context's personality. */
uint32_t a32_vm_min_addr(const a32_guest_ctx *ctx);

int a32_vm_record_region_locked(uint32_t start, uint32_t end, uint32_t prot, uint32_t flags,
                                const char *name);
uint32_t a32_vm_mmap_locked(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot,
                            uint32_t flags, int32_t fd, uint32_t pgoff, const char *name);
int a32_vm_protect_locked(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot);
int a32_vm_unmap_locked(a32_guest_ctx *ctx, uint32_t addr, uint32_t len);
int vm_unmap_regions_locked(uint32_t start, uint32_t end);
int vm_mprotect_regions_locked(uint32_t start, uint32_t end, uint32_t prot);
void a32_vm_note_grown(uint32_t start, uint32_t end);
void a32_vm_invalidate_jit(a32_guest_ctx *ctx, uint32_t start, uint64_t end);

/* Test support: drops every region (the ranges become inaccessible again), the brk
 * values and the cursor, keeping the reserved window. */
void a32_vm_reset_for_tests(a32_guest_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
