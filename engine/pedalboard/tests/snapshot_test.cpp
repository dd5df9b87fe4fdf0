#include "pedalboard/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph_fixture.hpp"

namespace {

using namespace orvex::pedalboard;
using namespace orvex::pedalboard::testing;
using orvex::appliance::ControlMappingMode;

struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::uint8_t channels;
    std::uint16_t frames;
    std::string expected;  // "accepted" or the message
};

std::vector<Node> one(const std::function<void(Node&)>& change) {
    Node n = node("n1");
    change(n);
    return {n};
}

std::vector<Node> many(std::size_t count, const Node& prototype) {
    std::vector<Node> nodes(count, prototype);
    for (std::size_t i = 0; i < count; ++i) nodes[i].id = "n" + std::to_string(i);
    return nodes;
}

TEST(SnapshotCreate, applies_every_rule_in_order) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::string cabinet_ir = "Pedal 3 is a Cabinet IR and needs a .wav impulse response.";
    const std::string nam_pedal = "Pedal 1 is a NAM pedal and needs a .nam or .namb model.";
    const std::string native_nam =
        "native NAM profile requires the exact internal renderer and one typed slot-0 NAM asset";
    Node broken = node("bad id", "XYZ");  // breaks several rules; only the first may be reported
    broken.knobs[0] = 2.0f;

    std::vector<Case> cases = {
        {"empty graph", {}, 1, 256, "accepted"},
        {"0 channels", {}, 0, 256, "graph supports mono or independent dual mono"},
        {"3 channels", {}, 3, 256, "graph supports mono or independent dual mono"},
        {"channels before block size", {}, 3, 0, "graph supports mono or independent dual mono"},
        {"0 frames", {}, 2, 0, "invalid graph engine block size"},
        {"257 frames", {}, 2, 257, "invalid graph engine block size"},
        {"65 nodes before any node", std::vector<Node>(65, broken), 1, 1, "too many graph nodes"},
        {"64 nodes", many(64, node("x")), 2, 1, "accepted"},
        {"empty id", one([](Node& n) { n.id.clear(); }), 1, 256, "invalid or duplicate graph node ID"},
        {"id of 64", one([](Node& n) { n.id = std::string(63, 'z') + "_"; }), 1, 256, "accepted"},
        {"id of 65", one([](Node& n) { n.id = std::string(65, 'z'); }), 1, 256, "invalid or duplicate graph node ID"},
        {"id with a space", one([](Node& n) { n.id = "a b"; }), 1, 256, "invalid or duplicate graph node ID"},
        {"id with a dot", one([](Node& n) { n.id = "a.b"; }), 1, 256, "invalid or duplicate graph node ID"},
        {"ids a and a", {node("a"), node("a")}, 1, 256, "invalid or duplicate graph node ID"},
        {"ids a and A", {node("a"), node("A")}, 1, 256, "accepted"},
        {"id checked first", {broken}, 1, 256, "invalid or duplicate graph node ID"},
        {"upper-case effect", one([](Node& n) { n.effectSha256 = std::string(64, 'A'); }), 1, 256,
         "invalid graph effect identity"},
        {"abi direct-v1", one([](Node& n) { n.abi = "direct-v1"; }), 1, 256, "invalid graph effect identity"},
        {"abi faust", one([](Node& n) { n.abi = "faust"; }), 1, 256, "accepted"},
        {"presentation with empty guid", one([](Node& n) {
             n.catalogPresentation = CatalogIdentity{"", "1"};
         }),
         1, 256, "invalid catalog presentation identity"},
        {"presentation with control byte", one([](Node& n) {
             n.catalogPresentation = CatalogIdentity{"g", std::string("1\x1f")};
         }),
         1, 256, "invalid catalog presentation identity"},
        {"presentation with UTF-8", one([](Node& n) {
             n.catalogPresentation = CatalogIdentity{"gu\xC3\xA9", ""};
         }),
         1, 256, "accepted"},
        {"mapping errors pass through", one([](Node& n) { n.controlMapping.catalogGuid = "g"; }), 1, 256,
         "Raw control policy contains catalog ranges"},
        {"mapping against the node's mask", one([](Node& n) { n.controlMapping = catalog_mapping(effect_a); }), 1, 256,
         "Active knob is outside published ranges"},
        {"catalog mapping with its mask", one([](Node& n) {
             n.controlMapping = catalog_mapping(effect_a);
             n.activeKnobs = 9;
         }),
         1, 256, "accepted"},
        {"presentation equal to the mapping", one([](Node& n) {
             n.controlMapping = catalog_mapping(effect_a);
             n.activeKnobs = 9;
             n.catalogPresentation = CatalogIdentity{"guid-1", "2"};
         }),
         1, 256, "accepted"},
        {"presentation differs from the mapping", one([](Node& n) {
             n.controlMapping = catalog_mapping(effect_a);
             n.activeKnobs = 9;
             n.catalogPresentation = CatalogIdentity{"guid-1", "3"};
         }),
         1, 256, "Catalog presentation differs from the frozen control mapping"},
        {"presentation without a catalog mapping", one([](Node& n) {
             n.catalogPresentation = CatalogIdentity{"x", "y"};
         }),
         1, 256, "accepted"},
        {"NAM renderer with fewer knobs", one([](Node& n) {
             n.effectSha256 = nam_renderer();
             n.activeKnobs = 1022;
         }),
         1, 256, "Internal model renderers retain their normalized control contract"},
        {"IR renderer with constructor defaults", one([](Node& n) {
             n.effectSha256 = second_ir_renderer();
             n.controlMapping.mode = ControlMappingMode::constructor_defaults;
         }),
         1, 256, "Internal model renderers retain their normalized control contract"},
        {"other effect with fewer knobs", one([](Node& n) { n.activeKnobs = 0; }), 1, 256, "accepted"},
        {"unknown profile", one([](Node& n) { n.runtimeProfile = "compatibility-128-v1"; }), 1, 256,
         "unsupported graph runtime profile"},
        {"knobs 1.0 and -0.0", one([](Node& n) {
             n.knobs[0] = 1.0f;
             n.knobs[9] = -0.0f;
         }),
         1, 256, "accepted"},
        {"knob 1.0000001", one([](Node& n) { n.knobs[4] = 1.0000001f; }), 1, 256, "invalid graph knob"},
        {"knob -0.0001", one([](Node& n) { n.knobs[4] = -0.0001f; }), 1, 256, "invalid graph knob"},
        {"knob infinity", one([&](Node& n) { n.knobs[4] = inf; }), 1, 256, "invalid graph knob"},
        {"knob NaN", one([](Node& n) { n.knobs[4] = std::nanf(""); }), 1, 256, "invalid graph knob"},
        {"switch 3", one([](Node& n) { n.switches[4] = 3; }), 1, 256, "invalid graph switch"},
        {"switches 0 and 2", one([](Node& n) {
             n.switches = {0, 2, 0, 2, 1};
         }),
         1, 256, "accepted"},
        {"stomp 3", one([](Node& n) { n.stomp = 3; }), 1, 256, "invalid graph stomp"},
        {"nine assets", one([](Node& n) {
             for (std::uint8_t s = 0; s < 8; ++s) n.assets.push_back(untyped(s));
             n.assets.push_back(untyped(0));
         }),
         1, 256, "too many graph assets"},
        {"eight untyped assets", one([](Node& n) {
             for (std::uint8_t s = 0; s < 8; ++s) n.assets.push_back(untyped(s));
         }),
         1, 256, "accepted"},
        {"asset in slot 8", one([](Node& n) { n.assets = {untyped(8)}; }), 1, 256,
         "invalid or duplicate graph asset slot"},
        {"two assets in slot 3", one([](Node& n) {
             n.assets = {untyped(3), typed(3, "ir")};
         }),
         1, 256, "invalid or duplicate graph asset slot"},
        {"upper-case asset digest", one([](Node& n) {
             n.assets = {untyped(0)};
             n.assets[0].sha256 = std::string(64, 'C');
         }),
         1, 256, "invalid or duplicate graph asset slot"},
        {"untyped asset with a size", one([](Node& n) {
             n.assets = {untyped(1)};
             n.assets[0].size_bytes = 1;
         }),
         1, 256, "Untyped legacy asset has a byte size"},
        {"untyped asset for a renderer", one([](Node& n) {
             n.effectSha256 = nam_renderer();
             n.assets = {untyped(0)};
         }),
         1, 256, "accepted"},
        {"any kind for another effect", one([](Node& n) { n.assets = {typed(0, "whatever")}; }), 1, 256, "accepted"},
        {"IR renderer of the third node given a model",
         {node("a"), node("b"),
          [] {
              Node n = node("c", first_ir_renderer());
              n.assets = {typed(0, "nam")};
              return n;
          }()},
         1,
         256,
         cabinet_ir},
        {"NAM renderer given an impulse response", one([](Node& n) {
             n.effectSha256 = nam_renderer();
             n.assets = {typed(0, "ir")};
         }),
         1, 256, nam_pedal},
        {"IR renderer given an impulse response", one([](Node& n) {
             n.effectSha256 = first_ir_renderer();
             n.abi = "direct-v2";
             n.assets = {typed(0, "ir")};
         }),
         1, 256, "accepted"},
        {"native NAM node", {native_nam_node("n")}, 1, 256, "accepted"},
        {"native NAM with a namb model",
         {[] {
             Node n = native_nam_node("n");
             n.assets[0].kind = "namb";
             return n;
         }()},
         1,
         256,
         "accepted"},
        {"native NAM with the model in slot 1",
         {[] {
             Node n = native_nam_node("n");
             n.assets[0].slot = 1;
             return n;
         }()},
         1,
         256,
         native_nam},
        {"native NAM with an untyped model",
         {[] {
             Node n = native_nam_node("n");
             n.assets = {untyped(0)};
             return n;
         }()},
         1,
         256,
         native_nam},
        {"native NAM with abi auto",
         {[] {
             Node n = native_nam_node("n");
             n.abi = "auto";
             return n;
         }()},
         1,
         256,
         native_nam},
        {"native NAM without assets",
         {[] {
             Node n = native_nam_node("n");
             n.assets.clear();
             return n;
         }()},
         1,
         256,
         native_nam},
        {"native NAM for another effect",
         {[] {
             Node n = native_nam_node("n");
             n.effectSha256 = effect_a;
             return n;
         }()},
         1,
         256,
         native_nam},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { Snapshot::create(c.nodes, c.channels, c.frames); }), c.expected);
    }
}

