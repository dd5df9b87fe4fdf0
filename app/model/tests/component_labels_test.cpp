/*
 * Checks that with_component_labels copies names from a component reply into the empty labels of
 * an Effect, and only when the reply agrees with that record. Both sides are built to match:
 * labelled_effect gives the record, reply gives the JSON, and they share positions, image places
 * and addresses. Most refusal cases change one detail of a fresh reply and name the expected
 * message. Knobs are matched by position and image, switches by position alone, and other
 * component types are passed over once their type has been read.
 */
#include "app/model/component_labels.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/model/tests/test_support.hpp"

namespace orvex::catalog {
namespace {

using namespace model::testing;

// Record and reply both take their addresses from here, so they agree unless a test asks for
// another number. Number 9 belongs to neither knob.
std::string knob_url(int n) { return with_hosts("https://HOST/orvex-audio-pedal-images/knob" + std::to_string(n) + ".png"); }

// Two knobs (positions 1 and 4, the second labelled "Gain") and one switch (position 4).
Effect labelled_effect() {
  Effect e;
  e.id = 1;
  e.guid = "g";
  e.name = "n";
  for (std::uint32_t p : {1u, 4u}) {
    Knob k;
    k.position = p;
    // The place follows from the position: knob 1 starts at (10, 20) and knob 4 at (40, 20).
    // knob_component repeats the same formula, so a change here must be made there too.
    k.image = {10.0 * p, 20.0, 5.0, 5.0, knob_url(static_cast<int>(p))};
    e.knobs.push_back(k);
  }
  // Index 1 is the knob at position 4. Its label is set in advance to show that a name in the
  // reply does not replace it.
  e.knobs[1].label = "Gain";
  Switch s;
  // Shares position 4 with the second knob on purpose, since positions need to be unique only
  // within knobs or within switches.
  s.position = 4;
  e.switches.push_back(s);
  return e;
}

json::Value characteristic(const char* name, json::Value value) {
  return json::Object{{"name", name}, {"value", std::move(value)}};
}

// The position travels as text and comes second, after an unrelated characteristic, so it has to
// be found by name. The cases below edit it at index 1.
json::Value knob_component(std::uint32_t position, const char* name) {
  return json::Object{
      {"type", 2},
      {"name", name},
      {"effectComponentCharacteristics", json::Array{characteristic("Colour", "red"), characteristic("Position", std::to_string(position))}},
      {"effectComponentImages", json::Array{json::Object{{"imageUrl", knob_url(static_cast<int>(position))},
                                                         {"startX", 10.0 * position}, {"startY", 20.0}}}},
  };
}

// Has no images, because a switch is confirmed by its position alone. Its position is at index 0,
// unlike in a knob.
json::Value switch_component(std::uint32_t position, const char* name) {
  return json::Object{{"type", 5}, {"name", name},
                      {"effectComponentCharacteristics", json::Array{characteristic("Position", std::to_string(position))}}};
}

// The order matters to the cases below, which address entries by index: 0 and 1 are the knobs at
// positions 1 and 4, 2 is the switch, and 3 is a type that gets no label and needs no name or
// position.
json::Value reply() {
  return json::Object{{"data", json::Array{knob_component(1, "Drive"), knob_component(4, "Boost"), switch_component(4, "Mode"),
                                           json::Object{{"type", 3}}}}};
}

TEST(ComponentLabels, fills_only_empty_labels) {
  const Effect e = with_component_labels(labelled_effect(), render(reply()));
  EXPECT_EQ(e.knobs[0].label, "Drive");
  EXPECT_EQ(e.knobs[1].label, "Gain");
  EXPECT_EQ(e.switches[0].label, "Mode");
  // Comparing with a whole expected record shows that nothing besides the two empty labels has
  // changed.
  Effect expected = labelled_effect();
  expected.knobs[0].label = "Drive";
  expected.switches[0].label = "Mode";
  EXPECT_EQ(e, expected);
}

// With no knobs or switches to confirm, null or absent data is enough. The numeric name on type 7
// does no harm because names of other types are not read. The shape still matters: a root array,
// an object as data or a number as component is a type error.
TEST(ComponentLabels, a_record_without_controls_accepts_empty_replies) {
  Effect e = labelled_effect();
  e.knobs.clear();
  e.switches.clear();
  for (const char* text : {"{\"data\":null}", "{}", "{\"data\":[{\"type\":3},{\"type\":7,\"name\":5}]}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(with_component_labels(e, text), e);
  }
  expect_outcome([&] { with_component_labels(e, "[]"); }, type_error());
  expect_outcome([&] { with_component_labels(e, "{\"data\":{}}"); }, type_error());
  expect_outcome([&] { with_component_labels(e, "{\"data\":[5]}"); }, type_error());
}

TEST(ComponentLabels, refuses_a_reply_that_does_not_match_the_record) {
  // Each case edits a valid reply in place, so its outcome is due to that edit.
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    Outcome outcome;
  };
  // The explicit reference return is needed: a deduced return type would copy the array, and erase
  // or push_back would then change only the copy.
  const auto data = [](json::Value& d) -> json::Array& { return at(d, {"data"}).asArray(); };
  // Image places may differ slightly: 0.005 passes and 0.02 does not. The address is compared
  // before the place is read, so a wrong address with a textual startX still reports a layout
  // mismatch. Position text is limited to four characters before it is converted: "0001" reads as
  // 1, but "00001" is refused for its length. Limits also hold for parts that give no label, such
  // as the type of entry 3 or the name of the "Colour" characteristic. The last row edits nothing,
  // as the plain reply already has a knob and a switch at position 4.
  const Case cases[] = {
      {"one knob missing", [&](json::Value& d) { data(d).erase(data(d).begin() + 1); }, refused("Incomplete component labels")},
      {"switch missing", [&](json::Value& d) { data(d).erase(data(d).begin() + 2); }, refused("Incomplete component labels")},
      {"unknown knob position", [](json::Value& d) { set(d, {"data", std::size_t{1}, "effectComponentCharacteristics", std::size_t{1}, "value"}, "5"); },
       refused("Component layout does not match catalog")},
      {"unknown switch position", [](json::Value& d) { set(d, {"data", std::size_t{2}, "effectComponentCharacteristics", std::size_t{0}, "value"}, "2"); },
       refused("Switch component does not match catalog")},
      {"knob twice", [&](json::Value& d) { data(d).push_back(knob_component(1, "Again")); }, refused("Duplicate knob component")},
      {"switch twice", [&](json::Value& d) { data(d).push_back(switch_component(4, "Again")); }, refused("Duplicate switch component")},
      {"startX 0.02 away", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentImages", std::size_t{0}, "startX"}, 10.02); },
       refused("Component image does not match catalog layout")},
      {"startX 0.005 away", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentImages", std::size_t{0}, "startX"}, 10.005); },
       accepted()},
      {"startY 0.02 away", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentImages", std::size_t{0}, "startY"}, 20.02); },
       refused("Component image does not match catalog layout")},
      {"other image address", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentImages", std::size_t{0}, "imageUrl"}, knob_url(9)); },
       refused("Component image does not match catalog layout")},
      {"other address with unread place", [](json::Value& d) {
         set(d, {"data", std::size_t{0}, "effectComponentImages", std::size_t{0}, "imageUrl"}, knob_url(9));
         set(d, {"data", std::size_t{0}, "effectComponentImages", std::size_t{0}, "startX"}, "not read");
       }, refused("Component image does not match catalog layout")},
      {"no images", [](json::Value& d) { erase(d, {"data", std::size_t{0}, "effectComponentImages"}); },
       refused("Component image does not match catalog layout")},
      {"empty images", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentImages"}, json::Array{}); },
       refused("Component image does not match catalog layout")},
      {"four images", [](json::Value& d) {
         json::Value& images = at(d, {"data", std::size_t{0}, "effectComponentImages"});
         // Parentheses ask for four copies of the first image. They are made before the assignment
         // replaces the array they come from.
         images = json::Array(4, images.asArray()[0]);
       }, refused("Catalog array exceeds limit")},
      {"startX too large", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentImages", std::size_t{0}, "startX"}, 16385); },
       refused("Invalid catalog number")},
      {"image read after confirmation", [](json::Value& d) {
         // The first image already confirms the knob, yet the added one is still read, and its
         // address of 2049 characters is refused.
         at(d, {"data", std::size_t{0}, "effectComponentImages"}).asArray().push_back(json::Object{{"imageUrl", std::string(2049, 'u')}});
       }, refused("Catalog text exceeds limit")},
      {"position 12a", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentCharacteristics", std::size_t{1}, "value"}, "12a"); },
       refused("Invalid component position")},
      {"position empty", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentCharacteristics", std::size_t{1}, "value"}, ""); },
       refused("Invalid component position")},
      {"position five digits", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentCharacteristics", std::size_t{1}, "value"}, "00001"); },
       refused("Catalog text exceeds limit")},
      {"position 0001", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentCharacteristics", std::size_t{1}, "value"}, "0001"); },
       accepted()},
      {"position as number", [](json::Value& d) { set(d, {"data", std::size_t{0}, "effectComponentCharacteristics", std::size_t{1}, "value"}, 1); },
       type_error()},
      {"two positions", [](json::Value& d) {
         // The second position repeats the value "1", so even an agreeing duplicate is refused.
         at(d, {"data", std::size_t{0}, "effectComponentCharacteristics"}).asArray().push_back(characteristic("Position", "1"));
       }, refused("Duplicate component position")},
      {"no position", [](json::Value& d) { set(d, {"data", std::size_t{2}, "effectComponentCharacteristics"}, json::Array{characteristic("Colour", "1")}); },
       refused("Missing component position")},
      {"characteristics empty", [](json::Value& d) { set(d, {"data", std::size_t{2}, "effectComponentCharacteristics"}, json::Array{}); },
       refused("Missing component position")},
      {"characteristics missing", [](json::Value& d) { erase(d, {"data", std::size_t{2}, "effectComponentCharacteristics"}); },
       refused("Missing component position")},
      {"33 characteristics", [](json::Value& d) {
         set(d, {"data", std::size_t{2}, "effectComponentCharacteristics"}, json::Array(33, characteristic("Colour", "1")));
       }, refused("Catalog array exceeds limit")},
      {"characteristic name 65", [](json::Value& d) {
         set(d, {"data", std::size_t{0}, "effectComponentCharacteristics", std::size_t{0}, "name"}, std::string(65, 'c'));
       }, refused("Catalog text exceeds limit")},
      {"type 1001", [](json::Value& d) { set(d, {"data", std::size_t{3}, "type"}, 1001); }, refused("Invalid catalog integer")},
      {"type missing", [](json::Value& d) { erase(d, {"data", std::size_t{3}, "type"}); }, refused("Invalid catalog integer")},
      {"name 129", [](json::Value& d) { set(d, {"data", std::size_t{0}, "name"}, std::string(129, 'n')); }, refused("Catalog text exceeds limit")},
      {"name with control", [](json::Value& d) { set(d, {"data", std::size_t{0}, "name"}, "a\tb"); }, refused("Catalog text contains controls")},
      {"129 components", [&](json::Value& d) { set(d, {"data"}, json::Array(129, json::Object{{"type", 3}})); }, refused("Catalog array exceeds limit")},
      {"knob and switch at one position", [](json::Value&) {}, accepted()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reply for each case keeps the edits from piling up.
    json::Value d = reply();
    c.edit(d);
    expect_outcome([&] { with_component_labels(labelled_effect(), render(d)); }, c.outcome);
  }
}

TEST(ComponentLabels, measures_the_reply_before_parsing) {
  std::string text = render(reply());
  // Pads with whitespace to exactly 256 KiB, the largest reply accepted.
  text.append(262144 - text.size(), ' ');
  EXPECT_NO_THROW(with_component_labels(labelled_effect(), text));
  // Blank text would fail to parse, so the size message shows that the length is measured first.
  expect_outcome([] { with_component_labels(labelled_effect(), std::string(262145, ' ')); }, refused("Component response exceeds 256 KiB"));
  // Builds a reply without data, with the given number of arrays inside one object. Twelve are
  // accepted here, against sixteen for catalog pages.
  const auto nested = [](int levels) { return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  // The record must have no controls, otherwise a reply without data would be refused as
  // incomplete and the depth of 12 could not pass.
  Effect empty = labelled_effect();
  empty.knobs.clear();
  empty.switches.clear();
  EXPECT_NO_THROW(with_component_labels(empty, nested(12)));
  expect_outcome([&] { with_component_labels(empty, nested(13)); }, parse_error("maximum nesting depth exceeded"));
}

}  // namespace
}  // namespace orvex::catalog
