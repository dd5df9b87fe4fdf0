/* The engine's interpreter mode: the runtime runs a guest under the reference
 * interpreter with a step budget (0: no limit) and exits with the returned status. */
#include "a32_engine.h"
#include "a32_interp.h"

int a32_difftest_run_interp(a32_guest_ctx *ctx, int flags, void *unused) {
    (void)unused;
    return a32_interp_run(ctx, flags > 0 ? (uint64_t)flags : 0u);
}
