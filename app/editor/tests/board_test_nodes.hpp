// Board nodes for the board editing tests: an effect of a given hash, and a model slot
// (an amp model or a cabinet impulse response) holding one file.
#pragma once

#include <string>
#include <utility>

#include "pedalboard/model_renderers.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin::board_test {

inline pedalboard::Node effect_node(std::string id, char hex) {
    pedalboard::Node n;
    n.id = std::move(id);
    n.effectSha256 = std::string(64, hex);
    return n;
}

inline pedalboard::Node model_node(std::string id, char asset_hex, std::string kind = "nam") {
    pedalboard::Node n;
    n.id = std::move(id);
    n.effectSha256 = std::string(kind == "ir" ? appliance::model_renderers::first_ir_renderer_identity()
                                              : appliance::model_renderers::nam_renderer_identity());
    n.abi = "direct-v2";
    n.assets.push_back({0, std::string(64, asset_hex), kind, 4096});
    return n;
}

}  // namespace orvex::plugin::board_test
