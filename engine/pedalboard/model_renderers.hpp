#pragma once

// The system's own renderer effects that play model files. Each is known by the SHA-256
// of a renderer effect file that this build produces: the identities are computed from
// the built files (or taken from the identities file of a tree that built them) and
// compiled in through a generated source, never written down by hand.

#include <string_view>

namespace orvex::appliance::model_renderers {

// The internal neural amp model renderer: plays "nam" and "namb" assets.
std::string_view nam_renderer_identity() noexcept;
// The first internal impulse-response renderer: the cabinet IR effect the effect
// library carries and boards name.
std::string_view first_ir_renderer_identity() noexcept;
// The second internal impulse-response renderer: the installed runtime's cabinet IR
// renderer adapter (model-adapters/orvex-veltrix-ir.so).
std::string_view second_ir_renderer_identity() noexcept;

// True when the effect is the internal renderer for that asset kind: the NAM renderer
// for "nam" and "namb", either IR renderer for "ir". Exact, case-sensitive comparison.
bool matches(std::string_view effect_sha256, std::string_view kind) noexcept;

bool is_nam_renderer(std::string_view effect_sha256) noexcept;
bool is_ir_renderer(std::string_view effect_sha256) noexcept;
// Any of the three internal renderers.
bool is_internal_renderer(std::string_view effect_sha256) noexcept;

}  // namespace orvex::appliance::model_renderers
