// Arbitrary bytes as a translation cache file and as a site file: the checks refuse or
// accept, never crash, never read outside the image. Each input is tried as it is and
// once more with a valid header and digest in front of it, so the block records behind
// the digest are reached too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include "jit_aot.h"
#include "a32_vm32.h"
}

namespace {

int touch_block(const a32_aot_block_view *v, void *user) {
    // what the installer does with a block that passed: copy and move its words
    std::vector<uint32_t> words(v->n_words);
    std::memcpy(words.data(), v->words, 4u * v->n_words);
    (void)a32_aot_relocate_words(words.data(), v->n_words, 0x10000u, 0);
    uint64_t *sum = static_cast<uint64_t *>(user);
    for (uint32_t i = 0; i < v->n_map; i++) *sum += v->map[12u * i];
    for (uint32_t i = 0; i < v->n_sites; i++) *sum += v->sites[24u * i + 19];
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    a32_aot_expect x{};
    a32_aot_engine_identity(x.identity);
    x.regime = a32_vm32_current_regime();
    x.relocate = size > 0 && (data[0] & 1u);
    x.base = 0x400000u;
    uint64_t sum = 0;
    uint32_t count = 0, base = 0;
    (void)a32_aot_check_image(data, size, &x, &count, &base, touch_block, &sum);

    // byte 0: relocation (bit 0) and block count (bits 1-3); the rest: the block records
    const size_t body = size > 0 ? size - 1 : 0;
    std::vector<uint8_t> img(A32_AOT_HEADER_BYTES + body, 0);
    if (body) std::memcpy(img.data() + A32_AOT_HEADER_BYTES, data + 1, body);
    const uint32_t words[6] = {A32_AOT_MAGIC, A32_AOT_VERSION, size > 0 ? (uint32_t)(data[0] >> 1) & 7u : 0u,
                               0x400000u, 0u, x.regime};
    for (int i = 0; i < 6; i++)
        for (int b = 0; b < 4; b++) img[4 * i + b] = (uint8_t)(words[i] >> (8 * b));
    std::memcpy(img.data() + 24, x.identity, 32);
    a32_aot_image_digest(img.data(), img.size(), img.data() + 56);
    (void)a32_aot_check_image(img.data(), img.size(), &x, &count, &base, touch_block, &sum);

    uint8_t sites[64 * 24];
    uint32_t n = 0;
    (void)a32_aot_site_decode(data, size, sites, 64, &n);
    return (int)(sum & 0);
}
