/*
 * Feeds fuzz input through the effect reader and writer, requiring an equal record and identical
 * text the second time.
 */
#include "app/model/catalog_effect.hpp"
#include "app/model/fuzz/fuzz_support.hpp"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  model::fuzzing::guarded([&] {
    const catalog::Effect effect = catalog::Effect::from_json(model::fuzzing::text_of(data, size));
    const std::string text = effect.to_json();
    const catalog::Effect back = catalog::Effect::from_json(text);
    if (!(back == effect)) model::fuzzing::fail("an effect record did not read back equal");
    // Catches a writer whose output differs between records that compare equal.
    if (back.to_json() != text) model::fuzzing::fail("an effect record wrote different text twice");
    (void)effect.bounds();
    (void)effect.artwork_urls();
  });
  return 0;
}
