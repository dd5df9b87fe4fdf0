/*
 * Exercises the reader, the writer and the derived queries of a catalog effect record. Most tests
 * take a fresh copy of one full record, edit members by path, and send the rendered text through
 * Effect::from_json, so what is tested is always the path from text to Effect. Some broken input
 * is refused with a fixed message, while other unusable values are quietly emptied or dropped, and
 * the tests draw the line between the two. The remaining tests cover the size and nesting limits,
 * the drawn bounds, the artwork list and the round trip of generated records.
 */
#include "app/model/catalog_effect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/model/tests/support/generate.hpp"
#include "app/model/tests/test_support.hpp"

namespace orvex::catalog {
namespace {

using namespace model::testing;

// The record carries irregularities on purpose: the knobs stand in descending position order, one
// image is null, one resource has a number as its url, the lit LED has an empty address, and the
// second knob has neither guid nor default. Many tests edit it by index, so reordering or removing
// entries changes what they check.
const char* const base_record = R"({
  "id": 42, "guid": "effect-42",
  "info": {"name": "Drive", "description": "Line one\nLine two\twith a tab\r\n",
           "author": {"name": "Ann"}, "version": {"version": "1.2"}},
  "categories": [{"name": "Overdrive", "logo": "https://HOST/orvex-audio-category-images/drive.png"}],
  "resources": [{"urlType": 3, "url": "https://HOST/orvex-audio-effect-images/offer.png"},
                {"urlType": 4, "url": "https://HOST/orvex-audio-effect-images/thumb.png"},
                {"urlType": 7, "url": 12}],
  "pedal": {
    "drawArea": {"startX": 0, "startY": 0, "width": 100, "height": 200},
    "imageUrl": "https://HOST/orvex-audio-pedal-images/body.png",
    "images": [{"drawArea": {"startX": 5, "startY": 5, "width": 10, "height": 10},
                "imageUrl": "https://HOST/orvex-audio-pedal-images/logo.png"}, null],
    "knobs": [
      {"drawArea": {"startX": 10, "startY": 20, "width": 30, "height": 30},
       "imageUrl": "https://HOST/orvex-audio-pedal-images/knob.png",
       "position": 2, "label": "Level", "guid": "0123abcd-0000-4000-8000-00000000000a",
       "values": {"min": 0, "max": 10, "step": 1, "suffix": "dB", "default": 5}},
      {"drawArea": {"startX": 50, "startY": 20, "width": 30, "height": 30},
       "imageUrl": "https://HOST/orvex-audio-pedal-images/knob.png",
       "position": 1, "label": "Gain",
       "values": {"min": -1, "max": 1, "step": 0.5}}],
    "latchingSwitches": [
      {"position": 0, "label": "Mode",
       "switchUp": {"drawArea": {"startX": 1, "startY": 2, "width": 3, "height": 4},
                    "imageUrl": "https://HOST/orvex-audio-pedal-images/up.png"},
       "default": 1}],
    "led": {"ledOn": {"drawArea": {"startX": 40, "startY": 10, "width": 5, "height": 5}, "imageUrl": ""}, "ledOff": null},
    "stomper": {"stomperDown": null}
  }
})";

// Parses anew on every call, so a test may edit its copy freely. The depth limit of 64 is only the
// test's own and is wider than the limits of the readers under test.
json::Value base() { return json::parse(with_hosts(base_record), 64); }

// Goes through text instead of passing the value on, so number spellings such as 7.0 or -0 reach
// the reader as written.
Effect read(const json::Value& document) { return Effect::from_json(render(document)); }

