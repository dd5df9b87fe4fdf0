/* The synthetic libSystem's names: trapping stubs, native leaf routines, the time and
 * process leafs and the data cells of the runtime data page. */
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "a32_runtime_api.h"
#include "a32_ios.h"
#include "ios_internal.h"
#include "ios_libsys.h"
#include "ios_synth.h"

static const char *const g_stub_names[A32_IOS_STUB_NAMES] = {
    "dyld_stub_binder", "_dyld_stub_binder", "___stack_chk_fail", "___error", "___assert_rtn", "_exit",
    "_abort", "__exit", "_atexit", "___cxa_atexit", "_malloc", "_calloc", "_realloc", "_free",
    "_posix_memalign", "_strlen", "_strnlen", "_strcmp", "_strncmp", "_strcpy", "_strncpy", "_strcat",
    "_strchr", "_strrchr", "_strstr", "_strdup", "_memcpy", "_memmove", "_memset", "_memcmp", "_bzero",
    "___memcpy_chk", "___memmove_chk", "___memset_chk", "___strcpy_chk", "_atoi", "_strtol", "_strtoul",
    "_qsort", "_puts", "_putchar", "_fputs", "_fputc", "_fwrite", "_fread", "_fflush", "_fopen", "_fclose",
    "_printf", "_fprintf", "_snprintf", "___snprintf_chk", "_vsnprintf", "_open", "_close", "_unlink",
    "_read", "_write", "_lseek", "_stat", "_stat$INODE64", "_fstat", "_lstat", "_mmap", "_munmap",
    "_mprotect", "_getpid", "_getppid", "_getuid", "_geteuid", "_gettimeofday", "_usleep", "_nanosleep",
    "_sleep", "_sysctl", "_sysctlbyname", "_getentropy", "_getenv", "_mach_absolute_time",
    "_mach_timebase_info", "_mach_task_self", "_mach_host_self", "_mach_thread_self",
    "_sys_icache_invalidate", "_sigaction", "_sigprocmask", "_kill", "_raise", "_pthread_self",
    "_pthread_create", "_pthread_join", "_pthread_detach", "_pthread_mutex_init", "_pthread_mutex_lock",
    "_pthread_mutex_trylock", "_pthread_mutex_unlock", "_pthread_mutex_destroy", "_pthread_cond_init",
    "_pthread_cond_wait", "_pthread_cond_signal", "_pthread_cond_broadcast", "_pthread_cond_destroy",
    "_pthread_once", "_pthread_key_create", "_pthread_setspecific", "_pthread_getspecific",
};

static const char *const g_helper_names[10] = {
    "___divdi3", "___udivdi3", "___moddi3", "___umoddi3", "___divsi3",
    "___udivsi3", "___modsi3", "___umodsi3", "___divmodsi4", "___udivmodsi4",
};

static const struct {
    const char *name;
    uint32_t addr;
} g_data_syms[] = {
    {"___stack_chk_guard", A32_IOS_RT_STACK_GUARD}, {"_environ", A32_IOS_RT_ENVIRON},
    {"___stdinp", 0xffff5530u},  {"___stdoutp", 0xffff5534u}, {"___stderrp", 0xffff5538u},
    {"_optind", 0xffff5540u},    {"_optarg", 0xffff5544u},    {"_opterr", 0xffff5548u},
    {"_optopt", 0xffff554cu},
};

