#include "app/model/tests/support/generate.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <set>
#include <string_view>
#include <vector>

#include "app/model/artwork_address.hpp"

namespace orvex::model::testing {
namespace {

std::size_t below(Random& random, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }
bool chance(Random& random, double p) { return std::bernoulli_distribution(p)(random); }
double real(Random& random, double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); }

// Pieces of text: ASCII words, a few multi-byte UTF-8 letters and punctuation.
constexpr std::array<std::string_view, 14> pieces = {
    "Drive", "Tone", "Level", " ", "Fuzz", "\xc3\xa9", "\xe9\x9f\xb3", "-", "Echo",
    "\xf0\x9f\x8e\xb8", "'", "\"", "\\", "Gain"};

// A single-line text of at most `limit` bytes (at least one byte when `non_empty`).
std::string text(Random& random, std::size_t limit, bool non_empty) {
  std::string out;
  const std::size_t target = below(random, std::min<std::size_t>(limit, 40) + 1);
  while (out.size() < target) {
    const std::string_view piece = pieces[below(random, pieces.size())];
    if (out.size() + piece.size() > limit) break;
    out += piece;
  }
  if (non_empty && out.empty()) out = "X";
  return out;
}

std::string multi_line(Random& random, std::size_t limit) {
  std::string out = text(random, limit, false);
  if (out.size() + 3 <= limit && chance(random, 0.5)) out += "\t\r\n";
  return out;
}

std::string uuid(Random& random) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 36; ++i) out.push_back((i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[below(random, 16)]);
  return out;
}

catalog::Element element(Random& random, bool drawn = true) {
  catalog::Element e;
  e.start_x = chance(random, 0.3) ? static_cast<double>(static_cast<int>(below(random, 2000))) : real(random, -16384.0, 16384.0);
  e.start_y = real(random, -16384.0, 16384.0);
  e.width = drawn && chance(random, 0.9) ? real(random, 0.0, 16384.0) : 0.0;
  e.height = real(random, 0.0, 16384.0);
  if (chance(random, 0.85)) e.image_url = artwork_address(random);
  return e;
}

std::optional<catalog::Element> maybe_element(Random& random, double p) {
  if (!chance(random, p)) return std::nullopt;
  return element(random);
}

std::vector<std::uint32_t> positions(Random& random, std::size_t count) {
  std::set<std::uint32_t> chosen;
  while (chosen.size() < count) chosen.insert(static_cast<std::uint32_t>(below(random, 1025)));
  return {chosen.begin(), chosen.end()};
}

catalog::Knob knob(Random& random, std::uint32_t position, std::set<std::string>& guids) {
  catalog::Knob k;
  k.image = element(random);
  k.position = position;
  k.label = text(random, 128, false);
  k.suffix = text(random, 32, false);
  if (chance(random, 0.3)) {
    k.minimum = static_cast<double>(below(random, 10));
    k.maximum = k.minimum + 1.0 + static_cast<double>(below(random, 100));
    k.step = 1.0;
  } else {
    k.minimum = real(random, -1e9, 1e8);
    k.maximum = real(random, k.minimum + 1.0, 1e9);
    k.step = real(random, 1e-6, std::min(1e9, k.maximum - k.minimum));
  }
  if (chance(random, 0.7)) k.default_value = chance(random, 0.2) ? k.maximum : real(random, k.minimum, k.maximum);
  if (chance(random, 0.6)) {
    std::string guid = uuid(random);
    if (guids.insert(guid).second) k.guid = std::move(guid);
  }
  return k;
}

catalog::Switch latching_switch(Random& random, std::uint32_t position) {
  catalog::Switch s;
  s.position = position;
  s.label = text(random, 128, false);
  for (auto& image : s.images) image = maybe_element(random, 0.7);
  const std::size_t state = below(random, 4);
  if (state < 2 || (state == 2 && s.images[2])) s.default_state = static_cast<std::uint8_t>(state);
  return s;
}

// Trims a full record to the shape of a typical catalog entry: whole-pixel draw areas,
// short labels and ranges, five knobs, two switches and one extra image.
void compact(catalog::Effect& e) {
  const auto round = [](std::optional<catalog::Element>& element) {
    if (!element) return;
    element->start_x = std::round(element->start_x / 8.0);
    element->start_y = std::round(element->start_y / 8.0);
    element->width = std::round(element->width / 8.0);
    element->height = std::round(element->height / 8.0);
  };
  const auto shorten = [](std::string& text) {
    if (text.size() > 12) text = "Label " + std::to_string(text.size());
  };
  shorten(e.name);
  shorten(e.author);
  shorten(e.version);
  e.images.resize(std::min<std::size_t>(e.images.size(), 1));
  e.knobs.resize(std::min<std::size_t>(e.knobs.size(), 5));
  e.switches.resize(std::min<std::size_t>(e.switches.size(), 2));
  round(e.pedal_image);
  round(e.led_on);
  round(e.led_off);
  round(e.stomper_down);
  round(e.stomper_up);
  for (catalog::Element& image : e.images) {
    std::optional<catalog::Element> copy = image;
    round(copy);
    image = *copy;
  }
  for (catalog::Knob& knob : e.knobs) {
    std::optional<catalog::Element> copy = knob.image;
    round(copy);
    knob.image = *copy;
    shorten(knob.label);
    shorten(knob.suffix);
    knob.minimum = -static_cast<double>(knob.position % 13);
    knob.maximum = 10.0 + static_cast<double>(knob.position % 7);
    knob.step = 0.25;
    if (knob.default_value) knob.default_value = knob.maximum / 2.0;
  }
  for (catalog::Switch& control : e.switches) {
    for (auto& image : control.images) round(image);
    shorten(control.label);
  }
}

}  // namespace

