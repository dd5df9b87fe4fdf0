// The darwin-host personality driven through a32_run_darwin_with_handler by the reference
// host: boot and memory map, trap blocks byte by byte, replies and their actions, threads,
// signals, repeated faults, the difference test, the general system call entry and whole
// guest programs. Each run happens in a child process.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "a32_test_process.hpp"
#include "a32_test_window.h"
#include "darwin_ref_host.h"
#include "darwin_test_support.hpp"

extern "C" {
#include "a32_interp.h"
#include "darwin_internal.h"
#include "a32_personalities.h"
#include "a32_vm.h"
#include "platform/a32_darwin_device.h"
}

namespace {

using darwin_ref::Host;
using darwin_ref::Record;
using darwin_ref::RecordLog;
using darwin_test::in_child;
using darwin_test::kTranslator;
using darwin_test::Outcome;
using darwin_test::get;

constexpr uint32_t kCode = 0x10000;
constexpr uint32_t kUnmapped = 0x40000;

std::vector<uint8_t> a32(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b;
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(w >> (8 * i)));
    return b;
}

std::vector<uint8_t> t16(std::initializer_list<uint16_t> halves) {
    std::vector<uint8_t> b;
    for (uint16_t h : halves) {
        b.push_back((uint8_t)h);
        b.push_back((uint8_t)(h >> 8));
    }
    return b;
}

// The regions of a finished run, one line each: "start-end prot name".
std::string regions_of(a32_guest_ctx *ctx) {
    a32_vm_sync_ctx(ctx);
    std::string s;
    for (uint64_t i = 0; i < ctx->region_count; i++) {
        char line[160];
        const a32_region &r = ctx->regions[i];
        snprintf(line, sizeof line, "%08x-%08x %u %s\n", r.start, r.end, r.prot, r.name);
        s += line;
    }
    return s;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = darwin_ref::make_shared_log(512);
        ASSERT_NE(log_, nullptr);
        host_.log = log_;
        host_.out_fd = 1;
    }
    void TearDown() override { darwin_ref::free_shared_log(log_); }

    // A run with the reference host; print_regions adds the final region table to stdout
    // after a marker line.
    Outcome run(bool print_regions = false, int compare = 0,
                const std::function<void(a32_guest_ctx *)> &prepare = nullptr) {
        return in_child([&] {
            auto *ctx = static_cast<a32_guest_ctx *>(calloc(1, sizeof(a32_guest_ctx)));
            if (prepare) prepare(ctx);
            int st = a32_run_darwin_ctx_with_handler(ctx, Host::handler, current_, kTranslator, compare);
            if (print_regions) printf("--regions--\n%s", regions_of(ctx).c_str());
            if (prepare) printf("--pending %llx--\n", (unsigned long long)ctx->sig_pending);
            return st;
        });
    }
    std::vector<const Record *> traps(uint32_t kind) const {
        std::vector<const Record *> v;
        for (uint32_t i = 0; i < count(); i++) {
            const Record &r = log_->records[i];
            if (r.command == A32H_DARWIN_TRAP && get(r.block, A32_DTRAP_KIND) == kind) v.push_back(&r);
        }
        return v;
    }
    uint32_t count() const { return std::min(log_->count, log_->capacity); }

    // The trap script's common answer: end the process with r0 of the trap as status.
    static bool exit_with_r0(uint8_t *b, uint8_t *cpu) {
        Host::reply(b, A32_DARWIN_ACT_EXIT, get(cpu, A32_DCPU_REGS));
        return true;
    }

    Host host_;
    Host *current_ = &host_;  // a table case's own host
    RecordLog *log_ = nullptr;
};

// ---- boot -------------------------------------------------------------------------------

TEST_F(Bridge, a_long_memory_map_is_asked_again_with_room_for_all_of_it) {
    host_.load_raw(kCode, a32({0xe3a00005, 0xef000000}), false);
    // apart from each other, so that the region table keeps them apart too
    for (uint32_t i = 0; i < 63; i++) host_.extra_map.push_back({0x100000u + i * 0x2000u, 0x1000u, 3u, 0u});
    host_.trap_script = exit_with_r0;
    ASSERT_EQ(host_.extra_map.size() + 2u, 65u);  // the code and the stack come first
    Outcome o = run(true);
    EXPECT_EQ(o.status, 5) << o.err;
    ASSERT_GE(count(), 2u);
    EXPECT_EQ(log_->records[0].command, A32H_DARWIN_BOOT);
    EXPECT_EQ(get(log_->records[0].block, A32_DBOOT_CAPACITY), 64u);
    EXPECT_EQ(get(log_->records[0].block, A32_DBOOT_WORD2), 2u);
    EXPECT_EQ(log_->records[1].command, A32H_DARWIN_BOOT);
    EXPECT_EQ(get(log_->records[1].block, A32_DBOOT_CAPACITY), 65u);
    // the 65th entry was registered
    EXPECT_NE(o.out.find("0017c000-0017d000 3 darwin-boot\n"), std::string::npos) << o.out;
}

