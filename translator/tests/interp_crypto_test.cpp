// The cryptographic instructions in the interpreter: AES rounds against the FIPS-197
// round vectors, whole AES-128 encryption and decryption, SHA-1 and SHA-256 digests
// computed by the instruction sequences, polynomial products, and the encodings the
// architecture leaves undefined. Programs run as A32 and as T32 code.
#include <string>

#include "crypto_programs.hpp"
#include "interp_fixture.hpp"

using interptest::InterpTest;
using interptest::kCode;
using interptest::kData;

namespace {

// C++ functions cannot return a raw array, so this wrapper lets hex16 and q hand sixteen bytes
// back by value.
struct Bytes16 {
    uint8_t b[16];
};

// Character pair i becomes byte i, so "3243..." gives b[0] = 0x32 and b[1] = 0x43. The length is
// not checked: s must hold at least 32 hex digits.
Bytes16 hex16(const char *s) {
    Bytes16 r{};
    for (int i = 0; i < 16; i++) r.b[i] = (uint8_t)std::stoul(std::string(s + 2 * i, 2), nullptr, 16);
    return r;
}

// Writes the bytes in the order hex16 reads them, in lower case, so expected strings compared with
// the result must be lower case too.
std::string hex(const uint8_t (&b)[16]) {
    std::string s;
    // Two digits and the terminating null.
    char x[3];
    for (uint8_t v : b) {
        snprintf(x, sizeof x, "%02x", v);
        s += x;
    }
    return s;
}

class CryptoTest : public InterpTest {
protected:
    // Runs the words one step at a time as A32 or T32 code; every step must complete.
    void run(const std::vector<uint32_t> &a32, bool as_thumb) {
        if (as_thumb) {
            std::vector<uint16_t> h;
            for (uint32_t w : cryptoprog::thumb(a32)) {
                // The leading halfword of a 32-bit T32 instruction sits at the lower address, so
                // the high half goes first; copying the whole word on a little-endian host would
                // swap the halves.
                h.push_back((uint16_t)(w >> 16));
                h.push_back((uint16_t)w);
            }
            thumb(h);
        } else {
            arm(a32);
        }
        // One end address serves both instruction sets because each A32 word becomes one 4-byte
        // T32 instruction: three words end at 0x1000C.
        const uint32_t end = kCode + 4u * (uint32_t)a32.size();
        while (c->regs[15] != end) {
            // Kept before the step, which moves the pc, so a failure names the instruction that
            // caused it.
            uint32_t pc = c->regs[15];
            // A failed assertion leaves this loop, which could otherwise retry a refused
            // instruction forever, but it returns from run alone: the calling test goes on to its
            // own checks.
            ASSERT_EQ(0, step()) << "at 0x" << std::hex << pc;
        }
    }
    // Qn is the pair d(2n), d(2n+1); the result is a copy, so later steps do not alter it.
    Bytes16 q(uint32_t n) {
        Bytes16 r;
        cryptoprog::get_q_bytes(c->vfp_d, n, r.b);
        return r;
    }
};

// The rows chain: what aese yields is the input of aesmc, and aesimc turns that result back. In
// the first row byte 0 is 0x32 ^ 0x2b = 0x19, which the S-box maps to 0xd4. The aesmc row fills Qd
// with ones to show that its old value plays no part. With Qd = Qm the key addition cancels the
// state to zero, and the S-box maps 0 to 0x63.
TEST_F(CryptoTest, aes_rounds_give_the_fips_197_round_states) {
    // The first round of FIPS-197 appendix B: input 3243f6a8..., key 2b7e1516...
    struct Case {
        const char *name;
        uint32_t op, qd, qm;
        const char *d_in, *m_in, *expect;
    } cases[] = {
        {"aese: add key, shift rows, sub bytes", 0, 0, 1, "3243f6a8885a308d313198a2e0370734",
         "2b7e151628aed2a6abf7158809cf4f3c", "d4bf5d30e0b452aeb84111f11e2798e5"},
        {"aesmc: mix columns", 2, 9, 14, "ffffffffffffffffffffffffffffffff", "d4bf5d30e0b452aeb84111f11e2798e5",
         "046681e5e0cb199a48f8d37a2806264c"},
        {"aesimc: inverse mix columns", 3, 15, 8, "00000000000000000000000000000000",
         "046681e5e0cb199a48f8d37a2806264c", "d4bf5d30e0b452aeb84111f11e2798e5"},
        {"aesd with a zero key: inverse shift rows and sub bytes", 1, 12, 3, "d4bf5d30e0b452aeb84111f11e2798e5",
         "00000000000000000000000000000000", "193de3bea0f4e22b9ac68d2ae9f84808"},
        {"aese with Qd = Qm works on a zero state", 0, 5, 5, "0123456789abcdef0123456789abcdef",
         "0123456789abcdef0123456789abcdef", "63636363636363636363636363636363"},
    };
    for (const Case &k : cases)
        for (bool t : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (t ? " (thumb)" : ""));
            cryptoprog::set_q_bytes(c->vfp_d, k.qd, hex16(k.d_in).b);
            // With Qd = Qm the register already holds d_in, which then serves as both operands.
            if (k.qm != k.qd) cryptoprog::set_q_bytes(c->vfp_d, k.qm, hex16(k.m_in).b);
            uint64_t before[32];
            // Taken after the operands are set, so the source register is checked for changes as
            // well.
            memcpy(before, c->vfp_d, sizeof before);
            run({cryptoprog::aes(k.op, k.qd, k.qm)}, t);
            EXPECT_EQ(k.expect, hex(q(k.qd).b));
            for (uint32_t d = 0; d < 32; d++) {
                // Skips both halves of the destination: for qd = 9 these are d18 and d19.
                if (d / 2 == k.qd) continue;
                EXPECT_EQ(before[d], c->vfp_d[d]) << "d" << d;
            }
        }
}