// Reading sorts the controls, so indexes differ between the document and the Effect: Level is knob
// 0 in the JSON but knobs[1] here, because its position is 2 and that of Gain is 1.
TEST(CatalogEffect, reads_the_whole_record) {
  const Effect e = read(base());
  EXPECT_EQ(e.id, 42u);
  EXPECT_EQ(e.guid, "effect-42");
  EXPECT_EQ(e.name, "Drive");
  EXPECT_EQ(e.description, "Line one\nLine two\twith a tab\r\n");
  EXPECT_EQ(e.author, "Ann");
  EXPECT_EQ(e.version, "1.2");
  EXPECT_EQ(e.category, "Overdrive");
  EXPECT_EQ(e.category_art_url, with_hosts("https://HOST/orvex-audio-category-images/drive.png"));
  EXPECT_EQ(e.offer_image_url, with_hosts("https://HOST/orvex-audio-effect-images/offer.png"));
  EXPECT_EQ(e.thumbnail_url, with_hosts("https://HOST/orvex-audio-effect-images/thumb.png"));
  ASSERT_TRUE(e.pedal_image);
  EXPECT_EQ(e.pedal_image->height, 200.0);
  // The document lists two images, but the null one is dropped instead of leaving a gap.
  ASSERT_EQ(e.images.size(), 1u);
  ASSERT_EQ(e.knobs.size(), 2u);
  EXPECT_EQ(e.knobs[0].position, 1u);
  EXPECT_EQ(e.knobs[0].label, "Gain");
  // A missing default stays absent and is not replaced by min or 0.
  EXPECT_FALSE(e.knobs[0].default_value);
  EXPECT_EQ(e.knobs[1].position, 2u);
  EXPECT_EQ(e.knobs[1].default_value, 5.0);
  EXPECT_EQ(e.knobs[1].suffix, "dB");
  EXPECT_EQ(e.knobs[1].guid, "0123abcd-0000-4000-8000-00000000000a");
  ASSERT_EQ(e.switches.size(), 1u);
  EXPECT_EQ(e.switches[0].default_state, 1);
  // Entry 0 comes from switchUp. The document has no switchDown, so entry 1 stays empty.
  EXPECT_TRUE(e.switches[0].images[0]);
  EXPECT_FALSE(e.switches[0].images[1]);
  // The element counts as present because its object exists, even though its image address is
  // empty; the null ledOff is absent.
  EXPECT_TRUE(e.led_on);
  EXPECT_FALSE(e.led_off);
  EXPECT_FALSE(e.stomper_down);
  EXPECT_FALSE(e.stomper_up);
  EXPECT_FALSE(e.cpu_weight);
}

// One row of the table: the edit changes a fresh base record in place, and the outcome is what
// reading the result must give.
struct EffectEditCase {
  const char* name;
  std::function<void(json::Value&)> edit;
  Outcome outcome;
};

