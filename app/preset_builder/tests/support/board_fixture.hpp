#pragma once
// A resolved board of one effect pedal (two knobs and a three-way switch) and one NAM amp,
// with the runtime, review and dependencies that qualify it; tests change one part.

#include <string>
#include <vector>

#include "app/preset_builder/materialize.hpp"
#include "app/preset_builder/tests/preset_fixtures.hpp"
#include "engine/pedalboard/model_renderers.hpp"

namespace orvex::plugin::preset_builder::testing {

inline constexpr std::int64_t kNow = 1900000000;
inline std::string const kOwner = "player@example.com";
inline std::string const kEngine = hex64('e');

inline Control knob(std::uint32_t n, std::uint32_t slot, bool model) {
    Control c;
    c.id = model ? "nam:knob:" + std::to_string(n) : uid(100 + n, 'b');
    c.label = "Knob " + std::to_string(n);
    c.kind = 0;
    c.position = n;
    c.slot = slot;
    c.min = 0;
    c.max = 10;
    c.step = 0.5;
    c.default_value = 5;
    return c;
}

inline Control mode_switch() {
    Control c;
    c.id = "switch:0";
    c.label = "Mode";
    c.kind = 1;
    c.min = 0;
    c.max = 2;
    c.step = 1;
    c.states = {{0, "Low"}, {1, "Mid"}, {2, "High"}};
    return c;
}

struct Fixture {
    Plan plan;
    Binding binding = binding_value();
    Runtime runtime;
    std::vector<ResolvedDependency> dependencies;
    std::uint8_t channels = 1;
    std::int64_t at = kNow;

    Fixture() {
        ReviewedAsset effect;
        effect.asset_id = uid(1, 'b');
        effect.version = "1.0.0";
        effect.binary_sha256 = hex64('f');
        effect.kind = AssetKind::effect;
        effect.qualified = true;
        effect.worker_demand = 1;
        effect.memory_demand_bytes = 1 << 20;
        effect.controls = {knob(0, 0, false), knob(1, 3, false), mode_switch()};
        ModelReference model{uid(2, 'b'), "t-1", "m-1", hex64('c'), "wavenet", "amp"};
        ReviewedAsset amp;
        amp.asset_id = uid(2, 'b');
        amp.version = "1.0.0";
        amp.binary_sha256 = hex64('c');
        amp.signal_role = "amp";
        amp.kind = AssetKind::nam;
        amp.qualified = true;
        amp.worker_demand = 2;
        amp.memory_demand_bytes = 8 << 20;
        amp.controls = {knob(0, 0, true)};
        amp.model = model;
        runtime.owner = kOwner;
        runtime.binding = binding;
        runtime.review = DesktopReview{1, std::string(kReviewRuntimeId), kEngine, hex64('d'), kNow - 60, kNow + 3600, 8, 2, 16, 64 << 20, false};
        runtime.assets = {effect, amp};

        pedalboard::Node pedal;
        pedal.effectSha256 = effect.binary_sha256;
        pedal.controlMapping.mode = orvex::appliance::ControlMappingMode::catalog_ranges;
        pedal.controlMapping.effectSha256 = effect.binary_sha256;
        pedal.controlMapping.catalogGuid = effect.asset_id;
        pedal.controlMapping.catalogVersion = effect.version;
        pedal.controlMapping.ranges = {{0, 0.0f, 10.0f}, {3, 0.0f, 10.0f}};
        pedal.activeKnobs = (1 << 0) | (1 << 3);
        pedalboard::Node head;
        head.effectSha256 = std::string(orvex::appliance::model_renderers::nam_renderer_identity());
        head.abi = "direct-v2";
        head.assets = {{0, amp.binary_sha256, "namb", 4096}};
        dependencies = {{kOwner, effect.asset_id, "1.0.0", true, effect.controls, std::nullopt, pedal},
                        {kOwner, amp.asset_id, "1.0.0", true, amp.controls, model, head}};

        plan.id = uid(1, 'd');
        plan.name = "Crunch";
        plan.manifest_version = binding.manifest_version;
        plan.device_profile_id = binding.device_profile_id;
        plan.chain = {Instance{uid(1, 'c'), effect.asset_id, "1.0.0", true,
                               {{effect.controls[0].id, 10}, {effect.controls[1].id, 2.5}, {"switch:0", 2}}, std::nullopt},
                      Instance{uid(2, 'c'), amp.asset_id, "1.0.0", false, {{"nam:knob:0", 0}}, model}};
    }

    pedalboard::Preset build() const {
        return materialize(plan, binding, runtime, dependencies, kOwner, kEngine, at, channels, -3.0f, 1.0f);
    }
};

}  // namespace orvex::plugin::preset_builder::testing
