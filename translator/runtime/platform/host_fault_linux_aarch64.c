/* Host fault context on AArch64 Linux: general registers, pstate, and the FPSIMD and
 * ESR records of the signal frame's reserved area. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <asm/sigcontext.h>
#include <stddef.h>
#include <string.h>
#include <ucontext.h>

#include "a32_host_fault.h"

/* Reads the interrupted code's registers out of a Linux signal frame and writes a changed set
   back, so that execution continues elsewhere once the handler returns. General registers and
   pstate have fixed places in the frame, while FPSIMD and ESR data are searched for by magic
   number. */
int a32_host_fault_supported(void) { return 1; }

uintptr_t a32_host_fault_pc(const void *ucontext) {
    const ucontext_t *uc = ucontext;
    return uc ? (uintptr_t)uc->uc_mcontext.pc : 0;
}

/* Every record starts with its magic and size, and the size leads to the next one. A zero in
   either field ends the walk; a zero size would otherwise never advance. */
static struct _aarch64_ctx *find_record(ucontext_t *uc, uint32_t magic) {
    unsigned char *p = (unsigned char *)uc->uc_mcontext.__reserved;
    unsigned char *end = p + sizeof uc->uc_mcontext.__reserved;
    while (p + sizeof(struct _aarch64_ctx) <= end) {
        struct _aarch64_ctx *h = (struct _aarch64_ctx *)p;
        if (h->magic == 0 || h->size == 0) break;
        if (h->magic == magic) return h;
        p += h->size;
    }
    return NULL;
}

int a32_host_fault_read(const void *ucontext, a32_host_fault_regs *out) {
    ucontext_t *uc = (ucontext_t *)ucontext;
    if (!uc || !out) return -1;
    memset(out, 0, sizeof *out);
    for (int i = 0; i < 17; i++) out->x[i] = uc->uc_mcontext.regs[i];
    out->lr = uc->uc_mcontext.regs[30];
    out->nzcv = (uint32_t)(uc->uc_mcontext.pstate & 0xf0000000u);
    struct fpsimd_context *fp = (struct fpsimd_context *)find_record(uc, FPSIMD_MAGIC);
    if (fp) {
        out->fpsr = fp->fpsr;
        out->fpcr = fp->fpcr;
    }
    struct esr_context *esr = (struct esr_context *)find_record(uc, ESR_MAGIC);
    if (esr) {
        /* Bit 6 of the syndrome is set for a write: 0x47 gives 1, 0x07 gives 0. Without the
           record, write_known stays 0 from the memset, so "unknown" differs from "read". */
        out->write_known = 1;
        out->is_write = (int)((esr->esr >> 6) & 1u);
    }
    return 0;
}

int a32_host_fault_read_vregs(const void *ucontext, uint8_t (*vregs)[16]) {
    ucontext_t *uc = (ucontext_t *)ucontext;
    if (!uc || !vregs) return -1;
    struct fpsimd_context *fp = (struct fpsimd_context *)find_record(uc, FPSIMD_MAGIC);
    if (!fp) return -1;
    memcpy(vregs, fp->vregs, 32 * 16);
    return 0;
}

void a32_host_fault_resume_at_lr(void *ucontext, const a32_host_fault_regs *in) {
    ucontext_t *uc = ucontext;
    for (int i = 0; i < 17; i++) uc->uc_mcontext.regs[i] = in->x[i];
    /* Only the four flag bits are replaced; the rest of pstate must stay as interrupted. */
    uc->uc_mcontext.pstate = (uc->uc_mcontext.pstate & ~0xF0000000ull) | (in->nzcv & 0xF0000000u);
    struct fpsimd_context *fp = (struct fpsimd_context *)find_record(uc, FPSIMD_MAGIC);
    if (fp) fp->fpcr = in->fpcr;
    uc->uc_mcontext.pc = in->lr;
}
