// Board nodes made from library entries, and the reverse test.
#include <cmath>
#include <stdexcept>

#include "app/library/local_effect_library.hpp"
#include "pedalboard/control_mapping.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

using orvex::appliance::ControlMappingMode;

bool catalog_bound(const LibraryEffect& entry) {
    return entry.binding != nullptr && entry.binding->effect_sha256 == entry.id;
}

}  // namespace

float normalized_catalog_knob_default(const orvex::catalog::Knob& knob) {
    const double min = knob.minimum;
    const double max = knob.maximum;
    const double step = knob.step;
    const double range = max - min;
    if (!std::isfinite(range) || !std::isfinite(step) || !(step > 0.0) || step > range) {
        throw std::invalid_argument("Catalog control default or step is invalid");
    }
    double n = 0.0;
    if (knob.default_value) {
        if (!std::isfinite(*knob.default_value)) throw std::invalid_argument("Catalog control default or step is invalid");
        const double clamped = std::fmin(std::fmax(*knob.default_value, min), max);
        n = (clamped - min) / step;
    } else {
        n = range / step;
    }
    if (!std::isfinite(n) || n < 0.0 || n > 2147483647.0) {
        throw std::invalid_argument("Control step count exceeds the supported range");
    }
    n = std::nearbyint(n);  // the default rounding mode: halves to the even neighbour
    const double value = knob.default_value ? n * step + min : (n * 0.5) * step + min;
    if (!std::isfinite(value)) throw std::invalid_argument("Catalog control default overflowed");
    const double normalized = std::fmin(std::fmax((value - min) / range, 0.0), 1.0);
    return static_cast<float>(normalized);
}

orvex::pedalboard::Node new_effect_node(const LibraryEffect& entry) {
    orvex::pedalboard::Node node;
    node.id.clear();
    node.effectSha256 = entry.id;
    node.abi = "auto";
    node.runtimeProfile = "compatibility-256-v1";
    node.knobs.fill(0.5f);
    node.switches.fill(1);
    node.stomp = 2;
    node.bypass = false;
    node.controlMapping = {};
    node.controlMapping.mode = ControlMappingMode::constructor_defaults;
    node.activeKnobs = 0;

    if (entry.asset) {
        orvex::appliance::validate_asset(*entry.asset);
        if (entry.asset->slot != 0 || !orvex::appliance::model_renderers::matches(entry.id, entry.asset->kind)) {
            throw std::runtime_error("Unrecognized model renderer identity");
        }
        node.abi = "direct-v2";
        node.knobs[0] = 1.0f;
        node.knobs[1] = entry.asset->kind == "ir" ? 1.0f : 0.5f;
        node.assets = {*entry.asset};
        node.controlMapping.mode = ControlMappingMode::legacy_raw_pass;
        node.activeKnobs = 1023;
        return node;
    }

    node.catalogPresentation = entry.catalog_identity;
    if (!catalog_bound(entry)) return node;

    const orvex::catalog::Effect& effect = entry.binding->effect;
    node.catalogPresentation = orvex::pedalboard::CatalogIdentity{effect.guid, effect.version};
    if (effect.knobs.size() > 10) throw std::invalid_argument("Catalog has more than ten knobs");
    node.controlMapping.mode = ControlMappingMode::catalog_ranges;
    node.controlMapping.effectSha256 = entry.id;
    node.controlMapping.catalogGuid = effect.guid;
    node.controlMapping.catalogVersion = effect.version;
    node.activeKnobs = 0;
    for (std::size_t i = 0; i < effect.knobs.size(); ++i) {
        node.controlMapping.ranges.push_back({static_cast<std::uint8_t>(i), static_cast<float>(effect.knobs[i].minimum),
                                              static_cast<float>(effect.knobs[i].maximum)});
        node.activeKnobs = static_cast<std::uint16_t>(node.activeKnobs | (1u << i));
    }
    orvex::appliance::validate_control_mapping(node.controlMapping, node.effectSha256, node.activeKnobs);
    for (std::size_t i = 0; i < effect.knobs.size(); ++i) {
        node.knobs[i] = normalized_catalog_knob_default(effect.knobs[i]);
    }
    for (std::size_t i = 0; i < effect.switches.size() && i < 5; ++i) {
        const auto& control = effect.switches[i];
        if (control.default_state) node.switches[i] = *control.default_state;
        else node.switches[i] = control.images[2] ? 2 : 0;
    }
    return node;
}

bool matches_node(const LibraryEffect& entry, const orvex::pedalboard::Node& node) {
    if (node.effectSha256 != entry.id) return false;
    if (entry.asset) return node.assets.size() == 1 && node.assets.front() == *entry.asset;
    if (!node.assets.empty()) return false;
    const bool ranged = node.controlMapping.mode == ControlMappingMode::catalog_ranges;
    if (!node.catalogPresentation && !ranged) {
        if (entry.binding || entry.catalog_identity) return entry.default_binding;
        return true;
    }
    std::string guid;
    std::string version;
    if (node.catalogPresentation) {
        guid = node.catalogPresentation->catalogGuid;
        version = node.catalogPresentation->catalogVersion;
    } else {
        if (node.controlMapping.effectSha256 != node.effectSha256) return false;
        guid = node.controlMapping.catalogGuid;
        version = node.controlMapping.catalogVersion;
    }
    if (entry.binding) {
        return entry.binding->effect_sha256 == entry.id && entry.binding->effect.guid == guid &&
               entry.binding->effect.version == version;
    }
    if (entry.catalog_identity) {
        return entry.catalog_identity->catalogGuid == guid && entry.catalog_identity->catalogVersion == version;
    }
    return !node.catalogPresentation;
}

}  // namespace orvex::plugin
