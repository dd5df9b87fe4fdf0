/*
 * The kuser helper page at 0xffff0000 and the initial guest stack with its strings,
 * argv, envp and auxiliary vector.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_elf.h"
#include "a32_guest_mem.h"
#include "a32_vm.h"
#include "a32_vm32.h"

#define SEG_FLAGS (A32_MAP_PRIVATE | A32_MAP_FIXED)

static void put32(a32_guest_ctx *ctx, uint32_t addr, uint32_t v) {
    unsigned char *p = a32_guest_hva(ctx, addr);
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

typedef struct kuser_helper {
    uint32_t addr;
    uint32_t count;
    uint32_t words[13];
} kuser_helper;

static const kuser_helper k_kuser_helpers[] = {
    /* __kuser_cmpxchg64: push {r4-r7}; ldrd r4,[r0]; ldrd r6,[r1]; 1: ldrexd r2..;
     * compare; strexd when equal, retried; r0 = 0 on success; dmb ish; pop; bx lr */
    {0xffff0f60u, 13, {0xe92d00f0u, 0xe1c040d0u, 0xe1c160d0u, 0xe1b20f9fu, 0xe0303004u, 0x00313005u,
                       0x01a23f96u, 0x03330001u, 0x0afffff9u, 0xe2730000u, 0xf57ff05bu, 0xe8bd00f0u,
                       0xe12fff1eu}},
    /* __kuser_memory_barrier: dmb ish; bx lr */
    {0xffff0fa0u, 2, {0xf57ff05bu, 0xe12fff1eu}},
    /* return stub of real-time handlers: mov r7, #173 (rt_sigreturn); svc 0 */
    {0xffff0fa8u, 2, {0xe3a070adu, 0xef000000u}},
    /* return stub: mov r7, #119 (sigreturn); svc 0 */
    {0xffff0fb0u, 2, {0xe3a07077u, 0xef000000u}},
    /* __kuser_cmpxchg: ldrex r3,[r2]; subs r3,r3,r0; strexeq r3,r1,[r2]; teqeq r3,#1;
     * beq retry; rsbs r0,r3,#0; dmb ish; bx lr */
    {0xffff0fc0u, 8, {0xe1923f9fu, 0xe0533000u, 0x01823f91u, 0x03330001u, 0x0afffffau, 0xe2730000u,
                      0xf57ff05bu, 0xe12fff1eu}},
    /* __kuser_get_tls: mrc p15, 0, r0, c13, c0, 3; bx lr */
    {0xffff0fe0u, 2, {0xee1d0f70u, 0xe12fff1eu}},
    /* __kuser_helper_version */
    {0xffff0ffcu, 1, {0x00000005u}},
};

int a32_kuser_setup(a32_guest_ctx *ctx) {
    if (!ctx) return -1;
    void *out = NULL;
    int rc = a32_backend_map_anon(a32_guest_hva(ctx, A32_KUSER_PAGE), 0x1000u,
                                  A32_PROT_READ | A32_PROT_WRITE, 1, 1, 0, &out);
    if (rc != 0) {
        fprintf(stderr, "tarvo: failed to map kuser page at 0xffff0000: %s\n", strerror(-rc));
        return -1;
    }
    memset(a32_guest_hva(ctx, A32_KUSER_PAGE), 0, 0x1000u);
    for (size_t i = 0; i < sizeof k_kuser_helpers / sizeof k_kuser_helpers[0]; i++)
        for (uint32_t w = 0; w < k_kuser_helpers[i].count; w++)
            put32(ctx, k_kuser_helpers[i].addr + 4u * w, k_kuser_helpers[i].words[w]);
    if (a32_vm_record_region(ctx, A32_KUSER_PAGE, A32_KUSER_PAGE + 0x1000u, A32_PROT_READ | A32_PROT_EXEC,
                             SEG_FLAGS, "[vectors]") != 0) {
        fprintf(stderr, "tarvo: failed to mprotect kuser page: %s\n", strerror(ENOMEM));
        return -1;
    }
    /* The translator executes the page; the host never does. */
    rc = a32_vm32_protect(ctx, A32_KUSER_PAGE, 0x1000u, A32_PROT_READ);
    if (rc != 0) {
        fprintf(stderr, "tarvo: failed to mprotect kuser page: %s\n", strerror(-rc));
        return -1;
    }
    return 0;
}

/* Copies one string below the cursor; 0 or -1 when it would cross the stack limit. */
static int push_string(a32_guest_ctx *ctx, uint32_t *cursor, const char *s, uint32_t *addr) {
    size_t n = strlen(s) + 1;
    if (n > (size_t)(*cursor - ctx->stack_limit)) return -1;
    uint32_t at = *cursor - (uint32_t)n;
    if (at == 0) return -1;
    memcpy(a32_guest_hva(ctx, at), s, n);
    *cursor = at;
    *addr = at;
    return 0;
}

int push_string_table(a32_guest_ctx *ctx, uint32_t *cursor, char *const *strings, size_t count,
                      uint32_t *addrs, size_t *out_count) {
    size_t n = 0;
    while (n < count && strings && strings[n]) {
        if (n == A32_STACK_MAX_STRINGS) {
            errno = E2BIG;
            return -1;
        }
        n++;
    }
    for (size_t i = n; i-- > 0;)
        if (push_string(ctx, cursor, strings[i], &addrs[i]) != 0) return -1;
    *out_count = n;
    return 0;
}

