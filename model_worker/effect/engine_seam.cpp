#include "engine_seam.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "nam/json_util.hpp"

// The engine's binary loader and slimmable models take over once the engine builds them
// (the build says so through these definitions).
#if defined(VELTRIX_ENGINE_HAS_NAMB) && __has_include("nam/namb.hpp")
#include "nam/namb.hpp"
#else
#undef VELTRIX_ENGINE_HAS_NAMB
#endif
#if defined(VELTRIX_ENGINE_HAS_SLIMMABLE) && __has_include("nam/slimmable.hpp")
#include "nam/slimmable.hpp"
#else
#undef VELTRIX_ENGINE_HAS_SLIMMABLE
#endif

namespace veltrix::engine_seam {

using nlohmann::json;

namespace {

[[maybe_unused]] bool absent_or_null(const json& object, const char* key) {
    return !object.contains(key) || object.at(key).is_null();
}

[[maybe_unused]] int int_or(const json& object, const char* key, int fallback) {
    return object.contains(key) ? nam::json_int(object.at(key)) : fallback;
}

[[maybe_unused]] bool table_matches(const json& object, const char* key, const int (&expected)[23]) {
    if (!object.contains(key)) return false;
    const json& list = object.at(key);
    if (!list.is_array() || list.size() != 23) return false;
    for (std::size_t i = 0; i < 23; ++i) {
        const json& v = list.at(i);
        if (!v.is_number_integer()) return false;  // also excludes floating entries
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() != static_cast<std::uint64_t>(expected[i])) return false;
        } else if (v.get<std::int64_t>() != expected[i]) {
            return false;
        }
    }
    return true;
}

[[maybe_unused]] bool film_inactive(const json& layer, const char* key) {
    if (!layer.contains(key)) return true;
    const json& v = layer.at(key);
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_object()) return !v.value("active", false);
    return false;
}

bool local_is_a2_shape(const json& config, int* channels) {
    if (!config.contains("layers")) return false;
    const json& layers = config.at("layers");
    if (!layers.is_array() || layers.size() != 1) return false;
    const json& l = layers.at(0);
    if (!absent_or_null(config, "head")) return false;
    if (!config.contains("head_scale") || !config.at("head_scale").is_number()) return false;
    if (int_or(config, "in_channels", 1) != 1) return false;
    if (int_or(l, "input_size", 0) != 1) return false;
    if (int_or(l, "condition_size", 0) != 1) return false;
    const int c = int_or(l, "channels", 0);
    if (c != int_or(l, "bottleneck", 0) || (c != 3 && c != 8)) return false;
    if (!table_matches(l, "kernel_sizes", kA2KernelSizes)) return false;
    if (!table_matches(l, "dilations", kA2Dilations)) return false;
    if (!l.contains("activation")) return false;
    const json& act = l.at("activation");
    if (!act.is_array() || act.size() != 23) return false;
    for (const json& a : act) {
        if (!a.is_object()) return false;
        if (a.value("type", std::string()) != "LeakyReLU") return false;
        const float slope = a.contains("negative_slope") ? a.at("negative_slope").get<float>() : 0.0f;
        if (!(std::fabs(slope - 0.01f) <= 1e-7f)) return false;
    }
    if (!absent_or_null(l, "gating_mode")) {
        const json& g = l.at("gating_mode");
        if (!g.is_array() || g.size() != 23) return false;
        for (const json& m : g) {
            if (!m.is_string() || m.get<std::string>() != "none") return false;
        }
    }
    if (!absent_or_null(l, "secondary_activation")) {
        const json& s = l.at("secondary_activation");
        if (!s.is_array() || s.size() != 23) return false;
        for (const json& m : s) {
            if (!m.is_null()) return false;
        }
    }
    if (l.contains("head1x1") && l.at("head1x1").is_object() && l.at("head1x1").value("active", false)) return false;
    if (!l.contains("layer1x1") || !l.at("layer1x1").is_object()) return false;
    const json& l1 = l.at("layer1x1");
    if (!l1.value("active", false) || int_or(l1, "groups", 1) != 1) return false;
    if (!l.contains("head") || !l.at("head").is_object()) return false;
    const json& h = l.at("head");
    if (int_or(h, "out_channels", 0) != 1 || int_or(h, "kernel_size", 0) != 16 || !h.value("bias", false)) return false;
    static const char* const films[8] = {"conv_pre_film",       "conv_post_film",       "input_mixin_pre_film",
                                         "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                                         "layer1x1_post_film",  "head1x1_post_film"};
    for (const char* key : films) {
        if (!film_inactive(l, key)) return false;
    }
    if (int_or(l, "groups_input", 1) != 1 || int_or(l, "groups_input_mixin", 1) != 1) return false;
    if (!absent_or_null(l, "slimmable")) return false;
    if (channels != nullptr) *channels = c;
    return true;
}

}  // namespace

// The JSON shape test is a pure function of the document; the worker's asset checks keep
// their own copy so that they never depend on how the engine routes models.
bool is_a2_shape(const json& config, int* channels) { return local_is_a2_shape(config, channels); }

std::unique_ptr<nam::DSP> load_namb(const std::filesystem::path& path) {
#ifdef VELTRIX_ENGINE_HAS_NAMB
    return nam::get_dsp_namb(path);
#else
    throw std::runtime_error("NAMB: binary models are not supported by this build: " + path.string());
#endif
}

void select_smallest_size(nam::DSP& model) {
#ifdef VELTRIX_ENGINE_HAS_SLIMMABLE
    if (auto* slimmable = dynamic_cast<nam::SlimmableModel*>(&model)) slimmable->SetSlimmableSize(0.0);
#else
    (void)model;
#endif
}

}  // namespace veltrix::engine_seam