/* A32 leaf routines (ARM state; r0-r3 and r12 only, no stack), copied to 0xffff2800. */
static const uint32_t g_leaf_words[A32_IOS_LEAF_WORDS] = {
    /* 0 pthread_self: mrc p15,0,r0,c13,c0,3; ldr r0,[r0]; bx lr */
    0xee1d0f70, 0xe5900000, 0xe12fff1e,
    /* 3 ___error: mrc; ldr r0,[r0,#8]; bx lr */
    0xee1d0f70, 0xe5900008, 0xe12fff1e,
    /* 6 strlen: mov r1,r0; 1: ldrb r2,[r1],#1; cmp r2,#0; bne 1b; sub r0,r1,r0; sub r0,r0,#1; bx lr */
    0xe1a01000, 0xe4d12001, 0xe3520000, 0x1afffffc, 0xe0410000, 0xe2400001, 0xe12fff1e,
    /* 13 strcmp: 1: ldrb r2,[r0],#1; ldrb r3,[r1],#1; cmp r2,#1; cmpcs r2,r3; beq 1b; sub r0,r2,r3; bx lr */
    0xe4d02001, 0xe4d13001, 0xe3520001, 0x21520003, 0x0afffffa, 0xe0420003, 0xe12fff1e, 0xe320f000,
    /* 21 strncmp: cmp r2,#0; moveq r0,#0; bxeq lr; 1: ldrb r3,[r0],#1; ldrb r12,[r1],#1;
     * subs r3,r3,r12; bne 2f; cmp r12,#0; subsne r2,r2,#1; bne 1b; 2: mov r0,r3; bx lr */
    0xe3520000, 0x03a00000, 0x012fff1e, 0xe4d03001, 0xe4d1c001, 0xe053300c, 0x1a000002, 0xe35c0000,
    0x12522001, 0x1afffff8, 0xe1a00003, 0xe12fff1e,
    /* 33 memcmp: 1: subs r2,r2,#1; movcc r0,#0; bxcc lr; ldrb r3,[r0],#1; ldrb r12,[r1],#1;
     * subs r3,r3,r12; beq 1b; mov r0,r3; bx lr */
    0xe2522001, 0x33a00000, 0x312fff1e, 0xe4d03001, 0xe4d1c001, 0xe053300c, 0x0afffff8, 0xe1a00003,
    0xe12fff1e, 0xe320f000, 0xe320f000,
    /* 44 memset: mov r3,r0; 1: subs r2,r2,#1; strbcs r1,[r3],#1; bcs 1b; bx lr */
    0xe1a03000, 0xe2522001, 0x24c31001, 0x2afffffc, 0xe12fff1e, 0xe320f000, 0xe320f000, 0xe320f000,
    /* 52 bzero: mov r2,#0; 1: subs r1,r1,#1; strbcs r2,[r0],#1; bcs 1b; bx lr */
    0xe3a02000, 0xe2511001, 0x24c02001, 0x2afffffc, 0xe12fff1e, 0xe320f000, 0xe320f000,
    /* 59 memcpy: mov r3,r0; 1: subs r2,r2,#1; ldrbcs r12,[r1],#1; strbcs r12,[r3],#1; bcs 1b; bx lr */
    0xe1a03000, 0xe2522001, 0x24d1c001, 0x24c3c001, 0x2afffffb, 0xe12fff1e, 0xe320f000, 0xe320f000,
    0xe320f000,
    /* 68 memmove: cmp r0,r1; bls 2f; add r3,r0,r2; add r1,r1,r2;
     * 1: subs r2,r2,#1; ldrbcs r12,[r1,#-1]!; strbcs r12,[r3,#-1]!; bcs 1b; bx lr;
     * 2: mov r3,r0; 3: subs r2,r2,#1; ldrbcs r12,[r1],#1; strbcs r12,[r3],#1; bcs 3b; bx lr */
    0xe1500001, 0x9a000006, 0xe0803002, 0xe0811002, 0xe2522001, 0x2571c001, 0x2563c001, 0x2afffffb,
    0xe12fff1e, 0xe1a03000, 0xe2522001, 0x24d1c001, 0x24c3c001, 0x2afffffb, 0xe12fff1e, 0xe320f000,
};

static const struct {
    const char *name;
    uint32_t word;
} g_leaf_syms[] = {
    {"_pthread_self", 0}, {"___error", 3},  {"_strlen", 6},        {"_strcmp", 13},
    {"_strncmp", 21},     {"_memcmp", 33},  {"_memset", 44},       {"_bzero", 52},
    {"_memcpy", 59},      {"___memcpy_chk", 59}, {"_memmove", 68}, {"___memmove_chk", 68},
};

