// Fixed-seed model documents for the worker's tests and benchmark: A2-shaped WaveNets, the
// five standard WaveNet profiles in their legacy layout, and `.namb` files of the A2 Nano
// shape. Weight counts come from the model engine's test generator.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asset_validation.hpp"
#include "nam/a2/a2_shape.hpp"
#include "nam/tests/model_gen.hpp"

namespace model_files {

using nlohmann::json;

inline nam_test::GenWaveNet a2_wavenet(int channels) {
    nam_test::GenArray a;
    a.input_size = 1;
    a.condition_size = 1;
    a.head_size = 1;
    a.head_kernel_size = 16;
    a.head_bias = true;
    a.channels = channels;
    a.bottleneck = channels;
    a.kernel_sizes.assign(std::begin(nam::wavenet::a2_fast::kKernelSizes), std::end(nam::wavenet::a2_fast::kKernelSizes));
    a.dilations.assign(std::begin(nam::wavenet::a2_fast::kDilations), std::end(nam::wavenet::a2_fast::kDilations));
    a.activations.assign(23, json{{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
    a.gating_modes.assign(23, "none");
    a.layer1x1_active = true;
    a.head1x1_active = false;
    a.head1x1_out_channels = 1;
    nam_test::GenWaveNet w;
    w.arrays.push_back(a);
    w.head_scale = 0.75f;
    return w;
}

// An A2-shaped `.nam` document (3 channels: the A2 Nano shape).
inline json a2_document(int channels, std::uint64_t seed = 7) {
    const nam_test::GenWaveNet w = a2_wavenet(channels);
    return nam_test::document("WaveNet", nam_test::wavenet_config(w), nam_test::wavenet_weights(w, seed));
}

// The legacy layer-array layout of the standard profiles: nine members per array, three in
// the config.
inline json profile_document(const orvex::service::native_model::profile_detail::WaveNetShape& shape,
                             std::uint64_t seed = 11, const std::string& version = "0.5.4") {
    nam_test::GenWaveNet w;
    json layers = json::array();
    for (std::size_t i = 0; i < shape.layer_count; ++i) {
        const auto& s = shape.layers[i];
        nam_test::GenArray a;
        a.input_size = s.input_size;
        a.condition_size = 1;
        a.head_size = s.head_size;
        a.head_kernel_size = 1;
        a.head_bias = s.head_bias;
        a.legacy_head = true;
        a.channels = s.channels;
        a.bottleneck = s.channels;
        a.dilations.assign(s.dilations, s.dilations + s.dilation_count);
        a.kernel_sizes.assign(s.dilation_count, s.kernel_size);
        a.activations.assign(s.dilation_count, "Tanh");
        a.gating_modes.assign(s.dilation_count, "none");
        w.arrays.push_back(a);
        layers.push_back({{"input_size", s.input_size},
                          {"condition_size", 1},
                          {"head_size", s.head_size},
                          {"channels", s.channels},
                          {"kernel_size", s.kernel_size},
                          {"dilations", a.dilations},
                          {"activation", "Tanh"},
                          {"gated", false},
                          {"head_bias", s.head_bias}});
    }
    w.head_scale = 0.02f;
    json config = {{"layers", layers}, {"head", nullptr}, {"head_scale", w.head_scale}};
    return nam_test::document("WaveNet", config, nam_test::wavenet_weights(w, seed), 48000.0, version);
}

inline std::string text(const json& document) { return document.dump(); }

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

inline void seal_namb(std::vector<std::uint8_t>& b) {
    const std::uint32_t crc = orvex::service::native_model::namb_checksum(b);
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// A `.namb` file of the A2 Nano shape with the given weights.
inline std::vector<std::uint8_t> a2_nano_namb(const std::vector<float>& weights) {
    constexpr std::size_t W = 496;
    std::vector<std::uint8_t> b(W + 4 * weights.size(), 0);
    auto u16 = [&](std::size_t o, std::uint16_t v) {
        b[o] = static_cast<std::uint8_t>(v);
        b[o + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto u32 = [&](std::size_t o, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[o + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto f32 = [&](std::size_t o, float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(o, bits);
    };
    u32(0, 0x4E414D42u);
    u16(4, 1);
    u32(8, static_cast<std::uint32_t>(b.size()));
    u32(12, W);
    u32(16, static_cast<std::uint32_t>(weights.size()));
    u32(20, 413);
    // metadata: version 0.5.4, 48000 Hz
    b[32] = 0;
    b[33] = 5;
    b[34] = 4;
    const double rate = 48000.0;
    std::memcpy(&b[36], &rate, 8);
    b[80] = 3;
    u16(82, 409);
    b[84] = 1;
    b[85] = 0;
    b[86] = 1;
    b[87] = 0;
    u16(88, 1);
    u16(90, 1);
    u16(92, 1);
    u16(94, 3);
    u16(96, 3);
    u16(98, 16);
    b[100] = 1;
    b[101] = 23;
    u16(102, 1);
    u16(104, 1);
    b[106] = 1;
    u16(107, 1);
    b[110] = 0;
    u16(111, 1);
    u16(113, 1);
    for (std::size_t f = 0; f < 8; ++f) u16(116 + 4 * f + 2, 1);
    for (std::size_t i = 0; i < 23; ++i) u32(148 + 4 * i, static_cast<std::uint32_t>(nam::wavenet::a2_fast::kDilations[i]));
    for (std::size_t i = 0; i < 23; ++i) u16(240 + 2 * i, static_cast<std::uint16_t>(nam::wavenet::a2_fast::kKernelSizes[i]));
    for (std::size_t i = 0; i < 23; ++i) {
        b[286 + 6 * i] = 4;
        b[286 + 6 * i + 1] = 1;
        f32(286 + 6 * i + 2, 0.01f);
    }
    for (std::size_t i = 0; i < weights.size(); ++i) f32(W + 4 * i, weights[i]);
    seal_namb(b);
    return b;
}

}  // namespace model_files
