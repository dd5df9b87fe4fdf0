/*
 * Feeds fuzz input through the snapshot reader, then checks its count and that the written text
 * reads back equal.
 */
#include "app/model/catalog_page.hpp"
#include "app/model/fuzz/fuzz_support.hpp"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  model::fuzzing::guarded([&] {
    const catalog::Page snapshot = catalog::parse_snapshot(model::fuzzing::text_of(data, size));
    if (snapshot.count != snapshot.effects.size()) model::fuzzing::fail("a snapshot kept a wrong count");
    const std::string text = catalog::serialize_page(snapshot);
    // parse_snapshot is used again so the written count is checked too.
    if (!(catalog::parse_snapshot(text) == snapshot)) model::fuzzing::fail("a snapshot did not read back equal");
  });
  return 0;
}
