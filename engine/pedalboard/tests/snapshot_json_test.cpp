#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "graph_fixture.hpp"
#include "json/json.hpp"
#include "pedalboard/snapshot.hpp"

namespace {

using namespace orvex::pedalboard;
using namespace orvex::pedalboard::testing;
using orvex::appliance::ControlMappingMode;

int schema_of(const std::string& text) {
    return static_cast<int>(orvex::json::parse(text, 8).asObject().at("schemaVersion").asNumber());
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(SnapshotJson, writes_an_empty_graph_as_schema_1) {
    const auto empty = Snapshot::create({}, 1, 256);
    const std::string text = empty->to_json();
    EXPECT_EQ(text, R"({"blockFrames":256,"channels":1,"guestSampleRate":44100,"nodes":[],"schemaVersion":1})");
    EXPECT_EQ(*Snapshot::from_json(text), *empty);
}

TEST(SnapshotJson, writes_nodes_with_sorted_keys_and_widened_knobs) {
    Node n = node("drive");
    n.knobs[0] = 0.3f;
    n.knobs[1] = -0.0f;
    n.switches = {0, 1, 2, 0, 1};
    n.stomp = 1;
    n.bypass = true;
    n.assets = {untyped(6)};
    const std::string text = Snapshot::create({n}, 2, 128)->to_json();
    EXPECT_EQ(text,
              R"({"blockFrames":128,"channels":2,"guestSampleRate":44100,"nodes":[{"abi":"auto",)"
              R"("assets":[{"sha256":")" +
                  digest_c + R"(","slot":6}],"bypass":true,"effectSha256":")" + effect_a +
                  R"(","id":"drive","knobs":[0.30000001192092896,-0,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5],)"
                  R"("runtimeProfile":"compatibility-256-v1","stomp":1,"switches":[0,1,2,0,1]}],"schemaVersion":1})");
}

TEST(SnapshotJson, round_trips_each_schema_with_the_lowest_version_that_holds_the_graph) {
    Node plain = node("plain");
    plain.assets = {untyped(0), untyped(7)};
    Node model = native_nam_node("model");
    Node ir = node("ir", first_ir_renderer());
    ir.abi = "direct-v2";
    ir.assets = {typed(0, "ir", 8388608)};
    Node mapped = node("mapped");
    mapped.controlMapping = catalog_mapping(effect_a);
    mapped.activeKnobs = 9;
    mapped.catalogPresentation = CatalogIdentity{"guid-1", "2"};
    Node fewer = node("fewer");
    fewer.activeKnobs = 1022;
    Node defaults = node("defaults");
    defaults.controlMapping.mode = ControlMappingMode::constructor_defaults;

    struct Case {
        const char* name;
        std::vector<Node> nodes;
        int schema;
    };
    const std::vector<Case> cases = {
        {"untyped assets only", {plain, node("other")}, 1},
        {"one typed asset", {plain, ir}, 2},
        {"native NAM model", {model}, 2},
        {"active knobs 1022", {plain, fewer, model}, 3},
        {"catalog ranges", {mapped, ir}, 3},
        {"constructor defaults", {defaults}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = Snapshot::create(c.nodes, 2, 128);
        const std::string text = snapshot->to_json();
        EXPECT_EQ(schema_of(text), c.schema);
        const auto document = orvex::json::parse(text, 8);
        const auto& first = document.asObject().at("nodes").asArray().front().asObject();
        EXPECT_EQ(first.contains("controlMapping"), c.schema == 3);
        EXPECT_EQ(first.contains("activeKnobs"), c.schema == 3);

        const auto back = Snapshot::from_json(text);
        std::vector<Node> expected = c.nodes;
        for (auto& n : expected) n.catalogPresentation.reset();  // not part of the JSON
        EXPECT_EQ(back->nodes(), expected);
        EXPECT_EQ(back->channels(), 2);
        EXPECT_EQ(back->blockFrames(), 128);
        EXPECT_EQ(back->to_json(), text);
    }
}

TEST(SnapshotJson, round_trips_generated_graphs) {
    std::mt19937 random(20261215);
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    const char* kinds[] = {"ir", "nam", "namb", "asset", "other"};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<Node> nodes;
        const unsigned count = pick(6);
        for (unsigned i = 0; i < count; ++i) {
            Node n = node("n" + std::to_string(i));
            for (auto& knob : n.knobs) knob = std::uniform_real_distribution<float>(0.0f, 1.0f)(random);
            for (auto& state : n.switches) state = static_cast<std::uint8_t>(pick(3));
            n.stomp = static_cast<std::uint8_t>(pick(3));
            n.bypass = pick(2) == 1;
            const unsigned assets = pick(4);
            for (unsigned a = 0; a < assets; ++a) {
                if (pick(2) == 0) {
                    n.assets.push_back(untyped(static_cast<std::uint8_t>(5 + a)));
                } else {
                    n.assets.push_back(typed(static_cast<std::uint8_t>(a), kinds[pick(5)], 1 + random() % 268435456));
                }
            }
            if (pick(3) == 0) {
                n.controlMapping = catalog_mapping(effect_a, "g" + std::to_string(pick(100)), "");
                n.controlMapping.ranges[1].maximum = std::uniform_real_distribution<float>(-11.0f, 1e30f)(random);
                n.activeKnobs = static_cast<std::uint16_t>(pick(2) == 0 ? 9 : 8);
            } else if (pick(4) == 0) {
                n.activeKnobs = static_cast<std::uint16_t>(pick(1024));
            }
            nodes.push_back(std::move(n));
        }
        const auto snapshot =
            Snapshot::create(nodes, static_cast<std::uint8_t>(1 + pick(2)), static_cast<std::uint16_t>(1 + pick(256)));
        const std::string text = snapshot->to_json();
        const auto back = Snapshot::from_json(text);
        EXPECT_EQ(*back, *snapshot);
        EXPECT_EQ(back->to_json(), text);
    }
}

