/*
 * Checks which boards Preset accepts, which schema number it writes for them and which texts it
 * reads. Small helpers build nodes, graphs and slot tables; table tests then feed create with
 * faulty arguments and from_json with edited copies of one base document. Several rows break two
 * rules at once and so fix the order of the checks as well as the messages. The last test sends
 * random boards through to_json and from_json and demands equal presets and identical text.
 */
#include "app/model/preset.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/model/tests/test_support.hpp"

namespace orvex::pedalboard {
namespace {

using namespace model::testing;

// Gives a 64-character lower-case hex string that differs only in its last digit: 2 yields e, 62
// zeros and 2. The digit is n modulo 10, so 1 and 11 give the same hash.
std::string effect_hash(int n) {
  std::string hash(64, '0');
  hash[63] = static_cast<char>('0' + n % 10);
  hash[0] = 'e';
  return hash;
}

Node node(std::string id, int n = 1) {
  Node result;
  result.id = std::move(id);
  result.effectSha256 = effect_hash(n);
  return result;
}

std::shared_ptr<const Snapshot> graph(std::vector<Node> nodes) { return Snapshot::create(std::move(nodes), 1, 256); }

// Slots not named in the list stay empty, which means unassigned. The ids are copied into strings
// here, so a pointer into a temporary string only has to live until the call returns.
Preset::Slots slots(std::initializer_list<std::pair<std::size_t, const char*>> assigned) {
  Preset::Slots result;
  for (const auto& [index, id] : assigned) result[index] = id;
  return result;
}

// Two nodes, the first with a catalog identity: written as schema 3.
Preset base_preset() {
  std::vector<Node> nodes = {node("amp", 1), node("delay-2", 2)};
  nodes[0].catalogPresentation = CatalogIdentity{"guid-amp", "1.0"};
  // Both trims are exact in binary, so the written text is short and predictable: -3.5 and 2.
  return Preset::create(graph(nodes), slots({{0, "amp"}, {1, "delay-2"}}), "Board", -3.5f, 2.0f);
}

json::Value base_document() { return json::parse(base_preset().to_json(), 32); }

// Parses the written text again, so it reports the schema that to_json chose for the preset, not
// one that the preset was read from.
std::uint64_t schema_of(const Preset& preset) {
  return static_cast<std::uint64_t>(json::parse(preset.to_json(), 32).asObject().at("schemaVersion").asNumber());
}

// The order is graph, name, trims, the slots themselves, then a slot for every node. The row
// without a graph also has an empty name and a NaN trim, and still gets the graph message. In the
// last row "x y" is a bad id and node b has no slot, and the bad id is reported.
TEST(Preset, create_checks_its_rules_in_order) {
  struct Case {
    const char* name;
    std::shared_ptr<const Snapshot> graph;
    Preset::Slots slots;
    std::string name_text;
    float input;
    float output;
    Outcome outcome;
  };
  const auto two = graph({node("a"), node("b", 2)});
  const auto ab = slots({{0, "a"}, {1, "b"}});
  // NaN compares false with both -60 and 18, so a test that only asks whether a trim lies outside
  // the range would let it pass. It therefore has its own row.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Limits are tried on both sides: names of 128 and 129 bytes, slot ids of 64 and 65 characters,
  // trims at -60 and 18 and just beyond. A slot may name a node that is not on the board, but a
  // node on the board must have a slot.
  const Case cases[] = {
      {"valid", two, ab, "Board", 0, 0, accepted()},
      {"no graph", nullptr, ab, "", nan, 0, refused("preset has no graph")},
      {"empty name", two, ab, "", 0, 0, refused("invalid preset name")},
      {"name 128", two, ab, std::string(128, 'n'), 0, 0, accepted()},
      {"name 129", two, ab, std::string(129, 'n'), 0, 0, refused("invalid preset name")},
      {"name tab", two, ab, "a\tb", 0, 0, refused("invalid preset name")},
      {"name DEL", two, ab, "a\x7f", 0, 0, refused("invalid preset name")},
      {"name UTF-8", two, ab, "Br\xc3\xbc" "cke \xe9\x9f\xb3", 0, 0, accepted()},
      {"name before trim", two, ab, "", nan, 0, refused("invalid preset name")},
      {"trims at the limits", two, ab, "B", -60.0f, 18.0f, accepted()},
      {"input below -60", two, ab, "B", -60.001f, 0, refused("invalid preset master trim")},
      {"output above 18", two, ab, "B", 0, 18.001f, refused("invalid preset master trim")},
      {"trim NaN", two, ab, "B", nan, 0, refused("invalid preset master trim")},
      {"trim infinite", two, ab, "B", 0, -inf, refused("invalid preset master trim")},
      {"trim before slot", two, slots({{0, "a"}, {1, "a"}}), "B", nan, 0, refused("invalid preset master trim")},
      {"duplicate slot", two, slots({{0, "a"}, {1, "b"}, {40, "a"}}), "B", 0, 0, refused("invalid or duplicate preset automation slot")},
      {"slot 65 characters", two, slots({{0, "a"}, {1, "b"}, {2, std::string(65, 'x').c_str()}}), "B", 0, 0,
       refused("invalid or duplicate preset automation slot")},
      {"slot 64 characters", two, slots({{0, "a"}, {1, "b"}, {2, std::string(64, 'x').c_str()}}), "B", 0, 0, accepted()},
      {"slot with a dot", two, slots({{0, "a"}, {1, "b"}, {2, "c.d"}}), "B", 0, 0, refused("invalid or duplicate preset automation slot")},
      {"slot for a node not on the board", two, slots({{0, "a"}, {1, "b"}, {63, "elsewhere"}}), "B", 0, 0, accepted()},
      {"node without a slot", two, slots({{0, "a"}}), "B", 0, 0, refused("preset node has no automation slot")},
      {"bad slot before missing node", two, slots({{0, "a"}, {5, "x y"}}), "B", 0, 0, refused("invalid or duplicate preset automation slot")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome([&] { Preset::create(c.graph, c.slots, c.name_text, c.input, c.output); }, c.outcome);
  }
}

TEST(Preset, eight_slot_form_leaves_the_rest_free_and_holds_at_most_eight_nodes) {
  Preset::ShortSlots eight;
  std::vector<Node> nodes;
  for (int i = 0; i < 8; ++i) {
    nodes.push_back(node("n" + std::to_string(i), i));
    // Fills the slots in reverse, n0 in slot 7 down to n7 in slot 0, so slot order cannot be
    // confused with node order.
    eight[static_cast<std::size_t>(7 - i)] = "n" + std::to_string(i);
  }
  const Preset preset = Preset::create(graph(nodes), eight, "Eight", 0, 0);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(preset.automation_slots()[i], eight[i]);
  for (std::size_t i = 8; i < 64; ++i) EXPECT_EQ(preset.automation_slots()[i], "");
  EXPECT_EQ(schema_of(preset), 2u);
  EXPECT_EQ(Preset::from_json(preset.to_json()), preset);

  nodes.push_back(node("n8", 8));
  // The short form has no ninth place, so n8 cannot be given a slot and create refuses the board.
  expect_outcome([&] { Preset::create(graph(nodes), eight, "Nine", 0, 0); }, refused("preset node has no automation slot"));
  Preset::Slots all;
  std::copy(eight.begin(), eight.end(), all.begin());
  // Index 8 is the first one outside the short form. Using it makes the writer list all 64 slots,
  // hence schema 5 below.
  all[8] = "n8";
  const Preset nine = Preset::create(graph(nodes), all, "Nine", 0, 0);
  EXPECT_EQ(schema_of(nine), 5u);
  EXPECT_EQ(Preset::from_json(nine.to_json()), nine);
  // None of the nine nodes has a slot here either, yet the repeated "a" is reported, because the
  // slots are checked before the nodes are matched to them.
  expect_outcome([&] { Preset::create(graph(nodes), Preset::ShortSlots{"a", "a"}, "N", 0, 0); },
                 refused("invalid or duplicate preset automation slot"));
}

TEST(Preset, writes_the_lowest_schema_that_holds_the_board) {
  // No identities, default controls: schema 2 with six members.
  Preset plain = Preset::create(graph({node("a")}), slots({{0, "a"}}), "P", 0, 0);
  EXPECT_EQ(schema_of(plain), 2u);
  EXPECT_EQ(json::parse(plain.to_json(), 32).asObject().size(), 6u);
  EXPECT_EQ(plain.to_json().find("catalogBindings"), std::string::npos);

  EXPECT_EQ(schema_of(base_preset()), 3u);

  // A narrowed knob mask needs schema 4, which may carry no bindings at all.
  std::vector<Node> masked = {node("a")};
  // 1022 is 1023 minus 1: of the ten knob bits, only bit 0 is cleared.
  masked[0].activeKnobs = 1022;
  const Preset four = Preset::create(graph(masked), slots({{0, "a"}}), "P", 0, 0);
  EXPECT_EQ(schema_of(four), 4u);
  EXPECT_NE(four.to_json().find("\"catalogBindings\":{}"), std::string::npos);
  EXPECT_EQ(Preset::from_json(four.to_json()), four);

  // Assigning slot 8 writes 64 slots under schema 5; clearing it goes back to 8.
  Preset::Slots wide = slots({{0, "a"}, {8, "spare"}});
  // The id "spare" belongs to no node. An assigned slot past index 7 is enough to need the 64-slot
  // form, whether or not the board uses it.
  const Preset five = Preset::create(graph({node("a")}), wide, "P", 0, 0);
  EXPECT_EQ(schema_of(five), 5u);
  EXPECT_EQ(json::parse(five.to_json(), 32).asObject().at("automationSlots").asArray().size(), 64u);
  wide[8].clear();
  const Preset back = Preset::create(graph({node("a")}), wide, "P", 0, 0);
  EXPECT_EQ(schema_of(back), 2u);
  EXPECT_EQ(json::parse(back.to_json(), 32).asObject().at("automationSlots").asArray().size(), 8u);
}

// Pins the text byte for byte: members in alphabetical order, no spaces, and the graph inserted
// exactly as its own to_json writes it. Only amp has a catalog identity, so delay-2 gets no entry
// among the bindings. The slot list stops at eight entries, with the free ones as empty strings.
TEST(Preset, writes_compact_text_with_the_graph_embedded) {
  const Preset preset = base_preset();
  const std::string text = preset.to_json();
  const std::string expected =
      "{\"automationSlots\":[\"amp\",\"delay-2\",\"\",\"\",\"\",\"\",\"\",\"\"],"
      "\"catalogBindings\":{\"amp\":{\"guid\":\"guid-amp\",\"version\":\"1.0\"}},"
      "\"graph\":" + preset.graph()->to_json() + ",\"inputGainDb\":-3.5,\"name\":\"Board\",\"outputGainDb\":2,"
      "\"schemaVersion\":3}";
  EXPECT_EQ(text, expected);
}

// Schema 1 has four members, schema 2 adds the two trims, and schemas 3 to 5 add the bindings for
// seven in all. Schema 3 refuses an empty set of bindings, while 4 and 5 allow it; 65 are too many
// for all three. Slots number 64 in schema 5 and 8 in the others.
TEST(Preset, reads_exactly_the_members_of_each_schema) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    Outcome outcome;
  };
  // Takes the base document from seven members down to the four of schema 1. The row that adds a
  // trim back therefore has five and is refused.
  const auto schema1 = [](json::Value& d) {
    set(d, {"schemaVersion"}, 1);
    erase(d, {"inputGainDb"});
    erase(d, {"outputGainDb"});
    erase(d, {"catalogBindings"});
  };
  // The names n0 to n64 match no node on the base board. The rows still expect the count message,
  // so the number of bindings is tested before any of them is matched to a node.
  const auto many_bindings = [](json::Value& d) {
    json::Object bindings;
    for (int i = 0; i < 65; ++i) bindings.emplace("n" + std::to_string(i), json::Object{{"guid", "g"}, {"version", ""}});
    set(d, {"catalogBindings"}, std::move(bindings));
  };
  // Lengthens the list from 8 to 64 entries and keeps amp and delay-2 in front, so each node still
  // has its slot and only the length changes.
  const auto wide = [](json::Value& d) {
    json::Array& listed = at(d, {"automationSlots"}).asArray();
    listed.resize(64, json::Value(""));
  };
  // Rows with two faults fix the order of the checks: members before the schema number, input trim
  // before output trim, trims before the slot count, and the type of the name before the contents
  // of the slots. Numbers given as raw text keep their spelling, so 3.0 is refused although it
  // equals 3.
  const Case cases[] = {
      {"as written", [](json::Value&) {}, accepted()},
      {"schema 1 with four members", schema1, accepted()},
      {"schema 1 with a trim", [&](json::Value& d) { schema1(d); set(d, {"inputGainDb"}, 0); }, refused("unknown or missing preset fields")},
      {"schema 2 with bindings", [](json::Value& d) { set(d, {"schemaVersion"}, 2); }, refused("unknown or missing preset fields")},
      {"schema 2 with six members", [](json::Value& d) { set(d, {"schemaVersion"}, 2); erase(d, {"catalogBindings"}); }, accepted()},
      {"schema 3 without bindings", [](json::Value& d) { erase(d, {"catalogBindings"}); }, refused("unknown or missing preset fields")},
      {"schema 3 with empty bindings", [](json::Value& d) { set(d, {"catalogBindings"}, json::Object{}); }, refused("invalid preset catalog binding count")},
      {"schema 4 with empty bindings", [](json::Value& d) { set(d, {"schemaVersion"}, 4); set(d, {"catalogBindings"}, json::Object{}); }, accepted()},
      {"schema 5 with empty bindings", [&](json::Value& d) { set(d, {"schemaVersion"}, 5); wide(d); set(d, {"catalogBindings"}, json::Object{}); }, accepted()},
      {"65 bindings, schema 3", many_bindings, refused("invalid preset catalog binding count")},
      {"65 bindings, schema 4", [&](json::Value& d) { set(d, {"schemaVersion"}, 4); many_bindings(d); }, refused("invalid preset catalog binding count")},
      {"65 bindings, schema 5", [&](json::Value& d) { set(d, {"schemaVersion"}, 5); wide(d); many_bindings(d); }, refused("invalid preset catalog binding count")},
      {"schema 5 with 8 slots", [](json::Value& d) { set(d, {"schemaVersion"}, 5); }, refused("preset has the wrong number of automation slots for its schema")},
      {"schema 4 with 64 slots", [&](json::Value& d) { set(d, {"schemaVersion"}, 4); wide(d); }, refused("preset has the wrong number of automation slots for its schema")},
      {"slot entry a number", [](json::Value& d) { set(d, {"automationSlots", std::size_t{3}}, 3); }, type_error()},
      {"slots not an array", [](json::Value& d) { set(d, {"automationSlots"}, "amp"); }, type_error()},
      {"extra member", [](json::Value& d) { set(d, {"comment"}, "x"); }, refused("unknown or missing preset fields")},
      {"graph missing", [](json::Value& d) { erase(d, {"graph"}); }, refused("unknown or missing preset fields")},
      {"name missing and schema broken", [](json::Value& d) { erase(d, {"name"}); set(d, {"schemaVersion"}, "3"); }, refused("unknown or missing preset fields")},
      {"schema as string", [](json::Value& d) { set(d, {"schemaVersion"}, "3"); }, refused("unsupported preset schema")},
      {"schema -1", [](json::Value& d) { set(d, {"schemaVersion"}, -1); }, refused("unsupported preset schema")},
      {"schema 3.5", [](json::Value& d) { set(d, {"schemaVersion"}, 3.5); }, refused("unsupported preset schema")},
      {"schema 3.0", [](json::Value& d) { set(d, {"schemaVersion"}, raw("3.0")); }, refused("unsupported preset schema")},
      {"schema 0", [](json::Value& d) { set(d, {"schemaVersion"}, 0); }, refused("unsupported preset schema")},
      {"schema 6", [](json::Value& d) { set(d, {"schemaVersion"}, 6); }, refused("unsupported preset schema")},
      {"trims at the limits", [](json::Value& d) { set(d, {"inputGainDb"}, -60); set(d, {"outputGainDb"}, 18); }, accepted()},
      {"trim 18.5", [](json::Value& d) { set(d, {"outputGainDb"}, 18.5); }, refused("preset master trim must be finite and in -60..18 dB")},
      {"trim -60.5", [](json::Value& d) { set(d, {"inputGainDb"}, -60.5); }, refused("preset master trim must be finite and in -60..18 dB")},
      {"trim string", [](json::Value& d) { set(d, {"inputGainDb"}, "0"); }, refused("preset master trim must be numeric")},
      {"trim null", [](json::Value& d) { set(d, {"outputGainDb"}, nullptr); }, refused("preset master trim must be numeric")},
      {"input checked before output", [](json::Value& d) { set(d, {"inputGainDb"}, 99); set(d, {"outputGainDb"}, "x"); },
       refused("preset master trim must be finite and in -60..18 dB")},
      {"trim before slot count", [](json::Value& d) { set(d, {"inputGainDb"}, "x"); set(d, {"schemaVersion"}, 5); },
       refused("preset master trim must be numeric")},
      {"graph broken", [](json::Value& d) { set(d, {"graph", "schemaVersion"}, 9); }, refused("graph integer out of range")},
      {"graph not an object", [](json::Value& d) { set(d, {"graph"}, 5); }, type_error()},
      {"binding names no node", [](json::Value& d) {
         set(d, {"catalogBindings", "ghost"}, json::Object{{"guid", "g"}, {"version", "v"}});
       }, refused("catalog binding references a missing node")},
      {"binding with a third member", [](json::Value& d) { set(d, {"catalogBindings", "amp", "extra"}, 1); },
       refused("unknown or missing catalog binding fields")},
      {"binding without version", [](json::Value& d) { erase(d, {"catalogBindings", "amp", "version"}); },
       refused("unknown or missing catalog binding fields")},
      {"binding not an object", [](json::Value& d) { set(d, {"catalogBindings", "amp"}, "g"); }, type_error()},
      {"binding guid a number", [](json::Value& d) { set(d, {"catalogBindings", "amp", "guid"}, 1); }, type_error()},
      {"bindings an array", [](json::Value& d) { set(d, {"catalogBindings"}, json::Array{}); }, type_error()},
      {"binding with empty guid", [](json::Value& d) { set(d, {"catalogBindings", "amp", "guid"}, ""); },
       refused("invalid catalog presentation identity")},
      {"binding on the second node", [](json::Value& d) {
         set(d, {"catalogBindings", "delay-2"}, json::Object{{"guid", "g2"}, {"version", ""}});
       }, accepted()},
      {"duplicate slot", [](json::Value& d) { set(d, {"automationSlots", std::size_t{5}}, "amp"); },
       refused("invalid or duplicate preset automation slot")},
      {"node without slot", [](json::Value& d) { set(d, {"automationSlots", std::size_t{1}}, ""); },
       refused("preset node has no automation slot")},
      {"name 129", [](json::Value& d) { set(d, {"name"}, std::string(129, 'n')); }, refused("invalid preset name")},
      {"name with tab", [](json::Value& d) { set(d, {"name"}, "a\tb"); }, refused("invalid preset name")},
      {"name a number", [](json::Value& d) { set(d, {"name"}, 1); }, type_error()},
      {"name a number and a slot broken", [](json::Value& d) { set(d, {"name"}, 1); set(d, {"automationSlots", std::size_t{5}}, "amp"); },
       type_error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value d = base_document();
    c.edit(d);
    expect_outcome([&] { Preset::from_json(render(d)); }, c.outcome);
  }
  // Valid JSON whose top level is not an object fails as a type error, not as a field refusal.
  expect_outcome([] { Preset::from_json("[]"); }, type_error());
}

TEST(Preset, reads_schema_1_with_zero_trims) {
  json::Value d = base_document();
  set(d, {"schemaVersion"}, 1);
  erase(d, {"inputGainDb"});
  erase(d, {"outputGainDb"});
  erase(d, {"catalogBindings"});
  const Preset p = Preset::from_json(render(d));
  EXPECT_EQ(p.input_trim_db(), 0.0f);
  EXPECT_EQ(p.output_trim_db(), 0.0f);
  EXPECT_EQ(p.automation_slots()[0], "amp");
  // Catalog identities travel in catalogBindings and not in the embedded graph, so removing that
  // member leaves amp without one.
  EXPECT_FALSE(p.graph()->nodes()[0].catalogPresentation);
  // Reading does not preserve the schema number. With no identity, default controls and only the
  // first two slots used, the preset is written as schema 2, which now includes the zero trims.
  EXPECT_EQ(schema_of(p), 2u);
}

TEST(Preset, measures_the_text_before_parsing) {
  std::string text = base_preset().to_json();
  // 294912 bytes is 288 KiB. Trailing spaces fill the text to exactly that size and leave its
  // value alone; the next call is one byte longer and is refused for its size although it holds no
  // JSON value.
  text.append(294912 - text.size(), ' ');
  EXPECT_EQ(Preset::from_json(text), base_preset());
  expect_outcome([] { Preset::from_json(std::string(294913, ' ')); }, refused("preset exceeds the supported size"));
  // The arrays sit inside an object, which adds a level: nested(10) is 11 deep and gets as far as
  // the field check, nested(11) is 12 deep and stops in the parser.
  const auto nested = [](int levels) { return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  expect_outcome([&] { Preset::from_json(nested(10)); }, refused("unknown or missing preset fields"));
  expect_outcome([&] { Preset::from_json(nested(11)); }, parse_error("maximum nesting depth exceeded"));
}

// A random valid board: up to 64 nodes with random controls, some with catalog
// identities, some with narrowed masks or catalog ranges, and slots in random places.
Preset generate_preset(std::mt19937_64& random) {
  // Draws from 0 to n - 1. n must be at least 1, because n - 1 would wrap for 0.
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto unit = [&] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(random); };
  // One board in four draws its size from 0 to 64, the others from 0 to 8, so small boards are
  // common and the empty board can occur.
  const std::size_t count = below(4) == 0 ? below(65) : below(9);
  // More than eight nodes need all 64 slots. About a third of the smaller boards use them too, so
  // a small board can also end up in schema 5.
  const bool wide = count > 8 || below(3) == 0;
  std::vector<Node> nodes;
  Preset::Slots slots;
  std::vector<std::size_t> free_slots;
  for (std::size_t i = 0; i < (wide ? 64u : 8u); ++i) free_slots.push_back(i);
  // Taking the shuffled indexes one after another gives each node a different slot at a random
  // place.
  std::shuffle(free_slots.begin(), free_slots.end(), random);
  for (std::size_t i = 0; i < count; ++i) {
    // The running number keeps ids unique, with or without the -x ending. Effect hashes are drawn
    // from ten values and may repeat within a board.
    Node n = node("node_" + std::to_string(i) + (below(2) ? "-x" : ""), static_cast<int>(below(10)));
    for (float& knob : n.knobs) knob = unit();
    for (std::uint8_t& s : n.switches) s = static_cast<std::uint8_t>(below(3));
    n.stomp = static_cast<std::uint8_t>(below(3));
    n.bypass = below(2) == 1;
    // Style 0 keeps the default mask and has no identity, 1 draws any ten-bit mask, 2 to 4 add a
    // catalog identity, and 3 also adds catalog ranges.
    const std::size_t style = below(5);
    if (style == 1) n.activeKnobs = static_cast<std::uint16_t>(below(1024));
    if (style >= 2) n.catalogPresentation = CatalogIdentity{"guid-" + std::to_string(below(1000)), below(2) ? "2.1" : ""};
    if (style == 3) {
      n.controlMapping.mode = appliance::ControlMappingMode::catalog_ranges;
      n.controlMapping.effectSha256 = n.effectSha256;
      // Style 3 is also at least 2, so the identity was set just above and can be dereferenced.
      // The mapping repeats the hash, guid and version of its own node.
      n.controlMapping.catalogGuid = n.catalogPresentation->catalogGuid;
      n.controlMapping.catalogVersion = n.catalogPresentation->catalogVersion;
      // The mask is rebuilt from the ranges, so a knob is active exactly when it has one. Ranges
      // for knobs 0 and 4 give 1 | 16 = 17.
      n.activeKnobs = 0;
      for (std::uint8_t k = 0; k < 10; ++k) {
        if (below(2)) continue;
        // The low end is at most -1 and the high end at least 0, so a range is never empty or
        // reversed. Knobs are added in rising order, each at most once.
        n.controlMapping.ranges.push_back({k, -unit() * 10.0f - 1.0f, unit() * 10.0f});
        n.activeKnobs = static_cast<std::uint16_t>(n.activeKnobs | (1u << k));
      }
    }
    // Must come before the node is moved into the list, since the move leaves the id with an
    // unspecified value.
    slots[free_slots[i]] = n.id;
    nodes.push_back(std::move(n));
  }
  if (wide && below(2)) slots[free_slots[count]] = "unused-slot";
  const float input = std::uniform_real_distribution<float>(-60.0f, 18.0f)(random);
  // The distribution covers a half-open range that leaves out 18, so the upper limit is chosen
  // explicitly in one case out of four.
  const float output = below(4) == 0 ? 18.0f : std::uniform_real_distribution<float>(-60.0f, 18.0f)(random);
  return Preset::create(Snapshot::create(std::move(nodes), static_cast<std::uint8_t>(1 + below(2)),
                                         static_cast<std::uint16_t>(1 + below(256))),
                        slots, "Board \xc3\xa9 " + std::to_string(below(100)), input, output);
}

TEST(Preset, written_presets_read_back_equal) {
  // The seed fixes the engine's sequence, but the standard leaves the distributions' algorithms
  // open, so the boards can differ from one standard library to another.
  std::mt19937_64 random(0x9e5e7);
  for (int i = 0; i < 300; ++i) {
    const Preset preset = generate_preset(random);
    const std::string text = preset.to_json();
    SCOPED_TRACE(text);
    const Preset back = Preset::from_json(text);
    ASSERT_EQ(back, preset);
    // Goes further than equality: writing the preset that was read must give the same bytes, so
    // the choice of schema and the spelling of the trims must survive a round trip.
    ASSERT_EQ(back.to_json(), text);
  }
}

}  // namespace
}  // namespace orvex::pedalboard
