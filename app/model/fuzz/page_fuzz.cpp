/*
 * Runs both page readers on the same input, checking the round trip of one and the entry counts of
 * the other.
 */
#include "app/model/catalog_page.hpp"
#include "app/model/fuzz/fuzz_support.hpp"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = model::fuzzing::text_of(data, size);
  model::fuzzing::guarded([&] {
    const catalog::Page page = catalog::parse_page(text);
    if (!(catalog::parse_page(catalog::serialize_page(page)) == page)) {
      model::fuzzing::fail("a catalog page did not read back equal");
    }
  });
  // The public page reads the same document with its own, more lenient rules.
  model::fuzzing::guarded([&] {
    const catalog::PublicPage page = catalog::parse_public_page(text);
    // The 100 repeats page_records from the page reader, so the two must change together.
    if (page.entries != page.not_included + page.effects.size() || page.entries > 100 || page.entries > page.count) {
      model::fuzzing::fail("a public page miscounted its entries");
    }
  });
  return 0;
}
