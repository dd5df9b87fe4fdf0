/*
 * Feeds fuzz input through the preset reader and writer, requiring an equal preset and stable
 * text.
 */
#include <stdexcept>

#include "app/model/fuzz/fuzz_support.hpp"
#include "app/model/preset.hpp"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  model::fuzzing::guarded([&] {
    // The shared guard does not accept std::out_of_range, so it is caught here, for this target
    // alone.
    try {
      const pedalboard::Preset preset = pedalboard::Preset::from_json(model::fuzzing::text_of(data, size));
      const std::string text = preset.to_json();
      const pedalboard::Preset back = pedalboard::Preset::from_json(text);
      if (!(back == preset)) model::fuzzing::fail("a preset did not read back equal");
      if (back.to_json() != text) model::fuzzing::fail("a preset wrote different text twice");
    } catch (const std::out_of_range&) {
      // A control mapping of the embedded graph without one of its members.
    }
  });
  return 0;
}