TEST(SnapshotCreate, throws_incompatible_model_asset_for_a_renderer_given_the_wrong_kind) {
    Node ir = node("ir", second_ir_renderer());
    ir.assets = {typed(0, "namb")};
    EXPECT_THROW(Snapshot::create({node("a"), ir}, 1, 128), IncompatibleModelAsset);
    EXPECT_THROW(Snapshot::create({node("a")}, 1, 0), std::invalid_argument);
}

TEST(SnapshotCreate, refuses_what_the_graph_json_cannot_carry_with_the_readers_message) {
    // Typed assets are read back from slots 0 to 4 and up to 256 MiB only.
    const auto with_asset = [](orvex::appliance::AssetReference asset) {
        Node n = node("n");
        n.assets = {asset};
        return std::vector<Node>{n};
    };
    for (std::uint8_t slot : {5, 6, 7}) {
        SCOPED_TRACE(static_cast<int>(slot));
        EXPECT_EQ(refusal([&] { Snapshot::create(with_asset(typed(slot, "ir")), 1, 256); }),
                  "graph integer out of range");
        EXPECT_EQ(refusal([&] { Snapshot::create(with_asset(untyped(slot)), 1, 256); }), "accepted");
    }
    EXPECT_EQ(refusal([&] { Snapshot::create(with_asset(typed(0, "asset", 268435457)), 1, 256); }),
              "graph integer out of range");
    // The reader's limit is what decides, before the graph model's own slot rule.
    EXPECT_EQ(refusal([&] { Snapshot::create(with_asset(typed(9, "ir")), 1, 256); }), "graph integer out of range");

    const auto largest = Snapshot::create(with_asset(typed(4, "asset", 268435456)), 1, 256);
    EXPECT_EQ(*Snapshot::from_json(largest->to_json()), *largest);
}

