// Thumb-2 forms with a base written back into itself, sp or pc operands and the NEON
// transfers based on the pc, each with the value it must give: the interpreter's tests
// and the translated-code tests both check every case against it. Code runs from kCode
// (Thumb) to its last halfword; a pc operand reads the instruction's address + 4.
// Cases marked `defined` are forms the architecture defines (ARMv8 AArch32 allows sp
// where ARMv7 did not); their values are those qemu-arm gives for the same instructions.
#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace t32forms {

constexpr uint32_t kCode = 0x10000;  // as interptest::kCode
constexpr uint32_t kData = 0x20000;  // as interptest::kData

struct Reg {
    int n;
    uint32_t v;
};
struct DReg {
    int n;
    uint64_t v;
};

struct Case {
    const char *name;
    std::vector<uint16_t> code;
    std::vector<Reg> in;
    std::vector<Reg> mem_in;  // {offset in the data area, word}
    std::vector<Reg> out;
    std::vector<Reg> mem_out;
    std::vector<DReg> d_out;
    uint32_t cpsr_in, cpsr_mask, cpsr_out;  // N Z C V Q and GE
    bool refused;                           // the first instruction is refused
    bool defined;
};

constexpr uint32_t Q = 0x08000000u, GE = 0x000F0000u, APSR = 0xF80F0000u;

inline Case mk(const char *name, std::vector<uint16_t> code, std::vector<Reg> in, std::vector<Reg> mem_in,
               std::vector<Reg> out, std::vector<Reg> mem_out = {}, std::vector<DReg> d_out = {}, uint32_t cpsr_in = 0,
               uint32_t cpsr_mask = 0, uint32_t cpsr_out = 0, bool refused = false, bool defined = false) {
    return Case{name, std::move(code), std::move(in), std::move(mem_in), std::move(out), std::move(mem_out),
                std::move(d_out), cpsr_in, cpsr_mask, cpsr_out, refused, defined};
}

inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

