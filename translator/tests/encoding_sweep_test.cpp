// A share of the encoding sweep (encoding_sweep.hpp) in both memory regimes: every class
// of the decoder tables, a few words each, run by the interpreter and translated; any
// difference in outcome or state fails. A32_SWEEP_PER_CLASS sets the draws per class
// (the benchmark script runs thousands). Runs where the host is AArch64 (qemu-aarch64).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "encoding_sweep.hpp"

extern "C" {
#include "a32_elf.h"
}

namespace {

using sweep::Outcome;
using sweep::Set;


// Disagreements the engines are allowed: none, so any difference fails (the table stays
// for a disagreement that must be tolerated while it is mended; the report names an entry
// that matched nothing).
const std::vector<sweep::Known> kKnown = {};

int per_class() {
    const char *e = getenv("A32_SWEEP_PER_CLASS");
    return e && atoi(e) > 0 ? atoi(e) : 128;
}

// The sweep in a child process (translated code faults through the host's signal handler
// in the direct regime, which the child installs); its report comes back in a file.
// A word run by itself with the sweep's start (r11 = the last word before the refused page
// after the data), and the fault address both engines must report.
struct Edge {
    Set set;
    uint32_t word;
    uint32_t fault;
    const char *what;
};

std::string sweep_in_child(uint32_t page_size, int *status, const std::vector<Edge> *edges = nullptr) {
    FILE *report = tmpfile();
    if (!report) return "no report file";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        a32test::fresh_vm(page_size);
        a32_guest_ctx *c = a32test::root_ctx();
        const uint32_t rwx = A32_PROT_READ | A32_PROT_WRITE | A32_PROT_EXEC;
        if (a32_vm_mmap2(c, sweep::kCode, sweep::kCodeBytes, rwx, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0) !=
                sweep::kCode ||
            a32_vm_mmap2(c, sweep::kData, sweep::kDataBytes, a32test::kMapRw, a32test::kAnonPrivate | A32_MAP_FIXED,
                         -1, 0) != sweep::kData)
            _exit(3);
        if (a32_kuser_setup(c) != 0) _exit(3);  // as the worker has it: a branch may go there
        a32_vm_sync_ctx(c);
        if (a32_jit_init(c) != 0) _exit(4);
        a32_interp_set_syscall_handler(sweep::stop_at_svc);
        a32_jit_set_syscall_handler(sweep::stop_at_svc);
        a32_signals_set_thread_ctx(c);
        a32_signals_init();
        c->faults_as_exit = 1;
        signal(SIGTRAP, SIG_IGN);  // an unhandled breakpoint ends the run, not the sweep
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);  // each refused or faulting run says so
        if (edges) {  // the named words only: each must agree, fault and address included
            sweep::Sweeper one(c);
            int bad = 0;
            for (const Edge &e : *edges) {
                sweep::Result ref = one.run(e.set, e.word, false), jit = one.run(e.set, e.word, true);
                const std::string diff = sweep::Sweeper::differences(jit, ref);
                const bool fault_ok = ref.outcome == Outcome::Fault && ref.state.fault == e.fault;
                if (diff.empty() && fault_ok) continue;
                bad = 1;
                fprintf(report, "%s 0x%08x (%s): interpreter %s at 0x%08x, expected a fault at 0x%08x\n%s",
                        sweep::set_name(e.set), e.word, e.what, sweep::outcome_name(ref.outcome), ref.state.fault,
                        e.fault, diff.c_str());
            }
            fflush(report);
            _exit(bad);
        }
        if (const char *only = getenv("A32_SWEEP_ONLY")) {  // "SET:WORD", e.g. "T32:0xe8bd8000"
            const std::string arg = only;
            const size_t colon = arg.find(':');
            Set set = Set::A32;
            for (int s = 0; s < 5; s++)
                if (arg.substr(0, colon) == sweep::set_name((Set)s)) set = (Set)s;
            const uint32_t word = (uint32_t)strtoul(arg.c_str() + colon + 1, nullptr, 0);
            sweep::Sweeper one(c);
            sweep::Result ref = one.run(set, word, false);
            fprintf(report, "interpreter: %s, pc 0x%08x, fault at 0x%08x\n", sweep::outcome_name(ref.outcome),
                    ref.state.regs[15], ref.state.fault);
            fflush(report);
            sweep::Result jit = one.run(set, word, true);
            fprintf(report, "translated: %s\n%s", sweep::outcome_name(jit.outcome),
                    sweep::Sweeper::differences(jit, ref).c_str());
            fflush(report);
            _exit(0);
        }
        fprintf(report, "REGIME %s\n", page_size == 4096 ? "direct (4 KiB pages)" : "soft TLB (16 KiB pages)");
        sweep::Counts totals[5];
        // A32_SWEEP_DUMP=PREFIX (the benchmark's third opinion): PREFIX.start holds the start,
        // PREFIX.words the outcome of every word the engines agree on
        FILE *dump = nullptr;
        if (const char *prefix = getenv("A32_SWEEP_DUMP")) {
            const std::string regime = page_size == 4096 ? ".direct" : ".soft";
            if (FILE *start = fopen((std::string(prefix) + ".start").c_str(), "wb")) {
                sweep::Sweeper(c).write_start(start);
                fclose(start);
            }
            dump = fopen((std::string(prefix) + regime + ".words").c_str(), "w");
        }
        const uint64_t failures = sweep::run_sweep(
            c, per_class(), getenv("A32_SWEEP_NO_KNOWN") ? std::vector<sweep::Known>() : kKnown, report, totals,
            getenv("A32_SWEEP_SHOW") ? (uint32_t)atoi(getenv("A32_SWEEP_SHOW")) : 12u, dump);
        if (dump) fclose(dump);
        for (int s = 0; s < 5; s++) {
            const sweep::Counts &t = totals[s];
            fprintf(report,
                    "COUNTS %-12s drawn %7llu ran %7llu refused %7llu fault %7llu breakpoint %5llu not compared %5llu "
                    "differ %5llu known %5llu\n",
                    sweep::set_name((Set)s), (unsigned long long)t.drawn, (unsigned long long)t.ran,
                    (unsigned long long)t.refused, (unsigned long long)t.fault, (unsigned long long)t.breakpoint,
                    (unsigned long long)t.long_runs, (unsigned long long)t.differ, (unsigned long long)t.known);
        }
        fflush(report);
        _exit(failures ? 1 : 0);
    }
    waitpid(pid, status, 0);
    std::string text;
    rewind(report);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, report)) > 0) text.append(buf, n);
    fclose(report);
    return text;
}

