/*
 * Start-up of orvex-native-arm-worker: turns a command line and an environment into a
 * running 32-bit ARM guest on the static root context.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "a32_diag.h"
#include "a32_elf.h"
#include "a32_engine.h"
#include "a32_gdb.h"
#include "a32_personality.h"
#include "a32_signals.h"
#include "a32_paths.h"
#include "a32_startup.h"
#include "a32_syscall.h"
#include "a32_vm.h"
#include "a32_vm32.h"
#include "platform/a32_audio_thread.h"

/* Drives one run from the command line to an exit status on a single root context. Environment and
   options are first parsed into a start-up record; a parse result of 0 or more ends the process,
   -1 lets it go on. The program is then opened, and a personality's bridge may take over the whole
   run. Otherwise signals, window, MMU layer, image, stack and engine are set up in that order,
   each step building on the ones before. Finally the guest runs translated, interpreted, or with
   both engines compared. */
static a32_guest_ctx g_root_ctx;

void a32_print_usage(const char *prog) {
    fprintf(stderr,
            "Usage:\n  %s [--window <hex>] [--sysroot <path>] [--cache <dir>] [--execfn <path>] "
            "[--image-fd <fd>] [--no-host] [--stats] [--trace] [--aot] [--auto-aot] [--gdb <port>] "
            "[--interp | --dbt | --difftest] [--personality darwin-host|hl-darwin|linux|ios] "
            "[--darwin-boot] -- <PATH> [<ARGV0> [ARGS...]]\n  %s <PATH> [ARGS...]\n",
            prog, prog);
}

/* ---- value parsers ----------------------------------------------------------------- */

int a32_parse_window_value(const char *t, uint64_t *out) {
    /* Base 0 lets the prefix choose the radix: "0x1000" gives 4096, "1000" gives one thousand,
       "010" gives 8. strtoull would accept "-1" and wrap it to the largest value, so a minus
       anywhere is refused first. On failure *out keeps its old value, so the caller's default
       survives. */
    if (!t || !*t || strchr(t, '-')) return -1;
    errno = 0;
    char *end = NULL;
    unsigned long long v = strtoull(t, &end, 0);
    if (errno || !end || *end || end == t || v == ULLONG_MAX) return -1;
    *out = (uint64_t)v;
    return 0;
}

int a32_parse_port_value(const char *t, int *out) {
    /* Port 0 is refused because a gdb_port of 0 means that no debugger is wanted. Trailing text
       fails too: "8080x" leaves end at the x. */
    if (!t || !*t || *t == '-' || *t == '+') return -1;
    errno = 0;
    char *end = NULL;
    long v = strtol(t, &end, 10);
    if (errno || !end || *end || end == t || v < 1 || v > 65535) return -1;
    *out = (int)v;
    return 0;
}

int a32_parse_fd_value(const char *t, int *out) {
    /* Descriptor 0 is valid here, which is why the start-up record uses -1 for "none given". The
       upper bound is the largest int, so the cast cannot change the value. */
    if (!t || !*t || strchr(t, '-')) return -1;
    errno = 0;
    char *end = NULL;
    unsigned long long v = strtoull(t, &end, 10);
    if (errno || !end || *end || end == t || v > 2147483647ull) return -1;
    *out = (int)v;
    return 0;
}

/* ---- environment and options ---------------------------------------------------------- */

static int env_is_one(const char *name) {
    /* Only the exact text "1" switches a flag on; "true" or "01" leave it off. */
    const char *v = getenv(name);
    return v && strcmp(v, "1") == 0;
}

/* A variable set to the empty string counts as unset, so it cannot replace a default. */
static const char *env_nonempty(const char *name) {
    const char *v = getenv(name);
    return (v && *v) ? v : NULL;
}

static int is_personality_name(const char *n) {
    return n && (strcmp(n, "darwin-host") == 0 || strcmp(n, "hl-darwin") == 0 || strcmp(n, "linux") == 0 ||
                 strcmp(n, "ios") == 0);
}

static int usage_error(const char *prog) {
    a32_print_usage(prog);
    return 1;
}

