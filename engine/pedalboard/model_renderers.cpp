#include "pedalboard/model_renderers.hpp"

// The three identities themselves are defined in the generated renderer identities
// source of the build tree.

namespace orvex::appliance::model_renderers {

bool is_nam_renderer(std::string_view effect_sha256) noexcept {
    return effect_sha256.size() == 64 && effect_sha256 == nam_renderer_identity();
}

bool is_ir_renderer(std::string_view effect_sha256) noexcept {
    return effect_sha256.size() == 64 &&
           (effect_sha256 == first_ir_renderer_identity() || effect_sha256 == second_ir_renderer_identity());
}

bool is_internal_renderer(std::string_view effect_sha256) noexcept {
    return is_nam_renderer(effect_sha256) || is_ir_renderer(effect_sha256);
}

bool matches(std::string_view effect_sha256, std::string_view kind) noexcept {
    if (kind == "nam" || kind == "namb") return is_nam_renderer(effect_sha256);
    if (kind == "ir") return is_ir_renderer(effect_sha256);
    return false;
}

}  // namespace orvex::appliance::model_renderers
