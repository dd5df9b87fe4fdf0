/*
 * Matches the components of a reply to the knobs and switches of an effect by position and copies
 * names into empty labels. Each knob or switch component must find its control, no position may be
 * used twice for the same kind, and a final size check requires that no control was left out.
 * Knobs must also agree on image address and place. The work is done on a copy that is returned
 * only when every check has passed.
 */
#include "app/model/component_labels.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "app/model/catalog_readers.hpp"
#include "app/model/messages.hpp"
#include "engine/json/json.hpp"

namespace orvex::catalog {
namespace {

namespace msg = orvex::model::messages;
using detail::get;
using detail::refuse;
using detail::str;

constexpr std::size_t maximum_reply_bytes = 262144;
constexpr std::uint64_t reply_depth = 12;
constexpr std::size_t maximum_components = 128;
constexpr std::size_t maximum_characteristics = 32;
constexpr std::size_t maximum_component_images = 3;
constexpr std::uint32_t maximum_component_type = 1000;
constexpr std::uint32_t knob_component = 2;
constexpr std::uint32_t switch_component = 5;
constexpr double maximum_coordinate = 16384.0;
constexpr double placement_tolerance = 0.01;

std::uint32_t component_position(const json::Value& component) {
  const json::Value& characteristics = get(component, "effectComponentCharacteristics");
  if (characteristics.isNull()) refuse(msg::missing_component_position);
  const json::Array& entries = characteristics.asArray();
  if (entries.empty()) refuse(msg::missing_component_position);
  if (entries.size() > maximum_characteristics) refuse(msg::catalog_array_too_long);
  std::optional<std::uint32_t> position;
  for (const json::Value& characteristic : entries) {
    // An absent name reads as empty and is skipped, while one over 64 bytes refuses the whole
    // reply.
    if (str(get(characteristic, "name"), 64) != "Position") continue;
    if (position) refuse(msg::duplicate_component_position);
    // Four digits at most keep the value within 9999, so the sum below cannot overflow. Leading
    // zeros are accepted: "012" goes 0, 1, 12.
    const std::string digits = str(get(characteristic, "value"), 4);
    if (digits.empty()) refuse(msg::invalid_component_position);
    std::uint32_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') refuse(msg::invalid_component_position);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    position = value;
  }
  if (!position) refuse(msg::missing_component_position);
  return *position;
}

// The component shows the knob's own image at the knob's own place.
bool confirms_image(const json::Value& component, const Element& image) {
  const json::Value& images = get(component, "effectComponentImages");
  if (images.isNull()) return false;
  const json::Array& entries = images.asArray();
  if (entries.size() > maximum_component_images) refuse(msg::catalog_array_too_long);
  bool confirmed = false;
  // The scan goes on after a match, so a malformed coordinate in a later entry with the same
  // address still refuses the reply.
  for (const json::Value& entry : entries) {
    if (str(get(entry, "imageUrl"), 2048) != image.image_url) continue;
    const double x = detail::bounded_number(get(entry, "startX"), maximum_coordinate);
    // With a tolerance of 0.01, a knob at 120 accepts 120.005 but not 120.02. Here startY is not
    // even read.
    if (!(std::fabs(x - image.start_x) <= placement_tolerance)) continue;
    const double y = detail::bounded_number(get(entry, "startY"), maximum_coordinate);
    if (std::fabs(y - image.start_y) <= placement_tolerance) confirmed = true;
  }
  return confirmed;
}

// Returns the first match, or null when there is none. The pointer goes into the vector, so it
// holds only while the vector is not resized.
template <typename Control>
Control* at_position(std::vector<Control>& controls, std::uint32_t position) {
  for (Control& control : controls) {
    if (control.position == position) return &control;
  }
  return nullptr;
}

}  // namespace

Effect with_component_labels(const Effect& effect, std::string_view reply) {
  if (reply.size() > maximum_reply_bytes) refuse(msg::component_response_too_large);
  const json::Value root = json::parse(reply, reply_depth);
  const json::Value& data = get(root, "data");
  Effect result = effect;
  std::set<std::uint32_t> knob_positions;
  std::set<std::uint32_t> switch_positions;
  // Null or absent data counts as no components, which passes only for an effect without knobs and
  // switches.
  if (!data.isNull()) {
    const json::Array& components = data.asArray();
    if (components.size() > maximum_components) refuse(msg::catalog_array_too_long);
    for (const json::Value& component : components) {
      const std::uint32_t type = detail::integer(get(component, "type"), maximum_component_type);
      // Other component types are skipped before their name or position is read.
      if (type != knob_component && type != switch_component) continue;
      std::string name = str(get(component, "name"), 128);
      const std::uint32_t position = component_position(component);
      if (type == knob_component) {
        if (!knob_positions.insert(position).second) refuse(msg::duplicate_knob_component);
        Knob* knob = at_position(result.knobs, position);
        if (knob == nullptr) refuse(msg::component_layout_mismatch);
        if (!confirms_image(component, knob->image)) refuse(msg::component_image_mismatch);
        // A label already in the record wins, but its component had to pass the same checks.
        if (knob->label.empty()) knob->label = std::move(name);
      } else {
        if (!switch_positions.insert(position).second) refuse(msg::duplicate_switch_component);
        Switch* control = at_position(result.switches, position);
        if (control == nullptr) refuse(msg::switch_component_mismatch);
        if (control->label.empty()) control->label = std::move(name);
      }
    }
  }
  // Every position in the sets was found among the controls, so equal sizes mean full coverage.
  // Three knobs with components for only two positions are refused here.
  if (knob_positions.size() != result.knobs.size() || switch_positions.size() != result.switches.size()) {
    refuse(msg::incomplete_component_labels);
  }
  return result;
}

}  // namespace orvex::catalog