/* Turns a host path inside the sysroot into the guest's path. With sysroot "/srv/root/" and path
   "/srv/root//bin/sh", the trailing slash is dropped, n is 9, the rest is "//bin/sh" and the
   result "/bin/sh". "/srv/rootfs/x" is refused because the character after the prefix is not a
   slash. A result of 0 leaves out untouched, also when the path does not fit in size bytes with
   its terminator. */
int a32_strip_sysroot_prefix(const char *sysroot, const char *path, char *out, size_t size) {
    if (!sysroot || !*sysroot || !path) return 0;
    size_t n = strlen(sysroot);
    while (n > 1 && sysroot[n - 1] == '/') n--;
    if (strncmp(path, sysroot, n) != 0) return 0;
    const char *rest = path + n;
    if (n == 1 && sysroot[0] == '/') rest = path; /* the root itself: everything is inside */
    if (*rest != '/') return 0;
    while (rest[0] == '/' && rest[1] == '/') rest++;
    if (strlen(rest) + 1 > size) return 0;
    memcpy(out, rest, strlen(rest) + 1);
    return 1;
}

/* The options of the command line, one table: those with a value take the next
 * argument whatever it is. The darwin-host pre-scan skips values by the same table. */
static const a32_startup_option k_options[] = {
    {"--help", A32_OPT_HELP, 0},          {"-h", A32_OPT_HELP, 0},
    {"--window", A32_OPT_WINDOW, 1},      {"--sysroot", A32_OPT_SYSROOT, 1},
    {"--rootfs", A32_OPT_SYSROOT, 1},     {"--execfn", A32_OPT_EXECFN, 1},
    {"--image-fd", A32_OPT_IMAGE_FD, 1},  {"--no-host", A32_OPT_NO_HOST, 0},
    {"--cache", A32_OPT_CACHE, 1},        {"--gdb", A32_OPT_GDB, 1},
    {"--personality", A32_OPT_PERSONALITY, 1}, {"--darwin-boot", A32_OPT_DARWIN_BOOT, 0},
    {"--aot", A32_OPT_AOT, 0},            {"--auto-aot", A32_OPT_AUTO_AOT, 0},
    {"--stats", A32_OPT_STATS, 0},        {"--trace", A32_OPT_TRACE, 0},
    /* the program this translator runs under, passed on by a re-executing execve */
    {"--emulator", A32_OPT_EMULATOR, 1},
};

/* Whole names are compared, so "--personality=ios" is not found here and has its own branch in the
   parser. */
const a32_startup_option *a32_startup_find_option(const char *arg) {
    if (!arg) return NULL;
    for (size_t i = 0; i < sizeof k_options / sizeof k_options[0]; i++)
        if (strcmp(arg, k_options[i].name) == 0) return &k_options[i];
    return NULL;
}

/* Returns -1 when the run is to go on, otherwise the exit status: 0 after help, 1 after a usage
   error or failed allocation. Most strings in the record point into argv or the environment, so
   those must stay in place while it is used. */