class EncodingSweep : public testing::TestWithParam<uint32_t> {
protected:
    void TearDown() override { a32_backend_set_page_size_override(0); }
};

TEST_P(EncodingSweep, every_class_of_the_decoders_runs_alike_interpreted_and_translated) {
    int status = -1;
    const std::string report = sweep_in_child(GetParam(), &status);
    printf("%s", report.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "the sweep ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                   << "\n" << report;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the engines disagree: the report above shows where";
}

// Transfers that run from the last word of the data into the refused page after it: a pair,
// an exclusive pair (misaligned: it faults at its start) and structure stores and loads.
// None writes anything, and all but the exclusives fault at the refused page's first byte.
TEST_P(EncodingSweep, transfers_into_a_refused_page_fault_alike_and_store_nothing) {
    const uint32_t page = sweep::kData + sweep::kDataBytes, start = page - 4u;
    const std::vector<Edge> edges = {
        {Set::T32, 0xE8EB13F9u, page, "STRD r1, r3, [r11], #0x3e4"},
        {Set::T32, 0xE9CB0100u, page, "STRD r0, r1, [r11]"},
        {Set::T32, 0xE9DB0100u, page, "LDRD r0, r1, [r11]"},
        {Set::A32, 0xE1CB00F0u, page, "STRD r0, r1, [r11]"},
        {Set::A32, 0xE1CB00D0u, page, "LDRD r0, r1, [r11]"},
        {Set::A32, 0xE1ABAF9Cu, start, "STREXD r10, r12, r13, [r11]"},
        {Set::A32, 0xE1BBAF9Fu, start, "LDREXD r10, r11, [r11]"},
        {Set::T32, 0xE8CB4475u, start, "STREXD r5, r4, r4, [r11]"},
        {Set::A32Simd, 0xF40B070Fu, page, "VST1.8 {d0}, [r11]"},
        {Set::A32Simd, 0xF40B0A0Fu, page, "VST1.8 {d0, d1}, [r11]"},
        {Set::A32Simd, 0xF40B000Fu, page, "VST4.8 {d0-d3}, [r11]"},
        {Set::A32Simd, 0xF48B0B0Fu, page, "VST4.32 {d0[0], d1[0], d2[0], d3[0]}, [r11]"},
        {Set::A32Simd, 0xF42B0A0Fu, page, "VLD1.8 {d0, d1}, [r11]"},
        {Set::T32Simd, 0xF90B0A0Fu, page, "VST1.8 {d0, d1}, [r11]"},
    };
    int status = -1;
    const std::string report = sweep_in_child(GetParam(), &status, &edges);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status)) << report;
}

INSTANTIATE_TEST_SUITE_P(Regimes, EncodingSweep, testing::Values(4096u, 16384u), a32test::regime_name);

}  // namespace