// Repeats a whole byte sequence, which std::string's fill constructor cannot do. 64 copies of a
// two-byte UTF-8 letter make 128 bytes, showing that the name limit counts bytes and not
// characters.
std::string repeat(const char* piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Copies the Gain knob, which has no guid, so several entries can stand side by side without
// breaking the rule against repeated guids. Only the position differs, and the caller must keep
// positions distinct when the record should be accepted.
json::Value knob_entry(std::uint64_t position) {
  json::Value knob = base();
  json::Value entry = at(knob, {"pedal", "knobs", std::size_t{1}});
  set(entry, {"position"}, position);
  return entry;
}

// Limits are tested on both sides where possible, for example a guid of 64 bytes accepted and 65
// refused. Rows with two faults fix which message wins, so reordering the reader's checks makes
// them fail even if the same records are still refused.
TEST(CatalogEffect, refuses_each_broken_rule_with_its_message) {
  const json::Value null;
  // Texts are read before the pedal, so a tab in the name wins over eleven knobs. Numbers are
  // range-checked before they are compared: a width of -1 beside a height of 20000 gives the
  // number message, not the one for negative dimensions. A knob guid of 37 bytes hits the text
  // limit, while 35 bytes pass it and fail on shape. Nil guids may repeat because they count as no
  // guid. Knobs and switches have separate position sets, so both kinds may use position 2.
  const EffectEditCase cases[] = {
      {"unknown members are ignored", [](json::Value& d) {
         set(d, {"extra"}, json::Array{});
         set(d, {"pedal", "knobs", std::size_t{0}, "values", "unit"}, "x");
       }, accepted()},
      {"id 0", [](json::Value& d) { set(d, {"id"}, 0); }, refused("Missing catalog identity")},
      {"id largest", [](json::Value& d) { set(d, {"id"}, std::uint64_t{2147483647}); }, accepted()},
      {"id too large", [](json::Value& d) { set(d, {"id"}, std::uint64_t{2147483648}); }, refused("Invalid catalog integer")},
      {"id as string", [](json::Value& d) { set(d, {"id"}, "7"); }, refused("Invalid catalog integer")},
      {"id 7.0", [](json::Value& d) { set(d, {"id"}, raw("7.0")); }, refused("Invalid catalog integer")},
      {"id missing", [](json::Value& d) { erase(d, {"id"}); }, refused("Invalid catalog integer")},
      {"id -1", [](json::Value& d) { set(d, {"id"}, -1); }, refused("Invalid catalog integer")},
      {"id 1e3", [](json::Value& d) { set(d, {"id"}, raw("1e3")); }, refused("Invalid catalog integer")},
      {"id -0", [](json::Value& d) { set(d, {"id"}, raw("-0")); }, refused("Invalid catalog integer")},
      {"position 2.0", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "position"}, raw("2.0")); }, refused("Invalid catalog integer")},
      {"id 0 and empty guid", [](json::Value& d) { set(d, {"id"}, 0); set(d, {"guid"}, ""); }, refused("Missing catalog identity")},
      {"guid empty", [](json::Value& d) { set(d, {"guid"}, ""); }, refused("Missing catalog guid")},
      {"guid missing", [](json::Value& d) { erase(d, {"guid"}); }, refused("Missing catalog guid")},
      {"guid 64 bytes", [](json::Value& d) { set(d, {"guid"}, std::string(64, 'g')); }, accepted()},
      {"guid 65 bytes", [](json::Value& d) { set(d, {"guid"}, std::string(65, 'g')); }, refused("Catalog text exceeds limit")},
      {"guid number", [](json::Value& d) { set(d, {"guid"}, 5); }, type_error()},
      {"guid with line feed", [](json::Value& d) { set(d, {"guid"}, "a\nb"); }, refused("Catalog text contains controls")},
      {"info missing", [](json::Value& d) { erase(d, {"info"}); }, type_error()},
      {"name empty", [](json::Value& d) { set(d, {"info", "name"}, ""); }, refused("Missing effect name")},
      {"name with tab", [](json::Value& d) { set(d, {"info", "name"}, "a\tb"); }, refused("Catalog text contains controls")},
      {"name with DEL", [](json::Value& d) { set(d, {"info", "name"}, "a\x7f"); }, refused("Catalog text contains controls")},
      {"name 128 bytes", [](json::Value& d) { set(d, {"info", "name"}, repeat("\xc3\xa9", 64)); }, accepted()},
      {"name 129 bytes", [](json::Value& d) { set(d, {"info", "name"}, std::string(129, 'n')); }, refused("Catalog text exceeds limit")},
      {"name with tab and too many knobs", [](json::Value& d) {
         set(d, {"info", "name"}, "a\tb");
         set(d, {"pedal", "knobs"}, json::Array(11, knob_entry(1)));
       }, refused("Catalog text contains controls")},
      {"description form feed", [](json::Value& d) { set(d, {"info", "description"}, "a\fb"); }, refused("Catalog text contains controls")},
      {"description DEL", [](json::Value& d) { set(d, {"info", "description"}, "a\x7f"); }, refused("Catalog text contains controls")},
      {"description 16384", [](json::Value& d) { set(d, {"info", "description"}, std::string(16384, 'd')); }, accepted()},
      {"description 16385", [](json::Value& d) { set(d, {"info", "description"}, std::string(16385, 'd')); }, refused("Catalog text exceeds limit")},
      {"author 257", [](json::Value& d) { set(d, {"info", "author", "name"}, std::string(257, 'a')); }, refused("Catalog text exceeds limit")},
      {"author not object", [](json::Value& d) { set(d, {"info", "author"}, "Ann"); }, type_error()},
      {"version 65", [](json::Value& d) { set(d, {"info", "version", "version"}, std::string(65, 'v')); }, refused("Catalog text exceeds limit")},
      {"categories 32", [](json::Value& d) { set(d, {"categories"}, json::Array(32, json::Object{{"name", "Fuzz"}})); }, accepted()},
      {"categories 33", [](json::Value& d) { set(d, {"categories"}, json::Array(33, json::Object{{"name", "Fuzz"}})); }, refused("Catalog array exceeds limit")},
      {"category name 65 in a later entry", [](json::Value& d) {
         // The first entry already supplies the category, yet the 65-byte name behind it is still
         // refused: every entry is checked, not just the one that is used.
         at(d, {"categories"}).asArray().push_back(json::Object{{"name", std::string(65, 'c')}});
       }, refused("Catalog text exceeds limit")},
      {"categories not array", [](json::Value& d) { set(d, {"categories"}, json::Object{}); }, type_error()},
      {"resources 33", [](json::Value& d) { set(d, {"resources"}, json::Array(33, json::Object{{"urlType", 1}})); }, refused("Catalog array exceeds limit")},
      {"urlType 1001 of an ignored type", [](json::Value& d) { set(d, {"resources", std::size_t{2}, "urlType"}, 1001); }, refused("Invalid catalog integer")},
      {"urlType missing", [](json::Value& d) { erase(d, {"resources", std::size_t{2}, "urlType"}); }, refused("Invalid catalog integer")},
      {"resource url too long", [](json::Value& d) { set(d, {"resources", std::size_t{1}, "url"}, std::string(2049, 'u')); }, refused("Catalog text exceeds limit")},
      {"pedal not object", [](json::Value& d) { set(d, {"pedal"}, 3); }, type_error()},
      {"pedal without drawArea", [](json::Value& d) { erase(d, {"pedal", "drawArea"}); }, type_error()},
      {"draw area width 0", [](json::Value& d) { set(d, {"pedal", "drawArea", "width"}, 0); }, accepted()},
      {"draw area width -1", [](json::Value& d) { set(d, {"pedal", "drawArea", "width"}, -1); }, refused("Negative artwork dimensions")},
      {"draw area startX -16384", [](json::Value& d) { set(d, {"pedal", "drawArea", "startX"}, -16384); }, accepted()},
      {"draw area startX 16385", [](json::Value& d) { set(d, {"pedal", "drawArea", "startX"}, 16385); }, refused("Invalid catalog number")},
      {"draw area negative and too large", [](json::Value& d) {
         set(d, {"pedal", "drawArea", "width"}, -1);
         set(d, {"pedal", "drawArea", "height"}, 20000);
       }, refused("Invalid catalog number")},
      {"draw area number as string", [](json::Value& d) { set(d, {"pedal", "drawArea", "startY"}, "1"); }, type_error()},
      {"image url too long", [](json::Value& d) { set(d, {"pedal", "imageUrl"}, std::string(2049, 'u')); }, refused("Catalog text exceeds limit")},
      {"images 96", [](json::Value& d) { set(d, {"pedal", "images"}, json::Array(96, at(d, {"pedal", "images", std::size_t{0}}))); }, accepted()},
      {"images 97", [](json::Value& d) { set(d, {"pedal", "images"}, json::Array(97, json::Value())); }, refused("Catalog array exceeds limit")},
      {"knobs 10", [](json::Value& d) {
         // Ten is the largest count accepted. The entries need positions 0 to 9, because copies
         // with one position would be refused as duplicates before the count could be shown to
         // pass.
         json::Array knobs;
         for (std::uint64_t p = 0; p < 10; ++p) knobs.push_back(knob_entry(p));
         set(d, {"pedal", "knobs"}, knobs);
       }, accepted()},
      {"knobs 11", [](json::Value& d) { set(d, {"pedal", "knobs"}, json::Array(11, knob_entry(1))); }, refused("Catalog array exceeds limit")},
      {"knob null", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}}, nullptr); }, refused("Missing knob image")},
      {"knob position 1025", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "position"}, 1025); }, refused("Invalid catalog integer")},
      {"knob label 129", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "label"}, std::string(129, 'l')); }, refused("Catalog text exceeds limit")},
      {"knob guid upper case", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "guid"}, "0123ABCD-0000-4000-8000-00000000000a"); }, refused("Invalid or duplicate stable knob GUID")},
      {"knob guid 35", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "guid"}, "0123abcd-0000-4000-8000-00000000000"); }, refused("Invalid or duplicate stable knob GUID")},
      {"knob guid 37", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "guid"}, "0123abcd-0000-4000-8000-00000000000aa"); }, refused("Catalog text exceeds limit")},
      {"knob guid dash misplaced", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "guid"}, "0123abc-d0000-4000-8000-00000000000a"); }, refused("Invalid or duplicate stable knob GUID")},
      {"knob guid repeated", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{1}, "guid"}, "0123abcd-0000-4000-8000-00000000000a"); }, refused("Invalid or duplicate stable knob GUID")},
      {"knob guid nil on both", [](json::Value& d) {
         set(d, {"pedal", "knobs", std::size_t{0}, "guid"}, "00000000-0000-0000-0000-000000000000");
         set(d, {"pedal", "knobs", std::size_t{1}, "guid"}, "00000000-0000-0000-0000-000000000000");
       }, accepted()},
      {"knob without values", [](json::Value& d) { erase(d, {"pedal", "knobs", std::size_t{0}, "values"}); }, type_error()},
      {"knob min missing", [](json::Value& d) { erase(d, {"pedal", "knobs", std::size_t{0}, "values", "min"}); }, type_error()},
      {"knob 0..1 step 1", [](json::Value& d) {
         set(d, {"pedal", "knobs", std::size_t{0}, "values"}, json::Object{{"min", 0}, {"max", 1}, {"step", 1}});
       }, accepted()},
      {"knob step 1.5 over 0..1", [](json::Value& d) {
         set(d, {"pedal", "knobs", std::size_t{0}, "values"}, json::Object{{"min", 0}, {"max", 1}, {"step", 1.5}});
       }, refused("Invalid knob range")},
      {"knob step 0", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "values", "step"}, 0); }, refused("Invalid knob range")},
      {"knob min equals max", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "values", "min"}, 10); }, refused("Invalid knob range")},
      {"knob max 1e9", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "values", "max"}, 1e9); }, accepted()},
      {"knob max 1.5e9", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "values", "max"}, 1.5e9); }, refused("Invalid catalog number")},
      {"knob max too large and range broken", [](json::Value& d) {
         set(d, {"pedal", "knobs", std::size_t{0}, "values", "max"}, 1.5e9);
         set(d, {"pedal", "knobs", std::size_t{0}, "values", "step"}, 0);
       }, refused("Invalid catalog number")},
      {"knob suffix 33", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "values", "suffix"}, std::string(33, 's')); }, refused("Catalog text exceeds limit")},
      {"knob default at max", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "values", "default"}, 10); }, accepted()},
      {"knob default above max", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "values", "default"}, 10.001); }, refused("Knob default outside range")},
      {"knob default string", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{0}, "values", "default"}, "5"); }, type_error()},
      {"knobs share a position", [](json::Value& d) { set(d, {"pedal", "knobs", std::size_t{1}, "position"}, 2); }, refused("Duplicate catalog control position")},
      {"knob and switch share a position", [](json::Value& d) { set(d, {"pedal", "latchingSwitches", std::size_t{0}, "position"}, 2); }, accepted()},
      {"switches 6", [](json::Value& d) {
         set(d, {"pedal", "latchingSwitches"}, json::Array(6, at(d, {"pedal", "latchingSwitches", std::size_t{0}})));
       }, refused("Catalog array exceeds limit")},
      {"switches share a position", [](json::Value& d) {
         // Two switches at position 0 stay within the array limit, so the position rule is what
         // refuses them. The row above uses six copies and gets the array message, which shows
         // that the count is checked first.
         at(d, {"pedal", "latchingSwitches"}).asArray().push_back(at(d, {"pedal", "latchingSwitches", std::size_t{0}}));
       }, refused("Duplicate catalog control position")},
      {"switch label with control", [](json::Value& d) { set(d, {"pedal", "latchingSwitches", std::size_t{0}, "label"}, "\x01"); }, refused("Catalog text contains controls")},
      {"switch null", [](json::Value& d) { set(d, {"pedal", "latchingSwitches", std::size_t{0}}, nullptr); }, type_error()},
      {"led element broken", [](json::Value& d) { set(d, {"pedal", "led", "ledOff"}, json::Object{}); }, type_error()},
      {"stomper element broken", [](json::Value& d) { set(d, {"pedal", "stomper", "stomperUp"}, json::Object{{"drawArea", 1}}); }, type_error()},
      {"cpu weight 0 on a pedal of one member", [](json::Value& d) { set(d, {"pedal"}, json::Object{{"cpuWeight", 0}}); }, type_error()},
      {"cpu weight with empty knobs", [](json::Value& d) {
         set(d, {"pedal"}, json::Object{{"cpuWeight", 2.5}, {"knobs", json::Array{}}});
       }, type_error()},
      {"cpu weight only", [](json::Value& d) { set(d, {"pedal"}, json::Object{{"cpuWeight", 2.5}}); }, accepted()},
  };
  for (const EffectEditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row keeps one row's edit out of the next, so rows can be added or
    // moved freely.
    json::Value document = base();
    c.edit(document);
    expect_outcome([&] { read(document); }, c.outcome);
  }
}

