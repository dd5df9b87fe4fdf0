// SHA-256 block function on the x86 SHA extensions. Only this function is compiled for
// them (a target attribute, not a flag for the whole file), so the default build stays
// portable x86-64 and the function runs only after sha256_x86_supported() said yes.
#if defined(__x86_64__) || defined(__i386__)
#include "sha256_kernels.hpp"

#include <cpuid.h>
#include <immintrin.h>

namespace orvex::appliance::detail {

bool sha256_x86_supported() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// The state is held as two registers, ABEF and CDGH, the order the SHA round
// instruction works on. Each group of four rounds adds the round constants to four
// message words and runs two double rounds; from the fifth group on the message words
// are expanded in place, four at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_x86(std::uint32_t* state, const std::uint8_t* blocks,
                                                                    std::size_t count) noexcept {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const auto* k = reinterpret_cast<const __m128i*>(kSha256RoundConstants);

    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count != 0; --count, blocks += 64) {
        const __m128i abef_saved = abef;
        const __m128i cdgh_saved = cdgh;

        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks)), byte_swap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16)), byte_swap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 32)), byte_swap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 48)), byte_swap);

#define ORVEX_SHA256_FOUR_ROUNDS(words, group)                                      \
    do {                                                                            \
        __m128i wk = _mm_add_epi32((words), _mm_loadu_si128(k + (group)));          \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                               \
        wk = _mm_shuffle_epi32(wk, 0x0E);                                           \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);                               \
    } while (0)
// w0 = W[g-4] becomes W[g] from W[g-3], W[g-2] and W[g-1].
#define ORVEX_SHA256_EXPAND(w0, w1, w2, w3) \
    w0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3)

        ORVEX_SHA256_FOUR_ROUNDS(m0, 0);
        ORVEX_SHA256_FOUR_ROUNDS(m1, 1);
        ORVEX_SHA256_FOUR_ROUNDS(m2, 2);
        ORVEX_SHA256_FOUR_ROUNDS(m3, 3);
        for (int group = 4; group < 16; group += 4) {
            ORVEX_SHA256_EXPAND(m0, m1, m2, m3);
            ORVEX_SHA256_FOUR_ROUNDS(m0, group);
            ORVEX_SHA256_EXPAND(m1, m2, m3, m0);
            ORVEX_SHA256_FOUR_ROUNDS(m1, group + 1);
            ORVEX_SHA256_EXPAND(m2, m3, m0, m1);
            ORVEX_SHA256_FOUR_ROUNDS(m2, group + 2);
            ORVEX_SHA256_EXPAND(m3, m0, m1, m2);
            ORVEX_SHA256_FOUR_ROUNDS(m3, group + 3);
        }

#undef ORVEX_SHA256_EXPAND
#undef ORVEX_SHA256_FOUR_ROUNDS

        abef = _mm_add_epi32(abef, abef_saved);
        cdgh = _mm_add_epi32(cdgh, cdgh_saved);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace orvex::appliance::detail

#endif
