// Files to import: the tree's own armhf test effect, WAV impulse responses, .nam and
// .namb models of the shape the NAM renderer plays, descriptors and catalog bindings.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/library/model_renderer_resources.hpp"
#include "app/model/catalog_binding.hpp"
#include "app/model/presentation_descriptor.hpp"
#include "app/model/tests/support/generate.hpp"
#include "catalog/sha256.hpp"
#include "library_test_support.hpp"
#include "model_files.hpp"

namespace orvex::library_test {

inline std::string sha256_of(const std::string& bytes) {
    return appliance::detail::hex_lower(appliance::detail::sha256_bytes(bytes));
}

// The armhf gain effect that the tree builds; in a tree without the armhf sub-build, the
// least ARM32 little-endian shared object an import accepts.
inline std::string gain_effect_bytes() {
    if (fs::exists(ORVEX_LIBRARY_TEST_GAIN_EFFECT)) return read_file(ORVEX_LIBRARY_TEST_GAIN_EFFECT);
    return arm_shared_object();
}

// Whether this tree carries the renderer effects a first model import installs.
inline bool renderers_bundled() {
    return OrvexModelRenderers::find("orvex-veltrix-nam.so") != nullptr &&
           OrvexModelRenderers::find("orvex-veltrix-ir.so") != nullptr;
}

// A mono 16-bit PCM WAV: `silent` zero frames, then a decaying click of 64 frames.
inline std::string wav(std::size_t silent, std::uint32_t rate = 44100) {
    std::vector<std::int16_t> samples(silent, 0);
    for (int i = 0; i < 64; ++i) samples.push_back(static_cast<std::int16_t>(20000 / (i + 1)));
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto u16 = [&](std::uint16_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    };
    out += "RIFF";
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    out.append(reinterpret_cast<const char*>(samples.data()), data);
    return out;
}

inline std::string nam_model(std::uint64_t seed = 7) { return model_files::a2_document(3, seed).dump(); }

inline std::string namb_model(std::uint64_t seed = 7) {
    const auto weights = model_files::a2_document(3, seed).at("weights").get<std::vector<float>>();
    const std::vector<std::uint8_t> bytes = model_files::a2_nano_namb(weights);
    return {bytes.begin(), bytes.end()};
}

// The model worker's refusal of a model, as the engine and the imports report it.
inline constexpr const char* worker_refusal = "This NAM model could not be loaded. Choose a different model.";

// `.nam` documents the model worker refuses, each for another step of its load.
struct UnplayableModel {
    const char* name;
    std::string text;
};
inline std::vector<UnplayableModel> unplayable_models() {
    namespace nm = orvex::service::native_model;
    // The standard two-array WaveNet at a width of 24 (public captures use 18 to 32): no
    // profile of the worker runs it.
    static constexpr int dilations[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    static const nm::profile_detail::LayerArrayShape wide_layers[] = {{1, 12, 24, 3, dilations, 10, false},
                                                                      {24, 1, 12, 3, dilations, 10, true}};
    const nm::profile_detail::WaveNetShape wide{9, 0, wide_layers, 2, true};
    // The A2 Nano shape whose weights stop half-way: it passes the worker's validation, and
    // the worker then fails to build it.
    nlohmann::json short_weights = model_files::a2_document(3);
    auto& weights = short_weights["weights"];
    weights.erase(weights.begin() + static_cast<std::ptrdiff_t>(weights.size() / 2), weights.end());
    return {{"a2-width-8.nam", model_files::a2_document(8).dump()},
            {"wide.nam", model_files::profile_document(wide).dump()},
            {"short-weights.nam", short_weights.dump()}};
}

inline catalog::Binding binding_for(const std::string& effect_sha256, std::uint32_t id, const std::string& version,
                                    std::uint64_t seed = 1) {
    model::testing::Random random(seed);
    catalog::Binding binding;
    binding.effect_sha256 = effect_sha256;
    binding.effect = model::testing::generate_effect(random, id);
    binding.effect.version = version;
    binding.owned_download = false;
    return catalog::Binding::from_json(binding.to_json());
}

inline presentation::Descriptor descriptor_for(const std::string& effect_sha256, const std::string& name) {
    presentation::Descriptor descriptor;
    descriptor.effect_sha256 = effect_sha256;
    descriptor.name = name;
    descriptor.category = "Drive";
    descriptor.knob_labels[0] = "Gain";
    return descriptor;
}

}  // namespace orvex::library_test