TEST(SnapshotJson, reading_applies_its_rules_in_order) {
    const std::string v1 = Snapshot::create({node("a")}, 1, 256)->to_json();
    Node typed_node = node("a");
    typed_node.assets = {typed(0, "ir")};
    const std::string v2 = Snapshot::create({typed_node}, 1, 256)->to_json();
    Node three = node("a");
    three.activeKnobs = 1022;
    three.assets = {untyped(1)};
    const std::string v3 = Snapshot::create({three}, 1, 256)->to_json();
    const std::string knobs = R"("knobs":[0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5])";
    const std::string switches = R"("switches":[1,1,1,1,1])";
    const std::string typed_asset = R"({"kind":"ir","sha256":")" + digest_c + R"(","sizeBytes":1000,"slot":0})";
    const std::string untyped_asset = R"({"sha256":")" + digest_c + R"(","slot":1})";
    const auto node_begin = v1.find(R"("nodes":[)") + 9;
    const std::string node_text = v1.substr(node_begin, v1.rfind("],") - node_begin);
    std::string sixty_five_nodes;
    for (int i = 0; i < 65; ++i) sixty_five_nodes += std::string(i ? "," : "") + node_text;

    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"schema 1", v1, "accepted"},
        {"schema 2", v2, "accepted"},
        {"schema 3", v3, "accepted"},
        {"too large before parsing", std::string(262145, '{'), "graph state exceeds the supported size"},
        {"too large even when valid", v1 + std::string(262145 - v1.size(), ' '),
         "graph state exceeds the supported size"},
        {"largest text", v1 + std::string(262144 - v1.size(), ' '), "accepted"},
        {"depth 8", replaced(v1, R"("assets":[])", R"("assets":[[[[[[]]]]]])"), "std::bad_variant_access"},
        {"depth 9", replaced(v1, R"("assets":[])", R"("assets":[[[[[[[]]]]]]])"), "maximum nesting depth exceeded"},
        {"unknown top-level key", replaced(v1, R"("channels")", R"("x":1,"channels")"),
         "unknown or missing graph field"},
        {"misspelled top-level key", replaced(v1, R"("channels")", R"("channel")"), "missing graph field"},
        {"schema 4", replaced(v1, R"("schemaVersion":1)", R"("schemaVersion":4)"), "graph integer out of range"},
        {"schema 0", replaced(v1, R"("schemaVersion":1)", R"("schemaVersion":0)"), "unsupported graph schema"},
        {"schema 2.0", replaced(v1, R"("schemaVersion":1)", R"("schemaVersion":2.0)"),
         "graph integer must use canonical unsigned syntax"},
        {"schema 1e0", replaced(v1, R"("schemaVersion":1)", R"("schemaVersion":1e0)"),
         "graph integer must use canonical unsigned syntax"},
        {"guest rate 48000", replaced(v1, "44100", "48000"), "graph integer out of range"},
        {"guest rate 22050", replaced(v1, "44100", "22050"), "unsupported graph guest rate"},
        {"65 nodes", replaced(v1, node_text, sixty_five_nodes), "too many graph nodes"},
        {"node with an unknown key", replaced(v1, R"("bypass":false)", R"("bypass":false,"x":0)"),
         "unknown or missing graph field"},
        {"node without bypass", replaced(v1, R"("bypass":false,)", ""), "unknown or missing graph field"},
        {"node with a misspelled key", replaced(v1, R"("bypass":false)", R"("bypas":false)"), "missing graph field"},
        {"schema 3 node without a mapping", replaced(v1, R"("schemaVersion":1)", R"("schemaVersion":3)"),
         "unknown or missing graph field"},
        {"schema 1 node with a mapping", replaced(v3, R"("schemaVersion":3)", R"("schemaVersion":1)"),
         "unknown or missing graph field"},
        {"id of the wrong kind", replaced(v1, R"("id":"a")", R"("id":7)"), "std::bad_variant_access"},
        {"mapping errors pass through", replaced(v3, "legacy-raw-pass", "raw"), "Unknown control mapping mode"},
        {"active knobs 1024", replaced(v3, R"("activeKnobs":1022)", R"("activeKnobs":1024)"),
         "graph integer out of range"},
        {"nine knobs", replaced(v1, knobs, R"("knobs":[0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5])"),
         "incomplete graph controls"},
        {"six switches", replaced(v1, switches, R"("switches":[1,1,1,1,1,1])"), "incomplete graph controls"},
        {"knob 1.5", replaced(v1, knobs, R"("knobs":[0.5,0.5,1.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5])"), "invalid graph knob"},
        {"knob -0", replaced(v1, knobs, R"("knobs":[-0,0,1,1e-1,0.5,0.5,0.5,0.5,0.5,0.5])"), "accepted"},
        {"knob as text", replaced(v1, knobs, R"("knobs":["0.5",0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5])"),
         "std::bad_variant_access"},
        {"switch 1.0", replaced(v1, switches, R"("switches":[1,1.0,1,1,1])"),
         "graph integer must use canonical unsigned syntax"},
        {"switch 3", replaced(v1, switches, R"("switches":[1,1,3,1,1])"), "graph integer out of range"},
        {"stomp 3", replaced(v1, R"("stomp":2)", R"("stomp":3)"), "graph integer out of range"},
        {"bypass as a number", replaced(v1, R"("bypass":false)", R"("bypass":0)"), "std::bad_variant_access"},
        {"nine assets", replaced(v1, R"("assets":[])", R"("assets":[0,0,0,0,0,0,0,0,0])"), "too many graph assets"},
        {"typed asset under schema 1", replaced(v1, R"("assets":[])", "\"assets\":[" + typed_asset + "]"),
         "Typed assets require graph schema 2 or newer"},
        {"typed asset in slot 5", replaced(v2, R"("slot":0)", R"("slot":5)"), "graph integer out of range"},
        {"untyped asset in slot 5", replaced(v3, R"("slot":1)", R"("slot":5)"), "accepted"},
        {"untyped asset in slot 8", replaced(v3, R"("slot":1)", R"("slot":8)"), "graph integer out of range"},
        {"untyped asset with a size", replaced(v3, R"("slot":1)", R"("sizeBytes":0,"slot":1)"),
         "unknown or missing graph field"},
        {"typed asset without a size", replaced(v2, R"("sizeBytes":1000,)", ""), "unknown or missing graph field"},
        {"typed asset of 256 MiB", replaced(v2, "1000", "268435456"), "accepted"},
        {"typed asset over 256 MiB", replaced(v2, "1000", "268435457"), "graph integer out of range"},
        {"untyped asset in schema 2", replaced(v2, typed_asset, typed_asset + "," + untyped_asset), "accepted"},
        {"channels 3", replaced(v1, R"("channels":1)", R"("channels":3)"), "graph integer out of range"},
        {"channels 0 reaches the graph rules", replaced(v1, R"("channels":1)", R"("channels":0)"),
         "graph supports mono or independent dual mono"},
        {"block frames 257", replaced(v1, R"("blockFrames":256)", R"("blockFrames":257)"),
         "graph integer out of range"},
        {"graph rules apply", replaced(v1, R"("id":"a")", R"("id":"a b")"), "invalid or duplicate graph node ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { Snapshot::from_json(c.text); }), c.expected);
    }
}

TEST(SnapshotJson, reports_parse_errors_as_parse_errors) {
    EXPECT_THROW(Snapshot::from_json("{"), orvex::json::ParseError);
    EXPECT_THROW(Snapshot::from_json("[]"), std::bad_variant_access);
    EXPECT_THROW(Snapshot::from_json(std::string(262145, ' ')), std::invalid_argument);
}

}  // namespace