/* Thumb: movw r0,#0x500c; movt r0,#0xffff; ldr r0,[r0]; bx lr */
static const uint16_t g_getpid_leaf[6] = {0xf245, 0x000c, 0xf6cf, 0x70ff, 0x6800, 0x4770};
/* Thumb: mrrc p15,1,r0,r1,c14; bx lr */
static const uint16_t g_abs_leaf[3] = {0xec51, 0x0f1e, 0x4770};
/* Thumb: cbz r0,1f; movw r1,#0x5010; movt r1,#0xffff; ldr r2,[r1]; ldr r3,[r1,#4];
 * str r2,[r0]; str r3,[r0,#4]; movs r0,#0; bx lr; 1: movs r0,#4; bx lr; nop */
static const uint16_t g_tb_leaf[14] = {0xb148, 0xf245, 0x0110, 0xf6cf, 0x71ff, 0x680a, 0x684b,
                                       0x6002, 0x6043, 0x2000, 0x4770, 0x2004, 0x4770, 0xbf00};

static pthread_mutex_t g_leaf_mu = PTHREAD_MUTEX_INITIALIZER;
static int g_leaf_ok;
static int g_counter_checked;
static int g_counter_direct;
static uint32_t g_pid_va, g_abs_va, g_tb_va;
static uint64_t (*g_counter_override)(void);

uint64_t a32_host_virtual_counter(void);

void a32_ios_leaf_locks(int op) { ios_lock_op(&g_leaf_mu, op); }

void a32_ios_test_set_counter(uint64_t (*counter)(void)) {
    pthread_mutex_lock(&g_leaf_mu);
    g_counter_override = counter;
    g_counter_checked = 0;
    g_leaf_ok = 0;
    pthread_mutex_unlock(&g_leaf_mu);
}

