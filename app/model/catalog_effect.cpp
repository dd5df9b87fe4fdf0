/*
 * Reads effect records from JSON, writes them back, and works out the area a loaded effect covers
 * and the images it needs. Effect::from_json and parse_single_effect check the text size, parse
 * with a depth limit and end in parse_effect, which fills one Effect through the read_ helpers.
 * These rest on get, integer, str and bounded_number, and a broken rule throws through refuse, so
 * the half-filled Effect is dropped. effect_json writes the member names that parse_effect looks
 * up, so a change on one side needs its match on the other.
 */
#include "app/model/catalog_effect.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include "app/model/artwork_address.hpp"
#include "app/model/catalog_readers.hpp"
#include "app/model/messages.hpp"

namespace orvex::catalog {
namespace detail {
namespace {

namespace msg = orvex::model::messages;

constexpr std::size_t maximum_record_bytes = 262144;
constexpr std::uint64_t stored_record_depth = 14;
constexpr std::uint64_t single_effect_depth = 16;

constexpr std::uint32_t maximum_catalog_id = 2147483647;
constexpr std::uint32_t maximum_url_type = 1000;
constexpr std::uint32_t maximum_position = 1024;
constexpr std::size_t maximum_categories = 32;
constexpr std::size_t maximum_resources = 32;
constexpr std::size_t maximum_images = 96;
constexpr std::size_t maximum_knobs = 10;
constexpr std::size_t maximum_switches = 5;
constexpr double maximum_artwork_coordinate = 16384.0;
constexpr double maximum_knob_value = 1e9;
constexpr std::uint32_t offer_image_type = 3;
constexpr std::uint32_t thumbnail_type = 4;
constexpr std::string_view nil_uuid = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view builder_placeholder = "/orvex-audio-pedal-images/placeholder-fxbuilder.png";

// The null is static so that get can return a reference to it that stays valid after the call.
const json::Value& shared_null() {
  static const json::Value null;
  return null;
}

// A stable knob GUID: 36 characters, '-' at 8, 13, 18 and 23, lower-case hex elsewhere.
bool is_stable_guid(std::string_view guid) {
  if (guid.size() != 36) return false;
  for (std::size_t i = 0; i < guid.size(); ++i) {
    const char c = guid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Sorts controls by position and refuses duplicates. Equal positions are neighbours after the
// sort, so one pass over pairs finds them: 3, 1, 3 becomes 1, 3, 3 and the last pair is refused.
// Empty and single-element lists pass.
template <typename Control>
void order(std::vector<Control>& controls) {
  std::sort(controls.begin(), controls.end(),
            [](const Control& a, const Control& b) { return a.position < b.position; });
  for (std::size_t i = 1; i < controls.size(); ++i) {
    if (controls[i].position == controls[i - 1].position) refuse(msg::duplicate_control_position);
  }
}

// Keeps the first category that has a name, but reads the name of later entries too, so an
// over-long one there still refuses the record. An entry with an empty name does not end the
// search: the next entry replaces both its name and its art.
void read_categories(const json::Value& categories, Effect& effect) {
  if (categories.isNull()) return;
  const json::Array& entries = categories.asArray();
  if (entries.size() > maximum_categories) refuse(msg::catalog_array_too_long);
  for (const json::Value& entry : entries) {
    std::string name = str(get(entry, "name"), 64);
    if (!effect.category.empty()) continue;
    effect.category = std::move(name);
    // A logo that cannot be read or is no public category art leaves the art empty.
    try {
      effect.category_art_url = category_art_address(str(get(entry, "logo"), 2048));
    } catch (const std::invalid_argument&) {
      // An earlier entry with an empty name may have left its art here; without the clearing it
      // would stay beside this entry's name.
      effect.category_art_url.clear();
    } catch (const std::bad_variant_access&) {
      effect.category_art_url.clear();
    }
  }
  while (!effect.category.empty() && effect.category.back() == ' ') effect.category.pop_back();
}

// The first public address of type 3 wins, but the last of type 4: 3:A, 3:B, 4:C, 4:D gives A and
// D. A type 3 entry whose address is not public leaves the field empty, so a later one can still
// fill it.
void read_resources(const json::Value& resources, Effect& effect) {
  if (resources.isNull()) return;
  const json::Array& entries = resources.asArray();
  if (entries.size() > maximum_resources) refuse(msg::catalog_array_too_long);
  for (const json::Value& entry : entries) {
    const std::uint32_t type = integer(get(entry, "urlType"), maximum_url_type);
    if (type != thumbnail_type && !(type == offer_image_type && effect.offer_image_url.empty())) continue;
    std::string url = str(get(entry, "url"), 2048);
    if (url.empty() || !public_artwork_url(url)) continue;
    if (type == offer_image_type) {
      effect.offer_image_url = std::move(url);
    } else {
      effect.thumbnail_url = std::move(url);
    }
  }
}

// Expects in earlier the knobs already read from the same pedal, because the GUID is compared with
// each of them. Positions are left to order, which runs once the list is complete.
Knob read_knob(const json::Value& entry, const std::vector<Knob>& earlier) {
  Knob knob;
  std::optional<Element> image = element(entry);
  if (!image) refuse(msg::missing_knob_image);
  knob.image = std::move(*image);
  knob.position = integer(get(entry, "position"), maximum_position);
  knob.label = str(get(entry, "label"), 128);
  knob.guid = str(get(entry, "guid"), 36);
  // Must come before the checks below: this GUID would pass is_stable_guid, and a second knob that
  // carries it would be refused as a duplicate.
  if (knob.guid == nil_uuid) knob.guid.clear();
  if (!knob.guid.empty()) {
    if (!is_stable_guid(knob.guid)) refuse(msg::invalid_knob_guid);
    for (const Knob& other : earlier) {
      if (other.guid == knob.guid) refuse(msg::invalid_knob_guid);
    }
  }
  const json::Value& values = get(entry, "values");
  knob.minimum = bounded_number(get(values, "min"), maximum_knob_value);
  knob.maximum = bounded_number(get(values, "max"), maximum_knob_value);
  knob.step = bounded_number(get(values, "step"), maximum_knob_value);
  // For a range of 0 to 10, a step of 10 is accepted and 11 is refused. Equal ends are refused, so
  // a knob read here has a span above zero.
  if (!(knob.minimum < knob.maximum) || !(knob.step > 0.0) || knob.step > knob.maximum - knob.minimum) {
    refuse(msg::invalid_knob_range);
  }
  knob.suffix = str(get(values, "suffix"), 32);
  const json::Value& fallback = get(values, "default");
  if (!fallback.isNull()) {
    // The default may sit on either end of the range and need not fall on a step.
    const double value = bounded_number(fallback, maximum_knob_value);
    if (value < knob.minimum || value > knob.maximum) refuse(msg::knob_default_outside_range);
    knob.default_value = value;
  }
  return knob;
}

Switch read_switch(const json::Value& entry) {
  Switch control;
  control.position = integer(get(entry, "position"), maximum_position);
  control.label = str(get(entry, "label"), 128);
  control.images[0] = element(get(entry, "switchUp"));
  control.images[1] = element(get(entry, "switchDown"));
  control.images[2] = element(get(entry, "switchMiddle"));
  const json::Value& fallback = get(entry, "default");
  if (fallback.isNumber()) {
    const double d = fallback.asNumber();
    // The number is matched to the nearest state, with 0.5 going down and 1.5 going up: 0.5 gives
    // 0, 0.6 gives 1, 1.5 gives 2. State 2 also needs the middle image, so the images must be read
    // first; without one, 1.5 or 2 leaves default_state unset, as 3 does in either case.
    if (d >= -0.5 && d <= 0.5) {
      control.default_state = 0;
    } else if (d > 0.5 && d < 1.5) {
      control.default_state = 1;
    } else if (d >= 1.5 && d <= 2.5 && control.images[2]) {
      control.default_state = 2;
    }
  }
  return control;
}

// Needs a pedal that is not null. element then returns a value or throws, so pedal_image is set
// after this call, and pedal_json takes its presence as the sign that there is a face to write.
void read_face(const json::Value& pedal, Effect& effect) {
  effect.pedal_image = element(pedal);

  const json::Value& images = get(pedal, "images");
  if (!images.isNull()) {
    const json::Array& entries = images.asArray();
    if (entries.size() > maximum_images) refuse(msg::catalog_array_too_long);
    effect.images.reserve(entries.size());
    for (const json::Value& entry : entries) {
      // Null entries are dropped, though they count towards maximum_images.
      if (std::optional<Element> image = element(entry)) effect.images.push_back(std::move(*image));
    }
  }

  const json::Value& knobs = get(pedal, "knobs");
  if (!knobs.isNull()) {
    const json::Array& entries = knobs.asArray();
    if (entries.size() > maximum_knobs) refuse(msg::catalog_array_too_long);
    effect.knobs.reserve(entries.size());
    // read_knob finishes before push_back adds its result, so effect.knobs holds just the earlier
    // knobs during the GUID comparison.
    for (const json::Value& entry : entries) effect.knobs.push_back(read_knob(entry, effect.knobs));
  }
  order(effect.knobs);

  const json::Value& switches = get(pedal, "latchingSwitches");
  if (!switches.isNull()) {
    const json::Array& entries = switches.asArray();
    if (entries.size() > maximum_switches) refuse(msg::catalog_array_too_long);
    effect.switches.reserve(entries.size());
    for (const json::Value& entry : entries) effect.switches.push_back(read_switch(entry));
  }
  order(effect.switches);

  const json::Value& led = get(pedal, "led");
  if (!led.isNull()) {
    effect.led_on = element(get(led, "ledOn"));
    effect.led_off = element(get(led, "ledOff"));
  }
  const json::Value& stomper = get(pedal, "stomper");
  if (!stomper.isNull()) {
    effect.stomper_down = element(get(stomper, "stomperDown"));
    effect.stomper_up = element(get(stomper, "stomperUp"));
  }
}

// Adds the knob's own members to the object that element_json makes for its image, since read_knob
// looks for drawArea and imageUrl beside position and label. A knob's image is not optional, so
// value is an object here and not null.
json::Value knob_json(const Knob& knob) {
  json::Value value = element_json(knob.image);
  json::Object& members = value.asObject();
  members.emplace("position", static_cast<std::uint64_t>(knob.position));
  members.emplace("label", knob.label);
  if (!knob.guid.empty()) members.emplace("guid", knob.guid);
  json::Object values;
  values.emplace("min", knob.minimum);
  values.emplace("max", knob.maximum);
  values.emplace("step", knob.step);
  values.emplace("suffix", knob.suffix);
  values.emplace("default", knob.default_value ? json::Value(*knob.default_value) : json::Value());
  members.emplace("values", std::move(values));
  return value;
}

// An absent image becomes null, which element reads back as absent. An unset default is left out,
// and read_switch then leaves default_state unset.
json::Value switch_json(const Switch& control) {
  json::Object members;
  members.emplace("position", static_cast<std::uint64_t>(control.position));
  members.emplace("label", control.label);
  members.emplace("switchUp", element_json(control.images[0]));
  members.emplace("switchDown", element_json(control.images[1]));
  members.emplace("switchMiddle", element_json(control.images[2]));
  if (control.default_state) members.emplace("default", static_cast<std::uint64_t>(*control.default_state));
  return members;
}

// Gives null without face and weight, an object holding cpuWeight alone when just the weight is
// known, and otherwise the full face. The second form must keep to one member: parse_effect takes
// such a pedal to have no face, and another member would send it on to read_face.
json::Value pedal_json(const Effect& effect) {
  if (!effect.pedal_image) {
    if (!effect.cpu_weight) return {};
    json::Object only;
    only.emplace("cpuWeight", *effect.cpu_weight);
    return only;
  }
  json::Value value = element_json(effect.pedal_image);
  json::Object& members = value.asObject();
  if (effect.cpu_weight) members.emplace("cpuWeight", *effect.cpu_weight);
  json::Array images;
  images.reserve(effect.images.size());
  for (const Element& image : effect.images) images.push_back(element_json(image));
  members.emplace("images", std::move(images));
  json::Array knobs;
  knobs.reserve(effect.knobs.size());
  for (const Knob& knob : effect.knobs) knobs.push_back(knob_json(knob));
  members.emplace("knobs", std::move(knobs));
  json::Array switches;
  switches.reserve(effect.switches.size());
  for (const Switch& control : effect.switches) switches.push_back(switch_json(control));
  members.emplace("latchingSwitches", std::move(switches));
  json::Object led;
  led.emplace("ledOn", element_json(effect.led_on));
  led.emplace("ledOff", element_json(effect.led_off));
  members.emplace("led", std::move(led));
  json::Object stomper;
  stomper.emplace("stomperDown", element_json(effect.stomper_down));
  stomper.emplace("stomperUp", element_json(effect.stomper_up));
  members.emplace("stomper", std::move(stomper));
  return value;
}

}  // namespace

// The exception type matters: read_categories catches it for an unreadable logo, and with a type
// it does not catch, a bad logo would refuse the whole record.
void refuse(const char* message) { throw std::invalid_argument(message); }

// A missing member and an explicit null look the same to callers. The result refers into value or
// to the shared null, so value must outlive it.
const json::Value& get(const json::Value& value, std::string_view key) {
  const json::Object& members = value.asObject();
  const auto found = members.find(std::string(key));
  return found == members.end() ? shared_null() : found->second;
}

// Refuses instead of rounding or clamping: with a maximum of 1024, 1024 passes and 1025 does not.
// The range test also keeps the final cast within 32 bits.
std::uint32_t integer(const json::Value& value, std::uint32_t maximum) {
  if (!value.hasCanonicalUnsignedIntegerSyntax() || value.asNumber() > static_cast<double>(maximum)) {
    refuse(msg::invalid_catalog_integer);
  }
  return static_cast<std::uint32_t>(value.asNumber());
}

// Null gives an empty string, so callers that need a text must test for empty themselves. The
// limit is inclusive and counts bytes, not characters: an accented letter may take two in UTF-8.
std::string str(const json::Value& value, std::size_t limit, bool multi_line) {
  if (value.isNull()) return {};
  const std::string& text = value.asString();
  if (text.size() > limit) refuse(msg::catalog_text_too_long);
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 without this cast and be
    // refused as a control character below 32.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 127) refuse(msg::catalog_text_controls);
    if (byte < 32 && !(multi_line && (byte == 9 || byte == 10 || byte == 13))) {
      refuse(msg::catalog_text_controls);
    }
  }
  return text;
}

// The limit holds for both signs and is itself allowed: with 16384, -16384 passes and 16385 does
// not. NaN needs the isfinite test, because its comparison with limit is false.
double bounded_number(const json::Value& value, double limit) {
  const double number = value.asNumber();
  if (!std::isfinite(number) || std::fabs(number) > limit) refuse(msg::invalid_catalog_number);
  return number;
}

// Null gives no element. Otherwise a bad number refuses the record, while an address that is not
// public is just emptied, so the element keeps its place in the layout. Start coordinates may be
// negative; sizes may be zero but not below.
std::optional<Element> element(const json::Value& value) {
  if (value.isNull()) return std::nullopt;
  const json::Value& area = get(value, "drawArea");
  Element result;
  result.start_x = bounded_number(get(area, "startX"), maximum_artwork_coordinate);
  result.start_y = bounded_number(get(area, "startY"), maximum_artwork_coordinate);
  result.width = bounded_number(get(area, "width"), maximum_artwork_coordinate);
  result.height = bounded_number(get(area, "height"), maximum_artwork_coordinate);
  if (result.width < 0.0 || result.height < 0.0) refuse(msg::negative_artwork_dimensions);
  result.image_url = str(get(value, "imageUrl"), 2048);
  if (!public_artwork_url(result.image_url)) result.image_url.clear();
  return result;
}

json::Value element_json(const std::optional<Element>& element) {
  if (!element) return {};
  json::Object area;
  area.emplace("startX", element->start_x);
  area.emplace("startY", element->start_y);
  area.emplace("width", element->width);
  area.emplace("height", element->height);
  json::Object members;
  members.emplace("drawArea", std::move(area));
  members.emplace("imageUrl", element->image_url);
  return members;
}

Effect parse_effect(const json::Value& value) {
  Effect effect;
  effect.id = integer(get(value, "id"), maximum_catalog_id);
  if (effect.id == 0) refuse(msg::missing_catalog_identity);
  effect.guid = str(get(value, "guid"), 64);
  if (effect.guid.empty()) refuse(msg::missing_catalog_guid);

  const json::Value& info = get(value, "info");
  effect.name = str(get(info, "name"), 128);
  if (effect.name.empty()) refuse(msg::missing_effect_name);
  effect.description = str(get(info, "description"), 16384, true);
  const json::Value& author = get(info, "author");
  if (!author.isNull()) effect.author = str(get(author, "name"), 256);
  const json::Value& version = get(info, "version");
  if (!version.isNull()) effect.version = str(get(version, "version"), 64);

  read_categories(get(value, "categories"), effect);
  read_resources(get(value, "resources"), effect);
  // Must follow read_resources, which fills both fields. With an offer image alone, the thumbnail
  // takes its address, so artwork_urls lists it too. effect_json then writes the address under
  // both types, and reading that back gives the same two fields.
  if (effect.thumbnail_url.empty()) effect.thumbnail_url = effect.offer_image_url;

  const json::Value& pedal = get(value, "pedal");
  if (pedal.isNull()) return effect;
  const json::Value& weight = get(pedal, "cpuWeight");
  // An unusable weight is ignored, not refused: 0 or -1 leaves cpu_weight unset.
  if (weight.isNumber() && std::isfinite(weight.asNumber()) && weight.asNumber() > 0.0) {
    effect.cpu_weight = weight.asNumber();
  }
  // A pedal object that carries nothing but a usable CPU weight has no face.
  if (effect.cpu_weight && pedal.asObject().size() == 1) return effect;
  read_face(pedal, effect);
  return effect;
}

// Writes one category and at most two resources, so entries that the reader passed over are gone
// after a round trip.
json::Value effect_json(const Effect& effect) {
  json::Object info;
  info.emplace("name", effect.name);
  info.emplace("description", effect.description);
  info.emplace("author", json::Object{{"name", effect.author}});
  info.emplace("version", json::Object{{"version", effect.version}});

  json::Object category;
  category.emplace("name", effect.category);
  if (!effect.category_art_url.empty()) category.emplace("logo", effect.category_art_url);

  json::Array resources;
  if (!effect.offer_image_url.empty()) {
    resources.push_back(json::Object{{"url", effect.offer_image_url},
                                     {"urlType", static_cast<std::uint64_t>(offer_image_type)}});
  }
  if (!effect.thumbnail_url.empty()) {
    resources.push_back(json::Object{{"url", effect.thumbnail_url},
                                     {"urlType", static_cast<std::uint64_t>(thumbnail_type)}});
  }

  json::Object members;
  members.emplace("id", static_cast<std::uint64_t>(effect.id));
  members.emplace("guid", effect.guid);
  members.emplace("info", std::move(info));
  members.emplace("categories", json::Array{json::Value(std::move(category))});
  members.emplace("resources", std::move(resources));
  members.emplace("pedal", pedal_json(effect));
  return members;
}

}  // namespace detail

namespace msg = orvex::model::messages;

Effect Effect::from_json(std::string_view text) {
  if (text.size() > detail::maximum_record_bytes) detail::refuse(msg::effect_metadata_too_large);
  return detail::parse_effect(json::parse(text, detail::stored_record_depth));
}

Effect parse_single_effect(std::string_view text) {
  if (text.size() > detail::maximum_record_bytes) detail::refuse(msg::effect_response_too_large);
  // root must stay alive until parse_effect returns, since get hands it a reference into root.
  const json::Value root = json::parse(text, detail::single_effect_depth);
  return detail::parse_effect(detail::get(root, "data"));
}

std::string Effect::to_json() const { return json::stringify(detail::effect_json(*this)); }

// Grows one rectangle over the drawn areas: spans of 10 to 30 and 20 to 50 give left 10, right 50
// and width 40. The first area sets all four edges, because growing from the initial zeros would
// pull the origin into a face that starts at 10.
Bounds Effect::bounds() const {
  bool any = false;
  double left = 0.0, top = 0.0, right = 0.0, bottom = 0.0;
  const auto cover = [&](const std::optional<Element>& area) {
    if (!area || !(area->width > 0.0) || !(area->height > 0.0)) return;
    const double r = area->start_x + area->width;
    const double b = area->start_y + area->height;
    if (!any) {
      left = area->start_x, top = area->start_y, right = r, bottom = b;
      any = true;
      return;
    }
    left = std::min(left, area->start_x);
    top = std::min(top, area->start_y);
    right = std::max(right, r);
    bottom = std::max(bottom, b);
  };
  cover(pedal_image);
  for (const Element& image : images) cover(image);
  for (const Knob& knob : knobs) cover(knob.image);
  for (const Switch& control : switches) {
    for (const std::optional<Element>& image : control.images) cover(image);
  }
  cover(led_on);
  cover(led_off);
  cover(stomper_up);
  cover(stomper_down);
  if (!any) return {};
  return {left, top, right - left, bottom - top};
}

// The set drops duplicates and supplies the order. The category art and the offer image are not
// added on their own account; the latter appears when the thumbnail or a face image has the same
// address.
std::vector<std::string> Effect::artwork_urls() const {
  std::set<std::string> addresses;
  const auto add = [&](const std::optional<Element>& image) {
    if (image && !image->image_url.empty()) addresses.insert(image->image_url);
  };
  if (!thumbnail_url.empty()) addresses.insert(thumbnail_url);
  add(pedal_image);
  for (const Element& image : images) {
    // The placeholder is left out for this list alone; the same address on the pedal image, a knob
    // or the thumbnail is still returned.
    if (!image.image_url.ends_with(detail::builder_placeholder)) add(image);
  }
  for (const Knob& knob : knobs) add(knob.image);
  for (const Switch& control : switches) {
    for (const std::optional<Element>& image : control.images) add(image);
  }
  add(led_on);
  add(led_off);
  add(stomper_up);
  add(stomper_down);
  return {addresses.begin(), addresses.end()};
}

}  // namespace orvex::catalog
