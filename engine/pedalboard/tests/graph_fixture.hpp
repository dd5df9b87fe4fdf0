#pragma once

// Small builders shared by the graph model and graph JSON tests.

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "pedalboard/model_renderers.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::pedalboard::testing {

inline const std::string effect_a(64, 'a');
inline const std::string digest_c(64, 'c');

inline Node node(std::string id, std::string effect = effect_a) {
    Node n;
    n.id = std::move(id);
    n.effectSha256 = std::move(effect);
    return n;
}

inline orvex::appliance::AssetReference typed(std::uint8_t slot, std::string kind, std::uint64_t size = 1000) {
    return {slot, digest_c, std::move(kind), size};
}

inline orvex::appliance::AssetReference untyped(std::uint8_t slot) { return {slot, digest_c, "", 0}; }

inline std::string nam_renderer() { return std::string(orvex::appliance::model_renderers::nam_renderer_identity()); }
inline std::string first_ir_renderer() {
    return std::string(orvex::appliance::model_renderers::first_ir_renderer_identity());
}
inline std::string second_ir_renderer() {
    return std::string(orvex::appliance::model_renderers::second_ir_renderer_identity());
}

// A node that the native NAM profile accepts.
inline Node native_nam_node(std::string id) {
    Node n = node(std::move(id), nam_renderer());
    n.abi = "direct-v2";
    n.runtimeProfile = "native-nam-required-v1";
    n.assets = {typed(0, "nam")};
    return n;
}

inline orvex::appliance::ControlMapping catalog_mapping(std::string effect, std::string guid = "guid-1",
                                                        std::string version = "2") {
    orvex::appliance::ControlMapping mapping;
    mapping.mode = orvex::appliance::ControlMappingMode::catalog_ranges;
    mapping.effectSha256 = std::move(effect);
    mapping.catalogGuid = std::move(guid);
    mapping.catalogVersion = std::move(version);
    mapping.ranges = {{0, 0.0f, 1.0f}, {3, -12.0f, 12.0f}};
    return mapping;
}

// The message of what `create` (or anything else) threw, or "accepted".
inline std::string refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::bad_variant_access&) {
        return "std::bad_variant_access";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "accepted";
}

}  // namespace orvex::pedalboard::testing