/* Host Mach absolute time: the monotonic clock in nanoseconds, timebase 1/1. */
static uint64_t ios_host_absolute_time(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* The time leafs read the virtual counter directly: only when it is the host's Mach time. */
static int ios_counter_is_absolute_time(void) {
    if (!g_counter_checked) {
        uint64_t (*counter)(void) = g_counter_override ? g_counter_override : a32_host_virtual_counter;
        uint64_t c1 = counter(), t = ios_host_absolute_time(), c2 = counter();
        g_counter_direct = c1 <= t && t <= c2;
        g_counter_checked = 1;
    }
    return g_counter_direct;
}

/* Places (ctx NULL) or emits the time and process leafs at the cursor. */
int a32_ios_emit_time_pid_leaf_stubs(a32_guest_ctx *ctx, uint32_t *cursor) {
    if (ctx && !ctx->ios_guest) return 0;
    uint32_t at = *cursor;
    if (at < A32_IOS_LEAF_BASE || at > 0xffff3ff4u) return -1;
    int direct = ios_counter_is_absolute_time();
    if (ctx) {
        if (!a32_guest_range_ok(ctx, A32_IOS_RT_PID, 4, A32_ACCESS_RW)) {
            g_pid_va = 0;
            return -1;
        }
        memcpy(a32_guest_hva(ctx, at), g_getpid_leaf, sizeof g_getpid_leaf);
        if (direct) {
            memcpy(a32_guest_hva(ctx, at + 12), g_abs_leaf, sizeof g_abs_leaf);
            memcpy(a32_guest_hva(ctx, at + 18), g_tb_leaf, sizeof g_tb_leaf);
            uint32_t one = 1;
            memcpy(a32_guest_hva(ctx, A32_IOS_RT_TIMEBASE), &one, 4);
            memcpy(a32_guest_hva(ctx, A32_IOS_RT_TIMEBASE + 4), &one, 4);
        }
    }
    g_pid_va = at | 1u;
    g_abs_va = direct ? (at + 12) | 1u : 0;
    g_tb_va = direct ? (at + 18) | 1u : 0;
    *cursor = at + (direct ? 46u : 12u);
    return 0;
}

static int le_ensure_code_locked(void) {
    if (!g_leaf_ok) g_leaf_ok = 1; /* the native code is a constant table */
    uint32_t cursor = A32_IOS_TIME_LEAF_BASE;
    return a32_ios_emit_time_pid_leaf_stubs(NULL, &cursor) == 0;
}

int a32_ios_emit_native_leaf_stubs(a32_guest_ctx *ctx) {
    if (!ctx) return -1;
    a32_ios_proc *proc = a32_ios_proc_of(ctx);
    pthread_mutex_lock(&g_leaf_mu);
    int rc = -1;
    uint32_t w0, w2;
    if (proc && le_ensure_code_locked() && ctx->tls && proc->pthread_handle && proc->errno_addr) {
        memcpy(&w0, a32_guest_hva(ctx, ctx->tls), 4);
        memcpy(&w2, a32_guest_hva(ctx, ctx->tls + 8), 4);
        if (w0 == proc->pthread_handle && w2 == proc->errno_addr) {
            memcpy(a32_guest_hva(ctx, A32_IOS_LEAF_BASE), g_leaf_words, sizeof g_leaf_words);
            uint32_t cursor = A32_IOS_TIME_LEAF_BASE;
            rc = a32_ios_emit_time_pid_leaf_stubs(ctx, &cursor);
        }
    }
    pthread_mutex_unlock(&g_leaf_mu);
    return rc;
}

uint32_t a32_ios_lookup_time_pid_leaf(const char *name, int *found) {
    uint32_t a = 0;
    if (strcmp(name, "_getpid") == 0 || strcmp(name, "___getpid") == 0) a = g_pid_va;
    else if (strcmp(name, "_mach_absolute_time") == 0) a = g_abs_va;
    else if (strcmp(name, "_mach_timebase_info") == 0) a = g_tb_va;
    *found = a != 0;
    return a;
}

uint32_t a32_ios_lookup_synth_ext(a32_guest_ctx *ctx, const char *name, int *found) {
    *found = 0;
    uint32_t a = 0;
    pthread_mutex_lock(&g_leaf_mu);
    if (le_ensure_code_locked()) {
        a32_ios_proc *proc = ctx ? a32_ios_proc_of(ctx) : NULL;
        int trapping = proc && proc->time_trapping &&
                       (strcmp(name, "_mach_absolute_time") == 0 || strcmp(name, "_mach_timebase_info") == 0);
        if (!trapping) a = a32_ios_lookup_time_pid_leaf(name, found);
        for (size_t i = 0; !*found && i < sizeof g_leaf_syms / sizeof g_leaf_syms[0]; i++)
            if (strcmp(name, g_leaf_syms[i].name) == 0) {
                a = A32_IOS_LEAF_BASE + 4 * g_leaf_syms[i].word;
                *found = 1;
            }
    }
    pthread_mutex_unlock(&g_leaf_mu);
    for (uint32_t i = 0; !*found && i < 10; i++)
        if (strcmp(name, g_helper_names[i]) == 0) {
            a = A32_IOS_STUB_ADDR(A32_IOS_STUB_HELPERS + i);
            *found = 1;
        }
    return a;
}

uint32_t a32_ios_lookup_synth_sym(a32_guest_ctx *ctx, const char *name, int *found) {
    uint32_t a = a32_ios_lookup_synth_ext(ctx, name, found);
    if (*found) return a;
    for (size_t i = 0; i < sizeof g_data_syms / sizeof g_data_syms[0]; i++)
        if (strcmp(name, g_data_syms[i].name) == 0) {
            *found = 1;
            return g_data_syms[i].addr;
        }
    if (strcmp(name, "_mach_task_self_") == 0) {
        if (ctx && a32_guest_range_ok(ctx, A32_IOS_RT_TASK_SELF, 4, A32_ACCESS_WRITE)) {
            uint32_t port = A32_IOS_TASK_PORT;
            memcpy(a32_guest_hva(ctx, A32_IOS_RT_TASK_SELF), &port, 4);
        }
        *found = 1;
        return A32_IOS_RT_TASK_SELF;
    }
    for (uint32_t i = 0; i < A32_IOS_STUB_NAMES; i++)
        if (strcmp(name, g_stub_names[i]) == 0) {
            *found = 1;
            return A32_IOS_STUB_ADDR(i);
        }
    *found = 0;
    return 0;
}