int a32_startup_parse(a32_startup *s, int argc, char **argv) {
    memset(s, 0, sizeof *s);
    s->image_fd = -1;
    s->window_base = A32_WINDOW_CHOOSE;
    const char *prog = argc > 0 ? argv[0] : "orvex-native-arm-worker";
    if (argc < 2) return usage_error(prog);

    const char *v;
    /* The environment is read before the options, so an option that stores the same field wins.
       The on/off options only ever set their flag: nothing on the command line undoes
       TARVO_STATS=1. */
    if ((v = env_nonempty("TARVO_SYSROOT"))) s->sysroot_given = v;
    s->stats = env_is_one("TARVO_STATS");
    s->trace = env_is_one("TARVO_TRACE");
    s->aot = env_is_one("TARVO_AOT");
    s->auto_aot = env_is_one("TARVO_AUTO_AOT");
    s->single_step = env_is_one("TARVO_SINGLE_STEP");
    if ((v = env_nonempty("TARVO_CACHE"))) s->cache_dir = v;
    if ((v = env_nonempty("TARVO_EXEC_EMULATOR")) && v[0] == '/') s->emulator = v;
    const char *gdb_env = env_nonempty("TARVO_GDB");
    if (!gdb_env) gdb_env = env_nonempty("TARVO_GDB_PORT");
    /* A malformed port in the environment is ignored and leaves the debugger off, while the same
       text after --gdb is a usage error. TARVO_GDB_PORT is consulted only if TARVO_GDB is unset or
       empty, not if it is malformed. */
    if (gdb_env) {
        int port;
        if (a32_parse_port_value(gdb_env, &port) == 0) s->gdb_port = port;
    }
    s->binfmt = env_is_one("TARVO_BINFMT_P");
    size_t a0 = strlen(prog);
    /* The last 14 characters are compared, the length of the name, so a full path such as
       "/usr/bin/tarvo-binfmt-p" matches as well. */
    if (a0 >= 14 && strcmp(prog + a0 - 14, "tarvo-binfmt-p") == 0) s->binfmt = 1;

    int i = 1, first_pos = -1;
    /* Options end at the first word without a dash or after "--"; everything from first_pos on
       belongs to the guest, dashes included. first_pos stays -1 when no such word exists. */
    while (i < argc) {
        const char *a = argv[i];
        if (a[0] != '-') {
            first_pos = i;
            break;
        }
        if (strcmp(a, "--") == 0) {
            s->dashdash = 1;
            if (i + 1 < argc) first_pos = i + 1;
            break;
        }
        int mode;
        const char *val = i + 1 < argc ? argv[i + 1] : NULL;
        const a32_startup_option *o = a32_startup_find_option(a);
        if (o && o->has_value && !val) return usage_error(prog);
        if (o) {
            switch (o->id) {
            case A32_OPT_HELP:
                a32_print_usage(prog);
                return 0;
            case A32_OPT_WINDOW:
                if (a32_parse_window_value(val, &s->window_base) != 0) return usage_error(prog);
                break;
            case A32_OPT_SYSROOT:
                if (!*val) return usage_error(prog);
                s->sysroot_given = val;
                break;
            case A32_OPT_EXECFN:
                if (!*val) return usage_error(prog);
                s->execfn_opt = val;
                break;
            case A32_OPT_IMAGE_FD:
                if (a32_parse_fd_value(val, &s->image_fd) != 0) return usage_error(prog);
                break;
            /* The choice travels through the process environment, replacing any earlier value. The
               guest's environment is copied from there later, so the guest sees the variable too. */
            case A32_OPT_NO_HOST: setenv("TARVO_HOST", "none", 1); break;
            case A32_OPT_CACHE:
                if (!*val) return usage_error(prog);
                s->cache_dir = val;
                break;
            case A32_OPT_GDB:
                if (a32_parse_port_value(val, &s->gdb_port) != 0) return usage_error(prog);
                break;
            case A32_OPT_PERSONALITY:
                /* The name is only checked, not stored: a32_worker_main hands the whole argv to
                   the personality's own bridge_wanted_by_cli. */
                if (!is_personality_name(val)) return usage_error(prog);
                break;
            case A32_OPT_DARWIN_BOOT: break;
            case A32_OPT_AOT: s->aot = 1; break;
            case A32_OPT_AUTO_AOT: s->auto_aot = 1; break;
            case A32_OPT_STATS: s->stats = 1; break;
            case A32_OPT_TRACE: s->trace = 1; break;
            case A32_OPT_EMULATOR:
                if (val[0] != '/') return usage_error(prog);
                s->emulator = val;
                break;
            }
            if (o->has_value) i++;
        } else if (strncmp(a, "--personality=", 14) == 0) {
            if (!is_personality_name(a + 14)) return usage_error(prog);
        } else if (a32_difftest_parse_arg(a, &mode) && a[1] == '-') {
            /* Mode 0 translates, 1 interprets and 2 compares both engines. The second dash is
               required so that a single-dash spelling is not taken for an engine option; the last
               one given wins. */
            s->engine_mode = mode;
        } else if (s->binfmt && i + 1 < argc) {
            /* Under binfmt an unknown word with a dash may be the program's own path. It is
               accepted only if another word follows, since path and argv[0] are both needed. */
            first_pos = i;
            break;
        } else {
            return usage_error(prog);
        }
        i++;
    }

    if (s->sysroot_given) {
        /* realpath fails for a directory that does not exist, for example; the text is then kept
           as given. Either way the result is a heap string. */
        char *real = realpath(s->sysroot_given, NULL);
        s->sysroot = real ? real : strdup(s->sysroot_given);
        if (!s->sysroot) return 1;
    }
    int npos = first_pos < 0 ? 0 : argc - first_pos;
    /* With --execfn the program is already named, so no positional word is needed and the guest
       may start with an argc of 0. Binfmt needs two: the path and the original argv[0]. */
    if (!s->execfn_opt && npos < 1) return usage_error(prog);
    if (s->binfmt && npos < 2) return usage_error(prog);

    int argv_at; /* index into argv where the guest argv starts */
    int path_slot = -1;
    if (s->execfn_opt) {
        s->program = s->execfn_opt;
        argv_at = first_pos < 0 ? argc : first_pos;
    } else {
        s->program = argv[first_pos];
        path_slot = first_pos;
        /* Decides whether the path doubles as argv[0]. "-- /bin/ls ls -l" starts the guest
           arguments at "ls", while "/bin/ls -l" starts them at the path itself. With an image
           descriptor, the word after "--" is already argv[0]. */
        if (s->binfmt) argv_at = first_pos + 1;
        else if (s->dashdash && npos >= 2 && s->image_fd < 0) argv_at = first_pos + 1;
        else argv_at = first_pos;
    }
    if (s->sysroot && s->sysroot[0]) {
        /* The resolved sysroot is tried first, then the spelling the user gave, because a program
           path written through a symbolic link matches only the latter. */
        if (a32_strip_sysroot_prefix(s->sysroot, s->program, s->program_buf, sizeof s->program_buf) ||
            (strcmp(s->sysroot, s->sysroot_given) != 0 &&
             a32_strip_sysroot_prefix(s->sysroot_given, s->program, s->program_buf, sizeof s->program_buf))) {
            s->program = s->program_buf;
            /* argv[0] follows the stripped path only when it is that same word; a separately given
               argv[0] stays. The guest's argv now points into the record, which must therefore
               outlive it. */
            if (argv_at == path_slot) argv[path_slot] = s->program_buf;
        }
    }
    s->guest_argv = argv + argv_at;
    s->guest_argc = argc - argv_at;
    return -1;
}

