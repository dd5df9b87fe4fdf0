// Building the exact board of a resolved plan: what the nodes and the preset carry, and
// each review, budget, grid and identity rule refusing once.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "app/preset_builder/materialize.hpp"
#include "app/preset_builder/tests/preset_fixtures.hpp"
#include "engine/pedalboard/model_renderers.hpp"

namespace orvex::plugin::preset_builder {
namespace {

using namespace testing;
namespace renderers = orvex::appliance::model_renderers;

constexpr std::int64_t kNow = 1900000000;
std::string const kOwner = "player@example.com";
std::string const kEngine = hex64('e');

Control knob(std::uint32_t n, std::uint32_t slot, bool model) {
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

Control mode_switch() {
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

// A board of one effect pedal (two knobs and a three-way switch) and one NAM amp.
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
        head.effectSha256 = std::string(renderers::nam_renderer_identity());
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

TEST(MaterializePlan, builds_the_exact_board) {
    Fixture const f;
    auto const preset = f.build();
    auto const& nodes = preset.graph()->nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].id, uid(1, 'c'));
    EXPECT_FLOAT_EQ(nodes[0].knobs[0], 1.0f);   // the maximum gives 1
    EXPECT_FLOAT_EQ(nodes[0].knobs[3], 0.25f);
    EXPECT_FLOAT_EQ(nodes[0].knobs[1], 0.5f);   // undriven slots keep the resolved node's
    EXPECT_EQ(nodes[0].switches[0], 2);
    EXPECT_FALSE(nodes[0].bypass);
    EXPECT_TRUE(nodes[1].bypass);               // a disabled pedal is bypassed
    EXPECT_FLOAT_EQ(nodes[1].knobs[0], 0.0f);
    EXPECT_EQ(preset.name(), "Crunch");
    EXPECT_EQ(preset.automation_slots()[0], uid(1, 'c'));
    EXPECT_EQ(preset.automation_slots()[1], uid(2, 'c'));
    EXPECT_EQ(preset.automation_slots()[2], "");
    // The unqualified graph needs no review and takes stereo.
    auto g = f;
    g.runtime.review = {};
    g.channels = 2;
    EXPECT_EQ(prepare_unqualified_graph(g.plan, g.binding, g.runtime, g.dependencies, kOwner, 2, 0, 0)->nodes().size(), 2u);
}

TEST(MaterializePlan, the_same_effect_twice_gives_two_nodes) {
    Fixture f;
    auto second = f.plan.chain[0];
    second.instance_id = uid(3, 'c');
    second.controls[0].value = 0;
    f.plan.chain.push_back(second);
    auto const nodes = f.build().graph()->nodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[2].effectSha256, nodes[0].effectSha256);
    EXPECT_FLOAT_EQ(nodes[2].knobs[0], 0.0f);
    EXPECT_NE(nodes[2].id, nodes[0].id);
}

TEST(MaterializePlan, refuses_each_broken_rule) {
    auto const eight = [](Fixture& f) {
        while (f.plan.chain.size() < 8) {
            auto copy = f.plan.chain[0];
            copy.instance_id = uid(static_cast<std::uint32_t>(10 + f.plan.chain.size()), 'c');
            f.plan.chain.push_back(copy);
        }
    };
    struct Case {
        char const* name;
        std::function<void(Fixture&)> change;
        bool accepted;
    } const cases[] = {
        // review
        {"review of another runtime", [](Fixture& f) { f.runtime.review.runtime_id = "other"; }, false},
        {"review of another engine", [](Fixture& f) { f.runtime.review.engine_sha256 = hex64('a'); }, false},
        {"review not yet qualified", [](Fixture& f) { f.runtime.review.qualified_at_utc = kNow + 1; }, false},
        {"review expiring now", [](Fixture& f) { f.runtime.review.expires_at_utc = kNow; }, false},
        {"review expiring a second later", [](Fixture& f) { f.runtime.review.expires_at_utc = kNow + 1; }, true},
        {"stereo without review consent", [](Fixture& f) { f.channels = 2; }, false},
        {"stereo with consent", [](Fixture& f) { f.channels = 2; f.runtime.review.stereo_allowed = true; }, true},
        {"eight pedals over a limit of seven", [&](Fixture& f) { eight(f); f.runtime.review.maximum_nodes = 7; f.runtime.review.maximum_workers = 64; f.runtime.review.memory_budget_bytes = 1ull << 30; }, false},
        {"eight pedals at a limit of eight", [&](Fixture& f) { eight(f); f.runtime.review.maximum_workers = 64; f.runtime.review.memory_budget_bytes = 1ull << 30; }, true},
        // budgets
        {"workers over budget", [](Fixture& f) { f.runtime.review.maximum_workers = 2; }, false},
        {"memory over budget", [](Fixture& f) { f.runtime.review.memory_budget_bytes = 8 << 20; }, false},
        {"asset without worker demand", [](Fixture& f) { f.runtime.assets[0].worker_demand = 0; }, false},
        {"model nodes over budget", [](Fixture& f) { f.runtime.review.maximum_model_nodes = 0; }, false},
        {"unqualified asset", [](Fixture& f) { f.runtime.assets[1].qualified = false; }, false},
        // grid and settings
        {"half a step above the minimum", [](Fixture& f) { f.plan.chain[0].controls[1].value = 0.25; }, false},
        {"above the maximum", [](Fixture& f) { f.plan.chain[0].controls[1].value = 10.5; }, false},
        {"a control left out", [](Fixture& f) { f.plan.chain[0].controls.pop_back(); }, false},
        {"a control set twice", [](Fixture& f) { f.plan.chain[0].controls[1].control_id = f.plan.chain[0].controls[0].control_id; }, false},
        {"an unknown control", [](Fixture& f) { f.plan.chain[0].controls[1].control_id = uid(999, 'b'); }, false},
        {"switch at 1.5", [](Fixture& f) { f.plan.chain[0].controls[2].value = 1.5; f.runtime.assets[0].controls[2].step = 0.5; f.dependencies[0].controls[2].step = 0.5; }, false},
        {"switch at 3", [](Fixture& f) { f.plan.chain[0].controls[2].value = 3; }, false},
        {"switch without a label for its position", [](Fixture& f) {
             f.runtime.assets[0].controls[2].states.erase(2);
             f.dependencies[0].controls = f.runtime.assets[0].controls;
         }, false},
        {"fixed control at another value", [](Fixture& f) {
             f.runtime.assets[0].controls[0].planner_editable = false;
             f.dependencies[0].controls = f.runtime.assets[0].controls;
         }, false},
        {"fixed control at its default", [](Fixture& f) {
             f.runtime.assets[0].controls[0].planner_editable = false;
             f.dependencies[0].controls = f.runtime.assets[0].controls;
             f.plan.chain[0].controls[0].value = 5;
         }, true},
        // identities
        {"another owner", [](Fixture& f) { f.runtime.owner = "other@example.com"; }, false},
        {"another binding", [](Fixture& f) { f.binding.profile_sha256 = hex64('3'); }, false},
        {"plan for another manifest", [](Fixture& f) { f.plan.manifest_version = "manifest-6"; }, false},
        {"dependency of another version", [](Fixture& f) { f.dependencies[0].version = "1.0.1"; }, false},
        {"dependency not verified", [](Fixture& f) { f.dependencies[1].verified = false; }, false},
        {"dependency controls differ", [](Fixture& f) { f.dependencies[0].controls[0].max = 11; }, false},
        {"missing dependency", [](Fixture& f) { f.dependencies.pop_back(); }, false},
        {"extra unused dependency", [](Fixture& f) { auto extra = f.dependencies[0]; extra.asset_id = uid(77, 'b'); f.dependencies.push_back(extra); }, true},
        {"repeated instance", [](Fixture& f) { f.plan.chain[1].instance_id = f.plan.chain[0].instance_id; }, false},
        {"model of another file", [](Fixture& f) { f.plan.chain[1].nam->sha256 = hex64('9'); }, false},
        {"model node on another renderer", [](Fixture& f) { f.dependencies[1].node.effectSha256 = hex64('f'); }, false},
        {"model node with another ABI", [](Fixture& f) { f.dependencies[1].node.abi = "auto"; }, false},
        {"effect node without catalog ranges", [](Fixture& f) { f.dependencies[0].node.controlMapping.mode = orvex::appliance::ControlMappingMode::legacy_raw_pass; }, false},
        {"effect range differs from the control", [](Fixture& f) { f.dependencies[0].node.controlMapping.ranges[1].maximum = 9.0f; }, false},
        {"effect knob mask differs", [](Fixture& f) { f.dependencies[0].node.activeKnobs = 1; }, false},
        {"native runtime profile", [](Fixture& f) { f.dependencies[0].node.runtimeProfile = "native-nam-required-v1"; }, false},
        // reviewed assets
        {"switch id not its position", [](Fixture& f) { f.runtime.assets[0].controls[2].id = "switch:1"; f.dependencies[0].controls = f.runtime.assets[0].controls; f.plan.chain[0].controls[2].control_id = "switch:1"; }, false},
        {"two knobs on one slot", [](Fixture& f) { f.runtime.assets[0].controls[1].slot = 0; f.dependencies[0].controls = f.runtime.assets[0].controls; }, false},
        {"step wider than the range", [](Fixture& f) { f.runtime.assets[0].controls[0].step = 11; f.dependencies[0].controls = f.runtime.assets[0].controls; }, false},
        {"unused asset that breaks a rule", [](Fixture& f) { auto bad = f.runtime.assets[0]; bad.asset_id = uid(50, 'b'); bad.binary_sha256 = "x"; f.runtime.assets.push_back(bad); }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.change(f);
        std::string outcome;
        try {
            f.build();
        } catch (std::invalid_argument const& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.accepted ? "" : std::string(kPlanDependencyError));
    }
}

}  // namespace
}  // namespace orvex::plugin::preset_builder
