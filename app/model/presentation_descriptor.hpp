// The presentation of an effect imported as a bare file: its name, category,
// description and the labels of its knobs, switches and switch positions. Stored in
// the effect library as a ".orvexeffect.json" file of at most 16 KiB.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvex::presentation {

struct Descriptor {
  std::string effect_sha256;  // 64 lower-case hexadecimal characters
  std::string name;           // 1..128 bytes
  std::string category;       // 0..64 bytes
  std::string description;    // 0..1024 bytes
  std::array<std::string, 10> knob_labels;  // empty: no label; else 1..48 bytes
  std::array<std::string, 5> switch_labels;  // empty: no label; else 1..48 bytes
  // Labels of switch s for its values 0, 1 and 2: 1..32 bytes each when switch s has a
  // label, all empty otherwise.
  std::array<std::array<std::string, 3>, 5> switch_position_labels;

  bool operator==(const Descriptor&) const = default;

  static Descriptor from_json(std::string_view text);
  std::string to_json() const;
};

}  // namespace orvex::presentation