/* ---- guest environment and signal hand-over ---------------------------------------------- */

static int private_var(const char *e) {
    /* The equals sign is part of each key, so a longer name that merely begins the same way is
       still passed to the guest. */
    static const char *const k[] = {"ORVEX_NATIVE_ARM_PERIOD_FRAMES=", "ORVEX_NATIVE_ARM_SAMPLE_RATE=",
                                    "ORVEX_NATIVE_ARM_SCHEDULING=",    "TARVO_EXEC_SIGMASK=",
                                    "TARVO_EXEC_SIGIGN=",              "TARVO_EXEC_SIGPEND="};
    for (size_t i = 0; i < sizeof k / sizeof k[0]; i++)
        if (strncmp(e, k[i], strlen(k[i])) == 0) return 1;
    return 0;
}

char **a32_startup_guest_env(char **env) {
    size_t n = 0;
    while (env && env[n]) n++;
    /* Room for every entry plus the terminator, enough even if nothing is dropped. Only the array
       is new; the strings stay shared with env. */
    char **out = calloc(n + 1, sizeof *out);
    if (!out) return NULL;
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (!private_var(env[i])) out[k++] = env[i];
    out[k] = NULL;
    return out;
}

/* Unset, malformed, negative or overflowing text all yield the empty set. Signals that cannot be
   caught are removed, so a handed-over mask can never block them. */
static uint64_t hex_env(const char *name) {
    const char *v = getenv(name);
    if (!v || !*v) return 0;
    errno = 0;
    char *end = NULL;
    unsigned long long x = strtoull(v, &end, 16);
    if (errno || !end || *end || *v == '-') return 0;
    return (uint64_t)x & ~A32_SIG_UNCATCHABLE_MASK;
}

