/*
 * Entry points of the foreign program personalities that the runtime and the translation
 * engine reach only through the personality table (a32_personality.h): the table's
 * contents, declared for the table itself, for embedding callers and for the tests. Signal
 * numbers are the host's.
 */
#ifndef A32_PERSONALITIES_H
#define A32_PERSONALITIES_H

#include <stdbool.h>
#include <stdint.h>

#include "a32_personality.h"
#include "a32_runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

int a32_ios_is_macho_fd(int fd, const char *guest_path, a32_guest_ctx *ctx);
bool a32_darwin_cli_wants_bridge(int argc, char **argv, bool *out_darwin_boot);
bool a32_darwin_auto_bridge(a32_guest_ctx *ctx, int macho, int darwin_boot);
int a32_darwin_boot_and_run(a32_guest_ctx *ctx, int use_translator, int compare);
int a32_darwin_trap_once(a32_guest_ctx *ctx);
int a32_darwin_esr_wnr(const void *host_signal_ctx, void *unused);
uint32_t a32_darwin_sync_exit(a32_guest_ctx *ctx, int sig);
void a32_darwin_enqueue_signal(a32_guest_ctx *ctx, int sig);
/* The hash with the value mixed in (ahead-of-time cache keys of bridged guests). */
uint64_t a32_darwin_mix_hash(uint64_t hash, uint64_t value);
int a32_ios_load(a32_guest_ctx *ctx, int fd, const char *path, void *load_info);
int a32_ios_commpage_setup(a32_guest_ctx *ctx);
int a32_ios_stack_setup(a32_guest_ctx *ctx, void *load_info, int argc, char **argv, char **envp,
                        uint32_t *out_sp);
int a32_ios_handle_svc(a32_guest_ctx *ctx, void *vector_state);
void a32_ios_signals_enqueue_host(a32_guest_ctx *ctx, int sig, const void *host_siginfo);
a32_guest_ctx *a32_ios_signals_check_pending(a32_guest_ctx *ctx);
int a32_ios_signals_deliver_sync(a32_guest_ctx *ctx, int sig, uint32_t fault_addr);
int a32_ios_fault_signal(a32_guest_ctx *ctx, uint32_t fault_addr);

#ifdef __cplusplus
}
#endif

#endif