inline const std::vector<Case> &cases() {
    static const std::vector<Case> k = {
        // loads and stores writing back into their own base
        mk("ldr_post_indexed_of_its_own_base_keeps_the_loaded_word", {0xF851, 0x1B04}, {{1, kData}},
         {{0, 0x12345678u}}, {{1, 0x12345678u}}),
        mk("ldr_pre_indexed_of_its_own_base_keeps_the_loaded_word", {0xF851, 0x1F04}, {{1, kData}}, {{4, 0x55}},
         {{1, 0x55}}),
        mk("str_pre_indexed_of_its_own_base_stores_the_old_value_and_writes_back", {0xF841, 0x1F04}, {{1, kData}}, {},
         {{1, kData + 4}}, {{4, kData}}),
        mk("strb_post_indexed_of_its_own_base", {0xF801, 0x1B01}, {{1, kData + 0x13}}, {}, {{1, kData + 0x14}},
         {{0x10, 0x13000000u}}),
        mk("ldrd_into_one_register_twice_keeps_the_second_word", {0xE9D0, 0x1100}, {{0, kData}}, {{0, 1}, {4, 2}},
         {{1, 2}}),
        mk("ldrd_of_its_own_base_with_write_back_does_not_write_back", {0xE9F1, 0x1302}, {{1, kData}},
         {{8, 7}, {12, 9}}, {{1, 7}, {3, 9}}),
        mk("strd_of_its_own_base_with_write_back", {0xE9E1, 0x1202}, {{1, kData}, {2, 5}}, {}, {{1, kData + 8}},
         {{8, kData}, {12, 5}}),
        mk("ldrd_into_sp", {0xE9D1, 0x0D00}, {{1, kData}}, {{0, 3}, {4, kData + 0x40}}, {{0, 3}, {13, kData + 0x40}},
         {}, {}, 0, 0, 0, false, true),
        // status register moves
        mk("msr_apsr_from_sp", {0xF38D, 0x8C00}, {{13, 0xA8050000u}}, {}, {}, {}, {}, 0, APSR, 0xA8050000u, false,
         true),
        mk("msr_apsr_from_the_pc", {0xF38F, 0x8C00}, {}, {}, {}, {}, {}, 0x80000000u, APSR, 0x00010000u),
        mk("mrs_into_sp", {0xF3EF, 0x8D00}, {}, {}, {{13, 0x60000010u}}, {}, {}, 0x60000000u, 0, 0, false, true),
        // exclusives
        mk("strex_whose_status_names_its_value", {0xE851, 0x2F00, 0xE841, 0x0000}, {{0, 0x77}, {1, kData}}, {{0, 5}},
         {{0, 0}, {2, 5}}, {{0, 0x77}}),
        mk("strex_whose_status_names_its_base", {0xE851, 0x2F00, 0xE841, 0x0100}, {{0, 0x77}, {1, kData}}, {{0, 5}},
         {{1, 0}}, {{0, 0x77}}),
        mk("ldrex_and_strex_based_on_sp", {0xE85D, 0x0F01, 0xE84D, 0x1201}, {{1, 0x66}, {13, kData + 0x20}},
         {{0x24, 9}}, {{0, 9}, {2, 0}}, {{0x24, 0x66}}, {}, 0, 0, 0, false, true),
        mk("strexb_whose_status_names_its_value", {0xE8D1, 0x2F4F, 0xE8C1, 0x0F40}, {{0, 0xAB}, {1, kData}},
         {{0, 0x11223344u}}, {{0, 0}, {2, 0x44}}, {{0, 0x112233ABu}}),
        // shifts, extends, reversals, saturating, parallel and multiply forms with sp or the pc
        mk("lsl_of_sp_by_register", {0xFA0D, 0xF002}, {{2, 4}, {13, 0x100}}, {}, {{0, 0x1000}}, {}, {}, 0, 0, 0,
         false, true),
        mk("lsr_of_the_pc_by_register", {0xFA2F, 0xF002}, {{2, 4}}, {}, {{0, (kCode + 4) >> 4}}),
        mk("sxtah_of_sp", {0xFA01, 0xF08D}, {{1, 10}, {13, 0x0001FFFFu}}, {}, {{0, 9}}, {}, {}, 0, 0, 0, false, true),
        mk("sxtb_of_the_pc", {0xFA4F, 0xF08F}, {}, {}, {{0, 4}}),
        mk("rev_of_sp", {0xFA9D, 0xF08D}, {{13, 0x11223344u}}, {}, {{0, 0x44332211u}}, {}, {}, 0, 0, 0, false, true),
        mk("clz_of_the_pc", {0xFABF, 0xF08F}, {}, {}, {{0, 15}}),
        mk("clz_whatever_bits_5_4_hold", {0xFABC, 0xF6AC}, {{12, 0x00800000u}}, {}, {{6, 8}}),
        mk("qadd_with_sp", {0xFA8D, 0xF081}, {{1, 0x7FFFFFFFu}, {13, 1}}, {}, {{0, 0x7FFFFFFFu}}, {}, {}, 0, Q, Q,
         false, true),
        mk("uadd8_with_the_pc", {0xFA81, 0xF04F}, {{1, 0x01010101u}}, {}, {{0, 0x01020105u}}, {}, {}, 0, GE, 0),
        mk("sel_with_sp", {0xFAAD, 0xF082}, {{2, 0xBBBBBBBBu}, {13, 0xAAAAAAAAu}}, {}, {{0, 0xBBBBAAAAu}}, {}, {},
         0x00030000u, GE, 0x00030000u, false, true),
        mk("mul_of_sp_and_the_pc", {0xFB0D, 0xF00F}, {{13, 2}}, {}, {{0, 2 * (kCode + 4)}}),
        mk("mla_accumulating_sp", {0xFB01, 0xD002}, {{1, 3}, {2, 4}, {13, 100}}, {}, {{0, 112}}, {}, {}, 0, 0, 0,
         false, true),
        mk("smlabb_into_sp", {0xFB11, 0x3D02}, {{1, 3}, {2, 4}, {3, 5}}, {}, {{13, 17}}, {}, {}, 0, 0, 0, false, true),
        mk("umull_into_sp", {0xFBA1, 0x0D02}, {{1, 0xFFFFFFFFu}, {2, 2}}, {}, {{0, 0xFFFFFFFEu}, {13, 1}}, {}, {}, 0,
         0, 0, false, true),
        mk("sdiv_into_sp", {0xFB91, 0xFDF2}, {{1, 100}, {2, 7}}, {}, {{13, 14}}, {}, {}, 0, 0, 0, false, true),
        mk("crc32b_with_sp_is_refused", {0xFACD, 0xF081}, {}, {}, {}, {}, {}, 0, 0, 0, true),
        // a pc operand of shifted-register data processing, PKH, SSAT, USAT and SBFX
        mk("add_with_a_pc_register_operand", {0xEB01, 0x000F}, {{1, 1}}, {}, {{0, kCode + 5}}),
        mk("add_with_a_shifted_pc_operand", {0xEB01, 0x004F}, {{1, 1}}, {}, {{0, 2 * (kCode + 4) + 1}}),
        mk("mov_of_the_pc_register", {0xEA4F, 0x000F}, {}, {}, {{0, kCode + 4}}),
        mk("pkhbt_with_the_pc_as_first_operand", {0xEACF, 0x4001}, {{1, 0x1234}}, {}, {{0, 0x12340004u}}),
        mk("pkhtb_with_the_pc_as_second_operand", {0xEAC1, 0x402F}, {{1, 0xABCD0000u}}, {}, {{0, 0xABCD0001u}}),
        mk("ssat_of_the_pc", {0xF30F, 0x000F}, {}, {}, {{0, 0x7FFF}}, {}, {}, 0, Q, Q),
        mk("ssat_of_the_pc_shifted_right", {0xF32F, 0x2007}, {}, {}, {{0, 127}}, {}, {}, 0, Q, Q),
        mk("usat_of_the_pc", {0xF38F, 0x001F}, {}, {}, {{0, kCode + 4}}, {}, {}, 0, Q, 0),
        mk("sbfx_of_the_pc", {0xF34F, 0x4000}, {}, {}, {{0, 0xFFFFFFFFu}}),
        // NEON element and structure loads
        // nop; vld1.32 {d0}, [pc] (at +2: reads +6); b.n over the data to the end
        mk("vld1_based_on_the_pc_reads_the_address_plus_4",
         {0xBF00, 0xF92F, 0x078F, 0xE003, 0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD}, {}, {}, {}, {},
         {{0, 0xCCCCBBBBAAAAE003ull}}),
        // vld4.32 {d0[], d1[], d2[], d3[]}, [r0 :128]!
        mk("vld4_to_all_lanes_of_32_bit_elements", {0xF9A0, 0x0FDD}, {{0, kData}}, {{0, 1}, {4, 2}, {8, 3}, {12, 4}},
         {{0, kData + 16}}, {},
         {{0, 0x0000000100000001ull}, {1, 0x0000000200000002ull}, {2, 0x0000000300000003ull},
          {3, 0x0000000400000004ull}},
         0, 0, 0, false, true),
        mk("vld4_to_all_lanes_of_size_11_without_bit_4_is_refused", {0xF9A0, 0x0FCD}, {{0, kData}}, {}, {}, {}, {}, 0,
         0, 0, true),
    };
    return k;
}

}  // namespace t32forms
