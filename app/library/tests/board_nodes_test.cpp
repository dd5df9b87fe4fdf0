#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/library/local_effect_library.hpp"
#include "library_test_support.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

using library_test::error_of;
using library_test::hash_of;
namespace renderers = orvex::appliance::model_renderers;
using orvex::appliance::ControlMappingMode;

orvex::catalog::Knob knob(double min, double max, double step, std::optional<double> value = std::nullopt) {
    orvex::catalog::Knob k;
    k.minimum = min;
    k.maximum = max;
    k.step = step;
    k.default_value = value;
    return k;
}

TEST(BoardNodes, catalog_knob_defaults_land_on_the_step_grid) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        orvex::catalog::Knob knob;
        float expected;
    } cases[] = {
        {knob(0, 10, 1), 0.5f},            // ten steps, half way
        {knob(0, 3, 1), 0.5f},             // three steps: value 1.5, off the grid
        {knob(0, 1, 0.4), 0.4f},           // 2.5 steps round to 2
        {knob(0, 1, 0.5, 0.25), 0.0f},     // half a step rounds to the even neighbour
        {knob(0, 1, 0.5, 0.75), 1.0f},
        {knob(0, 10, 1, 12), 1.0f},        // clamped into the range
        {knob(0, 10, 10), 0.5f},           // a step as wide as the range: half of it
        {knob(-12, 12, 0.5, 0), 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.knob.minimum << ".." << c.knob.maximum << " step " << c.knob.step);
        EXPECT_FLOAT_EQ(normalized_catalog_knob_default(c.knob), c.expected);
    }
    const std::pair<orvex::catalog::Knob, const char*> refused[] = {
        {knob(0, 1, 0), "Catalog control default or step is invalid"},
        {knob(0, 1, -0.1), "Catalog control default or step is invalid"},
        {knob(1, 0, 0.1), "Catalog control default or step is invalid"},
        {knob(0, 1, 2), "Catalog control default or step is invalid"},
        {knob(0, inf, 1), "Catalog control default or step is invalid"},
        {knob(0, 1, 0.5, std::nan("")), "Catalog control default or step is invalid"},
        {knob(0, 1e12, 1e-3), "Control step count exceeds the supported range"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.second);
        EXPECT_EQ(error_of([&] { (void)normalized_catalog_knob_default(c.first); }), c.second);
    }
}

std::shared_ptr<const orvex::catalog::Binding> bound(const std::string& effect, std::size_t knobs, std::size_t switches) {
    auto binding = std::make_shared<orvex::catalog::Binding>();
    binding->effect_sha256 = effect;
    binding->effect.guid = "guid-x";
    binding->effect.version = "3";
    for (std::size_t i = 0; i < knobs; ++i) binding->effect.knobs.push_back(knob(0, 10, 1, 2.0));
    for (std::size_t i = 0; i < switches; ++i) binding->effect.switches.emplace_back();
    if (switches > 1) binding->effect.switches[1].images[2] = orvex::catalog::Element{};
    if (switches > 0) binding->effect.switches[0].default_state = 1;
    return binding;
}

TEST(BoardNodes, entries_become_the_nodes_the_engine_accepts) {
    const std::string id = hash_of('a');
    const LibraryEffect plain{.id = id};
    orvex::pedalboard::Node node = new_effect_node(plain);
    EXPECT_EQ(node.abi, "auto");
    EXPECT_EQ(node.controlMapping.mode, ControlMappingMode::constructor_defaults);
    EXPECT_EQ(node.activeKnobs, 0);
    EXPECT_EQ(node.switches, (std::array<std::uint8_t, 5>{1, 1, 1, 1, 1}));

    const LibraryEffect bound_entry{.id = id, .binding = bound(id, 3, 2)};
    node = new_effect_node(bound_entry);
    EXPECT_EQ(node.catalogPresentation, (orvex::pedalboard::CatalogIdentity{"guid-x", "3"}));
    EXPECT_EQ(node.controlMapping.mode, ControlMappingMode::catalog_ranges);
    EXPECT_EQ(node.controlMapping.ranges.size(), 3u);
    EXPECT_EQ(node.activeKnobs, 0b111);
    EXPECT_FLOAT_EQ(node.knobs[0], 0.2f);
    EXPECT_FLOAT_EQ(node.knobs[3], 0.5f);
    EXPECT_EQ(node.switches, (std::array<std::uint8_t, 5>{1, 2, 1, 1, 1}));
    EXPECT_EQ(new_effect_node({.id = id, .binding = bound(id, 10, 0)}).activeKnobs, 1023);
    EXPECT_THROW(new_effect_node({.id = id, .binding = bound(id, 11, 0)}), std::invalid_argument);

    const std::string nam = std::string(renderers::nam_renderer_identity());
    const LibraryEffect model{.id = nam, .asset = orvex::appliance::AssetReference{0, hash_of('b'), "namb", 400}};
    node = new_effect_node(model);
    EXPECT_EQ(node.abi, "direct-v2");
    EXPECT_EQ(node.knobs[0], 1.0f);
    EXPECT_EQ(node.knobs[1], 0.5f);
    EXPECT_EQ(node.activeKnobs, 1023);
    EXPECT_EQ(node.assets, std::vector{*model.asset});
    EXPECT_EQ(error_of([&] { new_effect_node({.id = id, .asset = model.asset}); }), "Unrecognized model renderer identity");

    // Every node made here passes the graph's own rules.
    std::vector<orvex::pedalboard::Node> nodes = {new_effect_node(plain), new_effect_node(bound_entry),
                                                  new_effect_node(model)};
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].id = "n" + std::to_string(i);
    EXPECT_NO_THROW(orvex::pedalboard::Snapshot::create(nodes, 1, 256));
}

TEST(BoardNodes, entries_match_the_nodes_they_stand_for) {
    const std::string id = hash_of('a');
    const LibraryEffect plain{.id = id};
    const LibraryEffect bound_default{.id = id, .binding = bound(id, 2, 0), .default_binding = true};
    const LibraryEffect bound_other{.id = id, .binding = bound(id, 2, 0), .default_binding = false};
    const orvex::pedalboard::Node plain_node = new_effect_node(plain);
    const orvex::pedalboard::Node bound_node = new_effect_node(bound_default);

    EXPECT_TRUE(matches_node(plain, plain_node));
    EXPECT_TRUE(matches_node(bound_default, plain_node));
    EXPECT_FALSE(matches_node(bound_other, plain_node));
    EXPECT_TRUE(matches_node(bound_other, bound_node));
    EXPECT_FALSE(matches_node(plain, bound_node));

    // A catalog-ranges node without identity: matched through its own mapping.
    orvex::pedalboard::Node ranged = bound_node;
    ranged.catalogPresentation.reset();
    EXPECT_TRUE(matches_node(plain, ranged));
    EXPECT_TRUE(matches_node(bound_other, ranged));
    ranged.controlMapping.effectSha256 = hash_of('c');
    EXPECT_FALSE(matches_node(bound_other, ranged));

    orvex::pedalboard::Node other = plain_node;
    other.effectSha256 = hash_of('d');
    EXPECT_FALSE(matches_node(plain, other));
}

}  // namespace
}  // namespace orvex::plugin
