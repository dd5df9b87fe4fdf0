/* How the darwin-host personality is chosen: the command line, TARVO_PERSONALITY and
 * the host descriptor; the Mach-O test of a guest image; the cache key mixing. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "a32_darwin.h"
#include "a32_personalities.h"
#include "a32_runtime_api.h"

static bool is_bridge_name(const char *name) {
    return name && (strcmp(name, "darwin-host") == 0 || strcmp(name, "hl-darwin") == 0);
}

/* Options that take a value skip it by the start-up parser's own table, so both read
 * the command line the same way. */
bool a32_darwin_cli_wants_bridge(int argc, char **argv, bool *out_darwin_boot) {
    bool wants = false;
    bool boot = false;
    for (int i = 1; i < argc && argv && argv[i] && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) break;
        bool has_next = i + 1 < argc && argv[i + 1];
        if (strcmp(a, "--darwin-boot") == 0) {
            boot = true;
            wants = true;
        } else if (strcmp(a, "--personality") == 0 && has_next) {
            if (is_bridge_name(argv[i + 1])) wants = true;
            i++;
        } else if (strncmp(a, "--personality=", 14) == 0 && is_bridge_name(a + 14)) {
            wants = true;
        } else {
            if (a32_startup_option_takes_value(a) == 1 && has_next) i++;
        }
    }
    if (is_bridge_name(getenv("TARVO_PERSONALITY"))) wants = true;
    if (out_darwin_boot) *out_darwin_boot = boot;
    return wants;
}

bool a32_darwin_auto_bridge(a32_guest_ctx *ctx, int macho, int darwin_boot) {
    if (!ctx || !ctx->host_desc_valid) return false;
    if (!(ctx->host_desc[9] & 0x10u)) return false;
    return macho || darwin_boot;
}

int a32_darwin_is_macho_fd(int fd) {
    if (fd < 0) return 0;
    uint8_t b[4];
    ssize_t n;
    do {
        n = pread(fd, b, sizeof b, 0);
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof b) return 0;
    uint32_t w = a32_darwin_get32(b, 0);
    return w == 0xfeedfaceu || w == 0xcefaedfeu || w == 0xcafebabeu || w == 0xbebafecau;
}

uint64_t a32_darwin_mix_hash(uint64_t hash, uint64_t value) {
    for (int i = 0; i < 8; i++) {
        hash ^= (value >> (8 * i)) & 0xffu;
        hash *= UINT64_C(0x100000001b3);
    }
    return hash <= 1 ? 1 : hash;
}
