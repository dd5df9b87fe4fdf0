/* Cores shared by the VM files (not part of the public interface). */
#ifndef A32_VM_INTERNAL_H
#define A32_VM_INTERNAL_H

#include <stdint.h>

#include "a32_ctx.h"

void vm_coalesce_locked(void);
int vm_range_overlaps_hostpages(uint32_t start, uint64_t end);
int vm_reserve_inaccessible(a32_guest_ctx *ctx, uint32_t start, uint64_t len);

#endif
