/*
 * The third opinion of the encoding sweep (encoding_sweep.sh): a 32-bit ARM Linux program,
 * run under qemu-arm, that runs each word the translator's two engines agreed on from the
 * same start (registers, flags, FPSCR, D0-D31, the data area at 0x20000, the instruction
 * at 0x12000, the rest of the code area the same UDF fill) and compares how it ends and
 * what it leaves with the engines' line.
 *
 *   sweep_native START WORDS [SHOWN]
 *
 * START and WORDS are what a32_encoding_sweep_test writes with A32_SWEEP_DUMP. Supervisor
 * calls (a system call here) are left out. Prints the counts per set and the first SHOWN
 * (default 20) differences.
 */
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#define CODE 0x10000u
#define CODE_BYTES 0x4000u
#define DATA 0x20000u
#define DATA_BYTES 0x4000u
/* The word sits halfway into the code area, with 0x2000 bytes of fill on either side, so a short
   branch in either direction still lands on fill. */
#define AT (CODE + 0x2000u)

/* The order is part of the WORDS format: the third field of a line is compared with these values
   directly and also indexes k_outcomes. */
enum { RAN, REFUSED, FAULT, BREAKPOINT };
static const char *const k_sets[5] = {"A32", "A32 VFP/NEON", "T16", "T32", "T32 VFP/NEON"};
static const char *const k_outcomes[4] = {"ran", "refused", "fault", "breakpoint"};

/* The state the run starts from: r0-r14, then pc (with the Thumb bit), read by enter(). */
uint32_t g_regs[16];
uint64_t g_vfp[32];
uint32_t g_flags;

/* Where on_signal resumes main. enter() has no return path, so each run ends through this buffer. */
static sigjmp_buf g_back;
static volatile int g_sig;
/* Filled by the handler and read after the jump back. They are volatile so that main rereads them
   for each word. */
static volatile uint32_t g_out_regs[16], g_out_cpsr, g_out_fault, g_out_fpscr;
static uint64_t g_out_vfp[32];

/* Loads D0-D31, FPSCR (0), the flags and r0-r15 (the pc last: the branch to the word). */
void enter(void);
/* Flags go in after the VFP loads, and the loads that follow leave them alone. The final ldm
   replaces its own base r0 and also sp, so nothing can use the C stack from there on. Bit 0 of the
   value loaded into pc selects Thumb state. The pushed registers are never popped: siglongjmp
   restores main's context instead. */
__asm__(".text\n"
        ".arm\n"
        ".global enter\n"
        "enter:\n"
        "  push {r4-r11, lr}\n"
        "  ldr r0, =g_saved_sp\n"
        "  str sp, [r0]\n"
        "  ldr r0, =g_vfp\n"
        "  vldmia r0!, {d0-d15}\n"
        "  vldmia r0, {d16-d31}\n"
        "  mov r0, #0\n"
        "  vmsr fpscr, r0\n"
        "  ldr r0, =g_flags\n"
        "  ldr r0, [r0]\n"
        "  msr APSR_nzcvqg, r0\n"
        "  ldr r0, =g_regs\n"
        "  ldm r0, {r0-r15}\n"
        ".ltorg\n");
uint32_t g_saved_sp;

/* Layout of the record in the signal frame's register space that holds D0-D31. The size counts the
   header too, as the walk in on_signal relies on. */
struct vfp_frame {
    uint32_t magic, size;
    uint64_t d[32];
    uint32_t fpscr;
};

static void on_signal(int sig, siginfo_t *si, void *uc_) {
    ucontext_t *uc = uc_;
    const mcontext_t *m = &uc->uc_mcontext;
    /* The kernel's context stores r0 to pc as consecutive words, so one pointer reaches all 16. */
    const unsigned long *r = &m->arm_r0;
    for (int i = 0; i < 16; i++) g_out_regs[i] = (uint32_t)r[i];
    g_out_cpsr = (uint32_t)m->arm_cpsr;
    g_out_fault = (uint32_t)(uintptr_t)si->si_addr;
    g_out_fpscr = 0;
    /* Cleared first, so that a frame without a VFP record cannot leave the previous word's values
       to be compared. */
    memset(g_out_vfp, 0, sizeof g_out_vfp);
    const char *space = (const char *)uc->uc_regspace;
    for (int off = 0; off + 8 <= (int)sizeof uc->uc_regspace;) {
        const uint32_t *h = (const uint32_t *)(space + off);
        if (h[0] == 0x56465001u) {
            const struct vfp_frame *v = (const struct vfp_frame *)h;
            memcpy(g_out_vfp, v->d, sizeof g_out_vfp);
            g_out_fpscr = v->fpscr;
            break;
        }
        /* A zero size ends the list; stepping by it would loop forever. */
        if (h[1] == 0) break;
        off += (int)h[1];
    }
    g_sig = sig;
    /* Returning normally would resume at the same pc and raise the same signal again. */
    siglongjmp(g_back, 1);
}

