// A board preset: a named pedalboard as the user saves, loads, exchanges and automates
// it. Its JSON text is the one board format of the system (".orvexboard.json" files,
// recovery files, the board inside the plug-in state, presets loaded by MIDI).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "pedalboard/snapshot.hpp"

namespace orvex::pedalboard {

class Preset {
public:
  static constexpr std::size_t slot_count = 64;
  static constexpr std::size_t short_slot_count = 8;
  using Slots = std::array<std::string, slot_count>;
  using ShortSlots = std::array<std::string, short_slot_count>;

  // Checks the preset's rules in order and throws std::invalid_argument at the first one
  // broken: a graph, a name of 1 to 128 printable bytes, trims in -60..18 dB, unique slot
  // names in the node id alphabet, and a slot for every node of the graph.
  static Preset create(std::shared_ptr<const Snapshot> graph, Slots slots, std::string name,
                       float input_trim_db, float output_trim_db);
  // The same with eight slots; slots 8 to 63 stay free.
  static Preset create(std::shared_ptr<const Snapshot> graph, const ShortSlots& slots, std::string name,
                       float input_trim_db, float output_trim_db);

  // Compact preset JSON in the lowest schema that holds the preset.
  std::string to_json() const;

  // Reads preset JSON of schemas 1 to 5. Besides this type's own std::invalid_argument
  // messages it lets through json::ParseError, std::bad_variant_access for a member of
  // the wrong kind, and the graph's own errors.
  static Preset from_json(std::string_view text);

  // The board graph; never null. Nodes carry their catalog identities.
  const std::shared_ptr<const Snapshot>& graph() const noexcept { return graph_; }
  // Entry i names the node that host automation slot i drives; empty is a free slot.
  const Slots& automation_slots() const noexcept { return slots_; }
  const std::string& name() const noexcept { return name_; }
  float input_trim_db() const noexcept { return input_trim_db_; }
  float output_trim_db() const noexcept { return output_trim_db_; }

  // Equal graphs (catalog identities included), slots, names and trims.
  bool operator==(const Preset& other) const;

private:
  Preset(std::shared_ptr<const Snapshot> graph, Slots slots, std::string name, float input_trim_db,
         float output_trim_db) noexcept;

  std::shared_ptr<const Snapshot> graph_;
  Slots slots_;
  std::string name_;
  float input_trim_db_;
  float output_trim_db_;
};

}  // namespace orvex::pedalboard