TEST_F(CryptoTest, aes_128_encrypts_and_decrypts_the_fips_197_example) {
    uint8_t rk[11][16];
    cryptoprog::aes128_expand(cryptoprog::kAesKey, rk);
    for (bool t : {false, true}) {
        SCOPED_TRACE(t ? "thumb" : "arm");
        // AES-128 has ten rounds and so eleven round keys, placed in q1 to q11; q0 holds the
        // state.
        for (uint32_t r = 0; r < 11; r++) cryptoprog::set_q_bytes(c->vfp_d, 1 + r, rk[r]);
        cryptoprog::set_q_bytes(c->vfp_d, 0, cryptoprog::kAesPlain);
        run(cryptoprog::aes128_encrypt(), t);
        EXPECT_EQ(hex(cryptoprog::kAesCipher), hex(q(0).b));
        // Decryption starts from the ciphertext that encryption left in q0, with the round keys
        // not loaded again.
        run(cryptoprog::aes128_decrypt(), t);
        EXPECT_EQ(hex(cryptoprog::kAesPlain), hex(q(0).b));
    }
}

TEST_F(CryptoTest, sha1_and_sha256_programs_compute_the_known_digests) {
    for (const cryptoprog::HashCase &k : cryptoprog::kHashCases)
        for (bool t : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (t ? " (thumb)" : ""));
            // Must come before hash_setup, which receives these registers; clearing them
            // afterwards would wipe whatever it stores there.
            memset(c->vfp_d, 0, sizeof c->vfp_d);
            std::vector<uint32_t> prog =
                cryptoprog::hash_setup(k, a32test::host(kData + 0x200), a32test::host(kData + 0x1000), c->vfp_d);
            // r0 and r1 are the guest addresses of the two host pointers given to hash_setup, so
            // the offsets must change together.
            c->regs[0] = kData + 0x200;
            c->regs[1] = kData + 0x1000;
            run(prog, t);
            for (int i = 0; i < cryptoprog::digest_words(k); i++)
                EXPECT_EQ(k.digest[i], cryptoprog::digest_word(k, c->vfp_d, i)) << "word " << i;
        }
}

