// mach_msg from arbitrary bytes: the first 12 bytes choose the options, the send and
// receive sizes and the receive name (from a few ports made here, the kernel's names and
// any word), the rest is the message; it is sent to user ports, kernel ports and names
// that do not exist, and received with a time-out of 0 so that no call waits. Every queue
// the input could fill is emptied before it returns: what an input leaves behind is what
// it found, and libFuzzer's leak check after each input stays on.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../a32_test_window.h"

extern "C" {
#include "a32_guest_mem.h"
#include "a32_vm.h"
#include "ios_libsys.h"
}

static uint32_t word(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static a32_guest_ctx *ctx = nullptr;
    constexpr uint32_t kBase = 0x400000, kSize = 0x4000;
    static uint32_t ports[3];
    if (!ctx) {
        ctx = a32_test_window_ctx();
        ctx->ios_guest = 1;
        if (a32_vm_mmap2(ctx, kBase, kSize, 3, 0x32, -1, 0) != kBase) return 0;
        for (uint32_t &p : ports) {
            ctx->regs[2] = kBase;
            a32_ios_dispatch_mach_or_arm_trap(ctx, (uint32_t)-16);
            memcpy(&p, a32_guest_hva(ctx, kBase), 4);
        }
    }
    if (size < 12) return 0;
    uint32_t opts = word(data), sizes = word(data + 4), pick = word(data + 8);
    size_t len = size - 12 > 0x2000 ? 0x2000 : size - 12;
    uint8_t *msg = static_cast<uint8_t *>(a32_guest_hva(ctx, kBase));
    memset(msg, 0, kSize);
    memcpy(msg, data + 12, len);
    const uint32_t names[] = {ports[0], ports[1], ports[2], 259, 263, 267, 771, pick};
    // the destination and reply fields point at a made port, a kernel port or anything
    if (len >= 16 && (pick & 0x100)) {
        uint32_t dest = names[pick & 7], reply = names[(pick >> 3) & 7];
        memcpy(msg + 8, &dest, 4);
        memcpy(msg + 12, &reply, 4);
    }
    ctx->regs[0] = (pick & 0x200) ? pick : kBase;
    ctx->regs[1] = (opts & 0x503u) | 0x100u;
    ctx->regs[2] = sizes & 0x1fff;
    ctx->regs[3] = (sizes >> 16) & 0x3fff;
    ctx->regs[4] = names[(pick >> 6) & 7];
    ctx->regs[5] = 0;
    ctx->regs[8] = (pick & 0x400) ? kBase + 0x2000 : 0;
    a32_ios_dispatch_mach_or_arm_trap(ctx, (pick & 0x800) ? (uint32_t)-32 : (uint32_t)-31);
    // drain what this call queued, on every name it could reach: a kernel port's reply
    // addressed to a kernel port waits in that port's queue
    for (uint32_t p : names) {
        for (int i = 0; i < 17; i++) {
            ctx->regs[0] = kBase;
            ctx->regs[1] = 0x102;
            ctx->regs[3] = kSize;
            ctx->regs[4] = p;
            ctx->regs[5] = 0;
            a32_ios_dispatch_mach_or_arm_trap(ctx, (uint32_t)-31);
            if (ctx->regs[0] != 0) break;
        }
    }
    return 0;
}
