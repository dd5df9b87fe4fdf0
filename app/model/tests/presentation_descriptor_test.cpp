/*
 * Checks how Descriptor turns JSON text into labelled control slots and back, and which texts it
 * refuses. One valid document serves as the starting point: the table test edits a fresh copy for
 * each row, renders it to text and compares what from_json does with the outcome in the row. The
 * remaining tests pin where labels land, the exact written form, round trips of generated
 * descriptors and the size limit, which has to act ahead of the parser.
 */
#include "app/model/presentation_descriptor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/model/tests/support/generate.hpp"
#include "app/model/tests/test_support.hpp"

namespace orvex::presentation {
namespace {

using namespace model::testing;

// Every control sits at a list position that differs from its index: knob 3 is entry 0, knob 0 is
// entry 1, switch 1 is entry 0. A reader that went by position would put the labels in the wrong
// slots. Edit paths such as knobs, 0, label count list positions, so they reach the "Gain" knob
// with index 3.
json::Value descriptor_document() {
  return json::Object{
      {"schemaVersion", 1},
      {"effectSha256", std::string(64, 'f')},
      {"name", "Bare Fuzz"},
      {"category", "Fuzz"},
      {"description", "A fuzz."},
      {"knobs", json::Array{json::Object{{"index", 3}, {"label", "Gain"}}, json::Object{{"index", 0}, {"label", "Level"}}}},
      {"switches", json::Array{json::Object{{"index", 1}, {"label", "Mode"}, {"states", json::Array{"Low", "Mid", "High"}}}}},
  };
}

// The two field messages tell apart two checks. Dropping name leaves six of the seven members and
// gives "Unknown or missing descriptor field"; putting nmae in its place keeps seven, so the count
// fits and the failure comes from looking up name, with "Missing descriptor field".
TEST(PresentationDescriptor, accepts_exactly_its_schema) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    Outcome outcome;
  };
  // Equal to the first knob of the document, so appending it repeats index 3 without breaking any
  // other rule.
  const json::Value knob = json::Object{{"index", 3}, {"label", "Gain"}};
  // The hash passes the general text check, 1 to 64 bytes, before its own: lengths 0 and 65 fail
  // as text, while 63 bytes or upper case fail as a hash. The eleven knobs and six switches are
  // plain numbers, not objects, so their refusal shows that the list length is tested before an
  // entry is read. The raw 1.0 and 2.0 keep their spelling in the text, because an integer has to
  // be written without a fraction.
  const Case cases[] = {
      {"as written", [](json::Value&) {}, accepted()},
      {"empty lists and texts", [](json::Value& d) {
         set(d, {"knobs"}, json::Array{});
         set(d, {"switches"}, json::Array{});
         set(d, {"category"}, "");
         set(d, {"description"}, "");
       }, accepted()},
      {"extra member", [](json::Value& d) { set(d, {"extra"}, 1); }, refused("Unknown or missing descriptor field")},
      {"member missing", [](json::Value& d) { erase(d, {"name"}); }, refused("Unknown or missing descriptor field")},
      {"member misspelled", [](json::Value& d) { erase(d, {"name"}); set(d, {"nmae"}, "x"); }, refused("Missing descriptor field")},
      {"schema 2", [](json::Value& d) { set(d, {"schemaVersion"}, 2); }, refused("Unsupported descriptor schema")},
      {"schema 1.0", [](json::Value& d) { set(d, {"schemaVersion"}, raw("1.0")); }, refused("Unsupported descriptor schema")},
      {"schema as string", [](json::Value& d) { set(d, {"schemaVersion"}, "1"); }, refused("Unsupported descriptor schema")},
      {"empty name", [](json::Value& d) { set(d, {"name"}, ""); }, refused("Invalid descriptor text")},
      {"name 129", [](json::Value& d) { set(d, {"name"}, std::string(129, 'n')); }, refused("Invalid descriptor text")},
      {"name number", [](json::Value& d) { set(d, {"name"}, 1); }, type_error()},
      {"category 65", [](json::Value& d) { set(d, {"category"}, std::string(65, 'c')); }, refused("Invalid descriptor text")},
      {"description line break", [](json::Value& d) { set(d, {"description"}, "a\nb"); }, refused("Invalid descriptor text")},
      {"description 1024", [](json::Value& d) { set(d, {"description"}, std::string(1024, 'd')); }, accepted()},
      {"description 1025", [](json::Value& d) { set(d, {"description"}, std::string(1025, 'd')); }, refused("Invalid descriptor text")},
      {"description DEL", [](json::Value& d) { set(d, {"description"}, "\x7f"); }, refused("Invalid descriptor text")},
      {"hash 63", [](json::Value& d) { set(d, {"effectSha256"}, std::string(63, 'a')); }, refused("Invalid descriptor effect hash")},
      {"hash 65", [](json::Value& d) { set(d, {"effectSha256"}, std::string(65, 'a')); }, refused("Invalid descriptor text")},
      {"hash upper case", [](json::Value& d) { set(d, {"effectSha256"}, std::string(64, 'F')); }, refused("Invalid descriptor effect hash")},
      {"hash empty", [](json::Value& d) { set(d, {"effectSha256"}, ""); }, refused("Invalid descriptor text")},
      {"knob 3 twice", [knob](json::Value& d) { at(d, {"knobs"}).asArray().push_back(knob); }, refused("Duplicate knob index")},
      {"knob index 10", [](json::Value& d) { set(d, {"knobs", std::size_t{0}, "index"}, 10); }, refused("Invalid descriptor control index")},
      {"knob index 2.0", [](json::Value& d) { set(d, {"knobs", std::size_t{0}, "index"}, raw("2.0")); }, refused("Invalid descriptor control index")},
      {"knob index string", [](json::Value& d) { set(d, {"knobs", std::size_t{0}, "index"}, "2"); }, refused("Invalid descriptor control index")},
      {"eleven knobs", [](json::Value& d) { set(d, {"knobs"}, json::Array(11, json::Value(5))); }, refused("Too many descriptor knobs")},
      {"knob entry not object", [](json::Value& d) { set(d, {"knobs", std::size_t{0}}, 5); }, type_error()},
      {"knob extra member", [](json::Value& d) { set(d, {"knobs", std::size_t{0}, "x"}, 1); }, refused("Unknown or missing descriptor field")},
      {"knob label empty", [](json::Value& d) { set(d, {"knobs", std::size_t{0}, "label"}, ""); }, refused("Invalid descriptor text")},
      {"knob label 49", [](json::Value& d) { set(d, {"knobs", std::size_t{0}, "label"}, std::string(49, 'l')); }, refused("Invalid descriptor text")},
      {"knobs not array", [](json::Value& d) { set(d, {"knobs"}, json::Object{}); }, type_error()},
      {"six switches", [](json::Value& d) { set(d, {"switches"}, json::Array(6, json::Value(5))); }, refused("Too many descriptor switches")},
      {"switch index 5", [](json::Value& d) { set(d, {"switches", std::size_t{0}, "index"}, 5); }, refused("Invalid descriptor control index")},
      {"switch twice", [](json::Value& d) {
         at(d, {"switches"}).asArray().push_back(at(d, {"switches", std::size_t{0}}));
       }, refused("Duplicate switch index")},
      {"two states", [](json::Value& d) { set(d, {"switches", std::size_t{0}, "states"}, json::Array{"a", "b"}); },
       refused("Switch needs labels for values 0, 1 and 2")},
      {"state 33 bytes", [](json::Value& d) { set(d, {"switches", std::size_t{0}, "states", std::size_t{2}}, std::string(33, 's')); },
       refused("Invalid descriptor text")},
      {"state empty", [](json::Value& d) { set(d, {"switches", std::size_t{0}, "states", std::size_t{0}}, ""); },
       refused("Invalid descriptor text")},
      {"state number", [](json::Value& d) { set(d, {"switches", std::size_t{0}, "states", std::size_t{0}}, 1); }, type_error()},
      {"states missing", [](json::Value& d) { erase(d, {"switches", std::size_t{0}, "states"}); }, refused("Unknown or missing descriptor field")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, since the edit changes it in place and would otherwise leak into
    // the next row.
    json::Value d = descriptor_document();
    c.edit(d);
    expect_outcome([&] { Descriptor::from_json(render(d)); }, c.outcome);
  }
  // Six levels of nesting are the most a descriptor may hold.
  expect_outcome([] { Descriptor::from_json("{\"a\":[[[[[[[]]]]]]]}"); }, parse_error("maximum nesting depth exceeded"));
  // Still refused, but by the field check, which proves that the parser let this depth through.
  expect_outcome([] { Descriptor::from_json("{\"a\":[[[[[[]]]]]]}"); }, refused("Unknown or missing descriptor field"));
}

TEST(PresentationDescriptor, reads_labels_into_their_slots) {
  const Descriptor d = Descriptor::from_json(render(descriptor_document()));
  EXPECT_EQ(d.knob_labels[0], "Level");
  EXPECT_EQ(d.knob_labels[3], "Gain");
  EXPECT_EQ(d.knob_labels[1], "");
  EXPECT_EQ(d.switch_labels[1], "Mode");
  EXPECT_EQ(d.switch_position_labels[1], (std::array<std::string, 3>{"Low", "Mid", "High"}));
  // A switch that the document does not mention keeps three empty position labels, just as an
  // unmentioned knob keeps an empty label.
  EXPECT_EQ(d.switch_position_labels[0], (std::array<std::string, 3>{}));
}

// Knob 7 is assigned before knob 2, yet 2 is written first. Controls without a label are left out,
// so the switches become an empty list, while the unset category and description are still written
// as empty strings. Members appear in alphabetical order, and the comparison is byte for byte.
TEST(PresentationDescriptor, writes_labelled_controls_in_control_order) {
  Descriptor d;
  d.effect_sha256 = std::string(64, '1');
  d.name = "N";
  d.knob_labels[7] = "Seven";
  d.knob_labels[2] = "Two";
  EXPECT_EQ(d.to_json(),
            "{\"category\":\"\",\"description\":\"\",\"effectSha256\":\"" + std::string(64, '1') +
                "\",\"knobs\":[{\"index\":2,\"label\":\"Two\"},{\"index\":7,\"label\":\"Seven\"}],"
                "\"name\":\"N\",\"schemaVersion\":1,\"switches\":[]}");
  EXPECT_EQ(Descriptor::from_json(d.to_json()), d);
}

TEST(PresentationDescriptor, written_descriptors_read_back_equal) {
  Random random(0xde5c);
  for (int i = 0; i < 200; ++i) {
    const Descriptor d = generate_descriptor(random);
    // Puts the written text of the descriptor into the failure message, so a failing case can be
    // replayed by itself.
    SCOPED_TRACE(d.to_json());
    EXPECT_EQ(Descriptor::from_json(d.to_json()), d);
  }
}

TEST(PresentationDescriptor, measures_the_text_before_parsing) {
  std::string text = render(descriptor_document());
  // Trailing spaces are legal JSON, so the padding brings the text to exactly 16384 bytes without
  // changing its meaning. The document must be shorter than that, as the unsigned subtraction
  // would wrap otherwise.
  text.append(16384 - text.size(), ' ');
  EXPECT_NO_THROW(Descriptor::from_json(text));
  // One byte over the limit and nothing but spaces, which is no JSON value. Getting the size
  // message rather than a parse error shows that the length is tested first.
  expect_outcome([] { Descriptor::from_json(std::string(16385, ' ')); }, refused("Descriptor exceeds 16 KiB"));
}

}  // namespace
}  // namespace orvex::presentation
