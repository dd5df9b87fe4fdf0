#pragma once
// The iOS BSD call tests' guest: the test window as an iOS guest with 2 MiB of memory at
// 0x400000, system calls through the entry, guest room handed out in order (macho_test::GuestRoom).
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <initializer_list>
#include <set>
#include <string>

#include "a32_test_window.h"
#include "macho_test_support.hpp"

extern "C" {
#include "a32_guest_mem.h"
#include "a32_interp.h"
#include "a32_ios.h"
#include "a32_personalities.h"
#include "a32_vm.h"
#include "ios_bsd.h"
#include "ios_svc.h"
}

namespace ios_bsd_test {


constexpr uint32_t kBase = 0x400000, kSize = 0x200000;

struct R {
    uint32_t r0, r1;
    bool c;
};

inline R svc_on(a32_guest_ctx *ctx, uint32_t nr, std::initializer_list<uint32_t> args) {
    uint32_t i = 0;
    for (uint32_t v : args) ctx->regs[i == 7 ? 8 : i] = v, i++;
    ctx->regs[12] = nr;
    ctx->cpsr = 0x10;
    ctx->exit_reason = 0;
    A32_CTX_SVC_IMM(ctx) = 0x80;
    a32_ios_handle_svc(ctx, nullptr);
    return {ctx->regs[0], ctx->regs[1], (ctx->cpsr >> 29 & 1u) != 0};
}

inline std::set<std::string> open_fds() {
    std::set<std::string> s;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') s.insert(e->d_name);
    closedir(d);
    return s;
}

class IosBsd : public ::testing::Test, protected macho_test::GuestRoom {
protected:
    void SetUp() override {
        ctx_ = macho_test::ios_window();
        ASSERT_EQ(a32_vm_mmap2(ctx_, kBase, kSize, 3, 0x32, -1, 0), kBase);
        room_start(ctx_, kBase);
    }
    void TearDown() override {
        ctx_->sysroot = nullptr;
        a32_ios_kq_test_set_clock(nullptr, nullptr);
    }
    R svc(uint32_t nr, std::initializer_list<uint32_t> args) { return svc_on(ctx_, nr, args); }
    uint8_t *hva(uint32_t a) { return static_cast<uint8_t *>(a32_guest_hva(ctx_, a)); }
    uint32_t w32(uint32_t a) {
        uint32_t v;
        memcpy(&v, hva(a), 4);
        return v;
    }
    uint64_t w64(uint32_t a) {
        uint64_t v;
        memcpy(&v, hva(a), 8);
        return v;
    }
    a32_guest_ctx *ctx_ = nullptr;
};

}  // namespace ios_bsd_test
