// Fixture of the interpreter tests: a guest window with a code page at kCode and a data
// area at kData, and helpers that place instructions and run them one step at a time.
#pragma once

#include <vector>

#include "a32_test_support.hpp"

extern "C" {
#include "a32_interp.h"
#include "a32_signals.h"
}

namespace interptest {

constexpr uint32_t kCode = 0x10000;
constexpr uint32_t kData = 0x20000;
constexpr uint32_t kRwx = A32_PROT_READ | A32_PROT_WRITE | A32_PROT_EXEC;

// The CPSR condition flags and the sticky saturation flag.
namespace cpsr {
constexpr uint32_t N = 0x80000000u, Z = 0x40000000u, C = 0x20000000u, V = 0x10000000u, Q = 0x08000000u;
}  // namespace cpsr

class InterpTest : public testing::Test {
protected:
    void SetUp() override {
        a32test::fresh_vm(4096);
        c = a32test::root_ctx();
        ASSERT_EQ(kCode, a32_vm_mmap2(c, kCode, 0x4000, kRwx, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
        ASSERT_EQ(kData, a32_vm_mmap2(c, kData, 0x4000, a32test::kMapRw, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
        a32_vm_sync_ctx(c);
        std::memset(c->regs, 0, sizeof c->regs);
        std::memset(c->vfp_d, 0, sizeof c->vfp_d);
        c->cpsr = 0;
        c->fpscr = 0;
        c->it_state = 0;
        c->ll_valid = 0;
        c->regs[15] = kCode;
    }
    void TearDown() override { a32_interp_set_syscall_handler(nullptr); }

    void arm(std::vector<uint32_t> words) {
        std::memcpy(a32test::host(kCode), words.data(), words.size() * 4);
        c->cpsr &= ~0x20u;
        c->regs[15] = kCode;
    }
    void thumb(std::vector<uint16_t> halves) {
        std::memcpy(a32test::host(kCode), halves.data(), halves.size() * 2);
        c->cpsr |= 0x20u;
        c->regs[15] = kCode;
    }
    uint32_t word(uint32_t addr) {
        uint32_t v;
        std::memcpy(&v, a32test::host(addr), 4);
        return v;
    }
    void put(uint32_t addr, uint32_t v) { std::memcpy(a32test::host(addr), &v, 4); }
    int step() { return a32_interp_step(c); }

    a32_guest_ctx *c = nullptr;
};

}  // namespace interptest
