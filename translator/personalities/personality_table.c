/* The personalities' table for the runtime and the translation engine (a32_personality.h). */
#include "a32_personalities.h"

static const a32_personality_ops k_foreign = {
    .is_macho_fd = a32_ios_is_macho_fd,
    .bridge_wanted_by_cli = a32_darwin_cli_wants_bridge,
    .bridge_wanted_by_host = a32_darwin_auto_bridge,
    .bridge_boot_and_run = a32_darwin_boot_and_run,
    .macho_load = a32_ios_load,
    .macho_commpage_setup = a32_ios_commpage_setup,
    .macho_stack_setup = a32_ios_stack_setup,
    .macho_svc = a32_ios_handle_svc,
    .bridge_trap = a32_darwin_trap_once,
    .bridge_fault_wnr = a32_darwin_esr_wnr,
    .bridge_sync_exit = a32_darwin_sync_exit,
    .bridge_enqueue_signal = a32_darwin_enqueue_signal,
    .macho_enqueue_host_signal = a32_ios_signals_enqueue_host,
    .macho_check_pending = a32_ios_signals_check_pending,
    .macho_deliver_sync = a32_ios_signals_deliver_sync,
    .macho_fault_signal = a32_ios_fault_signal,
    .bridge_mix_hash = a32_darwin_mix_hash,
};

void a32_personalities_install(void) { a32_personality_install(&k_foreign); }
