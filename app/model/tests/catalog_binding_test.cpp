/*
 * Checks how a catalog binding, which ties an effect record to a hash and a provenance, is read
 * and written. One valid document is built afresh for each case, edited in one or two places,
 * rendered to text and handed to Binding::from_json, so the cases cannot influence each other.
 * Where two things are broken at once, the expected message fixes the order of the checks. The
 * later tests cover the size limit and the round trip of generated bindings.
 */
#include "app/model/catalog_binding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/model/tests/support/generate.hpp"
#include "app/model/tests/test_support.hpp"

namespace orvex::catalog {
namespace {

using namespace model::testing;

// 32 letters and 32 zeros make the 64 lower-case hex digits a binding hash needs.
const std::string hash = std::string(32, 'a') + std::string(32, '0');

// Holds exactly the four members the reader demands, and the smallest effect used here: an id, a
// guid and a name.
json::Value binding_document() {
  return json::Object{{"schemaVersion", 1},
                      {"effectSha256", hash},
                      {"source", "manual-association"},
                      {"effect", json::Object{{"id", 9}, {"guid", "g9"}, {"info", json::Object{{"name", "Nine"}}}}}};
}

TEST(CatalogBinding, accepts_exactly_its_schema) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    Outcome outcome;
  };
  // The checks run in the order member set, schema, hash, source, effect. Schema 2 already fails
  // the integer range, whereas 0 is a valid integer and gets the schema message. The text limit
  // comes before the hash rule, so 63 letters give the hash message and 65 the limit message. A
  // null hash is refused as a bad hash, but a number is a type error.
  const Case cases[] = {
      {"as written", [](json::Value&) {}, accepted()},
      {"owned download", [](json::Value& d) { set(d, {"source"}, "owned-download"); }, accepted()},
      {"fifth member", [](json::Value& d) { set(d, {"note"}, "x"); }, refused("Unknown or missing catalog binding fields")},
      {"member missing", [](json::Value& d) { erase(d, {"source"}); }, refused("Unknown or missing catalog binding fields")},
      {"member misspelled", [](json::Value& d) { erase(d, {"source"}); set(d, {"sources"}, "owned-download"); },
       refused("Unknown or missing catalog binding fields")},
      {"schema 2", [](json::Value& d) { set(d, {"schemaVersion"}, 2); }, refused("Invalid catalog integer")},
      {"schema 1.0", [](json::Value& d) { set(d, {"schemaVersion"}, raw("1.0")); }, refused("Invalid catalog integer")},
      {"schema as string", [](json::Value& d) { set(d, {"schemaVersion"}, "1"); }, refused("Invalid catalog integer")},
      {"schema 0", [](json::Value& d) { set(d, {"schemaVersion"}, 0); }, refused("Unsupported catalog binding schema")},
      {"schema 0 and bad hash", [](json::Value& d) { set(d, {"schemaVersion"}, 0); set(d, {"effectSha256"}, "x"); },
       refused("Unsupported catalog binding schema")},
      {"upper-case hash", [](json::Value& d) { set(d, {"effectSha256"}, std::string(64, 'A')); }, refused("Invalid binding hash")},
      {"short hash", [](json::Value& d) { set(d, {"effectSha256"}, std::string(63, 'a')); }, refused("Invalid binding hash")},
      {"null hash", [](json::Value& d) { set(d, {"effectSha256"}, nullptr); }, refused("Invalid binding hash")},
      {"long hash", [](json::Value& d) { set(d, {"effectSha256"}, std::string(65, 'a')); }, refused("Catalog text exceeds limit")},
      {"hash with control", [](json::Value& d) { set(d, {"effectSha256"}, std::string(63, 'a') + "\n"); },
       refused("Catalog text contains controls")},
      {"hash number", [](json::Value& d) { set(d, {"effectSha256"}, 5); }, type_error()},
      {"bare word manual", [](json::Value& d) { set(d, {"source"}, "manual"); }, refused("Unknown binding provenance")},
      {"source 33 bytes", [](json::Value& d) { set(d, {"source"}, std::string(33, 's')); }, refused("Catalog text exceeds limit")},
      {"source with bad effect", [](json::Value& d) { set(d, {"source"}, "manual"); set(d, {"effect", "id"}, 0); },
       refused("Unknown binding provenance")},
      {"effect id 0", [](json::Value& d) { set(d, {"effect", "id"}, 0); }, refused("Missing catalog identity")},
      {"effect not an object", [](json::Value& d) { set(d, {"effect"}, "x"); }, type_error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value d = binding_document();
    c.edit(d);
    expect_outcome([&] { Binding::from_json(render(d)); }, c.outcome);
  }
  expect_outcome([] { Binding::from_json("[]"); }, type_error());
}

TEST(CatalogBinding, measures_the_text_before_parsing) {
  std::string text = render(binding_document());
  // Trailing spaces are legal JSON, so the document stays valid at exactly 262144 bytes, the
  // largest size accepted.
  text.append(262144 - text.size(), ' ');
  EXPECT_EQ(Binding::from_json(text).effect.id, 9u);
  // Blank text is no JSON document, so getting the size message instead of a parse error shows
  // that the length is checked first.
  expect_outcome([] { Binding::from_json(std::string(262145, ' ')); }, refused("Catalog binding exceeds 256 KiB"));
}

// The loop starts at 1 because an effect id of 0 is refused on reading. Even values of i give
// owned downloads and odd ones manual associations, so both source words are written and read.
TEST(CatalogBinding, written_bindings_read_back_equal) {
  Random random(0xb1d);
  for (std::uint32_t i = 1; i <= 100; ++i) {
    Binding binding{random_hash(random), generate_effect(random, i), i % 2 == 0};
    const std::string text = binding.to_json();
    SCOPED_TRACE(text);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Together with the tail it pins the compact form and the member order, effect first and
    // source last.
    ASSERT_EQ(text.rfind("{\"effect\":{", 0), 0u);
    const std::string tail = std::string(",\"schemaVersion\":1,\"source\":\"") +
                             (binding.owned_download ? "owned-download" : "manual-association") + "\"}";
    ASSERT_TRUE(text.ends_with(tail));
    EXPECT_EQ(Binding::from_json(text), binding);
  }
}

}  // namespace
}  // namespace orvex::catalog
