// Translation of the cryptographic group: the host encoders bit for bit (cross-checked
// with aarch64-linux-gnu-as), every guest form in A32 and T32 becoming its host
// instruction, operands taken straight from cached slots, and the undefined encodings
// refused with nothing emitted.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto_programs.hpp"

extern "C" {
#include "jit_crypto.h"
#include "jit_vfp.h"
}

namespace {

struct CryptoBuf {
    uint32_t words[256] = {};
    a32_block_buf b;
    CryptoBuf() { a32_block_buf_prepare(&b, words, 256, nullptr, 0x8000, 0); }
    std::vector<uint32_t> out(uint64_t from = 0) const {
        return std::vector<uint32_t>(words + from, words + b.count);
    }
};

TEST(JitCrypto, emitters_encode_the_host_instructions) {
    struct Case {
        const char *text;
        void (*emit)(a32_block_buf *);
        uint32_t expect;
    } cases[] = {
        {"aese v0.16b, v1.16b", [](a32_block_buf *b) { a64_emit_aese(b, 0, 1); }, 0x4E284820u},
        {"aesd v3.16b, v30.16b", [](a32_block_buf *b) { a64_emit_aesd(b, 3, 30); }, 0x4E285BC3u},
        {"aesmc v0.16b, v1.16b", [](a32_block_buf *b) { a64_emit_aesmc(b, 0, 1); }, 0x4E286820u},
        {"aesimc v0.16b, v1.16b", [](a32_block_buf *b) { a64_emit_aesimc(b, 0, 1); }, 0x4E287820u},
        {"pmull v0.1q, v1.1d, v2.1d", [](a32_block_buf *b) { a64_emit_pmull_1q(b, 0, 1, 2); }, 0x0EE2E020u},
        {"sha1c q0, s1, v2.4s", [](a32_block_buf *b) { a64_emit_sha1c(b, 0, 1, 2); }, 0x5E020020u},
        {"sha1p q0, s1, v2.4s", [](a32_block_buf *b) { a64_emit_sha1p(b, 0, 1, 2); }, 0x5E021020u},
        {"sha1m q0, s1, v2.4s", [](a32_block_buf *b) { a64_emit_sha1m(b, 0, 1, 2); }, 0x5E022020u},
        {"sha1su0 v0.4s, v1.4s, v2.4s", [](a32_block_buf *b) { a64_emit_sha1su0(b, 0, 1, 2); }, 0x5E023020u},
        {"sha1h s0, s1", [](a32_block_buf *b) { a64_emit_sha1h(b, 0, 1); }, 0x5E280820u},
        {"sha1su1 v0.4s, v1.4s", [](a32_block_buf *b) { a64_emit_sha1su1(b, 0, 1); }, 0x5E281820u},
        {"sha256h q0, q1, v2.4s", [](a32_block_buf *b) { a64_emit_sha256h(b, 0, 1, 2); }, 0x5E024020u},
        {"sha256h2 q0, q1, v2.4s", [](a32_block_buf *b) { a64_emit_sha256h2(b, 0, 1, 2); }, 0x5E025020u},
        {"sha256su0 v0.4s, v1.4s", [](a32_block_buf *b) { a64_emit_sha256su0(b, 0, 1); }, 0x5E282820u},
        {"sha256su1 v29.4s, v8.4s, v17.4s", [](a32_block_buf *b) { a64_emit_sha256su1(b, 29, 8, 17); }, 0x5E11611Du},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        CryptoBuf buf;
        k.emit(&buf.b);
        EXPECT_EQ(std::vector<uint32_t>{k.expect}, buf.out());
    }
}

// Every guest form in both instruction sets becomes one host instruction of its kind
// (register fields aside) among the operand copies.
TEST(JitCrypto, every_form_is_translated_to_its_host_instruction) {
    using namespace cryptoprog;
    struct Case {
        const char *name;
        uint32_t guest, host;
    } cases[] = {
        {"aese.8 q0, q1", aes(0, 0, 1), 0x4E284800u},         {"aesd.8 q7, q15", aes(1, 7, 15), 0x4E285800u},
        {"aesmc.8 q8, q8", aes(2, 8, 8), 0x4E286800u},        {"aesimc.8 q2, q3", aes(3, 2, 3), 0x4E287800u},
        {"sha1c.32 q0, q1, q2", sha1_3(0, 0, 1, 2), 0x5E000000u},
        {"sha1p.32 q9, q10, q11", sha1_3(1, 9, 10, 11), 0x5E001000u},
        {"sha1m.32 q0, q1, q2", sha1_3(2, 0, 1, 2), 0x5E002000u},
        {"sha1su0.32 q0, q1, q2", sha1_3(3, 0, 1, 2), 0x5E003000u},
        {"sha256h.32 q0, q1, q2", sha256_3(0, 0, 1, 2), 0x5E004000u},
        {"sha256h2.32 q0, q1, q2", sha256_3(1, 0, 1, 2), 0x5E005000u},
        {"sha256su1.32 q12, q13, q14", sha256_3(2, 12, 13, 14), 0x5E006000u},
        {"sha1h.32 q0, q1", sha1h(0, 1), 0x5E280800u},       {"sha1su1.32 q4, q5", sha1su1(4, 5), 0x5E281800u},
        {"sha256su0.32 q6, q7", sha256su0(6, 7), 0x5E282800u}, {"vmull.p64 q1, d5, d30", vmull_p64(1, 5, 30), 0x0EE0E000u},
        {"vmull.p8 q2, d3, d4", vmull_p8(2, 3, 4), 0x0E20E000u},
    };
    for (const Case &k : cases)
        for (bool t : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (t ? " (thumb)" : ""));
            CryptoBuf buf;
            uint32_t w = thumb_word(k.guest);
            int ok = t ? a32_decode_vfp_neon_t32(&buf.b, w >> 16, w & 0xFFFFu, 0x8000)
                       : a32_decode_vfp_neon_a32(&buf.b, k.guest, 0x8000);
            ASSERT_EQ(1, ok);
            // register fields: Rd and Rn, and Rm unless the form has none (SHA1H ... AESE)
            uint32_t mask = ((k.host >> 16) & 0xFFu) == 0x28u ? 0xFFFFFC00u : 0xFFE0FC00u;
            int found = 0;
            for (uint32_t x : buf.out()) found += (x & mask) == k.host;
            EXPECT_EQ(1, found);
        }
}