// Partial products are combined by XOR, without carries. Squaring all ones therefore leaves just
// the even bits, 0x5555..., and the lowest p8 lane, 0xCD times 0x10, gives the 16-bit lane 0x0CD0.
TEST_F(CryptoTest, polynomial_multiplies_give_carry_less_products) {
    struct Case {
        const char *name;
        bool p64;
        uint64_t n, m, lo, hi;
    } cases[] = {
        {"p64 all ones squared", true, ~0ull, ~0ull, 0x5555555555555555ull, 0x5555555555555555ull},
        {"p64 top bits reach bit 126", true, 0x8000000000000000ull, 0x8000000000000003ull, 0x8000000000000000ull,
         0x4000000000000001ull},
        {"p64 mixed", true, 0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0x40A0789828C810F0ull,
         0x00E038D8688850B0ull},
        {"p64 the GHASH reduction constant", true, 0x87ull, 0xC200000000000000ull, 0x4E00000000000000ull, 0x63ull},
        {"p64 by zero", true, 0, 0x1234ull, 0, 0},
        {"p8 lanes", false, 0xFF807F011234ABCDull, 0xFF8003025678EF10ull, 0x05CC09606C290CD0ull,
         0x5555400000810002ull},
    };
    for (const Case &k : cases)
        for (bool t : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (t ? " (thumb)" : ""));
            // The operands are d19 and d5 and the destination is q5, read back as d10 and d11. The
            // first 5 in the call names a Q register and the last a D register. d19 also exercises
            // the extra register bit that numbers above 15 need.
            c->vfp_d[19] = k.n;
            c->vfp_d[5] = k.m;
            run({k.p64 ? cryptoprog::vmull_p64(5, 19, 5) : cryptoprog::vmull_p8(5, 19, 5)}, t);
            EXPECT_EQ(k.lo, c->vfp_d[10]);
            EXPECT_EQ(k.hi, c->vfp_d[11]);
        }
}

// Each word starts as a valid encoding and has one field spoiled. Bits 12, 16 and 0 are the low
// bits of Vd, Vn and Vm, which must be clear where the operand is a Q register. Where a size field
// is replaced, it is cleared first, as an OR alone would keep bits already set.
TEST_F(CryptoTest, undefined_encodings_of_the_group_are_refused_and_change_nothing) {
    struct Case {
        const char *name;
        uint32_t word;
    } cases[] = {
        {"aese with an odd Vd", cryptoprog::aes(0, 0, 1) | (1u << 12)},
        {"aesmc with an odd Vm", cryptoprog::aes(2, 0, 1) | 1u},
        {"aesd with size 01", cryptoprog::aes(1, 0, 1) | (1u << 18)},
        {"sha1c with Q clear", cryptoprog::sha1_3(0, 0, 1, 2) & ~0x40u},
        {"sha1m with an odd Vn", cryptoprog::sha1_3(2, 0, 1, 2) | (1u << 16)},
        {"sha256 with size 11", cryptoprog::sha256_3(0, 0, 1, 2) | (3u << 20)},
        {"sha1h with size 00", cryptoprog::sha1h(0, 1) & ~(3u << 18)},
        {"sha256su0 with size 01", (cryptoprog::sha256su0(0, 1) & ~(3u << 18)) | (1u << 18)},
        {"vmull.p64 with an odd Vd", cryptoprog::vmull_p64(0, 2, 3) | (1u << 12)},
    };
    for (const Case &k : cases)
        for (bool t : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (t ? " (thumb)" : ""));
            // Gives each register its own pattern, d3 being 0x0303030303030303, so a stray write
            // or a swap shows up in the comparison.
            for (uint32_t d = 0; d < 32; d++) c->vfp_d[d] = 0x0101010101010101ull * d;
            uint64_t before[32];
            memcpy(before, c->vfp_d, sizeof before);
            // Placed directly instead of through run, which treats a refused step as a failure.
            if (t) thumb({(uint16_t)(cryptoprog::thumb_word(k.word) >> 16), (uint16_t)cryptoprog::thumb_word(k.word)});
            else arm({k.word});
            EXPECT_EQ(A32_STEP_UNDEF, step());
            // The pc stays on the refused instruction instead of moving past it.
            EXPECT_EQ(kCode, c->regs[15]);
            EXPECT_EQ(0, memcmp(before, c->vfp_d, sizeof before));
        }
}

}  // namespace
