/*
 * Pins down where three parsers of the same catalog JSON agree and differ, and also covers
 * serialize_page and parse_owned_download_link. Small builders make a valid document, a test
 * alters parts of it, and the result is rendered to text before parsing, so size, nesting and type
 * rules are exercised along with the catalog rules. parse_page takes at most 100 records,
 * parse_snapshot needs the complete set, and parse_public_page drops a bad record and counts it
 * instead of refusing the page. The expected messages also fix which check wins when an input
 * breaks several rules.
 */
#include "app/model/catalog_page.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/model/tests/support/generate.hpp"
#include "app/model/tests/test_support.hpp"

namespace orvex::catalog {
namespace {

using namespace model::testing;

// The guid is built from the id, so different ids give no identity clash. The "same guid" case
// relies on this: it writes "g1" into the second record to collide with the first.
json::Value record(std::uint64_t id) {
  return json::Object{{"id", id}, {"guid", "g" + std::to_string(id)}, {"info", json::Object{{"name", "Effect"}}}};
}

// The count is independent of the number of records, so a test can make the two disagree. Ids
// start at 1 while array indexes start at 0, so index 1 holds id 2.
json::Value document(std::uint64_t count, std::size_t records) {
  json::Array data;
  for (std::size_t i = 1; i <= records; ++i) data.push_back(record(i));
  return json::Object{{"count", count}, {"data", std::move(data)}};
}

// The draw area is complete and the only knob is null, so reading gets as far as the knob and ends
// in "Missing knob image".
json::Value broken_knob_record(std::uint64_t id) {
  json::Value r = record(id);
  set(r, {"pedal"}, json::Object{{"drawArea", json::Object{{"startX", 0}, {"startY", 0}, {"width", 1}, {"height", 1}}},
                                 {"knobs", json::Array{json::Value()}}});
  return r;
}

// One input with a separate expected outcome for each parser, since the same text may be accepted
// by one and refused by another.
struct PageCase {
  const char* name;
  json::Value document;
  Outcome page;
  Outcome snapshot;
  Outcome public_page;
};

// The count may exceed the records on a page but not in a snapshot: 5 with 4 records is a valid
// page and an incomplete snapshot. A count below the records, such as 3 with 4, is refused by all
// three parsers. The count must be written as an integer, so even 1.0 fails, and it is checked
// before data.
TEST(CatalogPages, apply_their_count_size_and_identity_rules) {
  // Takes the document by value, so each row edits its own copy and returns it.
  const auto with = [](json::Value d, const std::function<void(json::Value&)>& edit) {
    edit(d);
    return d;
  };
  // Only parse_public_page reads the withheld number, and it adds it to the records: 41 + 60 = 101
  // breaks the page limit of 100. A withheld 101 already fails as an integer, and null is not
  // treated as absent. In the last row 3 withheld + 3 records = 6 exceeds the count of 5. The
  // broken record still counts there; dropping it first would give 3 + 2 = 5 and hide the
  // mismatch.
  const PageCase cases[] = {
      {"count equals records", document(4, 4), accepted(), accepted(), accepted()},
      {"count above records", document(5, 4), accepted(), refused("Incomplete catalog snapshot"), accepted()},
      {"count below records", document(3, 4), refused("Catalog count mismatch"), refused("Catalog count mismatch"),
       refused("Catalog count mismatch")},
      {"count 4097", document(4097, 1), refused("Invalid catalog integer"), refused("Invalid catalog integer"),
       refused("Invalid catalog integer")},
      {"count 3.5", with(document(4, 1), [](json::Value& d) { set(d, {"count"}, 3.5); }),
       refused("Invalid catalog integer"), refused("Invalid catalog integer"), refused("Invalid catalog integer")},
      {"count 1.0", with(document(1, 1), [](json::Value& d) { set(d, {"count"}, raw("1.0")); }),
       refused("Invalid catalog integer"), refused("Invalid catalog integer"), refused("Invalid catalog integer")},
      {"count as string", with(document(1, 1), [](json::Value& d) { set(d, {"count"}, "1"); }),
       refused("Invalid catalog integer"), refused("Invalid catalog integer"), refused("Invalid catalog integer")},
      {"count missing", with(document(1, 1), [](json::Value& d) { erase(d, {"count"}); }),
       refused("Invalid catalog integer"), refused("Invalid catalog integer"), refused("Invalid catalog integer")},
      {"data null", with(document(1, 1), [](json::Value& d) { set(d, {"data"}, nullptr); }),
       refused("Catalog response data must be an array"), refused("Catalog response data must be an array"),
       refused("Catalog response data must be an array")},
      {"data missing", with(document(1, 1), [](json::Value& d) { erase(d, {"data"}); }),
       refused("Catalog response data must be an array"), refused("Catalog response data must be an array"),
       refused("Catalog response data must be an array")},
      {"data object", with(document(1, 1), [](json::Value& d) { set(d, {"data"}, json::Object{}); }),
       refused("Catalog response data must be an array"), refused("Catalog response data must be an array"),
       refused("Catalog response data must be an array")},
      {"bad count before bad data", with(document(1, 1), [](json::Value& d) {
         set(d, {"count"}, -1);
         set(d, {"data"}, 1);
       }), refused("Invalid catalog integer"), refused("Invalid catalog integer"), refused("Invalid catalog integer")},
      {"100 records", document(100, 100), accepted(), accepted(), accepted()},
      {"101 records", document(101, 101), refused("Catalog array exceeds limit"), accepted(),
       refused("Catalog array exceeds limit")},
      {"same guid", with(document(2, 2), [](json::Value& d) { set(d, {"data", std::size_t{1}, "guid"}, "g1"); }),
       refused("Duplicate catalog identity"), refused("Duplicate catalog identity"), refused("Duplicate catalog identity")},
      {"same id", with(document(2, 2), [](json::Value& d) { set(d, {"data", std::size_t{1}, "id"}, 1); }),
       refused("Duplicate catalog identity"), refused("Duplicate catalog identity"), refused("Duplicate catalog identity")},
      {"extra members", with(document(2, 2), [](json::Value& d) { set(d, {"fetchedAt"}, "yesterday"); }), accepted(),
       accepted(), accepted()},
      {"second record invalid", with(document(3, 3), [](json::Value& d) { set(d, {"data", std::size_t{1}}, broken_knob_record(2)); }),
       refused("Missing knob image"), refused("Missing knob image"), accepted()},
      {"record not an object", with(document(3, 3), [](json::Value& d) { set(d, {"data", std::size_t{1}}, 5); }),
       type_error(), type_error(), accepted()},
      {"withheld 0 with 100 records",
       with(document(100, 100), [](json::Value& d) { set(d, {"developmentIsolationOmittedEffectCount"}, 0); }),
       accepted(), accepted(), accepted()},
      {"withheld 41 with 60 records",
       with(document(200, 60), [](json::Value& d) { set(d, {"developmentIsolationOmittedEffectCount"}, 41); }),
       accepted(), refused("Incomplete catalog snapshot"), refused("Catalog source page exceeds size limit")},
      {"withheld 101", with(document(200, 1), [](json::Value& d) { set(d, {"developmentIsolationOmittedEffectCount"}, 101); }),
       accepted(), refused("Incomplete catalog snapshot"), refused("Invalid catalog integer")},
      {"withheld null", with(document(1, 1), [](json::Value& d) { set(d, {"developmentIsolationOmittedEffectCount"}, nullptr); }),
       accepted(), accepted(), refused("Invalid catalog integer")},
      {"count below withheld and records, broken record", with(document(5, 3), [](json::Value& d) {
         set(d, {"developmentIsolationOmittedEffectCount"}, 3);
         set(d, {"data", std::size_t{0}}, broken_knob_record(1));
       }), refused("Missing knob image"), refused("Missing knob image"), refused("Catalog count mismatch")},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rendered once, so the three parsers judge identical text.
    const std::string text = render(c.document);
    expect_outcome([&] { parse_page(text); }, c.page);
    expect_outcome([&] { parse_snapshot(text); }, c.snapshot);
    expect_outcome([&] { parse_public_page(text); }, c.public_page);
  }
  // A root that is not an object gives a type error, not a catalog refusal.
  expect_outcome([] { parse_page("[]"); }, type_error());
  expect_outcome([] { parse_snapshot("[]"); }, type_error());
  expect_outcome([] { parse_public_page("[]"); }, type_error());
}

TEST(CatalogPages, public_page_leaves_out_and_counts_records_that_fail) {
  // Three records with the second broken, plus 2 withheld: entries is 3 + 2 = 5, not_included is 1
  // + 2 = 3, and 2 effects remain. So entries equals the effects kept plus those not included,
  // while count keeps the document's own 10.
  json::Value d = document(10, 3);
  set(d, {"data", std::size_t{1}}, broken_knob_record(2));
  set(d, {"developmentIsolationOmittedEffectCount"}, 2);
  const PublicPage page = parse_public_page(render(d));
  EXPECT_EQ(page.count, 10u);
  EXPECT_EQ(page.entries, 5u);
  EXPECT_EQ(page.not_included, 3u);
  // Stops the test here on a wrong size, because the next lines index into effects.
  ASSERT_EQ(page.effects.size(), 2u);
  EXPECT_EQ(page.effects[0].id, 1u);
  EXPECT_EQ(page.effects[1].id, 3u);
}

TEST(CatalogPages, snapshot_of_4097_records_exceeds_the_array_limit) {
  // The count stays at 4096, the largest the next check shows to be accepted, so the count itself
  // is valid. It is also below the 4097 records, yet the array limit is what gets reported, so
  // that limit is applied before the two are compared.
  expect_outcome([] { parse_snapshot(render(document(4096, 4097))); }, refused("Catalog array exceeds limit"));
  EXPECT_EQ(parse_snapshot(render(document(4096, 4096))).effects.size(), 4096u);
}

TEST(CatalogPages, measure_the_text_before_parsing) {
  std::string page = render(document(1, 1));
  // JSON allows trailing whitespace, so padding brings the text to exactly 4 MiB without changing
  // its content.
  page.append(4194304 - page.size(), ' ');
  EXPECT_NO_THROW(parse_page(page));
  EXPECT_NO_THROW(parse_public_page(page));
  // One byte over the limit. Unclosed brackets would cause a parse error if they were parsed, so
  // the size message proves that the length is checked first.
  expect_outcome([] { parse_page(std::string(4194305, '[')); }, refused("Catalog document exceeds size limit"));
  expect_outcome([] { parse_public_page(std::string(4194305, '[')); }, refused("Catalog document exceeds size limit"));
  std::string snapshot = render(document(1, 1));
  // Snapshots may be 16 MiB, four times the limit for a page.
  snapshot.append(16777216 - snapshot.size(), '\n');
  EXPECT_NO_THROW(parse_snapshot(snapshot));
  expect_outcome([] { parse_snapshot(std::string(16777217, '[')); }, refused("Catalog document exceeds size limit"));
  // Sixteen levels of nesting are allowed.
  const auto nested = [](int levels) {
    // The number counts only the arrays under "x"; the enclosing object comes on top. Count 0 with
    // empty data keeps the rest valid, and "x" is a member the parsers otherwise ignore, so depth
    // alone decides the result.
    return "{\"count\":0,\"data\":[],\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_NO_THROW(parse_page(nested(16)));
  expect_outcome([&] { parse_snapshot(nested(17)); }, parse_error("maximum nesting depth exceeded"));
}

TEST(CatalogPages, serialized_snapshots_read_back_equal) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    Random random(seed);
    Page page;
    // Gives 21, 41 and 61 records for the three seeds, all within the limit of 100 that parse_page
    // applies.
    const std::size_t records = 1 + seed * 20;
    for (std::size_t i = 0; i < records; ++i) page.effects.push_back(generate_effect(random, static_cast<std::uint32_t>(i + 1)));
    page.count = records;
    const std::string text = serialize_page(page);
    // Searching backwards from position 0 can match only at the start, so this requires count to
    // be the first member.
    ASSERT_EQ(text.rfind("{\"count\":", 0), 0u);
    EXPECT_EQ(parse_snapshot(text), page);
    // Comparing text as well as values catches a change in member order or number format that
    // equal values would not show.
    EXPECT_EQ(serialize_page(parse_snapshot(text)), text);
    // One more than the records makes the snapshot incomplete. The changed count stays in force
    // below, where parse_page accepts it and must return it as it was.
    page.count = records + 1;
    expect_outcome([&] { parse_snapshot(serialize_page(page)); }, refused("Incomplete catalog snapshot"));
    if (records <= 100) {
      EXPECT_EQ(parse_page(serialize_page(page)), page);
    }
  }
}

TEST(OwnedDownloadLink, returns_the_asset_address_unchanged) {
  // Accepts any JSON value as the address, so null and numbers can be tried as well as text.
  const auto reply = [](json::Value url) { return render(json::Object{{"data", json::Object{{"assetUrl", std::move(url)}}}}); };
  // The space has to survive: the address is neither encoded nor trimmed.
  EXPECT_EQ(parse_owned_download_link(reply("https://files.example/a b?sig=1")), "https://files.example/a b?sig=1");
  EXPECT_EQ(parse_owned_download_link(reply(std::string(8192, 'u'))), std::string(8192, 'u'));
  expect_outcome([&] { parse_owned_download_link(reply(std::string(8193, 'u'))); }, refused("Catalog text exceeds limit"));
  // Empty, null and absent addresses share one refusal, whereas a number, or a data member that is
  // itself null or absent, is a type error.
  expect_outcome([&] { parse_owned_download_link(reply("")); }, refused("Owned download is unavailable"));
  expect_outcome([&] { parse_owned_download_link(reply(nullptr)); }, refused("Owned download is unavailable"));
  expect_outcome([&] { parse_owned_download_link(reply("a\tb")); }, refused("Catalog text contains controls"));
  // DEL counts as a control character too, not just the codes below the space.
  expect_outcome([&] { parse_owned_download_link(reply("a\x7f")); }, refused("Catalog text contains controls"));
  expect_outcome([&] { parse_owned_download_link(reply(5)); }, type_error());
  expect_outcome([] { parse_owned_download_link("{\"data\":{}}"); }, refused("Owned download is unavailable"));
  expect_outcome([] { parse_owned_download_link("{\"data\":null}"); }, type_error());
  expect_outcome([] { parse_owned_download_link("{}"); }, type_error());
  // Five arrays inside two objects go too deep here. The unread member "x" still counts, because
  // depth is checked while parsing.
  expect_outcome([] { parse_owned_download_link("{\"data\":{\"x\":[[[[[]]]]]}}"); },
                 parse_error("maximum nesting depth exceeded"));
  std::string padded = reply("https://files.example/x");
  // Whitespace fills the reply to exactly 16 KiB, the largest accepted size.
  padded.append(16384 - padded.size(), ' ');
  EXPECT_EQ(parse_owned_download_link(padded), "https://files.example/x");
  expect_outcome([] { parse_owned_download_link(std::string(16385, ' ')); }, refused("Owned download response exceeds limit"));
}

}  // namespace
}  // namespace orvex::catalog