// An AES round loop keeps the state and the keys in their slots: once cached, each
// AESE and AESMC is the host instruction alone, on the slot registers.
TEST(JitCrypto, cached_operands_are_used_in_place) {
    using namespace cryptoprog;
    CryptoBuf buf;
    ASSERT_EQ(1, a32_decode_vfp_neon_a32(&buf.b, aes(0, 0, 1), 0x8000));  // loads q0 and q1 into slots
    for (uint32_t w : {aes(2, 0, 0), aes(0, 0, 1), aes(2, 0, 0), sha1_3(0, 0, 1, 0), sha1h(1, 0)}) {
        uint64_t at = buf.b.count;
        ASSERT_EQ(1, a32_decode_vfp_neon_a32(&buf.b, w, 0x8000));
        std::vector<uint32_t> emitted = buf.out(at);
        ASSERT_EQ(1u, emitted.size()) << std::hex << w;
        EXPECT_GE(emitted[0] & 31u, 8u);  // a slot register (v8 and above), not a scratch one
    }
}

TEST(JitCrypto, undefined_encodings_are_refused_with_nothing_emitted) {
    using namespace cryptoprog;
    const uint32_t words[] = {
        aes(0, 0, 1) | (1u << 12),         // odd Vd
        aes(3, 0, 1) | 1u,                 // odd Vm
        aes(1, 0, 1) | (2u << 18),         // size 10
        sha1_3(0, 0, 1, 2) & ~0x40u,       // Q clear
        sha1_3(1, 0, 1, 2) | (1u << 16),   // odd Vn
        sha256_3(0, 0, 1, 2) | (3u << 20), // size 11
        sha1h(0, 1) & ~(3u << 18),         // size 00
        sha1su1(0, 1) | (1u << 12),        // odd Vd
        vmull_p64(0, 2, 3) | (1u << 12),   // odd Vd
    };
    for (uint32_t w : words)
        for (bool t : {false, true}) {
            SCOPED_TRACE(testing::Message() << std::hex << w << (t ? " (thumb)" : ""));
            CryptoBuf buf;
            uint32_t tw = thumb_word(w);
            int ok = t ? a32_decode_vfp_neon_t32(&buf.b, tw >> 16, tw & 0xFFFFu, 0x8000)
                       : a32_decode_vfp_neon_a32(&buf.b, w, 0x8000);
            EXPECT_EQ(0, ok);
            EXPECT_EQ(0u, buf.b.count);
        }
}

}  // namespace