void exec_signal_restore(a32_guest_ctx *ctx) {
    uint64_t mask = hex_env("TARVO_EXEC_SIGMASK");
    uint64_t ign = hex_env("TARVO_EXEC_SIGIGN");
    uint64_t pend = hex_env("TARVO_EXEC_SIGPEND");
    /* Removed before the early return, so the hand-over is used once and is not applied again by a
       program that inherits this environment. */
    unsetenv("TARVO_EXEC_SIGMASK");
    unsetenv("TARVO_EXEC_SIGIGN");
    unsetenv("TARVO_EXEC_SIGPEND");
    if (!mask && !ign && !pend) return;
    ctx->sig_blocked = mask;
    __atomic_store_n(&ctx->sig_pending, pend, __ATOMIC_SEQ_CST);
    a32_signals_mark_ignored(ign);
    for (int sig = 1; sig <= A32_NSIG; sig++)
        if (mask & A32_SIGBIT(sig)) a32_signals_ensure_host_handler(sig);
}

/* ---- audio scheduling -------------------------------------------------------------------- */

static int env_equals(const char *name, const char *value) {
    const char *v = getenv(name);
    return v && strcmp(v, value) == 0;
}

/* Compares exact text, so a rate of "44100.0" does not count. The variables come from the process
   environment, since the guest's copy has them filtered out. */
int a32_audio_profile_requested(const a32_guest_ctx *ctx, int argc, char **argv) {
    return !ctx->ios_guest && argc >= 2 && argv[1] && strcmp(argv[1], "stream") == 0 &&
           env_equals("ORVEX_NATIVE_ARM_PERIOD_FRAMES", "128") &&
           env_equals("ORVEX_NATIVE_ARM_SAMPLE_RATE", "44100");
}

/* Returns 0 to go on or 78 to end the run. A profile that was not requested is an error only under
   "required"; then the policy is not even tried. */
int a32_audio_scheduling_decision(const a32_guest_ctx *ctx, int argc, char **argv) {
    int required = env_equals("ORVEX_NATIVE_ARM_SCHEDULING", "required");
    int requested = a32_audio_profile_requested(ctx, argc, argv);
    if (!requested) {
        if (!required) return 0;
        fprintf(stderr, "tarvo: requested audio scheduling requires Linux stream mode at 128 frames and 44100 Hz\n");
        return 78;
    }
    /* The call must stand first in the condition: the policy is to be tried even when it is
       optional, and a refusal is then tolerated. */
    if (a32_audio_apply_time_constraint() != 0 && required) return 78;
    return 0;
}

/* ---- main ----------------------------------------------------------------------------- */

/* A guest that ends by a signal (a fault it does not handle, abort(), a kill of its own
 * process) ends as an exit does: the translation cache saved and the statistics printed. */
static void end_by_signal(a32_guest_ctx *ctx) {
    /* The hook may be called without a context; the root context then stands in. */
    a32_sys_exit_flush(ctx ? ctx : &g_root_ctx);
}

/* Exits from the window set-up onwards pass through here to release the function table; clearing
   the pointer makes a repeated call harmless. */
static int finish(a32_guest_ctx *ctx, int status) {
    free(ctx->ios_func_starts);
    ctx->ios_func_starts = NULL;
    return status;
}

