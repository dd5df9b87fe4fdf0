// Arbitrary host replies to the darwin-host bridge: a boot reply (block words and memory
// map entries, the entry count as the host says it) and then trap replies (action words
// and CPU blocks) applied to a test window, with the trap decodes run on the state they
// leave. The bridge refuses or applies each, never crashes; no thread is started.
//
// Input: 128 bytes of boot block, 64 entries of 16 bytes, then replies of 128 + 1024 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../a32_test_window.h"

extern "C" {
#include "a32_engine.h"
#include "darwin_internal.h"
}

namespace {

const uint8_t *g_data;
size_t g_size;

void take(uint8_t *out, size_t n) {
    size_t k = g_size < n ? g_size : n;
    memset(out, 0, n);
    memcpy(out, g_data, k);
    g_data += k;
    g_size -= k;
}

long boot_host(void *, unsigned long command, void *block) {
    if (command != A32H_DARWIN_BOOT) return -22;
    auto *b = static_cast<uint8_t *>(block);
    uint64_t map = a32_darwin_get64(b, A32_DBOOT_VMAP);
    uint32_t capacity = a32_darwin_get32(b, A32_DBOOT_CAPACITY);
    uint8_t reply[A32_DARWIN_BLOCK_BYTES];
    const uint8_t *at = g_data;
    size_t left = g_size;
    take(reply, sizeof reply);
    uint8_t entries[A32_DARWIN_VMAP_INLINE * A32_DARWIN_VMAP_ENTRY_BYTES];
    take(entries, sizeof entries);
    // the retry reads the same bytes again
    g_data = at;
    g_size = left;
    memcpy(b + A32_DBOOT_COUNT, reply + A32_DBOOT_COUNT, sizeof reply - A32_DBOOT_COUNT);
    a32_darwin_put32(b, A32_DBOOT_VERSION, a32_darwin_get32(reply, A32_DBOOT_VERSION) & 1u ? 1u : 0u);
    size_t n = capacity < A32_DARWIN_VMAP_INLINE ? capacity : A32_DARWIN_VMAP_INLINE;
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(map)), entries, n * A32_DARWIN_VMAP_ENTRY_BYTES);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *quiet = nullptr;
    if (!quiet) {
        quiet = fopen("/dev/null", "w");
        if (quiet) stderr = quiet;
    }
    a32_guest_ctx *ctx = a32_test_window_ctx();
    static bool jit = false;
    if (!jit) jit = a32_jit_init(ctx) == 0;
    ctx->ios_guest = 1;
    g_data = data;
    g_size = size;
    if (darwin_do_boot(ctx, boot_host, nullptr) != 0) return 0;
    // past the boot bytes: the replies
    size_t boot_bytes = A32_DARWIN_BLOCK_BYTES + A32_DARWIN_VMAP_INLINE * A32_DARWIN_VMAP_ENTRY_BYTES;
    if (g_size < boot_bytes) return 0;
    g_data += boot_bytes;
    g_size -= boot_bytes;
    for (int i = 0; i < 8 && g_size > 0; i++) {
        uint8_t blk[A32_DARWIN_BLOCK_BYTES], cpu[A32_DARWIN_CPU_BYTES];
        take(blk, sizeof blk);
        take(cpu, sizeof cpu);
        a32_darwin_put32(blk, A32_DTRAP_FLAGS, a32_darwin_get32(blk, A32_DTRAP_FLAGS) & ~A32_DARWIN_ACT_NEW_THREAD);
        if (darwin_apply_reply(ctx, blk, cpu) < 0) break;
        ctx->fault_addr = a32_darwin_get32(blk, A32_DTRAP_FAULT_ADDR);
        (void)a32_darwin_fault_kind_for(ctx);
        (void)a32_darwin_bkpt_imm_for(ctx);
        a32_darwin_fill_cpu(ctx, cpu, 1);
    }
    return 0;
}