/* FNV-1a over bytes. The result is compared with hashes read from WORDS, so both sides must use
   the same function. */
static uint64_t fnv64(const void *p, size_t n) {
    const uint8_t *b = p;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

/* Most registers point into the data area at differing alignments, such as r2 at 0x22021 and r3 at
   0x21C02; r6, r8 and r12 hold plain values. lr points at fill, with bit 0 set for Thumb so that a
   return through it keeps the state. For Thumb, pc becomes 0x12001. */
static void fixed_regs(int thumb) {
    const uint32_t v[15] = {DATA + 0x1000u, DATA + 0x1804u, DATA + 0x2021u, DATA + 0x1C02u, DATA + 0x2820u,
                            DATA + 0x3003u, 0x80000000u,    DATA + 0x2400u, 0xFFFFFFFFu,    DATA + 0x1400u,
                            DATA + 0x0FF8u, DATA + 0x3FFCu, 0x00000007u,    DATA + 0x2C00u, CODE + 0x3000u};
    memcpy(g_regs, v, sizeof v);
    if (thumb) g_regs[14] |= 1u;
    g_regs[15] = AT | (thumb ? 1u : 0u);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: sweep_native START WORDS [SHOWN]\n");
        return 2;
    }
    const int shown_max = argc > 3 ? atoi(argv[3]) : 20;
    /* MAP_FIXED replaces whatever is mapped there, so the program's own image must lie outside
       both areas. */
    uint8_t *code = mmap((void *)CODE, CODE_BYTES, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    uint8_t *data = mmap((void *)DATA, DATA_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                         -1, 0);
    if (code == MAP_FAILED || data == MAP_FAILED) {
        perror("sweep_native: mmap");
        return 1;
    }
    static uint8_t data0[DATA_BYTES];
    FILE *start = fopen(argv[1], "rb");
    /* START holds the 16384 data bytes, then 256 bytes of D registers, read in that order. */
    if (!start || fread(data0, 1, sizeof data0, start) != sizeof data0 ||
        fread(g_vfp, 1, sizeof g_vfp, start) != sizeof g_vfp) {
        fprintf(stderr, "sweep_native: cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(start);
    uint64_t vfp0[32];
    memcpy(vfp0, g_vfp, sizeof vfp0);
    /* During a run sp points into the data area (0x22C00) or wherever the word left it. A signal
       frame pushed there would corrupt the bytes hashed later. */
    static uint8_t altstack[65536];
    stack_t ss = {.ss_sp = altstack, .ss_size = sizeof altstack, .ss_flags = 0};
    sigaltstack(&ss, NULL);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    const int sigs[] = {SIGILL, SIGSEGV, SIGBUS, SIGTRAP, SIGFPE, SIGSYS};
    for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; i++) sigaction(sigs[i], &sa, NULL);

    FILE *words = fopen(argv[2], "r");
    if (!words) {
        fprintf(stderr, "sweep_native: cannot read %s\n", argv[2]);
        return 1;
    }
    unsigned long compared[5] = {0}, differ[5] = {0}, skipped[5] = {0};
    int shown = 0;
    char line[512];
    while (fgets(line, sizeof line, words)) {
        int set, outcome;
        unsigned word, regs[16], cpsr, fpscr, fault;
        unsigned long long data_hash, vfp_hash;
        char *p = line;
        int n;
        /* Lines that do not parse are passed over uncounted. %n gives the characters consumed and
           is not part of sscanf's return count. */
        if (sscanf(p, "%d %x %d%n", &set, &word, &outcome, &n) != 3 || set < 0 || set > 4) continue;
        p += n;
        int ok = 1;
        for (int i = 0; i < 16 && ok; i++, p += n) ok = sscanf(p, " %x%n", &regs[i], &n) == 1;
        if (!ok || sscanf(p, " %x %x %x %llx %llx", &cpsr, &fpscr, &fault, &data_hash, &vfp_hash) != 5) continue;
        const int thumb = set >= 2;
        /* Left out because they would make a real system call with the test's register values. For
           example, 0xEF000000 has bits 27-24 all set. */
        const int svc = set == 2 ? (word & 0xFF00u) == 0xDF00u : set < 2 && (word & 0x0F000000u) == 0x0F000000u;
        if (svc) {
            skipped[set]++;
            continue;
        }
        /* Refilled for each word, since the previous one may have stored into this writable area. */
        for (uint32_t o = 0; o < CODE_BYTES; o += 4) {
            const uint32_t fill = 0xE7FFDEF0u;
            memcpy(code + o, &fill, 4);
        }
        if (set == 2) {
            const uint16_t h = (uint16_t)word;
            memcpy(code + (AT - CODE), &h, 2);
        } else if (thumb) {
            /* Thumb reads the high halfword first: 0xF3AF8000 must lie in memory as AF F3 00 80,
               which copying the word whole would not give. */
            const uint16_t h[2] = {(uint16_t)(word >> 16), (uint16_t)word};
            memcpy(code + (AT - CODE), h, 4);
        } else {
            memcpy(code + (AT - CODE), &word, 4);
        }
        /* Without this the processor could still run the previous word. */
        __builtin___clear_cache((char *)code, (char *)code + CODE_BYTES);
        memcpy(data, data0, sizeof data0);
        memcpy(g_vfp, vfp0, sizeof vfp0);
        fixed_regs(thumb);
        g_flags = 0x600A0000u;
        g_sig = 0;
        if (sigsetjmp(g_back, 1) == 0) enter();
        int got;
        uint32_t pc = g_out_regs[15], got_fault = 0;
        /* SIGILL at the word itself means it was refused. Anywhere else, the word completed and
           execution then hit the fill, as at 0x12004 after an A32 word that does not branch. The
           saved pc has no Thumb bit, so one comparison serves both states. */
        if (g_sig == SIGILL) got = pc == AT ? REFUSED : RAN;
        else if (g_sig == SIGTRAP) got = BREAKPOINT;
        else if (g_sig == SIGSEGV || g_sig == SIGBUS) {
            got = FAULT;
            got_fault = g_out_fault;
        } else got = -1;
        char why[160] = "";
        /* Only the first difference is recorded, and an empty string means agreement. Breakpoints
           are compared by outcome alone, and D registers only for words that ran. */
        if (got != outcome) snprintf(why, sizeof why, "outcome qemu=%s engines=%s", got < 0 ? "other" : k_outcomes[got],
                                     k_outcomes[outcome]);
        else if (outcome == RAN || outcome == REFUSED) {
            int r;
            for (r = 0; r < 16; r++)
                if ((r == 15 ? pc : g_out_regs[r]) != regs[r]) break;
            /* The mask keeps N, Z, C, V, Q, the GE bits and T; the expected cpsr is not masked, so
               it must hold only these. */
            if (r < 16) snprintf(why, sizeof why, "r%d qemu=%08x engines=%08x", r, r == 15 ? pc : g_out_regs[r], regs[r]);
            else if ((g_out_cpsr & 0xF80F0020u) != cpsr)
                snprintf(why, sizeof why, "cpsr qemu=%08x engines=%08x", g_out_cpsr & 0xF80F0020u, cpsr);
            else if (fnv64(data, DATA_BYTES) != data_hash) snprintf(why, sizeof why, "data area");
            else if (outcome == RAN && (fnv64(g_out_vfp, sizeof g_out_vfp) != vfp_hash || g_out_fpscr != fpscr))
                snprintf(why, sizeof why, "d registers or fpscr");
        } else if (outcome == FAULT && got_fault != fault) {
            snprintf(why, sizeof why, "fault at qemu=%08x engines=%08x", got_fault, fault);
        }
        compared[set]++;
        if (why[0]) {
            differ[set]++;
            /* The limit stops the printing, not the counting. */
            if (shown++ < shown_max) printf("QEMU DIFFERS %s 0x%0*x: %s\n", k_sets[set], set == 2 ? 4 : 8, word, why);
        }
    }
    for (int s = 0; s < 5; s++)
        printf("QEMU %-12s compared %7lu differ %6lu left out %6lu\n", k_sets[s], compared[s], differ[s], skipped[s]);
    /* Differences do not change the exit status; they show only in the printed counts. */
    return 0;
}