// Stored records and replies share the limit of 262144 bytes but report it with different
// messages. The boundary texts are padded with whitespace after the closing brace, which JSON
// allows, so only their length is unusual.
TEST(CatalogEffect, measures_the_text_before_parsing) {
  std::string text = with_hosts(base_record);
  text.append(262144 - text.size(), ' ');
  EXPECT_EQ(Effect::from_json(text).id, 42u);
  // The letters are not JSON, so the size message can only appear if the length is checked before
  // parsing.
  expect_outcome([&] { Effect::from_json(std::string(262145, 'x')); }, refused("Effect metadata exceeds 256 KiB"));

  // A reply is an object holding the record under data. Without that member, or with an array at
  // the root, reading ends in a type error.
  std::string reply = "{\"data\":" + with_hosts(base_record) + "}";
  reply.append(262144 - reply.size(), '\n');
  EXPECT_EQ(parse_single_effect(reply).id, 42u);
  expect_outcome([&] { parse_single_effect(std::string(262145, '{')); }, refused("Effect response exceeds limit"));
  expect_outcome([&] { parse_single_effect("{\"other\":1}"); }, type_error());
  expect_outcome([&] { parse_single_effect("[]"); }, type_error());
}

TEST(CatalogEffect, bounds_the_nesting_of_stored_records_and_replies) {
  // Fourteen levels below the root are allowed in a stored record, sixteen in a reply.
  const auto nested = [](int levels) {
    // Unknown members are ignored once parsed, so the nested arrays under x can be refused only
    // for their depth. The rest is about the least a record needs: categories, resources and pedal
    // are left out and it still reads.
    return "{\"id\":1,\"guid\":\"g\",\"info\":{\"name\":\"n\"},\"x\":" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_NO_THROW(Effect::from_json(nested(14)));
  // The refusal is a parse error and not a catalog message, because the parser stops at the depth
  // limit before any record rule is applied.
  expect_outcome([&] { Effect::from_json(nested(15)); }, parse_error("maximum nesting depth exceeded"));
  const auto reply = [](int levels) {
    // The data object is itself one level below the root, so one bracket fewer is written. For 16
    // levels that is the data object and 15 arrays, and for 17 it is 16 arrays, which is refused.
    return "{\"data\":{\"id\":1,\"guid\":\"g\",\"info\":{\"name\":\"n\"},\"x\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}}";
  };
  EXPECT_NO_THROW(parse_single_effect(reply(16)));
  expect_outcome([&] { parse_single_effect(reply(17)); }, parse_error("maximum nesting depth exceeded"));
}

// The nil guid and the empty text both mean that the knob has no stable guid. Keeping one stored
// form for them lets a record compare equal after being written and read back.
TEST(CatalogEffect, stores_nil_and_empty_knob_guids_empty_and_omits_them) {
  json::Value d = base();
  set(d, {"pedal", "knobs", std::size_t{0}, "guid"}, "00000000-0000-0000-0000-000000000000");
  set(d, {"pedal", "knobs", std::size_t{1}, "guid"}, "");
  const Effect e = read(d);
  EXPECT_EQ(e.knobs[0].guid, "");
  EXPECT_EQ(e.knobs[1].guid, "");
  json::Value written = json::parse(e.to_json(), 32);
  // The member is left out altogether, not written as an empty text or null.
  for (const json::Value& knob : at(written, {"pedal", "knobs"}).asArray()) EXPECT_FALSE(knob.asObject().contains("guid"));
  EXPECT_EQ(Effect::from_json(e.to_json()), e);
}

// The entries arrive as 3, 1, 2 and must come out as 1, 2, 3, so neither keeping nor reversing the
// document order would pass.
TEST(CatalogEffect, orders_controls_by_position) {
  json::Value d = base();
  json::Array knobs;
  for (std::uint64_t p : {3u, 1u, 2u}) knobs.push_back(knob_entry(p));
  set(d, {"pedal", "knobs"}, knobs);
  const Effect e = read(d);
  ASSERT_EQ(e.knobs.size(), 3u);
  EXPECT_EQ(e.knobs[0].position, 1u);
  EXPECT_EQ(e.knobs[1].position, 2u);
  EXPECT_EQ(e.knobs[2].position, 3u);
}

// The first entry has usable art but no name, so it is passed over entirely. Name and art then
// come from the same entry: the trailing spaces of the name are cut, and the space in the file
// name becomes %20.
TEST(CatalogEffect, picks_category_and_its_art_from_the_first_named_entry) {
  json::Value d = base();
  set(d, {"categories"}, json::Array{
      json::Object{{"name", ""}, {"logo", with_hosts("https://HOST/orvex-audio-category-images/first.png")}},
      json::Object{{"name", "Fuzz  "}, {"logo", with_hosts("https://HOST/orvex-audio-category-images/Fuzz Box.png")}},
      json::Object{{"name", "Later"}, {"logo", with_hosts("https://HOST/orvex-audio-category-images/later.png")}}});
  Effect e = read(d);
  EXPECT_EQ(e.category, "Fuzz");
  EXPECT_EQ(e.category_art_url, with_hosts("https://HOST/orvex-audio-category-images/Fuzz%20Box.png"));

  // A logo that is a number, too long, of the wrong file type or holding a control character costs
  // only the art, and the category stays. This is milder than for other texts, where an excess
  // length or a control character refuses the record.
  for (const json::Value& logo : {json::Value(7), json::Value(std::string(2049, 'l')),
                                  json::Value(with_hosts("https://HOST/orvex-audio-category-images/x.gif")),
                                  json::Value("a\x01")}) {
    set(d, {"categories"}, json::Array{json::Object{{"name", "Fuzz"}, {"logo", logo}}});
    e = read(d);
    EXPECT_EQ(e.category, "Fuzz");
    EXPECT_EQ(e.category_art_url, "");
    // Empty art leaves no logo member in the written text.
    EXPECT_EQ(e.to_json().find("\"logo\""), std::string::npos);
  }
}

// Type 3 supplies the offer image and type 4 the thumbnail. They resolve repeats in opposite ways,
// so the order of resources matters.
TEST(CatalogEffect, takes_first_offer_and_last_thumbnail_addresses) {
  const auto address = [](const char* file) { return with_hosts(std::string("https://HOST/orvex-audio-effect-images/") + file); };
  const auto resource = [](std::uint64_t type, std::string url) { return json::Value(json::Object{{"urlType", type}, {"url", std::move(url)}}); };
  json::Value d = base();
  set(d, {"resources"}, json::Array{resource(3, address("offer.png"))});
  Effect e = read(d);
  EXPECT_EQ(e.offer_image_url, address("offer.png"));
  // With no thumbnail of its own, the record falls back to the offer image.
  EXPECT_EQ(e.thumbnail_url, address("offer.png"));

  set(d, {"resources"}, json::Array{resource(4, address("a.png")), resource(4, address("b.png")),
                                    resource(3, "http://elsewhere.example/x.png"), resource(3, ""),
                                    resource(3, address("c.png")), resource(3, address("d.png"))});
  e = read(d);
  // The later of the two thumbnails wins. For the offer, the foreign address and the empty one are
  // skipped, c.png is the first usable one, and d.png no longer changes it.
  EXPECT_EQ(e.thumbnail_url, address("b.png"));
  EXPECT_EQ(e.offer_image_url, address("c.png"));

  // With no resources there is nothing to fall back on, so both addresses are empty and the record
  // is still accepted.
  erase(d, {"resources"});
  e = read(d);
  EXPECT_EQ(e.thumbnail_url, "");
  EXPECT_EQ(e.offer_image_url, "");
}

// A refused address is emptied but its element stays, so the drawing area survives and images
// keeps its entry. Only an address beyond the length limit refuses the whole record.
TEST(CatalogEffect, empties_addresses_that_are_not_public_artwork) {
  json::Value d = base();
  set(d, {"pedal", "imageUrl"}, "https://elsewhere.example/orvex-audio-pedal-images/body.png");
  set(d, {"pedal", "images", std::size_t{0}, "imageUrl"}, with_hosts("https://HOST/orvex-audio-pedal-images/%2e%2e/private.png"));
  const Effect e = read(d);
  ASSERT_TRUE(e.pedal_image);
  EXPECT_EQ(e.pedal_image->image_url, "");
  EXPECT_EQ(e.images.at(0).image_url, "");
}

// The default is rounded to the nearest whole number, with halves going to the even one, and then
// must name a state the switch has. So 0.5 gives 0, while 1.5 and 2.5 give 2. A value outside the
// range, or one that is not a number, leaves the state unset and does not refuse the record.
TEST(CatalogEffect, maps_switch_defaults_to_states) {
  struct Case {
    json::Value value;
    bool middle;
    std::optional<std::uint8_t> state;
  };
  const Case cases[] = {
      {-0.5, false, 0}, {0.5, false, 0}, {0.51, false, 1}, {1.49, false, 1}, {1.5, false, std::nullopt},
      {2, true, 2}, {2, false, std::nullopt}, {2.5, true, 2}, {2.51, true, std::nullopt},
      {-0.6, false, std::nullopt}, {"1", false, std::nullopt}, {true, false, std::nullopt}, {1.5, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::stringify(c.value));
    json::Value d = base();
    set(d, {"pedal", "latchingSwitches", std::size_t{0}, "default"}, c.value);
    // State 2 exists only when the switch has a middle image. That is why 1.5, which rounds to 2,
    // yields a state with the middle present and none without it.
    if (c.middle) {
      set(d, {"pedal", "latchingSwitches", std::size_t{0}, "switchMiddle"},
          at(d, {"pedal", "latchingSwitches", std::size_t{0}, "switchUp"}));
    }
    EXPECT_EQ(read(d).switches.at(0).default_state, c.state);
  }
}

// A pedal whose only member is a positive cpuWeight is read without a face, although a pedal
// normally needs its drawArea. The round trip shows that the writer keeps this form readable.
TEST(CatalogEffect, cpu_weight_alone_is_a_record_without_a_face) {
  json::Value d = base();
  set(d, {"pedal"}, json::Object{{"cpuWeight", 2.5}});
  Effect e = read(d);
  EXPECT_EQ(e.cpu_weight, 2.5);
  EXPECT_FALSE(e.pedal_image);
  EXPECT_EQ(Effect::from_json(e.to_json()), e);

  // Unusable weights are ignored; the face is read as usual.
  for (const json::Value& weight : {json::Value(-1), json::Value("2"), json::Value(0)}) {
    // Each weight starts from the full record, because the edits above replaced the whole pedal.
    // With a face present a bad weight is harmless, but a pedal holding nothing except a weight of
    // 0 is refused, since it is then read as a face without a drawArea.
    d = base();
    set(d, {"pedal", "cpuWeight"}, weight);
    e = read(d);
    EXPECT_FALSE(e.cpu_weight);
    EXPECT_TRUE(e.pedal_image);
  }
}

// Missing author and version objects read as empty texts and are written back as objects with an
// empty member. Absent elements and defaults are written as null, in contrast to knob guids and
// logos, which are omitted.
TEST(CatalogEffect, writes_absent_texts_and_elements_explicitly) {
  json::Value d = base();
  erase(d, {"info", "author"});
  erase(d, {"info", "version"});
  const Effect e = read(d);
  EXPECT_EQ(e.author, "");
  json::Value written = json::parse(e.to_json(), 32);
  EXPECT_EQ(at(written, {"info", "author"}), json::Value(json::Object{{"name", ""}}));
  EXPECT_EQ(at(written, {"info", "version"}), json::Value(json::Object{{"version", ""}}));
  EXPECT_TRUE(at(written, {"pedal", "stomper", "stomperUp"}).isNull());
  // Written knobs follow position order, so index 0 is Gain, the knob without a default.
  EXPECT_TRUE(at(written, {"pedal", "knobs", std::size_t{0}, "values", "default"}).isNull());
  // The written root has six members, as many as the base record, so no member for an absent value
  // is added at this level.
  EXPECT_EQ(written.asObject().size(), 6u);
}

// Everything but the body and one knob is removed, which leaves two areas to combine. The knob
// reaches 90 + 20 = 110 across and 190 + 20 = 210 down, beyond the body's 100 and 200, so the
// result is wider and taller than the pedal image.
TEST(CatalogEffect, bounds_cover_every_drawn_area_of_positive_size) {
  json::Value d = base();
  set(d, {"pedal", "images"}, json::Array{});
  set(d, {"pedal", "knobs"}, json::Array{knob_entry(1)});
  set(d, {"pedal", "knobs", std::size_t{0}, "drawArea"}, json::Object{{"startX", 90}, {"startY", 190}, {"width", 20}, {"height", 20}});
  set(d, {"pedal", "latchingSwitches"}, json::Array{});
  set(d, {"pedal", "led"}, nullptr);
  EXPECT_EQ(read(d).bounds(), (Bounds{0, 0, 110, 210}));

  // A zero-width area is skipped, however far away it lies.
  set(d, {"pedal", "images"}, json::Array{json::Object{
      {"drawArea", json::Object{{"startX", -5000}, {"startY", -5000}, {"width", 0}, {"height", 10}}}, {"imageUrl", ""}}});
  EXPECT_EQ(read(d).bounds(), (Bounds{0, 0, 110, 210}));

  // With no areas at all the bounds are all zero, so a caller never sees leftover starting values
  // of a minimum and maximum search.
  Effect empty;
  EXPECT_EQ(empty.bounds(), (Bounds{0, 0, 0, 0}));
}

// The second knob is given the body's address, so body.png occurs twice in the record and must be
// listed once. The placeholder is added as one of the pedal's images, the place where it is
// filtered out.
TEST(CatalogEffect, lists_artwork_once_in_byte_order_without_the_builder_placeholder) {
  const std::string placeholder = with_hosts("https://HOST/orvex-audio-pedal-images/placeholder-fxbuilder.png");
  json::Value d = base();
  json::Value extra = at(d, {"pedal", "images", std::size_t{0}});
  set(extra, {"imageUrl"}, placeholder);
  at(d, {"pedal", "images"}).asArray().push_back(extra);
  set(d, {"pedal", "knobs", std::size_t{1}, "imageUrl"}, with_hosts("https://HOST/orvex-audio-pedal-images/body.png"));
  Effect e = read(d);
  // Byte order puts the effect-images address before those in pedal-images. The base record's
  // offer image and category art are not in the list, and neither is the empty address of the lit
  // LED.
  const std::vector<std::string> expected = {
      with_hosts("https://HOST/orvex-audio-effect-images/thumb.png"),
      with_hosts("https://HOST/orvex-audio-pedal-images/body.png"),
      with_hosts("https://HOST/orvex-audio-pedal-images/knob.png"),
      with_hosts("https://HOST/orvex-audio-pedal-images/logo.png"),
      with_hosts("https://HOST/orvex-audio-pedal-images/up.png"),
  };
  EXPECT_EQ(e.artwork_urls(), expected);

  // The same placeholder address as a knob image is listed.
  e.knobs[0].image.image_url = placeholder;
  // The filter therefore depends on where the address is used and not on the address alone. The
  // list is computed again from the changed record, and only the presence of the address is
  // checked.
  const auto urls = e.artwork_urls();
  EXPECT_NE(std::find(urls.begin(), urls.end(), placeholder), urls.end());
}

// Generated records reach combinations the hand-written cases do not. Ids run from 1 because 0 is
// refused, and the trace prints the written text of a failing record.
TEST(CatalogEffect, written_records_read_back_equal) {
  Random random(0x5eed0001);
  for (std::uint32_t i = 1; i <= 400; ++i) {
    const Effect effect = generate_effect(random, i, i % 7 == 0);
    const std::string text = effect.to_json();
    SCOPED_TRACE(text);
    const Effect back = Effect::from_json(text);
    ASSERT_EQ(back, effect);
    // Writing the record again must give the same bytes, which also catches a difference in the
    // text that comparing two effects would not show.
    ASSERT_EQ(back.to_json(), text);
    // The same text wrapped as a reply must give the same effect, which ties both entry points to
    // one reading of a record.
    ASSERT_EQ(parse_single_effect("{\"data\":" + text + "}"), effect);
  }
}

}  // namespace
}  // namespace orvex::catalog