int a32_worker_main(int argc, char **argv) {
    a32_guest_ctx *ctx = &g_root_ctx;
    memset(ctx, 0, sizeof *ctx);
    (void)a32_diag_init(); /* before the guest can point descriptor 2 elsewhere */
    ctx->tid = (uint32_t)getpid();
    a32_startup st;
    int rc = a32_startup_parse(&st, argc, argv);
    if (rc >= 0) return rc;
    ctx->sysroot = st.sysroot;
    ctx->stats = (uint8_t)st.stats;
    ctx->trace = (uint8_t)st.trace;
    ctx->aot = (uint8_t)st.aot;
    ctx->auto_aot = (uint8_t)st.auto_aot;
    ctx->single_step = (uint8_t)st.single_step;
    ctx->cache_dir = st.cache_dir ? strdup(st.cache_dir) : NULL;
    a32_exec_set_emulator(st.emulator);
    ctx->gdb_port = st.gdb_port;

    int fd = st.image_fd;
    /* Comparing pointers tells whether the parser rewrote the path. A stripped path is valid only
       inside the sysroot, so opening it on the host could find another file; fd stays -1 and the
       loader gets the path alone. */
    int stripped = st.program == st.program_buf;
    if (fd < 0 && !stripped && st.program[0] == '/') {
        fd = open(st.program, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "tarvo: cannot open '%s': %s\n", st.program, strerror(errno));
            return 1;
        }
    }
    ctx->execfn = strdup(st.program);
    if (!ctx->execfn) return 1;
    /* /proc/self/exe names the program by an absolute path whatever form was given
     * (static C libraries derive their origin from it). */
    (void)a32_sys_fix_guest_exe_path(ctx);
    const a32_personality_ops *foreign = a32_personality();
    ctx->ios_guest = (uint8_t)(foreign->is_macho_fd(fd, st.program, ctx) == 1);
    a32_host_probe(ctx);

    bool darwin_boot = false;
    /* The host is asked only if the command line did not already decide, and it is given the
       darwin_boot value from the first call. Once the bridge is chosen, nothing below runs. */
    if (foreign->bridge_wanted_by_cli(argc, argv, &darwin_boot) ||
        foreign->bridge_wanted_by_host(ctx, ctx->ios_guest, darwin_boot)) {
        ctx->ios_guest = 1;
        return foreign->bridge_boot_and_run(ctx, st.engine_mode != 1, st.engine_mode == 2);
    }
    /* Run here, the guest has no fork snapshot of a window shared with the bridge and no
     * host-side execve: the descriptor served only the choice above, so nothing below takes
     * one of its routes half way (its window, its owner rule for stat). */
    ctx->host_desc_valid = 0;

    a32_signals_set_thread_ctx(ctx);
    if (a32_signals_init() != 0) return 1;
    a32_signals_set_end_hook(end_by_signal);
    /* Follows a32_signals_init because it marks signals ignored and requests host handlers. */
    exec_signal_restore(ctx);
    if (ctx->stats) a32_diag_capture();
    extern char **environ;
    char **genv = a32_startup_guest_env(environ);
    /* A failed copy is not fatal: the guest then gets the unfiltered environment. */
    ctx->envp = genv ? genv : environ;
    ctx->difftest = (uint8_t)(st.engine_mode == 2);

    uint64_t t0 = ctx->stats ? a32_host_monotonic_ns() : 0;
    if (a32_vm_init(ctx, st.window_base) != 0) return finish(ctx, 1);
    int v32 = a32_vm32_init(ctx);
    if (v32 != 0) {
        fprintf(stderr, "tarvo: failed to initialize the MMU layer (%d)\n", v32);
        return finish(ctx, 1);
    }
    if (ctx->stats) ctx->ns_vm_init = a32_host_monotonic_ns() - t0;

    /* Filled by the loader and read afterwards by the stack builder, the ahead-of-time generator
       and the fallback for the entry address. */
    a32_load_info info;
    memset(&info, 0, sizeof info);
    if (ctx->ios_guest) {
        if (foreign->macho_load(ctx, fd, st.program, &info) != 0 || foreign->macho_commpage_setup(ctx) != 0)
            return finish(ctx, 1);
    } else {
        if (a32_elf_load(ctx, fd, st.program, &info) != 0 || a32_kuser_setup(ctx) != 0) return finish(ctx, 1);
    }
    uint32_t sp = 0;
    int sr = ctx->ios_guest ? foreign->macho_stack_setup(ctx, &info, st.guest_argc, st.guest_argv, ctx->envp, &sp)
                            : a32_stack_setup(ctx, &info, st.guest_argc, st.guest_argv, ctx->envp, &sp);
    if (sr != 0) return finish(ctx, 1);
    /* The reference interpreter runs without the code cache. */
    a32_sys_set_engine_mode(st.engine_mode);
    /* Compare mode needs the translator as well, since one of its two sides is translated code. */
    if (st.engine_mode != 1 && a32_jit_init(ctx) != 0) return finish(ctx, 1);

    /* In this mode the translations are generated and the process ends; the guest itself never
       starts. */
    if (ctx->aot) return finish(ctx, a32_aot_generate(ctx, &info, st.program));
    ctx->aot_cache_loaded = (uint8_t)(a32_aot_load_cache(ctx, st.program) == 0);
    /* code that runs once is interpreted rather than translated, unless each block is to
     * be seen (trace, debugger, single steps), the run saves its translations, which are
     * to hold what the program runs, or it serves real-time audio: there code first run
     * in the first period is translated in it, not in a later one */
    a32_jit_set_cold_interpretation(st.engine_mode == 0 && !ctx->trace && !ctx->gdb_port && !ctx->single_step &&
                                    !ctx->auto_aot &&
                                    !a32_audio_profile_requested(ctx, st.guest_argc, st.guest_argv));

    if (ctx->gdb_port) {
        /* A debugger that cannot be started costs only a warning, and the guest runs without it. */
        if (a32_gdb_init(ctx, ctx->gdb_port) != 0) {
            ctx->gdb_attached = 0;
            ctx->single_step = 0;
            fprintf(stderr, "tarvo: warning: failed to initialize GDB on port %d\n", ctx->gdb_port);
        }
    }

    /* The loader leaves the first instruction to run (the interpreter's entry when there
     * is one) in the context. */
    uint32_t entry = ctx->entry ? ctx->entry : info.entry;
    ctx->regs[13] = sp;
    /* Bit 0 of the entry selects Thumb: 0x10401 starts at 0x10400 with the T bit (0x20) set, while
       0x10400 starts there in ARM state, where instructions are four bytes aligned. */
    if (entry & 1u) {
        ctx->regs[15] = entry & ~1u;
        ctx->cpsr |= 0x20u;
    } else {
        ctx->regs[15] = entry & ~3u;
        ctx->cpsr &= ~0x20u;
    }
    a32_difftest_set_dbt_step(a32_dbt_single_step);

    int result;
    if (st.engine_mode == 2 || st.engine_mode == 1) {
        /* A whole program is compared to its end: TARVO_DIFFTEST_STEPS bounds the
         * comparison when set (a bare budget of 0 would stop it after a million steps). */
        uint64_t budget = UINT64_MAX;
        const char *steps = getenv("TARVO_DIFFTEST_STEPS");
        if (steps && *steps) {
            char *end = NULL;
            unsigned long long v = strtoull(steps, &end, 10);
            /* "5000" stops the comparison after that budget; 0 or text with trailing characters
               leaves it unbounded. */
            if (end && !*end && v) budget = (uint64_t)v;
        }
        a32_difftest_result compared;
        memset(&compared, 0, sizeof compared);
        result = st.engine_mode == 2 ? a32_difftest_run_compare(ctx, budget, &compared)
                                     : a32_difftest_run_interp(ctx, 0, NULL);
        /* When the engines diverged, no signal is raised and the comparison's own result becomes
           the exit status. */
        if (st.engine_mode == 2 && compared.faults && !compared.diverged) {
            /* both engines agree on a fault the guest does not handle: it ends by its
             * signal, as it would alone */
            a32_report_fatal_fault(ctx);
            a32_signals_die_by(a32_signals_fault_signal(ctx, ctx->fault_addr));
        }
        print_stats_if_enabled(ctx);
        return finish(ctx, result);
    }
    /* Decided last, so that loading and set-up do not run under the real-time policy, and on this
       thread, because it is the one that runs the guest. */
    int sched = a32_audio_scheduling_decision(ctx, st.guest_argc, st.guest_argv);
    if (sched) return finish(ctx, sched);
    result = a32_difftest_run_dbt(ctx, NULL);
    print_stats_if_enabled(ctx);
    /* Saves only if no cache was loaded at the start and something was translated. The outcome is
       ignored, so a failed save does not change the guest's exit status. */
    if (ctx->auto_aot && !ctx->aot_cache_loaded && ctx->blocks_compiled)
        (void)a32_aot_save_cache(ctx, st.program);
    return finish(ctx, result);
}
