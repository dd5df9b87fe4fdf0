/* The fixed parts of an iOS process image: the two commpages, the trampoline and stub
 * pages, the runtime data page (main thread page, C library globals, standard streams)
 * and the 8 MiB main stack with its strings and vectors. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "a32_personalities.h"
#include "a32_runtime_api.h"
#include "a32_ios.h"
#include "ios_internal.h"
#include "ios_synth.h"

#define IOS_COMMPAGE 0xffff0000u
#define IOS_COMMPAGE2 0xffff4000u
#define IOS_TRAMP 0xffff1000u
#define IOS_TRAMP_END 0xffff4000u
#define IOS_SIGRETURN_TRAMP 0xffff1800u
#define IOS_THREAD_TRAMP 0xffff1900u
#define IOS_EXIT_STUB 0xffff2029u
#define IOS_STREAMS 0xffff5600u

/* ---- per-process hardening values ------------------------------------------------------- */

static uint32_t g_stack_guard, g_entropy[2];
static int g_random_drawn;

/* Drawn once per process; a guard of 0 would read as "unset", so it is never 0. */
static void ios_draw_random(void) {
    if (g_random_drawn) return;
    uint32_t w[3] = {0, 0, 0};
    size_t got = 0;
    while (got < sizeof w) {
        ssize_t n = getrandom((uint8_t *)w + got, sizeof w - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    g_stack_guard = w[0] ? w[0] : 0x9e3779b9u;
    g_entropy[0] = w[1];
    g_entropy[1] = w[2];
    g_random_drawn = 1;
}

uint32_t a32_ios_stack_guard_value(void) {
    ios_draw_random();
    return g_stack_guard;
}

/* The main stack: 8 MiB below 0xe0000000; at most 511 argument and environment strings. */
#define IOS_STACK_LIMIT 0xdf800000u
#define IOS_STACK_TOP 0xe0000000u
#define IOS_STACK_SIZE (IOS_STACK_TOP - IOS_STACK_LIMIT)
#define IOS_STACK_MAX_STRINGS 511u

/* ---- pages ---------------------------------------------------------------------------- */

static int ios_map_fixed(a32_guest_ctx *ctx, uint32_t start, uint32_t end) {
    int rc = a32_guest_map_anon(ctx, start, end - start, 1);
    if (rc != 0) {
        fprintf(stderr, "tarvo: failed to map guest [0x%x, 0x%x): %s\n", start, end, strerror(rc < 0 ? -rc : rc));
        return -1;
    }
    memset(a32_guest_hva(ctx, start), 0, end - start);
    return 0;
}

static int ios_seal(a32_guest_ctx *ctx, uint32_t start, uint32_t len, uint32_t prot, const char *name) {
    if (a32_vm_record_region(ctx, start, start + len, prot, A32_MAP_PRIVATE | A32_MAP_FIXED, name) != 0) {
        fprintf(stderr, "tarvo: failed to record %s\n", name);
        return -1;
    }
    int rc = a32_guest_protect_pages(ctx, start, len, prot);
    if (rc != 0) {
        fprintf(stderr, "tarvo: failed to seal %s: %s\n", name, strerror(rc < 0 ? -rc : rc));
        return -1;
    }
    return 0;
}

static void put8(a32_guest_ctx *ctx, uint32_t a, uint8_t v) { *(uint8_t *)a32_guest_hva(ctx, a) = v; }
static void put16(a32_guest_ctx *ctx, uint32_t a, uint16_t v) { memcpy(a32_guest_hva(ctx, a), &v, 2); }
static void put32(a32_guest_ctx *ctx, uint32_t a, uint32_t v) { memcpy(a32_guest_hva(ctx, a), &v, 4); }
static uint32_t get32(a32_guest_ctx *ctx, uint32_t a) {
    uint32_t v;
    memcpy(&v, a32_guest_hva(ctx, a), 4);
    return v;
}

static long (*g_cpu_count_override)(void);

void a32_ios_test_set_cpu_count(long (*count)(void)) { g_cpu_count_override = count; }

static void ios_fill_commpage(a32_guest_ctx *ctx, uint32_t page) {
    long n = g_cpu_count_override ? g_cpu_count_override() : sysconf(_SC_NPROCESSORS_ONLN);
    uint8_t cpus = (uint8_t)(n < 1 ? 1 : n > 64 ? 64 : n);
    memcpy(a32_guest_hva(ctx, page), "commpage 32-bit", 16);
    put16(ctx, page + 0x1e, 13);
    put8(ctx, page + 0x22, cpus);
    put16(ctx, page + 0x26, 64);
    put8(ctx, page + 0x34, cpus);
    put8(ctx, page + 0x35, cpus);
    put8(ctx, page + 0x36, cpus);
    put32(ctx, page + 0x58, 0);
    put32(ctx, page + 0x5c, 1);
    put8(ctx, page + 0x85, 12);
    put8(ctx, page + 0x87, 12);
}

static int ios_setup_runtime_data(a32_guest_ctx *ctx, a32_ios_proc *proc) {
    if (ios_map_fixed(ctx, A32_IOS_RT_PAGE, A32_IOS_RT_PAGE + 0x1000) != 0) return -1;
    put32(ctx, A32_IOS_RT_PAGE, A32_IOS_RT_HANDLE);
    put32(ctx, A32_IOS_RT_PAGE + 4, 1);
    put32(ctx, A32_IOS_RT_PAGE + 8, A32_IOS_RT_ERRNO);
    memcpy(a32_guest_hva(ctx, A32_IOS_RT_HANDLE), "DRHT", 4);
    put32(ctx, A32_IOS_RT_STACK_GUARD, a32_ios_stack_guard_value());
    for (uint32_t i = 0; i < 3; i++) {
        put32(ctx, 0xffff5530u + 4 * i, IOS_STREAMS + 0x80 * i);
        put32(ctx, IOS_STREAMS + 0x80 * i, i);
        put16(ctx, IOS_STREAMS + 0x80 * i + 14, (uint16_t)i);
    }
    put32(ctx, 0xffff5540u, 1);
    put32(ctx, 0xffff5548u, 1);
    ctx->tls = A32_IOS_RT_PAGE;
    proc->errno_addr = A32_IOS_RT_ERRNO;
    proc->pthread_handle = A32_IOS_RT_HANDLE;
    if (ios_seal(ctx, A32_IOS_RT_PAGE, 0x1000, A32_PROT_READ | A32_PROT_WRITE, "ios_runtime") != 0) return -1;
    a32_ios_refresh_runtime_pid(ctx);
    return 0;
}

void a32_ios_refresh_runtime_pid(a32_guest_ctx *ctx) {
    if (ctx && ctx->ios_guest && a32_guest_range_ok(ctx, A32_IOS_RT_PID, 4, A32_ACCESS_WRITE))
        put32(ctx, A32_IOS_RT_PID, (uint32_t)getpid());
}

/* ---- Thumb code ------------------------------------------------------------------------- */

typedef struct ios_emit {
    a32_guest_ctx *ctx;
    uint32_t at;
} ios_emit;

static void t16(ios_emit *e, uint16_t hw) {
    put16(e->ctx, e->at, hw);
    e->at += 2;
}

static void t32(ios_emit *e, uint16_t hw1, uint16_t hw2) {
    t16(e, hw1);
    t16(e, hw2);
}

/* MOVW / MOVT rd, #imm16 */
static void t_mov16(ios_emit *e, int top, unsigned rd, uint16_t imm) {
    uint16_t hw1 = (uint16_t)((top ? 0xf2c0u : 0xf240u) | ((imm >> 11) & 1u) << 10 | (imm >> 12));
    uint16_t hw2 = (uint16_t)(((imm >> 8) & 7u) << 12 | rd << 8 | (imm & 0xffu));
    t32(e, hw1, hw2);
}

static void t_mov32(ios_emit *e, unsigned rd, uint32_t v) {
    t_mov16(e, 0, rd, (uint16_t)v);
    t_mov16(e, 1, rd, (uint16_t)(v >> 16));
}

/* MOV.W r12, #imm8 */
static void t_mov_r12(ios_emit *e, uint8_t imm) { t32(e, 0xf04f, (uint16_t)(0x0c00u | imm)); }

static void t_args_from_r4_r7(ios_emit *e) {
    t16(e, 0x4620); /* mov r0, r4 */
    t16(e, 0x4629); /* mov r1, r5 */
    t16(e, 0x4632); /* mov r2, r6 */
    t16(e, 0x463b); /* mov r3, r7 */
}

/* The initializer trampoline: runs every initializer, then main, then exit(main()). */
static int ios_emit_init_trampoline(a32_guest_ctx *ctx, const a32_ios_proc *proc) {
    ios_emit e = {ctx, IOS_TRAMP};
    t16(&e, 0x9c00);         /* ldr r4, [sp]       argc */
    t16(&e, 0xad01);         /* add r5, sp, #4     argv */
    t16(&e, 0x1c66);         /* adds r6, r4, #1 */
    t16(&e, 0x00b6);         /* lsls r6, r6, #2 */
    t16(&e, 0x442e);         /* add r6, r5         envp */
    t16(&e, 0x4637);         /* mov r7, r6 */
    t32(&e, 0xf857, 0x0b04); /* 1: ldr r0, [r7], #4 */
    t16(&e, 0x2800);         /* cmp r0, #0 */
    t16(&e, 0xd1fb);         /* bne 1b             r7: apple */
    uint32_t n = proc->init_count > A32_IOS_MAX_INITS ? A32_IOS_MAX_INITS : proc->init_count;
    for (uint32_t i = 0; i < n; i++) {
        t_args_from_r4_r7(&e);
        t_mov32(&e, 8, proc->inits[i]);
        t16(&e, 0x47c0); /* blx r8 */
    }
    /* main, exit and the tail take 36 bytes of the 40 kept free before the next trampoline */
    if (e.at > IOS_SIGRETURN_TRAMP - 40) return -1;
    t_args_from_r4_r7(&e);
    t_mov32(&e, 8, proc->entry);
    t16(&e, 0x47c0);           /* blx r8: main(argc, argv, envp, apple) */
    t_mov32(&e, 12, IOS_EXIT_STUB);
    t16(&e, 0x4760);           /* bx r12: exit(r0) */
    t_mov_r12(&e, 1);
    t16(&e, 0xdf80);           /* svc 0x80 */
    t16(&e, 0xde00);           /* udf */
    return 0;
}

static int ios_setup_tramp(a32_guest_ctx *ctx, const a32_ios_proc *proc) {
    if (ios_map_fixed(ctx, IOS_TRAMP, IOS_TRAMP_END) != 0) return -1;
    if (proc->start_through_trampoline && ios_emit_init_trampoline(ctx, proc) != 0) return -1;
    ios_emit e = {ctx, IOS_SIGRETURN_TRAMP};
    t16(&e, 0x9800); /* ldr r0, [sp] */
    t16(&e, 0x9901); /* ldr r1, [sp, #4] */
    t_mov_r12(&e, 184);
    t16(&e, 0xdf80); /* svc 0x80: sigreturn */
    t16(&e, 0xde00);
    e.at = IOS_THREAD_TRAMP;
    t16(&e, 0x4604); /* mov r4, r0 */
    t16(&e, 0x4608); /* mov r0, r1 */
    t16(&e, 0x47a0); /* blx r4 */
    t_mov_r12(&e, 255);
    t16(&e, 0xdf81); /* svc 0x81: thread end */
    t16(&e, 0xde00);
    e.at = A32_IOS_STUB_BASE;
    for (unsigned i = 0; i < 256; i++) {
        t_mov_r12(&e, (uint8_t)i);
        t16(&e, 0xdf81); /* svc 0x81 */
        t16(&e, 0x4770); /* bx lr */
    }
    if (a32_ios_emit_native_leaf_stubs(ctx) != 0) return -1;
    return ios_seal(ctx, IOS_TRAMP, IOS_TRAMP_END - IOS_TRAMP, A32_PROT_READ | A32_PROT_EXEC, "ios_tramp");
}

int a32_ios_commpage_setup(a32_guest_ctx *ctx) {
    a32_ios_proc *proc = a32_ios_proc_of(ctx);
    if (!proc) return -1;
    static const uint32_t pages[2] = {IOS_COMMPAGE, IOS_COMMPAGE2};
    for (int i = 0; i < 2; i++) {
        if (ios_map_fixed(ctx, pages[i], pages[i] + 0x1000) != 0) return -1;
        ios_fill_commpage(ctx, pages[i]);
        if (ios_seal(ctx, pages[i], 0x1000, A32_PROT_READ, "ios_commpage") != 0) return -1;
    }
    if (ios_setup_runtime_data(ctx, proc) != 0) return -1;
    return ios_setup_tramp(ctx, proc);
}

/* ---- main stack -------------------------------------------------------------------------- */

/* Copies s (with its NUL) below *pos; 0, or -1 when it does not fit above the limit. */
static int ios_push_str(a32_guest_ctx *ctx, uint32_t *pos, const char *s, uint32_t *addr) {
    size_t n = strlen(s) + 1;
    if (n > *pos - IOS_STACK_LIMIT) return -1;
    *pos -= (uint32_t)n;
    memcpy(a32_guest_hva(ctx, *pos), s, n);
    *addr = *pos;
    return 0;
}

int a32_ios_stack_setup(a32_guest_ctx *ctx, void *load_info, int argc, char **argv, char **envp,
                        uint32_t *out_sp) {
    (void)load_info;
    a32_ios_proc *proc = a32_ios_proc_of(ctx);
    if (!proc || !argv || !out_sp || argc < 1 || !argv[0]) return -1;
    if (a32_vm_range_overlaps(IOS_STACK_LIMIT, IOS_STACK_TOP) &&
        a32_vm_munmap(ctx, IOS_STACK_LIMIT, IOS_STACK_SIZE) != 0) {
        fprintf(stderr, "tarvo: failed to retire stack overlap\n");
        return -1;
    }
    int rc = a32_guest_map_anon(ctx, IOS_STACK_LIMIT, IOS_STACK_SIZE, 1);
    if (rc != 0) {
        fprintf(stderr, "tarvo: failed to map iOS stack: %s\n", strerror(rc < 0 ? -rc : rc));
        return -1;
    }
    ctx->stack_top = IOS_STACK_TOP;
    ctx->stack_limit = IOS_STACK_LIMIT;
    if (a32_vm_record_region(ctx, IOS_STACK_LIMIT, IOS_STACK_TOP, A32_PROT_READ | A32_PROT_WRITE,
                             A32_MAP_PRIVATE | A32_MAP_FIXED, "[stack]") != 0)
        return -1;

    const char *prog = ctx->exe_path && ctx->exe_path[0] ? ctx->exe_path
                       : ctx->execfn && ctx->execfn[0] ? ctx->execfn : argv[0];
    size_t plen = strnlen(prog, 1024);
    if (plen > 1023 || plen + 17 > 1024) return -1;
    char exec_path[1024 + 17], guard[32], entropy[48];
    snprintf(exec_path, sizeof exec_path, "executable_path=%s", prog);
    if (a32_guest_range_ok(ctx, A32_IOS_RT_STACK_GUARD, 4, A32_ACCESS_RW) &&
        get32(ctx, A32_IOS_RT_STACK_GUARD) == 0)
        put32(ctx, A32_IOS_RT_STACK_GUARD, a32_ios_stack_guard_value());
    uint32_t guard_word = a32_guest_range_ok(ctx, A32_IOS_RT_STACK_GUARD, 4, A32_ACCESS_READ)
                              ? get32(ctx, A32_IOS_RT_STACK_GUARD) : a32_ios_stack_guard_value();
    snprintf(guard, sizeof guard, "stack_guard=0x%08x", guard_word);
    ios_draw_random();
    snprintf(entropy, sizeof entropy, "malloc_entropy=0x%08x,0x%08x", g_entropy[0], g_entropy[1]);

    uint32_t pos = IOS_STACK_TOP, apple[4];
    const char *apple_strs[4] = {exec_path, "pfz=0xffff4000", guard, entropy};
    for (int i = 0; i < 4; i++)
        if (ios_push_str(ctx, &pos, apple_strs[i], &apple[i]) != 0) return -1;

    size_t nenv = 0, narg = 0;
    while (envp && envp[nenv] && nenv < IOS_STACK_MAX_STRINGS) nenv++;
    size_t maxarg = (size_t)argc < IOS_STACK_MAX_STRINGS ? (size_t)argc : IOS_STACK_MAX_STRINGS;
    while (narg < maxarg && argv[narg]) narg++;
    uint32_t *env_at = calloc(nenv + 1, sizeof(uint32_t)), *arg_at = calloc(narg + 1, sizeof(uint32_t));
    int ok = env_at && arg_at;
    for (size_t i = nenv; ok && i-- > 0;) ok = ios_push_str(ctx, &pos, envp[i], &env_at[i]) == 0;
    for (size_t i = narg; ok && i-- > 0;) ok = ios_push_str(ctx, &pos, argv[i], &arg_at[i]) == 0;
    uint32_t sp = 0;
    if (ok) {
        pos &= ~15u;
        uint32_t words = (proc->dyld_mode ? 1u : 0u) + 1u + (uint32_t)narg + 1u + (uint32_t)nenv + 1u + 4u + 1u;
        uint32_t v = 4 * words;
        ok = pos - IOS_STACK_LIMIT >= v + 16;
        if (ok) {
            sp = (pos - v) & ~15u;
            uint32_t w = sp;
            if (proc->dyld_mode) put32(ctx, w, proc->main_header), w += 4;
            put32(ctx, w, (uint32_t)argc), w += 4;
            for (size_t i = 0; i < narg; i++) put32(ctx, w, arg_at[i]), w += 4;
            put32(ctx, w, 0), w += 4;
            for (size_t i = 0; i < nenv; i++) put32(ctx, w, env_at[i]), w += 4;
            put32(ctx, w, 0), w += 4;
            for (int i = 0; i < 4; i++) put32(ctx, w, apple[i]), w += 4;
            put32(ctx, w, 0);
        }
    }
    free(env_at);
    free(arg_at);
    if (!ok) return -1;
    uint32_t environ_addr = sp + (uint32_t)(narg + (proc->dyld_mode ? 1u : 0u)) * 4u + 8u;
    if (a32_guest_range_ok(ctx, A32_IOS_RT_ENVIRON, 4, A32_ACCESS_WRITE)) put32(ctx, A32_IOS_RT_ENVIRON, environ_addr);
    ctx->argc = (uint32_t)argc;
    ctx->argv = argv;
    ctx->envp = envp;
    *out_sp = sp;
    return 0;
}