TEST(SnapshotCreate, refuses_a_graph_whose_text_the_reader_would_refuse_as_too_large) {
    Node n = node("n");
    n.assets = {typed(0, std::string(300000, 'k'))};
    EXPECT_EQ(refusal([&] { Snapshot::create({n}, 1, 256); }), "graph state exceeds the supported size");

    // Up to the bound the long kind is kept and reads back.
    n.assets[0].kind = std::string(200000, 'k');
    const auto snapshot = Snapshot::create({n}, 1, 256);
    EXPECT_EQ(*Snapshot::from_json(snapshot->to_json()), *snapshot);
}

TEST(SnapshotCreate, keeps_the_values_it_was_given) {
    Node n = native_nam_node("amp");
    n.knobs[2] = 0.25f;
    n.bypass = true;
    n.catalogPresentation = CatalogIdentity{"g", ""};
    const auto snapshot = Snapshot::create({node("first"), n}, 2, 64);
    ASSERT_EQ(snapshot->nodes().size(), 2u);
    EXPECT_EQ(snapshot->nodes()[0].id, "first");
    EXPECT_EQ(snapshot->nodes()[1], n);
    EXPECT_EQ(snapshot->channels(), 2);
    EXPECT_EQ(snapshot->blockFrames(), 64);
}

}  // namespace