std::string artwork_address(Random& random) {
  const std::string& host = catalog::public_artwork_hosts()[below(random, 2)];
  const std::string_view container = chance(random, 0.5) ? "orvex-audio-pedal-images/" : "orvex-audio-effect-images/";
  std::string name;
  const std::size_t length = 1 + below(random, 24);
  for (std::size_t i = 0; i < length; ++i) name.push_back("abcdefghijklmnopqrstuvwxyz0123456789-_ "[below(random, 39)]);
  return "https://" + host + "/" + std::string(container) + name + (chance(random, 0.5) ? ".png" : "/face.jpg");
}

std::string category_address(Random& random) {
  const std::string& host = catalog::public_artwork_hosts()[below(random, 2)];
  static constexpr std::array<std::string_view, 4> names = {"Over%20Drive.PNG", "delay.png", "mod_1.jpeg", "Fuzz-Box.jpg"};
  return "https://" + host + "/orvex-audio-category-images/" + std::string(names[below(random, names.size())]);
}

std::string random_hash(Random& random) {
  std::string out;
  for (int i = 0; i < 64; ++i) out.push_back("0123456789abcdef"[below(random, 16)]);
  return out;
}

catalog::Effect generate_effect(Random& random, std::uint32_t id, bool full_face) {
  catalog::Effect e;
  e.id = id;
  e.guid = "effect-" + std::to_string(id) + "-" + text(random, 30, false);
  e.name = text(random, 128, true);
  e.author = text(random, 256, false);
  e.version = text(random, 64, false);
  e.description = multi_line(random, 16384);
  e.category = text(random, 64, false);
  while (!e.category.empty() && e.category.back() == ' ') e.category.pop_back();
  if (chance(random, 0.6)) e.category_art_url = category_address(random);
  switch (below(random, 4)) {
    case 0: break;
    case 1: e.offer_image_url = e.thumbnail_url = artwork_address(random); break;
    case 2: e.thumbnail_url = artwork_address(random); break;
    default:
      e.offer_image_url = artwork_address(random);
      e.thumbnail_url = artwork_address(random);
      break;
  }
  if (chance(random, 0.5)) e.cpu_weight = real(random, 1e-3, 8.0);
  const bool face = full_face || chance(random, 0.8);
  if (!face) return e;
  e.pedal_image = element(random);
  const std::size_t image_count = full_face ? 12 : below(random, 6);
  for (std::size_t i = 0; i < image_count; ++i) e.images.push_back(element(random));
  std::set<std::string> guids;
  for (std::uint32_t p : positions(random, full_face ? 10 : below(random, 11))) e.knobs.push_back(knob(random, p, guids));
  for (std::uint32_t p : positions(random, full_face ? 5 : below(random, 6))) e.switches.push_back(latching_switch(random, p));
  e.led_on = maybe_element(random, 0.8);
  e.led_off = maybe_element(random, 0.8);
  e.stomper_down = maybe_element(random, 0.8);
  e.stomper_up = maybe_element(random, 0.8);
  return e;
}

catalog::Page generate_snapshot(std::uint64_t seed, std::size_t records, std::size_t record_bytes) {
  Random random(seed);
  catalog::Page page;
  page.count = records;
  page.effects.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    catalog::Effect effect = generate_effect(random, static_cast<std::uint32_t>(i + 1), true);
    compact(effect);
    effect.description = "A generated effect record.";
    const std::size_t size = effect.to_json().size();
    static constexpr std::string_view filler = "Warm, dynamic and touch sensitive. ";
    for (std::size_t need = record_bytes > size ? record_bytes - size : 0; need > 0;) {
      const std::size_t take = std::min(need, filler.size());
      effect.description += filler.substr(0, take);
      need -= take;
    }
    page.effects.push_back(std::move(effect));
  }
  return page;
}

presentation::Descriptor generate_descriptor(Random& random) {
  presentation::Descriptor d;
  d.effect_sha256 = random_hash(random);
  d.name = text(random, 128, true);
  d.category = text(random, 64, false);
  d.description = text(random, 1024, false);
  for (auto& label : d.knob_labels) {
    if (chance(random, 0.6)) label = text(random, 48, true);
  }
  for (std::size_t s = 0; s < d.switch_labels.size(); ++s) {
    if (!chance(random, 0.6)) continue;
    d.switch_labels[s] = text(random, 48, true);
    for (auto& state : d.switch_position_labels[s]) state = text(random, 32, true);
  }
  return d;
}

}  // namespace orvex::model::testing
