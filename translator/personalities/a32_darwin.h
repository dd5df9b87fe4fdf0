/*
 * The darwin-host personality: a 32-bit ARM Darwin guest whose operating system lies
 * outside the translator. The translator steps the guest one instruction at a time and
 * hands every event that needs an operating system (system call, breakpoint, undefined
 * instruction, fault, signal, thread end) to the host: the host bridge device, or a
 * handler that an embedding caller passes to a32_run_darwin_with_handler. The host
 * reads and writes guest memory through the window's host address; only fixed-size
 * blocks travel.
 *
 * The runtime reaches the personality through a32_personality.h; this header adds the
 * block layouts and the operations that tests drive directly.
 */
#ifndef A32_DARWIN_H
#define A32_DARWIN_H

#include <stdbool.h>
#include <stdint.h>

#include "a32_runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Commands (BSD ioctl encoding, group 'a'). */
#define A32H_HOST_DESC_READ 0x81006101u
#define A32H_DARWIN_BOOT 0xc0806105u
#define A32H_DARWIN_TRAP 0xc0806106u

#define A32_DARWIN_BLOCK_BYTES 128u
#define A32_DARWIN_CPU_BYTES 1024u
#define A32_DARWIN_VMAP_ENTRY_BYTES 16u
/* Entries of the first boot request (no allocation up to this many). */
#define A32_DARWIN_VMAP_INLINE 64u
/* The most entries a boot reply may report: the region table holds 512 regions, and
 * an outside count is never allowed to size an allocation beyond this. */
#define A32_DARWIN_VMAP_MAX 65536u
/* A fault sent this many times in a row ends the run. */
#define A32_DARWIN_FAULT_REPEATS 257u

/*
 * Boot block (128 bytes, little-endian):
 *   0 u32 version 1 (reply: still 1)   4 u32 2            8 u64 window base
 *  16 u64 vmap array host address     24 u32 capacity    28 u32 reply: entry count
 *  32 u32 entry (bit 0 Thumb)         36 u32 sp          40 u32 r0
 *  44 u32 CPSR (N Z C V, T taken)     48 u32 commpage    52 u32 commpage length
 *  56 u64 cache identity              64 u32 main thread id
 */
enum {
    A32_DBOOT_VERSION = 0,
    A32_DBOOT_WORD2 = 4,
    A32_DBOOT_WINDOW = 8,
    A32_DBOOT_VMAP = 16,
    A32_DBOOT_CAPACITY = 24,
    A32_DBOOT_COUNT = 28,
    A32_DBOOT_ENTRY = 32,
    A32_DBOOT_SP = 36,
    A32_DBOOT_R0 = 40,
    A32_DBOOT_CPSR = 44,
    A32_DBOOT_COMMPAGE = 48,
    A32_DBOOT_COMMPAGE_LEN = 52,
    A32_DBOOT_CACHE_ID = 56,
    A32_DBOOT_THREAD = 64,
};

/* One memory map entry the host fills: start, length (0 ignored), protection bits 0-2. */
typedef struct a32_darwin_vmap_entry {
    uint32_t start;
    uint32_t length;
    uint32_t prot;
    uint32_t unused;
} a32_darwin_vmap_entry;

/*
 * Trap block (128 bytes): request words 0-32, reply words 40-84.
 *   0 version 1   4 thread id   8 kind   12 SVC / breakpoint immediate
 *  16 fault address   20 access (0 read, 1 write, 2 fetch)   24 mapped
 *  32 u64 host address of the CPU block
 *  40 action flags   44 status   48/52 invalidate start/length
 *  56/60/64 protection start/length/protection (0 unmaps)
 *  68 new thread id  72 pc  76 sp  80 r0  84 TLS
 */
enum {
    A32_DTRAP_VERSION = 0,
    A32_DTRAP_THREAD = 4,
    A32_DTRAP_KIND = 8,
    A32_DTRAP_IMM = 12,
    A32_DTRAP_FAULT_ADDR = 16,
    A32_DTRAP_ACCESS = 20,
    A32_DTRAP_MAPPED = 24,
    A32_DTRAP_CPU = 32,
    A32_DTRAP_FLAGS = 40,
    A32_DTRAP_STATUS = 44,
    A32_DTRAP_INV_START = 48,
    A32_DTRAP_INV_LEN = 52,
    A32_DTRAP_PROT_START = 56,
    A32_DTRAP_PROT_LEN = 60,
    A32_DTRAP_PROT = 64,
    A32_DTRAP_NEW_THREAD = 68,
    A32_DTRAP_NEW_PC = 72,
    A32_DTRAP_NEW_SP = 76,
    A32_DTRAP_NEW_R0 = 80,
    A32_DTRAP_NEW_TLS = 84,
};