int a32_stack_setup(a32_guest_ctx *ctx, const a32_load_info *info, int argc, char **argv,
                    char **envp, uint32_t *out_sp) {
    if (!ctx || !info || !argv || !out_sp || argc < 1 || !argv[0]) return -1;
    if (a32_vm_range_overlaps(A32_STACK_LIMIT, A32_STACK_TOP) &&
        a32_vm_munmap(ctx, A32_STACK_LIMIT, A32_STACK_SIZE) != 0) {
        fprintf(stderr, "tarvo: failed to retire stack overlap\n");
        return -1;
    }
    void *out = NULL;
    int rc = a32_backend_map_anon(a32_guest_hva(ctx, A32_STACK_LIMIT), A32_STACK_SIZE,
                                  A32_PROT_READ | A32_PROT_WRITE, 1, 1, 0, &out);
    if (rc != 0) {
        fprintf(stderr, "tarvo: failed to map guest stack: %s\n", strerror(-rc));
        return -1;
    }
    ctx->stack_top = A32_STACK_TOP;
    ctx->stack_limit = A32_STACK_LIMIT;
    if (a32_vm_record_region(ctx, A32_STACK_LIMIT, A32_STACK_TOP, A32_PROT_READ | A32_PROT_WRITE,
                             SEG_FLAGS, "[stack]") != 0) {
        fprintf(stderr, "tarvo: failed to map guest stack: %s\n", strerror(ENOMEM));
        return -1;
    }

    unsigned char random_bytes[16];
    size_t got = 0;
    while (got < sizeof random_bytes) {
        ssize_t r = getrandom(random_bytes + got, sizeof random_bytes - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            fprintf(stderr, "tarvo: failed to map guest stack: %s\n", strerror(errno));
            return -1;
        }
        got += (size_t)r;
    }
    memcpy(a32_guest_hva(ctx, A32_AT_RANDOM_ADDR), random_bytes, sizeof random_bytes);
    memcpy(a32_guest_hva(ctx, A32_AT_PLATFORM_ADDR), "v8l", 4);

    uint32_t cursor = A32_AT_PLATFORM_ADDR;
    uint32_t execfn_addr;
    const char *execfn = (ctx->execfn && ctx->execfn[0]) ? ctx->execfn : argv[0];
    if (push_string(ctx, &cursor, execfn, &execfn_addr) != 0) return -1;

    uint32_t env_addrs[A32_STACK_MAX_STRINGS];
    uint32_t arg_addrs[A32_STACK_MAX_STRINGS];
    size_t envc = 0, pushed_args = 0;
    if (envp && push_string_table(ctx, &cursor, envp, (size_t)-1, env_addrs, &envc) != 0) return -1;
    if ((size_t)argc > A32_STACK_MAX_STRINGS) {
        errno = E2BIG;
        return -1;
    }
    if (push_string_table(ctx, &cursor, argv, (size_t)argc, arg_addrs, &pushed_args) != 0) return -1;
    if (pushed_args != (size_t)argc) return -1; /* a NULL inside argv[0..argc) */

    cursor &= ~15u;
    uint64_t words = (uint64_t)argc + envc;
    if ((uint64_t)(cursor - ctx->stack_limit) < 180u + 4u * words) return -1;
    uint32_t sp = (uint32_t)((cursor - 4u * words - 164u) & ~UINT64_C(15));

    uint32_t auxv[2 * A32_AUXV_PAIRS] = {
        A32_AT_PHDR,     info->phdr,       A32_AT_PHENT,  info->phent,          A32_AT_PHNUM,    info->phnum,
        A32_AT_PAGESZ,   4096u,            A32_AT_BASE,   info->interp_base,    A32_AT_FLAGS,    0u,
        A32_AT_ENTRY,    info->entry,      A32_AT_UID,    (uint32_t)getuid(),   A32_AT_EUID,     (uint32_t)geteuid(),
        A32_AT_GID,      (uint32_t)getgid(), A32_AT_EGID, (uint32_t)getegid(),  A32_AT_PLATFORM, A32_AT_PLATFORM_ADDR,
        A32_AT_HWCAP,    A32_HWCAP,        A32_AT_CLKTCK, 100u,                 A32_AT_SECURE,   0u,
        A32_AT_RANDOM,   A32_AT_RANDOM_ADDR, A32_AT_HWCAP2, A32_HWCAP2,         A32_AT_EXECFN,   execfn_addr,
        A32_AT_NULL,     0u,
    };
    uint32_t at = sp;
    put32(ctx, at, (uint32_t)argc);
    at += 4;
    for (int i = 0; i < argc; i++, at += 4) put32(ctx, at, arg_addrs[i]);
    put32(ctx, at, 0);
    at += 4;
    for (size_t i = 0; i < envc; i++, at += 4) put32(ctx, at, env_addrs[i]);
    put32(ctx, at, 0);
    at += 4;
    for (size_t i = 0; i < 2 * A32_AUXV_PAIRS; i++, at += 4) put32(ctx, at, auxv[i]);

    ctx->argc = (uint32_t)argc;
    ctx->argv = argv;
    ctx->envp = envp;
    memset(ctx->auxv, 0, sizeof ctx->auxv);
    memcpy(ctx->auxv, auxv, sizeof auxv);
    ctx->auxv_bytes = sizeof auxv;
    *out_sp = sp;
    return 0;
}
