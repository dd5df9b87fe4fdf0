// Building the exact board of a resolved plan: what the nodes and the preset carry, and
// each review, budget, grid and identity rule refusing once.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "app/preset_builder/materialize.hpp"
#include "app/preset_builder/tests/support/board_fixture.hpp"

namespace orvex::plugin::preset_builder {
namespace {

using namespace testing;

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
