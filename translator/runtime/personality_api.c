/*
 * The operations of the personalities' interface (a32_runtime_api.h) that are not the
 * runtime's own functions: each names what it does and reaches the window, the MMU layer,
 * the host backend and the translation engine behind it. Including every header the
 * interface repeats declarations of also checks that they agree.
 */
#include "a32_runtime_api.h"

#include <errno.h>
#include <stdio.h>

#include "a32_backend.h"
#include "a32_diag.h"
#include "a32_elf.h"
#include "a32_engine.h"
#include "a32_interp.h"
#include "a32_signals.h"
#include "a32_startup.h"
#include "a32_syscall.h"
#include "a32_vm.h"
#include "a32_vm32.h"
#include "platform/a32_host_fault.h"

int a32_guest_window_open(a32_guest_ctx *ctx) {
    if (a32_vm_init(ctx, A32_WINDOW_CHOOSE) != 0) return 1;
    int v32 = a32_vm32_init(ctx);
    if (v32 != 0) {
        fprintf(stderr, "tarvo: failed to initialize the MMU layer (%d)\n", v32);
        return 1;
    }
    return 0;
}

int a32_guest_map_anon(a32_guest_ctx *ctx, uint32_t start, uint64_t len, int replace) {
    void *want = a32_guest_hva(ctx, start), *got = NULL;
    int rc = a32_backend_map_anon(want, len, A32_PROT_READ | A32_PROT_WRITE, 1, replace ? 1 : 0, 0, &got);
    if (rc == 0 && got != want) { /* the host put it elsewhere */
        if (got) a32_backend_unmap(got, len);
        return -EADDRNOTAVAIL;
    }
    return rc;
}

int a32_guest_protect_pages(a32_guest_ctx *ctx, uint32_t start, uint64_t len, uint32_t prot) {
    return a32_vm32_protect(ctx, start, len, prot);
}

int a32_guest_note_pages(uint32_t start, uint64_t end, uint32_t prot) {
    return a32_vm32_sync_region(start, end, !!(prot & 1u), !!(prot & 2u), !!(prot & 4u));
}

void a32_guest_note_unmapped(uint32_t start, uint64_t end) {
    a32_vm32_sync_unmap(start, end);
    a32_vm32_tlb_invalidate_range(start, end);
}

uint32_t a32_host_page_size(void) { return a32_backend_page_size(); }

int a32_host_fault_was_write(const void *host_signal_ctx) {
    a32_host_fault_regs hr;
    if (!host_signal_ctx || a32_host_fault_read(host_signal_ctx, &hr) != 0 || !hr.write_known) return -1;
    return hr.is_write ? 1 : 0;
}

int a32_engine_mode(void) { return a32_sys_engine_mode(); }

int a32_engine_init(a32_guest_ctx *ctx) { return a32_jit_init(ctx); }

int a32_engine_run(a32_guest_ctx *ctx) {
    /* a fatal signal the guest does not handle ends the process, from any thread */
    return a32_sys_engine_mode() != 1 ? a32_difftest_run_dbt(ctx, NULL) : a32_difftest_run_interp(ctx, 0, NULL);
}

uint32_t a32_engine_svc_imm(const a32_guest_ctx *ctx) { return A32_CTX_SVC_IMM(ctx); }

int a32_engine_step(a32_guest_ctx *ctx, int translated) {
    return translated ? a32_dbt_single_step(ctx) : a32_interp_step(ctx);
}

int a32_engine_same_state(const a32_guest_ctx *a, const a32_guest_ctx *b) { return a32_interp_state_equal(a, b); }

void a32_engine_compare_single_steps(void) { a32_difftest_set_dbt_step(a32_dbt_single_step); }

void a32_engine_invalidate(a32_guest_ctx *ctx, uint32_t start, uint32_t end) { a32_jit_invalidate_range(ctx, start, end); }

int a32_engine_range_has_code(a32_guest_ctx *ctx, uint32_t addr, uint32_t len) {
    return a32_jit_range_executable(ctx, addr, len);
}

int a32_startup_option_takes_value(const char *arg) {
    const a32_startup_option *o = a32_startup_find_option(arg);
    return o ? o->has_value != 0 : -1;
}
