// A sweep of the encoding space: words drawn from every class of the interpreter's decoder
// tables (A32, its unconditional space, T16, T32) and of the VFP and Advanced SIMD space,
// each run as one instruction from one fixed register, flag and memory state by the
// interpreter and by translated code. Outcomes (ran to the supervisor call after it,
// refused, faulted and where, breakpoint) and the whole state must agree.
//
// The test runs a share of it (encoding_sweep_test.cpp); translator/translate/bench/
// encoding_sweep.sh runs it whole and prints the counts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "a32_test_support.hpp"

extern "C" {
#include "a32_engine.h"
#include "a32_interp.h"
#include "a32_signals.h"
void a32_jit_set_syscall_handler(a32_interp_syscall_fn fn);
}

namespace sweep {

constexpr uint32_t kCode = 0x10000, kCodeBytes = 0x4000;
constexpr uint32_t kData = 0x20000, kDataBytes = 0x4000;
constexpr uint32_t kAt = kCode + 0x2000;  // where the instruction runs
// Fill of the code area: UDF in A32 (udf #0xfde0), whose halves are a Thumb UDF and a
// Thumb branch to the next halfword, a UDF; a run that is refused anywhere but at the instruction ran it
// and stopped at the fill (so does a native run, encoding_sweep.sh's third opinion).
constexpr uint32_t kFill = 0xE7FFDEF0u;
constexpr uint32_t kFlags = 0x600A0000u;  // Z and C; GE 1010

enum class Set { A32, A32Simd, T16, T32, T32Simd };
inline const char *set_name(Set s) {
    switch (s) {
    case Set::A32: return "A32";
    case Set::A32Simd: return "A32 VFP/NEON";
    case Set::T16: return "T16";
    case Set::T32: return "T32";
    case Set::T32Simd: return "T32 VFP/NEON";
    }
    return "?";
}
inline bool thumb_set(Set s) { return s == Set::T16 || s == Set::T32 || s == Set::T32Simd; }

struct Class {
    Set set;
    std::string name;
    uint32_t mask, bits;
};

// Every entry of the interpreter's tables, and the coprocessor 10/11 forms of the A32
// coprocessor space (the tables hand the whole space to the VFP decoder).
inline std::vector<Class> classes() {
    std::vector<Class> out;
    const a32_interp_decode_table *t = nullptr;
    const size_t n = a32_interp_decode_tables(&t);
    for (size_t i = 0; i < n; i++) {
        const std::string table = t[i].name;
        for (size_t e = 0; e < t[i].count; e++) {
            const a32_interp_decode_entry &d = t[i].entries[e];
            const std::string name = d.name;
            if (name == "MRRC CNTVCT") continue;  // the counter moves between the two runs
            const bool simd = name.find("SIMD") != std::string::npos || name.find("VFP") != std::string::npos;
            Set s = table == "T16"   ? Set::T16
                    : table == "T32" ? (simd ? Set::T32Simd : Set::T32)
                                     : (simd ? Set::A32Simd : Set::A32);
            out.push_back({s, table + ": " + name, d.mask, d.bits});
        }
    }
    const Class vfp[] = {
        {Set::A32Simd, "A32: VFP data processing", 0x0F000E10u, 0x0E000A00u},
        {Set::A32Simd, "A32: VFP register transfer", 0x0F000E10u, 0x0E000A10u},
        {Set::A32Simd, "A32: VFP load/store", 0x0E000E00u, 0x0C000A00u},
        {Set::A32Simd, "A32: VFP 64-bit transfer", 0x0FE00E00u, 0x0C400A00u},
        {Set::A32Simd, "A32: VMRS/VMSR", 0x0FE00F10u, 0x0EE00A10u},
        {Set::A32Simd, "A32: Advanced SIMD three registers", 0xFE800010u, 0xF2000000u},
        {Set::A32Simd, "A32: Advanced SIMD shifts and one register", 0xFE800010u, 0xF2800010u},
        {Set::A32Simd, "A32: Advanced SIMD two registers and lookups", 0xFFB00010u, 0xF3B00000u},
        {Set::A32Simd, "A32: Advanced SIMD structures", 0xFF900000u, 0xF4000000u},
        {Set::A32Simd, "A32: Advanced SIMD lanes and all lanes", 0xFF900000u, 0xF4800000u},
    };
    for (const Class &k : vfp) out.push_back(k);
    return out;
}

// The word the i-th draw of a class gives: random bits outside the class's mask. A32
// conditional forms get a condition (always, half the time); Thumb draws are the 16-bit
// or 32-bit instructions of their table (T32 words: first halfword high).
inline bool reads_the_counter(Set set, uint32_t w) {
    return thumb_set(set) ? (w & 0xFFF00FFFu) == 0xEC500F1Eu : (w & 0x0FF00FFFu) == 0x0C500F1Eu;
}

inline uint32_t draw(const Class &k, std::mt19937 &rng) {
    for (;;) {
        uint32_t w = (rng() & ~k.mask) | k.bits;
        if (reads_the_counter(k.set, w)) continue;
        if (k.set == Set::T16) {
            w &= 0xFFFFu;
            if ((w >> 11) >= 0x1Du) continue;
            return w;
        }
        if (thumb_set(k.set)) {
            if ((w >> 27) < 0x1Du) continue;
            return w;
        }
        if ((k.mask >> 28) == 0) {
            if ((w >> 28) == 15u) continue;
            if (rng() & 1u) w = (w & 0x0FFFFFFFu) | 0xE0000000u;
        }
        return w;
    }
}

// The fixed start: addresses into the data area at several alignments (near its ends too),
// addresses that fault, small shift amounts in low bytes, lr into the code area.
inline void fixed_regs(bool thumb, uint32_t (&r)[15]) {
    const uint32_t v[15] = {kData + 0x1000u, kData + 0x1804u, kData + 0x2021u, kData + 0x1C02u, kData + 0x2820u,
                            kData + 0x3003u, 0x80000000u,     kData + 0x2400u, 0xFFFFFFFFu,     kData + 0x1400u,
                            kData + 0x0FF8u, kData + 0x3FFCu, 0x00000007u,     kData + 0x2C00u, kCode + 0x3000u};
    memcpy(r, v, sizeof r);
    if (thumb) r[14] |= 1u;
}

struct State {
    uint32_t regs[16], cpsr, fpscr, it, fault;
    uint64_t vfp[32];
    std::vector<uint8_t> code, data;
};

enum class Outcome { Ran, Refused, Fault, Breakpoint, Long, Other };
inline const char *outcome_name(Outcome o) {
    switch (o) {
    case Outcome::Ran: return "ran";
    case Outcome::Refused: return "refused";
    case Outcome::Fault: return "fault";
    case Outcome::Breakpoint: return "breakpoint";
    case Outcome::Long: return "ran long";
    case Outcome::Other: return "other";
    }
    return "?";
}

struct Result {
    Outcome outcome;
    State state;
};

inline int g_svc_hits;
inline int stop_at_svc(a32_guest_ctx *) {
    g_svc_hits++;
    return 1;
}

// Words that differ between the engines only in an expected way, listed by the test that
// runs the sweep (none now, in any set); an entry whose forms no longer disagree is
// reported so the table can be emptied.
struct Known {
    Set set;
    uint32_t mask, bits;
    Outcome jit, interp;  // Outcome::Other: any
    bool fault_address_only;  // both fault, at different addresses, and nothing else differs
    const char *why;
};

struct Verdict {
    Outcome jit = Outcome::Other, interp = Outcome::Other;
    bool fault_address_only = false;
    std::string differences;  // empty when the engines agree
    State state;              // the interpreter's
};

inline uint64_t fnv64(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

struct Counts {
    uint64_t drawn = 0, ran = 0, refused = 0, fault = 0, breakpoint = 0, long_runs = 0, differ = 0, known = 0;
};

class Sweeper {
public:
    explicit Sweeper(a32_guest_ctx *ctx) : c(ctx) {
        std::mt19937 rng(0x5EED);
        data0.resize(kDataBytes);
        for (auto &b : data0) b = (uint8_t)rng();
        vfp0[0] = 0;
        for (int i = 0; i < 32; i++) {
            const uint64_t edge[] = {0x3FF0000000000000ull, 0x7FF8000000000000ull, 0x0000000000000001ull,
                                     0xC00921FB54442D18ull, 0x7F800000BF800000ull, 0x0000000080000000ull,
                                     0x4B0000013F000000ull, 0x7FF0000000000000ull};
            vfp0[i] = (i % 3 == 0) ? edge[(i / 3) % 8] : ((uint64_t)rng() << 32 | rng());
        }
    }

    // Runs word (an A32 word, a T16 halfword or a T32 word) on one engine.
    Result run(Set set, uint32_t word, bool jit) {
        const bool thumb = thumb_set(set);
        start(set, word);
        g_svc_hits = 0;
        int r;
        if (jit) {
            a32_jit_invalidate_range(c, kCode, kCode + kCodeBytes);
            r = a32_jit_run(c);
        } else {
            r = a32_interp_run(c, 20000);
        }
        Result out;
        if (g_svc_hits) out.outcome = Outcome::Ran;
        else if (r == A32_RUN_SIGILL) out.outcome = c->regs[15] == kAt ? Outcome::Refused : Outcome::Ran;
        else if (r == A32_RUN_SIGSEGV || r == A32_RUN_SIGBUS) out.outcome = Outcome::Fault;
        else if (r == A32_RUN_SIGTRAP) out.outcome = Outcome::Breakpoint;
        else if (r == A32_RUN_BUDGET) out.outcome = Outcome::Long;
        else out.outcome = Outcome::Other;
        State &s = out.state;
        memcpy(s.regs, c->regs, sizeof s.regs);
        s.cpsr = c->cpsr & 0xF80F0020u;
        s.fpscr = c->fpscr;
        s.it = thumb ? c->it_state : 0;
        s.fault = out.outcome == Outcome::Fault ? c->fault_addr : 0;
        memcpy(s.vfp, c->vfp_d, sizeof s.vfp);
        s.code.assign(a32test::host(kCode), a32test::host(kCode) + kCodeBytes);
        s.data.assign(a32test::host(kData), a32test::host(kData) + kDataBytes);
        return out;
    }

    // Both engines.
    Verdict compare(Set set, uint32_t word) {
        Verdict v;
        Result ref = run(set, word, false);
        v.interp = ref.outcome;
        v.state = ref.state;
        if (ref.outcome == Outcome::Long) return v;  // a loop onto itself: not run translated
        if (rewrote_code(ref.state)) {
            // a store into the code after it: which copy runs is the cache maintenance's
            // business (translated code runs the one it translated)
            v.interp = Outcome::Long;
            return v;
        }
        Result jit = run(set, word, true);
        v.jit = jit.outcome;
        v.differences = differences(jit, ref);
        if (!v.differences.empty() && jit.outcome == Outcome::Fault && ref.outcome == Outcome::Fault) {
            jit.state.fault = ref.state.fault;
            v.fault_address_only = differences(jit, ref).empty();
        }
        return v;
    }

    static std::string differences(const Result &j, const Result &i) {
        std::string out;
        char line[160];
        if (j.outcome != i.outcome) {
            snprintf(line, sizeof line, "outcome jit=%s interp=%s\n", outcome_name(j.outcome), outcome_name(i.outcome));
            out += line;
        }
        const State &a = j.state, &b = i.state;
        for (int r = 0; r < 16; r++)
            if (a.regs[r] != b.regs[r]) {
                snprintf(line, sizeof line, "r%-2d jit=0x%08x interp=0x%08x\n", r, a.regs[r], b.regs[r]);
                out += line;
            }
        const struct {
            const char *what;
            uint32_t x, y;
        } words[] = {{"cpsr", a.cpsr, b.cpsr}, {"fpscr", a.fpscr, b.fpscr}, {"it", a.it, b.it}, {"fault at", a.fault, b.fault}};
        for (const auto &w : words)
            if (w.x != w.y) {
                snprintf(line, sizeof line, "%s jit=0x%08x interp=0x%08x\n", w.what, w.x, w.y);
                out += line;
            }
        for (int d = 0; d < 32; d++)
            if (a.vfp[d] != b.vfp[d]) {
                snprintf(line, sizeof line, "d%-2d jit=0x%016llx interp=0x%016llx\n", d, (unsigned long long)a.vfp[d],
                         (unsigned long long)b.vfp[d]);
                out += line;
            }
        const struct {
            uint32_t base;
            const std::vector<uint8_t> &x, &y;
        } areas[] = {{kCode, a.code, b.code}, {kData, a.data, b.data}};
        int shown = 0;
        for (const auto &m : areas)
            for (size_t o = 0; o < m.x.size(); o += 4) {
                uint32_t x, y;
                memcpy(&x, &m.x[o], 4);
                memcpy(&y, &m.y[o], 4);
                if (x == y) continue;
                if (shown++ < 8) {
                    snprintf(line, sizeof line, "mem 0x%08zx jit=0x%08x interp=0x%08x\n", m.base + o, x, y);
                    out += line;
                }
            }
        return out;
    }

    // The start every word runs from, for another engine: the data area, then D0-D31.
    void write_start(FILE *f) const {
        fwrite(data0.data(), 1, data0.size(), f);
        fwrite(vfp0, 1, sizeof vfp0, f);
    }

private:
    static bool rewrote_code(const State &s) {
        for (uint32_t o = 0; o < kCodeBytes; o += 4) {
            if (o == kAt - kCode) continue;
            uint32_t w;
            memcpy(&w, &s.code[o], 4);
            if (w != kFill) return true;
        }
        return false;
    }

    void start(Set set, uint32_t word) {
        const bool thumb = thumb_set(set);
        uint8_t *code = a32test::host(kCode);
        for (uint32_t o = 0; o < kCodeBytes; o += 4) memcpy(code + o, &kFill, 4);
        uint8_t *at = a32test::host(kAt);
        if (set == Set::T16) {
            const uint16_t h = (uint16_t)word;
            memcpy(at, &h, 2);
        } else if (thumb) {
            const uint16_t h[2] = {(uint16_t)(word >> 16), (uint16_t)word};
            memcpy(at, h, 4);
        } else {
            memcpy(at, &word, 4);
        }
        memcpy(a32test::host(kData), data0.data(), kDataBytes);
        uint32_t regs[15];
        fixed_regs(thumb, regs);
        memcpy(c->regs, regs, sizeof regs);
        c->regs[15] = kAt;
        c->cpsr = kFlags | (thumb ? 0x20u : 0u);
        c->fpscr = 0;
        c->it_state = 0;
        c->ll_valid = 0;
        c->excl_host = 0;
        c->fault_addr = 0;
        memcpy(c->vfp_d, vfp0, sizeof vfp0);
    }

    a32_guest_ctx *c;
    std::vector<uint8_t> data0;
    uint64_t vfp0[32];
};

inline const Known *known_for(const std::vector<Known> &known, Set set, uint32_t word, const Verdict &v) {
    for (const Known &k : known) {
        if (k.set != set || (word & k.mask) != k.bits) continue;
        if (k.fault_address_only ? !v.fault_address_only
                                 : ((k.jit != Outcome::Other && k.jit != v.jit) ||
                                    (k.interp != Outcome::Other && k.interp != v.interp)))
            continue;
        return &k;
    }
    return nullptr;
}

// The interpreter's name of the form a word decodes to (its table entry).
inline const char *decoded_as(Set set, uint32_t word) {
    const a32_interp_decode_table *t = nullptr;
    a32_interp_decode_tables(&t);
    const a32_interp_decode_table &table = set == Set::T16                       ? t[2]
                                           : thumb_set(set)                      ? t[3]
                                           : (word >> 28) == 15u                 ? t[1]
                                                                                 : t[0];
    const char *n = a32_interp_decode_name(&table, word);
    return n ? n : "no entry";
}

// The set a word counts in: the VFP and Advanced SIMD forms apart, by the form it decodes to.
inline Set decoded_set(Set drawn, uint32_t word) {
    if (drawn == Set::T16) return drawn;
    const std::string n = decoded_as(drawn, word);
    const bool simd = n.find("SIMD") != std::string::npos || n.find("VFP") != std::string::npos ||
                      (!thumb_set(drawn) && n.find("coprocessor") != std::string::npos && (word & 0xE00u) == 0xA00u);
    if (thumb_set(drawn)) return simd ? Set::T32Simd : Set::T32;
    return simd ? Set::A32Simd : Set::A32;
}

// The sweep in one regime: per_class draws of every class, reported to out (at most
// max_shown disagreements of each set in full). Returns the number of disagreements that
// no entry of known names.
inline uint64_t run_sweep(a32_guest_ctx *c, int per_class, const std::vector<Known> &known, FILE *out,
                          Counts (&totals)[5], uint32_t max_shown, FILE *dump = nullptr) {
    Sweeper s(c);
    const std::vector<Class> all = classes();
    std::vector<int> known_hits(known.size(), 0);
    const bool trace = getenv("A32_SWEEP_TRACE") != nullptr;
    // A32_SWEEP_CLASS_OF=WORD: only the classes WORD could be drawn from (to run again the
    // words before one that a run ended at)
    const char *class_of = getenv("A32_SWEEP_CLASS_OF");
    const uint32_t of_word = class_of ? (uint32_t)strtoul(class_of, nullptr, 0) : 0;
    uint64_t failures = 0;
    uint32_t shown[5] = {0, 0, 0, 0, 0};
    for (size_t ci = 0; ci < all.size(); ci++) {
        const Class &k = all[ci];
        if (class_of && (of_word & k.mask) != k.bits) continue;
        if (trace) fprintf(out, "CLASS %zu %s\n", ci, k.name.c_str());
        std::mt19937 rng(0xC1A55u + (uint32_t)ci * 7919u);
        for (int i = 0; i < per_class; i++) {
            const uint32_t word = draw(k, rng);
            if (trace) {  // the last word named is the one a crash happened at
                fprintf(out, "RUN %s 0x%08x\n", set_name(k.set), word);
                fflush(out);
            }
            const Verdict v = s.compare(k.set, word);
            const Set set = decoded_set(k.set, word);
            Counts &t = totals[(int)set];
            t.drawn++;
            switch (v.interp) {
            case Outcome::Ran: t.ran++; break;
            case Outcome::Refused: t.refused++; break;
            case Outcome::Fault: t.fault++; break;
            case Outcome::Breakpoint: t.breakpoint++; break;
            default: t.long_runs++; break;
            }
            if (v.differences.empty()) {
                if (dump && v.interp != Outcome::Long) {
                    // one line per word both engines agree on: set, word, outcome, r0-r15, CPSR,
                    // FPSCR, fault address, and digests of the data area and of D0-D31
                    const State &st = v.state;
                    fprintf(dump, "%d %08x %d", (int)set, word, (int)v.interp);
                    for (uint32_t r : st.regs) fprintf(dump, " %08x", r);
                    fprintf(dump, " %08x %08x %08x %016llx %016llx\n", st.cpsr, st.fpscr, st.fault,
                            (unsigned long long)fnv64(st.data.data(), st.data.size()),
                            (unsigned long long)fnv64(st.vfp, sizeof st.vfp));
                }
                continue;
            }
            const Known *kn = known_for(known, set, word, v);
            if (kn) {
                t.known++;
                known_hits[kn - known.data()]++;
                continue;
            }
            t.differ++;
            failures++;
            if (shown[(int)set]++ < max_shown)
                fprintf(out, "DIFFERS %s 0x%0*x (%s; drawn from %s)\n%s", set_name(set), set == Set::T16 ? 4 : 8,
                        word, decoded_as(k.set, word), k.name.c_str(), v.differences.c_str());
        }
    }
    for (size_t i = 0; i < known.size(); i++)
        if (!known_hits[i])
            fprintf(out, "KNOWN ENTRY UNUSED (its forms agreed or were not drawn) %s %08x/%08x: %s\n",
                    set_name(known[i].set), known[i].bits, known[i].mask, known[i].why);
    return failures;
}

}  // namespace sweep
