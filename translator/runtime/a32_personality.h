/*
 * The personality table: how the guest Linux runtime and the translation engine reach the
 * foreign program personalities (32-bit ARM Mach-O programs, and the darwin-host bridge)
 * that live in translator/personalities/. Nothing in runtime/ or translate/ names a
 * personality's function or includes its headers: they call through this table, which the
 * personalities fill and install (a32_personalities_install, called by the worker before
 * start-up and by the bridge's entry for embedding callers). Without an installed table
 * every guest is a Linux guest. Signal numbers are the host's.
 */
#ifndef A32_PERSONALITY_H
#define A32_PERSONALITY_H

#include <stdbool.h>
#include <stdint.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct a32_personality_ops {
    /* start-up: the personality of the image, the darwin-host bridge's choice and run, and
     * a Mach-O program's load, commpage and main stack */
    int (*is_macho_fd)(int fd, const char *guest_path, a32_guest_ctx *ctx);
    bool (*bridge_wanted_by_cli)(int argc, char **argv, bool *out_darwin_boot);
    bool (*bridge_wanted_by_host)(a32_guest_ctx *ctx, int macho, int darwin_boot);
    int (*bridge_boot_and_run)(a32_guest_ctx *ctx, int use_translator, int compare);
    int (*macho_load)(a32_guest_ctx *ctx, int fd, const char *path, void *load_info);
    int (*macho_commpage_setup)(a32_guest_ctx *ctx);
    int (*macho_stack_setup)(a32_guest_ctx *ctx, void *load_info, int argc, char **argv, char **envp,
                             uint32_t *out_sp);
    /* system calls: the result a32_handle_syscall returns */
    int (*macho_svc)(a32_guest_ctx *ctx, void *vector_state);
    int (*bridge_trap)(a32_guest_ctx *ctx);
    /* signals and faults */
    int (*bridge_fault_wnr)(const void *host_signal_ctx, void *unused);
    uint32_t (*bridge_sync_exit)(a32_guest_ctx *ctx, int sig);
    void (*bridge_enqueue_signal)(a32_guest_ctx *ctx, int sig);
    void (*macho_enqueue_host_signal)(a32_guest_ctx *ctx, int sig, const void *host_siginfo);
    a32_guest_ctx *(*macho_check_pending)(a32_guest_ctx *ctx);
    int (*macho_deliver_sync)(a32_guest_ctx *ctx, int sig, uint32_t fault_addr);
    int (*macho_fault_signal)(a32_guest_ctx *ctx, uint32_t fault_addr);
    /* ahead-of-time cache keys of bridged guests */
    uint64_t (*bridge_mix_hash)(uint64_t hash, uint64_t value);
} a32_personality_ops;

/* The table in use: the installed one, else one that knows no foreign guest. */
const a32_personality_ops *a32_personality(void);
/* Installs a table (NULL: back to none); the pointer must stay valid. */
void a32_personality_install(const a32_personality_ops *ops);
/* The personalities' own table, installed (defined in translator/personalities). */
void a32_personalities_install(void);

#ifdef __cplusplus
}
#endif

#endif