/* Trap kinds. */
#define A32_DARWIN_TRAP_SIGNAL 0u
#define A32_DARWIN_TRAP_SVC 1u
#define A32_DARWIN_TRAP_FAULT 2u
#define A32_DARWIN_TRAP_BKPT 3u
#define A32_DARWIN_TRAP_UNDEF 4u
#define A32_DARWIN_TRAP_THREAD_EXIT 5u

/* Action flags of a reply, applied in the order invalidate, protect, thread end, new
 * thread, process end. */
#define A32_DARWIN_ACT_INVALIDATE 0x01u
#define A32_DARWIN_ACT_PROTECT 0x02u
#define A32_DARWIN_ACT_NEW_THREAD 0x04u
#define A32_DARWIN_ACT_EXIT 0x08u
#define A32_DARWIN_ACT_THREAD_EXIT 0x20u

/*
 * CPU block (1024 bytes):
 *   0 r0-r15   128 pc (reply: resume address, bit 0 Thumb)   132 next pc   136 r14
 * 144 CPSR (T bit 5, IT[1:0] bits 25-26, IT[7:2] bits 10-15)   152 FPSCR   164 TLS
 * 168 flags   176 D0-D31
 */
enum {
    A32_DCPU_REGS = 0,
    A32_DCPU_PC = 128,
    A32_DCPU_NEXT_PC = 132,
    A32_DCPU_LR = 136,
    A32_DCPU_CPSR = 144,
    A32_DCPU_FPSCR = 152,
    A32_DCPU_TLS = 164,
    A32_DCPU_FLAGS = 168,
    A32_DCPU_VFP = 176,
};
#define A32_DARWIN_CPU_VFP_PRESENT 0x01u /* request: D0-D31 filled */
#define A32_DARWIN_CPU_APPLY_VFP 0x04u   /* reply: apply D0-D31 */
#define A32_DARWIN_CPU_WANT_VFP 0x10u    /* reply without 0x01: send again with D0-D31 */

/* A host: (opaque value, command, host address of the block) -> 0 or a failure. */
typedef long (*a32_darwin_handler)(void *opaque, unsigned long command, void *block);

/* 1 when the first word of the file is a 32-bit Mach-O or fat magic in either order. */
int a32_darwin_is_macho_fd(int fd);
/* The exported entry for embedding callers: a zero-filled context run through handler. */
int a32_run_darwin_with_handler(a32_darwin_handler handler, void *opaque, int use_translator,
                                int compare);
/* The common start: handler NULL means the device. 1 for a null context or a failed
 * start, else the status of the main guest thread's run. */
int a32_run_darwin_ctx_with_handler(a32_guest_ctx *ctx, a32_darwin_handler handler, void *opaque,
                                    int use_translator, int compare);
uint64_t a32_darwin_mix_hash(uint64_t hash, uint64_t value);

/* CPU block exchange. */
void a32_darwin_fill_cpu(const a32_guest_ctx *ctx, uint8_t *cpu, int with_vfp);
void a32_darwin_fill_svc_pc(const a32_guest_ctx *ctx, uint8_t *cpu);
void a32_darwin_apply_cpu(a32_guest_ctx *ctx, const uint8_t *cpu);
/* The access word of a fault trap: 0 read, 1 write, 2 instruction fetch. */
uint32_t a32_darwin_fault_kind_for(a32_guest_ctx *ctx);
uint32_t a32_darwin_bkpt_imm_for(a32_guest_ctx *ctx);

/* The device calls: the block exchange with /dev/a32host. */
long a32_darwin_device_call(unsigned long command, void *block);
/* Little-endian block words. */
static inline uint32_t a32_darwin_get32(const uint8_t *b, unsigned off) {
    return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
           (uint32_t)b[off + 3] << 24;
}
static inline uint64_t a32_darwin_get64(const uint8_t *b, unsigned off) {
    return (uint64_t)a32_darwin_get32(b, off) | (uint64_t)a32_darwin_get32(b, off + 4) << 32;
}
static inline void a32_darwin_put32(uint8_t *b, unsigned off, uint32_t v) {
    b[off] = (uint8_t)v;
    b[off + 1] = (uint8_t)(v >> 8);
    b[off + 2] = (uint8_t)(v >> 16);
    b[off + 3] = (uint8_t)(v >> 24);
}
static inline void a32_darwin_put64(uint8_t *b, unsigned off, uint64_t v) {
    a32_darwin_put32(b, off, (uint32_t)v);
    a32_darwin_put32(b, off + 4, (uint32_t)(v >> 32));
}

#ifdef __cplusplus
}
#endif

#endif