TEST_F(Bridge, a_retry_that_reports_more_entries_fails_the_boot) {
    host_.load_raw(kCode, a32({0xef000000}), false);
    for (uint32_t i = 0; i < 63; i++) host_.extra_map.push_back({0x100000u + i * 0x1000u, 0x1000u, 3u, 0u});
    host_.boot_script = [](uint8_t *b, uint32_t call) {
        if (call == 2) a32_darwin_put32(b, A32_DBOOT_COUNT, 66);
    };
    Outcome o = run();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "tarvo: A32H_DARWIN_BOOT retry failed\n");
    EXPECT_EQ(traps(A32_DARWIN_TRAP_SVC).size(), 0u);
}

TEST_F(Bridge, refused_boot_replies_fail_with_the_boot_text) {
    struct Case {
        const char *name;
        std::function<void(uint8_t *, uint32_t)> script;
        const char *err;
    };
    const Case cases[] = {
        {"version changed", [](uint8_t *b, uint32_t) { a32_darwin_put32(b, A32_DBOOT_VERSION, 2); },
         "tarvo: A32H_DARWIN_BOOT failed\n"},
        {"no stack", [](uint8_t *b, uint32_t) { a32_darwin_put32(b, A32_DBOOT_SP, 0); },
         "tarvo: A32H_DARWIN_BOOT failed\n"},
        {"a map no allocation may hold",
         [](uint8_t *b, uint32_t) { a32_darwin_put32(b, A32_DBOOT_COUNT, 0xffffffffu); },
         "tarvo: A32H_DARWIN_BOOT vmap alloc failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_->count = 0;
        Host fresh;
        fresh.log = log_;
        current_ = &fresh;
        Host &host_ = fresh;
        host_.load_raw(kCode, a32({0xef000000}), false);
        host_.boot_script = c.script;
        Outcome o = run();
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST_F(Bridge, boot_state_thumb_entry_cpsr_bits_empty_and_whole_range_entries_and_commpage) {
    // Thumb: mov r8, r8; svc #1 — the trap shows the state the boot reply set
    host_.load_raw(kCode, t16({0x46c0, 0xdf01}), true);
    host_.boot_cpsr = 0xffffffffu;
    host_.boot_r0 = 0x1234;
    host_.cache_id = 0x1122334455667788ull;
    host_.boot_thread = 77;
    host_.commpage = 0x70000000u;  // where the host puts it: not covered by the map
    host_.commpage_len = 0x1000;
    host_.extra_map.push_back({0x20000, 0, 3, 0});            // length 0: skipped
    host_.extra_map.push_back({0x80000000u, 0x80000000u, 1, 0});  // up to 4 GiB
    host_.trap_script = exit_with_r0;
    Outcome o = run(true);
    EXPECT_EQ(o.status, 0x34) << o.err;
    auto svc = traps(A32_DARWIN_TRAP_SVC);
    ASSERT_EQ(svc.size(), 1u);
    EXPECT_EQ(get(svc[0]->block, A32_DTRAP_THREAD), 77u);
    EXPECT_EQ(get(svc[0]->block, A32_DTRAP_IMM), 1u);
    EXPECT_EQ(get(svc[0]->cpu, A32_DCPU_PC), kCode + 2);
    EXPECT_EQ(get(svc[0]->cpu, A32_DCPU_NEXT_PC), kCode + 4);
    EXPECT_EQ(get(svc[0]->cpu, A32_DCPU_REGS + 60), kCode + 2);
    EXPECT_EQ(get(svc[0]->cpu, A32_DCPU_CPSR), 0xf0000020u);
    EXPECT_EQ(get(svc[0]->cpu, A32_DCPU_REGS), 0x1234u);
    EXPECT_EQ(get(svc[0]->cpu, A32_DCPU_REGS + 52), host_.stack_top);
    EXPECT_EQ(o.out.find("00020000-"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("80000000-ffffffff 1 darwin-boot\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("70000000-70001000 5 darwin-commpage\n"), std::string::npos) << o.out;
}

// ---- trap blocks -------------------------------------------------------------------------

TEST_F(Bridge, trap_blocks_carry_the_event_byte_for_byte) {
    // r2 = 0x40000 (unmapped), r1 = 0x77 where needed; Thumb: movs r2,#0x40; lsls r2,#12
    const uint32_t ro_page = 0x60000;
    struct Case {
        const char *name;
        std::vector<uint8_t> code;
        bool thumb;
        uint32_t kind, imm, fault_addr, access, mapped, pc, cpsr;
    };
    const Case cases[] = {
        {"A32 svc", a32({0xef000042}), false, A32_DARWIN_TRAP_SVC, 0x42, 0, 0, 0, kCode, 0x10},
        {"A32 store", a32({0xe3a02701, 0xe5821000}), false, A32_DARWIN_TRAP_FAULT, 0, kUnmapped, 1, 0, kCode + 4, 0x10},
        {"A32 load", a32({0xe3a02701, 0xe5921000}), false, A32_DARWIN_TRAP_FAULT, 0, kUnmapped, 0, 0, kCode + 4, 0x10},
        {"A32 store to a read-only page", a32({0xe3a02806, 0xe5821000}), false, A32_DARWIN_TRAP_FAULT, 0, ro_page, 1,
         1, kCode + 4, 0x10},
        {"A32 fetch", a32({0xe3a02701, 0xe12fff12}), false, A32_DARWIN_TRAP_FAULT, 0, kUnmapped, 2, 0, kUnmapped, 0x10},
        {"A32 breakpoint", a32({0xe1212374}), false, A32_DARWIN_TRAP_BKPT, 0x2374, 0, 0, 0, kCode, 0x10},
        {"A32 undefined", a32({0xe7f000f0}), false, A32_DARWIN_TRAP_UNDEF, 0, 0, 0, 0, kCode, 0x10},
        {"T16 store", t16({0x2240, 0x0312, 0x6011}), true, A32_DARWIN_TRAP_FAULT, 0, kUnmapped, 1, 0, kCode + 4, 0x30},
        {"T32 store", t16({0x2240, 0x0312, 0xf8c2, 0x1000}), true, A32_DARWIN_TRAP_FAULT, 0, kUnmapped, 1, 0,
         kCode + 4, 0x30},
        {"T16 push", t16({0x2240, 0x0312, 0x4695, 0xb401}), true, A32_DARWIN_TRAP_FAULT, 0, kUnmapped - 4, 1, 0,
         kCode + 6, 0x30},
        {"store in an IT block", t16({0x2240, 0x0312, 0xbfe8, 0x6011}), true, A32_DARWIN_TRAP_FAULT, 0, kUnmapped, 1, 0,
         kCode + 6, 0xe830},
        {"T16 breakpoint", t16({0xbeab}), true, A32_DARWIN_TRAP_BKPT, 0xab, 0, 0, 0, kCode, 0x30},
        {"T16 svc", t16({0xdf07}), true, A32_DARWIN_TRAP_SVC, 7, 0, 0, 0, kCode, 0x30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_->count = 0;
        Host fresh;
        fresh.log = log_;
        current_ = &fresh;
        Host &host_ = fresh;
        host_.load_raw(kCode, c.code, c.thumb);
        host_.boot_cpsr = 0x10;  // only N Z C V and T are taken
        host_.extra_map.push_back({ro_page, 0x1000, 1, 0});
        host_.trap_script = [](uint8_t *b, uint8_t *) {
            Host::reply(b, A32_DARWIN_ACT_EXIT, 3);
            return true;
        };
        Outcome o = run();
        EXPECT_EQ(o.status, 3) << o.err;
        auto t = traps(c.kind);
        ASSERT_EQ(t.size(), 1u);
        const uint8_t *b = t[0]->block;
        EXPECT_EQ(get(b, A32_DTRAP_VERSION), 1u);
        EXPECT_EQ(get(b, A32_DTRAP_THREAD), 1u);
        EXPECT_EQ(get(b, A32_DTRAP_IMM), c.imm);
        EXPECT_EQ(get(b, A32_DTRAP_FAULT_ADDR), c.fault_addr);
        EXPECT_EQ(get(b, A32_DTRAP_ACCESS), c.access);
        EXPECT_EQ(get(b, A32_DTRAP_MAPPED), c.mapped);
        for (unsigned off = 40; off < 128; off += 4) EXPECT_EQ(get(b, off), 0u) << "offset " << off;
        EXPECT_EQ(get(t[0]->cpu, A32_DCPU_PC), c.pc);
        EXPECT_EQ(get(t[0]->cpu, A32_DCPU_CPSR) & ~0xf0000000u, c.cpsr & ~0x10u);
        EXPECT_EQ(get(t[0]->cpu, A32_DCPU_FLAGS), 0u);
    }
}

TEST_F(Bridge, a_reply_that_leaves_the_pc_runs_the_svc_again) {
    host_.load_raw(kCode, a32({0xef000000}), false);
    int calls = 0;
    host_.trap_script = [&calls](uint8_t *b, uint8_t *) {
        if (++calls == 3) Host::reply(b, A32_DARWIN_ACT_EXIT, 0);
        return true;
    };
    Outcome o = run();
    EXPECT_EQ(o.status, 0) << o.err;
    auto svc = traps(A32_DARWIN_TRAP_SVC);
    ASSERT_EQ(svc.size(), 3u);
    for (auto *r : svc) EXPECT_EQ(get(r->cpu, A32_DCPU_PC), kCode);
}

TEST_F(Bridge, the_vfp_registers_travel_only_when_the_host_asks) {
    // mov r2, #0x11; mov r3, #0x22; vmov d0, r2, r3; svc #0; svc #0
    host_.load_raw(kCode, a32({0xe3a02011, 0xe3a03022, 0xec432b10, 0xef000000, 0xef000000}), false);
    int calls = 0;
    host_.trap_script = [&calls](uint8_t *b, uint8_t *cpu) {
        calls++;
        uint32_t flags = get(cpu, A32_DCPU_FLAGS);
        if (calls == 1) {
            a32_darwin_put32(cpu, A32_DCPU_FLAGS, 0x10);  // send it again with D0-D31
        } else if (calls == 2) {
            EXPECT_EQ(flags, 1u);
            Host::resume_after(cpu, 0);
            a32_darwin_put32(cpu, A32_DCPU_FLAGS, 0x11);  // already there: no second request
        } else {
            Host::reply(b, A32_DARWIN_ACT_EXIT, 0);
        }
        return true;
    };
    Outcome o = run();
    EXPECT_EQ(o.status, 0) << o.err;
    auto svc = traps(A32_DARWIN_TRAP_SVC);
    ASSERT_EQ(svc.size(), 3u);
    EXPECT_EQ(get(svc[0]->cpu, A32_DCPU_FLAGS), 0u);
    EXPECT_EQ(a32_darwin_get64(svc[0]->cpu, A32_DCPU_VFP), 0u);
    EXPECT_EQ(get(svc[1]->cpu, A32_DCPU_FLAGS), 1u);
    EXPECT_EQ(a32_darwin_get64(svc[1]->cpu, A32_DCPU_VFP), 0x0000002200000011ull);
    EXPECT_EQ(get(svc[1]->cpu, A32_DCPU_PC), kCode + 12);
    EXPECT_EQ(get(svc[2]->cpu, A32_DCPU_PC), kCode + 16);
    EXPECT_EQ(get(svc[2]->cpu, A32_DCPU_FLAGS), 0u);
}

// ---- actions -----------------------------------------------------------------------------

TEST_F(Bridge, a_thread_end_comes_before_a_new_thread_of_the_same_reply) {
    host_.load_raw(kCode, a32({0xef000000, 0xeafffffe}), false);
    host_.trap_script = [](uint8_t *b, uint8_t *cpu) {
        if (get(b, A32_DTRAP_KIND) == A32_DARWIN_TRAP_THREAD_EXIT) return true;
        EXPECT_EQ(get(b, A32_DTRAP_THREAD), 1u);  // only the main thread ever traps
        Host::reply(b, A32_DARWIN_ACT_THREAD_EXIT | A32_DARWIN_ACT_NEW_THREAD, 9);
        a32_darwin_put32(b, A32_DTRAP_NEW_THREAD, 2);
        a32_darwin_put32(b, A32_DTRAP_NEW_PC, kCode);
        a32_darwin_put32(b, A32_DTRAP_NEW_SP, 0x7e000000);
        (void)cpu;
        return true;
    };
    Outcome o = run();
    EXPECT_EQ(o.status, 9) << o.err;
    auto ends = traps(A32_DARWIN_TRAP_THREAD_EXIT);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(get(ends[0]->block, A32_DTRAP_THREAD), 1u);
    for (uint32_t i = 0; i < count(); i++) {
        if (log_->records[i].command == A32H_DARWIN_TRAP) {
            EXPECT_NE(get(log_->records[i].block, A32_DTRAP_THREAD), 2u);
        }
    }
}

TEST_F(Bridge, a_worker_may_start_a_thread_and_end_the_process) {
    // main: svc (thread create) then svc (join, never answered before the end); worker: svc
    host_.load_raw(kCode, a32({0xef000000, 0xef000000, 0xeafffffe, 0xef000000, 0xeafffffe}), false);
    host_.trap_script = [](uint8_t *b, uint8_t *cpu) {
        uint32_t kind = get(b, A32_DTRAP_KIND), thread = get(b, A32_DTRAP_THREAD), pc = get(cpu, A32_DCPU_PC);
        if (kind != A32_DARWIN_TRAP_SVC) return true;
        if (thread == 1 && pc == kCode) {
            Host::reply(b, A32_DARWIN_ACT_NEW_THREAD);
            a32_darwin_put32(b, A32_DTRAP_NEW_THREAD, 2);
            a32_darwin_put32(b, A32_DTRAP_NEW_PC, kCode + 12);
            a32_darwin_put32(b, A32_DTRAP_NEW_SP, 0x7e000000);
            Host::resume_after(cpu, 2);
        } else if (thread == 1) {
            for (;;) pause();  // the main thread waits here for the process end
        } else if (thread == 2) {
            Host::reply(b, A32_DARWIN_ACT_NEW_THREAD | A32_DARWIN_ACT_EXIT, 42);
            a32_darwin_put32(b, A32_DTRAP_NEW_THREAD, 3);
            a32_darwin_put32(b, A32_DTRAP_NEW_PC, kCode + 8);
            a32_darwin_put32(b, A32_DTRAP_NEW_SP, 0x7d000000);
        }
        return true;
    };
    Outcome o = run();
    EXPECT_EQ(o.status, 42) << o.err;
    // the main thread's second call may or may not have been made when the worker ends it all
    auto svc = traps(A32_DARWIN_TRAP_SVC);
    int from_worker = 0;
    for (auto *r : svc) from_worker += get(r->block, A32_DTRAP_THREAD) == 2u;
    EXPECT_EQ(from_worker, 1);
    EXPECT_EQ(traps(A32_DARWIN_TRAP_THREAD_EXIT).size(), 0u);
}

TEST_F(Bridge, protection_zero_unmaps_and_an_uncovered_range_becomes_a_region) {
    // svc; str r1, [r2] with r2 = 0x50000 (made by the first reply); svc
    host_.load_raw(kCode, a32({0xef000000, 0xe3a02805, 0xe5821000, 0xef000000}), false);
    host_.extra_map.push_back({0x20000, 0x1000, 3, 0});
    int calls = 0;
    host_.trap_script = [&calls](uint8_t *b, uint8_t *cpu) {
        if (get(b, A32_DTRAP_KIND) != A32_DARWIN_TRAP_SVC) return false;
        if (++calls == 1) {
            Host::reply(b, A32_DARWIN_ACT_PROTECT);
            a32_darwin_put32(b, A32_DTRAP_PROT_START, 0x50000);
            a32_darwin_put32(b, A32_DTRAP_PROT_LEN, 0x1800);
            a32_darwin_put32(b, A32_DTRAP_PROT, 3);
        } else if (calls == 2) {
            Host::reply(b, A32_DARWIN_ACT_PROTECT);
            a32_darwin_put32(b, A32_DTRAP_PROT_START, 0x20000);
            a32_darwin_put32(b, A32_DTRAP_PROT_LEN, 0x1000);
            a32_darwin_put32(b, A32_DTRAP_PROT, 0);
            a32_darwin_put32(cpu, A32_DCPU_PC, kCode + 12);  // the same SVC once more
            return true;
        } else {
            Host::reply(b, A32_DARWIN_ACT_EXIT, 0);
        }
        Host::resume_after(cpu, 0);
        return true;
    };
    Outcome o = run(true);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(traps(A32_DARWIN_TRAP_FAULT).size(), 0u);
    EXPECT_NE(o.out.find("00050000-00052000 3 darwin-prot\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("00020000-"), std::string::npos) << o.out;
}

TEST_F(Bridge, a_worker_at_pc_zero_ends_after_its_thread_end_notice) {
    // svc (a thread at pc 0); the host's join of it; exit with what the join returned
    host_.load_raw(kCode, a32({0xef000000, 0xe3a0ca01, 0xe3a00005, 0xef000000, 0xe3a0c001, 0xef000000}), false);
    host_.trap_script = [](uint8_t *b, uint8_t *cpu) {
        if (get(b, A32_DTRAP_KIND) != A32_DARWIN_TRAP_SVC || get(cpu, A32_DCPU_PC) != kCode) return false;
        Host::reply(b, A32_DARWIN_ACT_NEW_THREAD);
        a32_darwin_put32(b, A32_DTRAP_NEW_THREAD, 5);
        a32_darwin_put32(b, A32_DTRAP_NEW_PC, 0);
        a32_darwin_put32(b, A32_DTRAP_NEW_SP, 0x7e000000);
        a32_darwin_put32(b, A32_DTRAP_NEW_R0, 6);
        Host::resume_after(cpu, 5);
        return true;
    };
    Outcome o = run();
    EXPECT_EQ(o.status, 6) << o.err;
    auto ends = traps(A32_DARWIN_TRAP_THREAD_EXIT);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(get(ends[0]->block, A32_DTRAP_THREAD), 5u);
    EXPECT_EQ(get(ends[0]->cpu, A32_DCPU_PC), 0u);
    EXPECT_EQ(get(ends[0]->cpu, A32_DCPU_REGS), 6u);
    for (auto *r : traps(A32_DARWIN_TRAP_SVC)) EXPECT_EQ(get(r->block, A32_DTRAP_THREAD), 1u);
}

// ---- signals and faults --------------------------------------------------------------------

TEST_F(Bridge, one_signal_trap_takes_only_the_unblocked_signal) {
    host_.load_raw(kCode, a32({0xef000000, 0xe1a00000, 0xef000000}), false);
    a32_guest_ctx **ctx_seen = new a32_guest_ctx *(nullptr);
    int calls = 0;
    host_.trap_script = [&calls, ctx_seen](uint8_t *b, uint8_t *cpu) {
        if (get(b, A32_DTRAP_KIND) != A32_DARWIN_TRAP_SVC) return true;
        if (++calls == 1) {
            raise(SIGUSR1);  // through the host signal handler
            a32_darwin_enqueue_signal(*ctx_seen, SIGUSR2);
            a32_darwin_enqueue_signal(*ctx_seen, 0);
            a32_darwin_enqueue_signal(*ctx_seen, 65);
            Host::resume_after(cpu, 0);
        } else {
            Host::reply(b, A32_DARWIN_ACT_EXIT, 0);
        }
        return true;
    };
    Outcome o = run(false, 0, [ctx_seen](a32_guest_ctx *ctx) {
        *ctx_seen = ctx;
        ctx->sig_blocked = UINT64_C(1) << (SIGUSR2 - 1);
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(traps(A32_DARWIN_TRAP_SIGNAL).size(), 1u);
    char want[64];
    snprintf(want, sizeof want, "--pending %llx--", (unsigned long long)(UINT64_C(1) << (SIGUSR2 - 1)));
    EXPECT_NE(o.out.find(want), std::string::npos) << o.out;
    delete ctx_seen;
}

TEST_F(Bridge, a_signal_trap_the_host_could_not_take_is_sent_again) {
    host_.load_raw(kCode, a32({0xe1a00000, 0xe1a00000, 0xef000000}), false);
    int signal_calls = 0;
    Host *host = &host_;
    Outcome o = in_child([&] {
        auto *ctx = static_cast<a32_guest_ctx *>(calloc(1, sizeof(a32_guest_ctx)));
        ctx->sig_pending = UINT64_C(1) << (SIGUSR1 - 1);
        // the first signal trap fails in the call itself
        static Host *h;
        static int *n;
        h = host;
        n = &signal_calls;
        auto fn = [](void *, unsigned long cmd, void *block) -> long {
            auto *b = static_cast<uint8_t *>(block);
            if (cmd == A32H_DARWIN_TRAP && get(b, A32_DTRAP_KIND) == A32_DARWIN_TRAP_SIGNAL && ++*n == 1) {
                Host::handler(h, cmd, block);  // recorded
                return -5;
            }
            return Host::handler(h, cmd, block);
        };
        host->trap_script = exit_with_r0;
        return a32_run_darwin_ctx_with_handler(ctx, fn, nullptr, kTranslator, 0);
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(traps(A32_DARWIN_TRAP_SIGNAL).size(), 2u);
}

TEST_F(Bridge, a_fault_the_host_never_repairs_ends_after_257_sends) {
    host_.load_raw(kCode, a32({0xe3a02701, 0xe5821000}), false);
    host_.trap_script = [](uint8_t *, uint8_t *) { return true; };  // unchanged every time
    Outcome o = run();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "tarvo: darwin bridge: unrecovered fault 0x00010004\n");
    EXPECT_EQ(traps(A32_DARWIN_TRAP_FAULT).size(), 257u);
}

TEST_F(Bridge, a_compared_run_that_ends_before_its_first_step_says_so) {
    host_.load_raw(kCode, a32({0xef000000}), false);
    host_.trap_script = [](uint8_t *b, uint8_t *) {
        Host::reply(b, A32_DARWIN_ACT_EXIT, 0);
        return true;
    };
    Outcome o = run(false, 1, [](a32_guest_ctx *ctx) { ctx->sig_pending = UINT64_C(1) << (SIGUSR1 - 1); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "[darwin-difftest] zero compared instructions\n");
}

TEST_F(Bridge, exclusives_and_swaps_run_once_on_the_shared_memory_of_a_compared_run) {
    // mov r2, #0x20000; ldrex r1, [r2]; add r1, #1; strex r3, r1, [r2]; swp r4, r1, [r2]; svc
    host_.load_raw(kCode, a32({0xe3a02802, 0xe1921f9f, 0xe2811001, 0xe1823f91, 0xe1024091, 0xef000000}), false);
    host_.extra_map.push_back({0x20000, 0x1000, 3, 0});
    host_.trap_script = [](uint8_t *b, uint8_t *cpu) {
        // the store succeeded (r3 = 0) and the swap read what it stored (r4 = 1)
        Host::reply(b, A32_DARWIN_ACT_EXIT, 0x40 | get(cpu, A32_DCPU_REGS + 12) << 4 | get(cpu, A32_DCPU_REGS + 16));
        return true;
    };
    for (int compare : {0, 1}) {
        SCOPED_TRACE(compare ? "compared" : "stepped");
        Outcome o = run(false, compare);
        EXPECT_EQ(o.status, 0x41) << o.err;
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(Bridge, thumb_byte_halfword_and_pair_exclusives_run_once_in_a_compared_run) {
    // mov.w r2, #0x20000; ldrexb r1, [r2]; adds r1, #1; strexb r3, r1, [r2]; ldrexh r4, [r2];
    // strexh r5, r4, [r2]; ldrexd r6, r7, [r2]; strexd r0, r6, r7, [r2]; orrs r5, r0; svc
    host_.load_raw(kCode,
                   t16({0xf44f, 0x3200, 0xe8d2, 0x1f4f, 0x3101, 0xe8c2, 0x1f43, 0xe8d2, 0x4f5f, 0xe8c2, 0x4f55, 0xe8d2,
                        0x677f, 0xe8c2, 0x6770, 0x4305, 0xdf00}),
                   true);
    host_.extra_map.push_back({0x20000, 0x1000, 3, 0});
    host_.trap_script = [](uint8_t *b, uint8_t *cpu) {
        // every store succeeded (r3 = 0, r5 = 0)
        Host::reply(b, A32_DARWIN_ACT_EXIT, 0x40 | get(cpu, A32_DCPU_REGS + 12) << 4 | get(cpu, A32_DCPU_REGS + 20));
        return true;
    };
    for (int compare : {0, 1}) {
        SCOPED_TRACE(compare ? "compared" : "stepped");
        Outcome o = run(false, compare);
        EXPECT_EQ(o.status, 0x40) << o.err;
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(Bridge, a_compared_run_goes_on_past_a_repaired_fault_to_an_access_the_other_way) {
    // mov r2, #0x40000; ldr r1, [r2] (faults); str r3, [r2] (where the host resumes, after
    // mapping the page); svc. The step after the fault is compared on its own direction,
    // not on the one the fault left behind.
    host_.load_raw(kCode, a32({0xe3a02701, 0xe5921000, 0xe5823000, 0xef000000}), false);
    host_.trap_script = [](uint8_t *b, uint8_t *cpu) {
        if (get(b, A32_DTRAP_KIND) == A32_DARWIN_TRAP_FAULT) {
            Host::reply(b, A32_DARWIN_ACT_PROTECT);
            a32_darwin_put32(b, A32_DTRAP_PROT_START, 0x40000);
            a32_darwin_put32(b, A32_DTRAP_PROT_LEN, 0x1000);
            a32_darwin_put32(b, A32_DTRAP_PROT, 3);
            a32_darwin_put32(cpu, A32_DCPU_PC, kCode + 8);
            return true;
        }
        Host::reply(b, A32_DARWIN_ACT_EXIT, 0x42);
        return true;
    };
    for (int compare : {0, 1}) {
        SCOPED_TRACE(compare ? "compared" : "stepped");
        log_->count = 0;
        Outcome o = run(false, compare);
        EXPECT_EQ(o.status, 0x42) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(traps(A32_DARWIN_TRAP_FAULT).size(), 1u);
    }
}

// ---- the general system call entry ------------------------------------------------------------

TEST_F(Bridge, the_system_call_entry_of_a_bridged_context_exchanges_one_svc_trap) {
    struct Case {
        const char *name;
        uint32_t exit_reason, flags, status;
        uint8_t worker;
        int want;
        uint32_t r0, pc;
        size_t notices;
    };
    const Case cases[] = {
        {"not stopped at an SVC", A32_EXIT_FAULT, 0, 0, 0, -1, 0x99, kCode + 4, 0},
        {"go on", A32_EXIT_SVC, 0, 0, 0, 0, 0x99, kCode + 4, 0},
        {"process end", A32_EXIT_SVC, A32_DARWIN_ACT_EXIT, 4, 0, 1, 4, kCode, 0},
        {"thread end of the main thread", A32_EXIT_SVC, A32_DARWIN_ACT_THREAD_EXIT, 6, 0, 1, 6, kCode, 1},
        {"thread end of a worker", A32_EXIT_SVC, A32_DARWIN_ACT_THREAD_EXIT, 6, 1, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_->count = 0;
        a32_guest_ctx *ctx = a32_test_window_ctx();
        ctx->darwin_bridge = 1;
        ctx->ios_guest = 1;
        ctx->bridge_worker = c.worker;
        ctx->bridge_thread = 3;
        ctx->cpsr = 0;
        ctx->exit_reason = c.exit_reason;
        ctx->regs[0] = 0x99;
        ctx->regs[15] = kCode + 4;  // past the SVC
        host_.trap_script = [&c](uint8_t *b, uint8_t *cpu) {
            if (get(b, A32_DTRAP_KIND) == A32_DARWIN_TRAP_SVC) {
                Host::reply(b, c.flags, c.status);
                if (!c.flags) Host::resume_after(cpu, 0x99);
            }
            return true;
        };
        g_fn = Host::handler;
        g_opaque = &host_;
        EXPECT_EQ(a32_handle_syscall(ctx), c.want);
        EXPECT_EQ(ctx->regs[0], c.r0);
        EXPECT_EQ(ctx->regs[15], c.pc);
        if (c.want >= 0) {
            auto svc = traps(A32_DARWIN_TRAP_SVC);
            ASSERT_EQ(svc.size(), 1u);
            EXPECT_EQ(get(svc[0]->block, A32_DTRAP_THREAD), 3u);
            EXPECT_EQ(get(svc[0]->cpu, A32_DCPU_PC), kCode);
        }
        EXPECT_EQ(traps(A32_DARWIN_TRAP_THREAD_EXIT).size(), c.notices);
        ctx->darwin_bridge = 0;
        ctx->bridge_worker = 0;
        g_fn = nullptr;
    }
}

// ---- whole guests ------------------------------------------------------------------------

const char kGuestOutput[] =
    "hello from the guest\n"
    "checksum %s\n"
    "on demand 5a5a1234\n"
    "mprotect 00000000\n"
    "thread arg 0000000e\n"
    "thread status 00000005\n"
    "shared 0000002a\n";

class Guest : public Bridge, public ::testing::WithParamInterface<std::tuple<const char *, int>> {};

TEST_P(Guest, runs_to_its_exit_with_the_output_the_host_wrote) {
    std::string path = std::string(A32_DARWIN_GUESTS_DIR) + "/" + std::get<0>(GetParam());
    A32_REQUIRE(a32_test::exists(path)) << "armhf guests not built: " << path;
    std::string error;
    ASSERT_TRUE(host_.load_macho(path, &error)) << error;
    host_.fill_on_fault.push_back({0x30000000u, 0x30001000u});
    int compare = std::get<1>(GetParam());
    Outcome o = run(false, compare);
    EXPECT_EQ(o.status, 7) << o.err;
    EXPECT_EQ(o.err.find("DIVERGENCE"), std::string::npos) << o.err;
    EXPECT_EQ(o.err, "");
    // the checksum line is the same in both builds; the rest byte for byte
    size_t at = o.out.find("checksum ");
    ASSERT_NE(at, std::string::npos) << o.out;
    std::string sum = o.out.substr(at + 9, 8);
    char want[512];
    snprintf(want, sizeof want, kGuestOutput, sum.c_str());
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(sum, "e37fb4ce") << "the guest's own arithmetic";
    auto fault = traps(A32_DARWIN_TRAP_FAULT);
    ASSERT_EQ(fault.size(), 1u);
    EXPECT_EQ(get(fault[0]->block, A32_DTRAP_FAULT_ADDR), 0x3000000cu);
    EXPECT_EQ(get(fault[0]->block, A32_DTRAP_ACCESS), 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, Guest,
                         ::testing::Combine(::testing::Values("darwin_guest_thumb", "darwin_guest_arm"),
                                            ::testing::Values(0, 1)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) + 13) +
                                    (std::get<1>(info.param) ? "_compared" : "_stepped");
                         });

}  // namespace
