// The GDB stub driven by a scripted TCP client: the stub and a small stand-in for the
// engine's stop points run in a child process, the test is the debugger.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "a32_test_window.h"
#include "gdb_client.hpp"

extern "C" {
#include "a32_gdb.h"
#include "a32_guest_mem.h"
#include "a32_signals.h"
#include "a32_vm.h"
}

namespace {

using gdbtest::Debugger;
using gdbtest::free_loopback_port;
using gdbtest::read_line;

// The guest side: a context with a data page and an "engine" that advances pc by 4 per
// instruction and stops where the stub asks (single step or breakpoint).
[[noreturn]] void run_guest(int port, int stderr_fd) {
    dup2(stderr_fd, STDERR_FILENO);
    a32_guest_ctx *ctx = a32_test_window_ctx();
    uint32_t data = a32_vm_mmap2(ctx, 0x40000000u, 0x1000, 3, 0x22 | 0x100000, -1, 0);
    if (data != 0x40000000u) _exit(20);
    for (int i = 0; i < 16; i++) static_cast<uint8_t *>(a32_guest_hva(ctx, data))[i] = (uint8_t)(0x10 + i);
    // a page the region table holds whose host page went (as another guest thread's munmap
    // takes it): a read of it is an error, the stub goes on
    if (a32_vm_mmap2(ctx, 0x40001000u, 0x1000, 3, 0x22 | 0x100000, -1, 0) != 0x40001000u) _exit(23);
    if (mprotect(a32_guest_hva(ctx, 0x40001000u), 0x1000, PROT_NONE) != 0 || a32_signals_init() != 0) _exit(24);
    for (int i = 0; i < 15; i++) ctx->regs[i] = 0x1000u * (uint32_t)i + (uint32_t)i;
    ctx->regs[15] = 0x10000;
    ctx->cpsr = 0x10;
    ctx->vfp_d[1] = 0x1122334455667788ull;
    if (a32_gdb_init(ctx, port) != 0) _exit(21);
    a32_gdb_handle_stop(ctx, 5);
    for (int steps = 0; steps < 100000; steps++) {
        if (!ctx->gdb_attached) _exit(7);  // detached: the guest would run on
        ctx->regs[15] += 4;
        if (ctx->single_step || a32_gdb_has_breakpoint(ctx->regs[15])) a32_gdb_handle_stop(ctx, 5);
    }
    _exit(22);
}

TEST(GdbStub, scripted_client_reads_and_writes_registers_and_memory_breaks_steps_and_kills) {
    a32_test_window_ctx();  // reserve the window before forking
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(err[0]);
        run_guest(port, err[1]);
    }
    close(err[1]);
    // The stub says where it listens before it accepts: that line is the latch.
    EXPECT_EQ(read_line(err[0]), "[tarvo] GDB RSP server listening on 127.0.0.1:" + std::to_string(port) +
                                     ", waiting for connection...\n");
    Debugger gdb(port);
    ASSERT_TRUE(gdb.connected());
    EXPECT_EQ(read_line(err[0]), "[tarvo] GDB client connected on 127.0.0.1:" + std::to_string(port) + "\n");

    EXPECT_EQ(gdb.ask("?"), "S05");  // the first stop waits for the question
    EXPECT_EQ(gdb.ask("qSupported:multiprocess+;swbreak+"), "PacketSize=4000;swbreak+;qXfer:features:read+");
    std::string xml = gdb.ask("qXfer:features:read:target.xml:0,fff");
    ASSERT_EQ(xml.size(), 1u + 3401u);
    EXPECT_EQ(xml[0], 'l');
    EXPECT_EQ(xml.substr(1, 21), "<?xml version=\"1.0\"?>");
    EXPECT_EQ(gdb.ask("qXfer:features:read:target.xml:d49,10"), "l");
    EXPECT_EQ(gdb.ask("qXfer:features:read:target.xml:0,10").substr(0, 1), "m");
    EXPECT_EQ(gdb.ask("vCont?"), "vCont;c;C;s;S");
    EXPECT_EQ(gdb.ask("qUnknownThing"), "");

