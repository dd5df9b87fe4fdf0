/*
 * Start-up of orvex-native-arm-worker: environment and options, the guest program and
 * its argument vector, personality, signals, window, loading, stack, audio scheduling,
 * the engine run, statistics and the AOT save. The pieces that decide something
 * without side effects are exposed for tests.
 */
#ifndef A32_STARTUP_H
#define A32_STARTUP_H

#include <stddef.h>
#include <stdint.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the command line and the environment decided. */
typedef struct a32_startup {
    int binfmt;
    int engine_mode;      /* 0 translator, 1 reference interpreter, 2 differential tester */
    int image_fd;         /* -1 when none */
    uint64_t window_base; /* A32_WINDOW_CHOOSE when not given */
    const char *execfn_opt;
    int dashdash;
    const char *sysroot_given; /* the form given, before realpath */
    char *sysroot;             /* canonical when realpath succeeded (heap) */
    const char *cache_dir;
    const char *emulator;      /* --emulator, else TARVO_EXEC_EMULATOR (absolute paths only) */
    int stats, trace, aot, auto_aot, single_step;
    int gdb_port;
    const char *program;       /* the program path (after sysroot stripping) */
    char program_buf[4096];
    char **guest_argv;         /* points into argv, or into guest_argv_buf */
    int guest_argc;
} a32_startup;

/* One option of the command line (the engine words and "--personality=" aside). */
typedef enum a32_startup_option_id {
    A32_OPT_HELP, A32_OPT_WINDOW, A32_OPT_SYSROOT, A32_OPT_EXECFN, A32_OPT_IMAGE_FD,
    A32_OPT_NO_HOST, A32_OPT_CACHE, A32_OPT_GDB, A32_OPT_PERSONALITY, A32_OPT_DARWIN_BOOT,
    A32_OPT_AOT, A32_OPT_AUTO_AOT, A32_OPT_STATS, A32_OPT_TRACE, A32_OPT_EMULATOR
} a32_startup_option_id;
typedef struct a32_startup_option {
    const char *name;
    a32_startup_option_id id;
    int has_value; /* 1: takes the next argument */
} a32_startup_option;
/* The entry of an option, or NULL when the word is not one of them. */
const a32_startup_option *a32_startup_find_option(const char *arg);

/* Reads the TARVO_ variables and the options. Returns -1 to go on, else the exit status
 * (usage text printed for 0 and usage errors). */
int a32_startup_parse(a32_startup *s, int argc, char **argv);
/* Number parsers of the options: 0 on success. */
int a32_parse_window_value(const char *text, uint64_t *out);
int a32_parse_port_value(const char *text, int *out);
int a32_parse_fd_value(const char *text, int *out);
/* Removes a sysroot prefix: 1 with the guest path in out, 0 when path is not inside. */
int a32_strip_sysroot_prefix(const char *sysroot, const char *path, char *out, size_t size);
/* A heap copy of env without the translator's private variables (NULL on failure). */
char **a32_startup_guest_env(char **env);
/* Reads and removes the TARVO_EXEC_ hand-over variables and installs the state. */
void exec_signal_restore(a32_guest_ctx *ctx);
/* 1 when the real-time audio scheduling profile is requested. */
int a32_audio_profile_requested(const a32_guest_ctx *ctx, int argc, char **argv);
/* The audio scheduling step before the translator runs: 0 to run, else the exit
 * status (78 when scheduling is required and not applied). */
int a32_audio_scheduling_decision(const a32_guest_ctx *ctx, int argc, char **argv);
/* The whole start-up; returns the process exit status. */
int a32_worker_main(int argc, char **argv);
void a32_print_usage(const char *prog);

#ifdef __cplusplus
}
#endif

#endif
