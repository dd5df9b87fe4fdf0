// A generator of small `.nam` WaveNet models in the legacy layer-array layout that the
// model worker runs.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace native_model_test {

// A small deterministic WaveNet in the legacy layout: two layer arrays (8 channels over 7
// layers, 4 channels over 13), kernel 3, Tanh, 3026 weights with the head scale last.
inline std::string small_wavenet(std::uint64_t seed, double sample_rate = 48000.0) {
    const char* first = "[1,2,4,8,16,32,64]";
    const char* second = "[128,256,512,1,2,4,8,16,32,64,128,256,512]";
    std::ostringstream out;
    out.precision(9);
    out << "{\"version\":\"0.5.4\",\"architecture\":\"WaveNet\",\"config\":{\"layers\":["
        << "{\"input_size\":1,\"condition_size\":1,\"head_size\":4,\"channels\":8,\"kernel_size\":3,\"dilations\":" << first
        << ",\"activation\":\"Tanh\",\"gated\":false,\"head_bias\":false},"
        << "{\"input_size\":8,\"condition_size\":1,\"head_size\":1,\"channels\":4,\"kernel_size\":3,\"dilations\":" << second
        << ",\"activation\":\"Tanh\",\"gated\":false,\"head_bias\":true}],\"head\":null,\"head_scale\":0.02},\"weights\":[";
    std::uint64_t state = seed;
    for (int i = 0; i < 3025; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double w = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 0.4;
        out << w << ",";
    }
    out << "0.5],\"sample_rate\":" << sample_rate << "}";
    return out.str();
}

// A deterministic WaveNet of the common full-size shape in the legacy layout: two layer
// arrays of 10 layers (16 channels, then 8), kernel 3, Tanh, 13802 weights with the head
// scale last.
inline std::string standard_wavenet(std::uint64_t seed, double sample_rate = 48000.0) {
    const char* dilations = "[1,2,4,8,16,32,64,128,256,512]";
    std::ostringstream out;
    out.precision(9);
    out << "{\"version\":\"0.5.4\",\"architecture\":\"WaveNet\",\"config\":{\"layers\":["
        << "{\"input_size\":1,\"condition_size\":1,\"head_size\":8,\"channels\":16,\"kernel_size\":3,\"dilations\":"
        << dilations << ",\"activation\":\"Tanh\",\"gated\":false,\"head_bias\":false},"
        << "{\"input_size\":16,\"condition_size\":1,\"head_size\":1,\"channels\":8,\"kernel_size\":3,\"dilations\":"
        << dilations
        << ",\"activation\":\"Tanh\",\"gated\":false,\"head_bias\":true}],\"head\":null,\"head_scale\":0.02},\"weights\":[";
    std::uint64_t state = seed;
    for (int i = 0; i < 13801; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double w = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 0.25;
        out << w << ",";
    }
    out << "0.5],\"sample_rate\":" << sample_rate << "}";
    return out.str();
}

}  // namespace native_model_test