    std::string regs = gdb.ask("g");
    ASSERT_EQ(regs.size(), 136u);
    EXPECT_EQ(regs.substr(8, 8), "01100000");   // r1 = 0x1001
    EXPECT_EQ(regs.substr(120, 8), "00000100"); // pc = 0x10000
    EXPECT_EQ(regs.substr(128, 8), "10000000"); // cpsr
    EXPECT_EQ(gdb.ask("p1b"), "8877665544332211");  // d1
    EXPECT_EQ(gdb.ask("p3b"), "00000000");          // fpscr
    EXPECT_EQ(gdb.ask("p40"), "00000000");          // no such register
    EXPECT_EQ(gdb.ask("P2=efbeadde"), "OK");
    EXPECT_EQ(gdb.ask("p2"), "efbeadde");
    EXPECT_EQ(gdb.ask("P2"), "E01");
    EXPECT_EQ(gdb.ask("Pf=01800000"), "OK");  // Thumb pc 0x8000
    EXPECT_EQ(gdb.ask("pf"), "00800000");
    EXPECT_EQ(gdb.ask("p19"), "30000000");
    EXPECT_EQ(gdb.ask("P19=10000000"), "OK");
    EXPECT_EQ(gdb.ask("Pf=00000100"), "OK");
    EXPECT_EQ(gdb.ask("pf"), "00000100");

    EXPECT_EQ(gdb.ask("m40000000,8"), "1011121314151617");
    EXPECT_EQ(gdb.ask("m0,4"), "E14");
    EXPECT_EQ(gdb.ask("m100000000,4"), "E14");
    EXPECT_EQ(gdb.ask("m40000000"), "E01");
    EXPECT_EQ(gdb.ask("m40000000,2000").size(), 2048u);
    EXPECT_EQ(gdb.ask("m40001000,4"), "E14");
    EXPECT_EQ(gdb.ask("m40000ffe,4"), "E14");
    EXPECT_EQ(gdb.ask("M40000000,4:deadbeef"), "OK");
    EXPECT_EQ(gdb.ask("m40000000,4"), "deadbeef");
    EXPECT_EQ(gdb.ask("M40000000,4:dead"), "E01");
    EXPECT_EQ(gdb.ask("M50000000,4:deadbeef"), "E14");

    EXPECT_EQ(gdb.ask("Z0,10010,4"), "OK");
    gdb.send("c");
    EXPECT_EQ(gdb.reply(), "S05");  // reached the breakpoint
    EXPECT_EQ(gdb.ask("pf"), "10000100");
    gdb.send("s");
    EXPECT_EQ(gdb.reply(), "S05");
    EXPECT_EQ(gdb.ask("pf"), "14000100");
    EXPECT_EQ(gdb.ask("z0,10010,4"), "OK");
    for (int i = 0; i < 64; i++) ASSERT_EQ(gdb.ask("Z0," + std::to_string(20000 + 4 * i) + ",4"), "OK") << i;
    EXPECT_EQ(gdb.ask("Z0,30000,4"), "E01");  // 65th
    gdb.send_raw("\x03");
    EXPECT_EQ(gdb.reply(), "S02");

    EXPECT_EQ(gdb.ask("k"), "OK");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(err[0]);
}

TEST(GdbStub, empty_packet_disconnects_and_the_guest_runs_on) {
    a32_test_window_ctx();
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(err[0]);
        run_guest(port, err[1]);
    }
    close(err[1]);
    read_line(err[0]);
    Debugger gdb(port);
    ASSERT_TRUE(gdb.connected());
    gdb.send_raw("$#00");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    close(err[0]);
}

TEST(GdbStub, stays_off_without_a_requested_port) {
    a32_guest_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    testing::internal::CaptureStderr();
    EXPECT_EQ(a32_gdb_init(&ctx, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx.gdb_attached, 0);
    EXPECT_EQ(a32_gdb_handle_stop(&ctx, 5), 0);  // no client: returns at once
}

TEST(GdbStub, decodes_little_endian_register_values) {
    EXPECT_EQ(decode_u32_le("01800000"), 0x8001u);
    EXPECT_EQ(decode_u32_le("efbeadde"), 0xdeadbeefu);
    EXPECT_EQ(decode_u32_le("0102"), 0x0201u);
    EXPECT_EQ(strlen(a32_gdb_target_xml()), 3401u);
}

}  // namespace
