// Shared fixture of the translator runtime tests: one guest window per test process,
// reserved at a fixed host address, and a fresh region table and MMU for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "a32_backend.h"
#include "a32_ctx.h"
#include "a32_guest_mem.h"
#include "a32_vm.h"
#include "a32_vm32.h"
#include "a32_vmfile.h"

#if defined(__SANITIZE_ADDRESS__)
#define A32_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define A32_TEST_ASAN 1
#endif
#endif

namespace a32test {

// 4 GiB, the first fixed candidate; AddressSanitizer keeps that area for its shadow. A test
// program may ask for another (0: the worker's own choice, host addresses = guest addresses).
#if defined(A32_TEST_WINDOW_BASE)
constexpr uint64_t kWindowBase = A32_TEST_WINDOW_BASE;
#elif defined(A32_TEST_ASAN)
constexpr uint64_t kWindowBase = 0x500000000000ull;
#else
constexpr uint64_t kWindowBase = 0x100000000ull;
#endif

constexpr uint32_t kPage = 4096;
constexpr uint32_t kMapRw = A32_PROT_READ | A32_PROT_WRITE;
constexpr uint32_t kAnonPrivate = A32_MAP_PRIVATE | A32_MAP_ANONYMOUS;

inline a32_guest_ctx *root_ctx() {
    static a32_guest_ctx *ctx = [] {
        auto *c = static_cast<a32_guest_ctx *>(std::calloc(1, sizeof(a32_guest_ctx)));
        if (!c || a32_vm_init(c, kWindowBase) != 0) std::abort();
        return c;
    }();
    return ctx;
}

inline int32_t err(uint32_t guest_result) { return static_cast<int32_t>(guest_result); }

inline uint8_t *host(uint32_t guest_addr) {
    return static_cast<uint8_t *>(a32_guest_hva(root_ctx(), guest_addr));
}

// A fresh VM and MMU in the regime of the given host page size.
inline void fresh_vm(uint32_t page_size) {
    a32_guest_ctx *ctx = root_ctx();
    a32_backend_set_page_size_override(page_size == 4096 ? 0 : page_size);
    a32_vm_reset_for_tests(ctx);
    ASSERT_EQ(0, a32_vm32_init(ctx));
    ctx->sig_pending = 0;
    ctx->sig_blocked = 0;
    ctx->ios_guest = 0;
}

inline std::string regime_name(const testing::TestParamInfo<uint32_t> &info) {
    return info.param == 4096 ? "direct_4k" : "soft_tlb_" + std::to_string(info.param / 1024) + "k";
}

class RegimeTest : public testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        fresh_vm(GetParam());
        ctx = root_ctx();
    }
    void TearDown() override { a32_backend_set_page_size_override(0); }
    a32_guest_ctx *ctx = nullptr;
};

class DirectTest : public testing::Test {
protected:
    void SetUp() override {
        fresh_vm(4096);
        ctx = root_ctx();
    }
    a32_guest_ctx *ctx = nullptr;
};

}  // namespace a32test
