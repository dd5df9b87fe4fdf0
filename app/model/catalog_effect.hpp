// One effect of the cloud effect catalog, as every picker, library, download and preset
// feature of the application holds it, with its JSON reader and writer.
//
// The reader is strict about sizes, counts and control characters (it refuses the whole
// record at the first broken rule) and lenient about artwork: an image address that is
// not public catalog artwork is emptied, not an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::catalog {

// One drawn image of the pedal face and where it is drawn.
struct Element {
  double start_x = 0.0;
  double start_y = 0.0;
  double width = 0.0;
  double height = 0.0;
  std::string image_url;  // empty when absent or not public artwork

  bool operator==(const Element&) const = default;
};

struct Knob {
  Element image;
  std::uint32_t position = 0;  // 0..1024, unique among the effect's knobs
  std::string label;
  std::string suffix;
  double minimum = 0.0;
  double maximum = 1.0;
  double step = 0.0;
  std::optional<double> default_value;
  std::string guid;  // empty, or a lower-case UUID unique among the effect's knobs

  bool operator==(const Knob&) const = default;
};

// A latching switch; images are up, down and middle.
struct Switch {
  std::array<std::optional<Element>, 3> images;
  std::uint32_t position = 0;  // 0..1024, unique among the effect's switches
  std::string label;
  std::optional<std::uint8_t> default_state;  // 0 up, 1 down, 2 middle

  bool operator==(const Switch&) const = default;
};

struct Bounds {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;

  bool operator==(const Bounds&) const = default;
};

struct Effect {
  std::uint32_t id = 0;
  std::string guid;
  std::string name;
  std::string author;
  std::string version;
  std::string description;
  std::string category;
  std::string thumbnail_url;
  std::string category_art_url;
  std::optional<Element> pedal_image;
  std::optional<Element> led_on;
  std::optional<Element> led_off;
  std::optional<Element> stomper_down;
  std::optional<Element> stomper_up;
  std::vector<Element> images;
  std::vector<Knob> knobs;       // ascending position
  std::vector<Switch> switches;  // ascending position
  std::optional<double> cpu_weight;
  std::string offer_image_url;

  bool operator==(const Effect&) const = default;

  // Reads one stored catalog effect record (at most 256 KiB of JSON).
  static Effect from_json(std::string_view text);

  // The catalog effect JSON of this record, compact with members in key order.
  std::string to_json() const;

  // The smallest rectangle that covers every drawn area of positive size, or all zero.
  Bounds bounds() const;

  // The face's artwork addresses to fetch, without duplicates, in ascending byte order.
  std::vector<std::string> artwork_urls() const;
};

// Reads the backend's single-effect reply, whose member "data" is the effect record.
Effect parse_single_effect(std::string_view text);

}  // namespace orvex::catalog
