#pragma once
// The editor's model of board editing. It owns no board: the processor holds the only
// current one, and the model reads it (as preset JSON) before and after each structural
// edit, records at most one undo step per edit and keeps two bounded histories of
// whole-board snapshots. Knob, switch, stomp and bypass values are not structure: they
// change through the processor's parameters and never become undo steps. When the board
// changes outside the model (a preset load, a project recall, a MIDI program change) the
// history no longer leads to the current board and is forgotten. Message thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <juce_core/juce_core.h>

#include "app/model/preset.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

class PedalboardModel {
public:
    static constexpr std::size_t history_limit = 64;

    // One undo step: the whole board before and after, and for the step that turned the
    // processor's single raw effect into a one-pedal board, that effect.
    struct Edit {
        pedalboard::Preset before;
        pedalboard::Preset after;
        std::optional<EffectIdentity> identity;
    };
    using History = std::deque<Edit>;

    explicit PedalboardModel(Processor& processor) : processor(processor) {}

    // Runs `edit` (which changes the processor's board and says whether it did) and
    // records one step when the structure or the name changed, or always when an identity
    // is given. Returns the edit's result.
    bool record(std::function<bool()> const& edit, std::optional<EffectIdentity> identity = std::nullopt);
    // Re-applies the last step of `from` and moves it to `to`.
    bool travel(History& from, History& to, bool undoing);
    bool undo() { return travel(undo_steps, redo_steps, true); }
    bool redo() { return travel(redo_steps, undo_steps, false); }
    void sync();
    void clear_history();
    void acknowledge();
    pedalboard::Preset current() const;
    int slot(std::string const& node_id) const;
    static std::string topology(pedalboard::Preset const& preset);
    bool can_undo() {
        sync();
        return !undo_steps.empty();
    }
    bool can_redo() {
        sync();
        return !redo_steps.empty();
    }

    // ---- structural edits (each one step through `record`) ------------------------------
    bool rename(std::string const& name);
    bool move(std::string const& node_id, int delta);
    bool remove(std::string const& node_id);
    bool move_before(std::string const& moving_id, std::string const& before_id);
    bool promote();
    bool promote_raw();
    bool replace_model(pedalboard::Node const& old, pedalboard::Node const& replacement,
                       std::optional<std::uint64_t> revision = std::nullopt);
    // The new pedal's id ("pedal-" and 32 hex digits), or empty when nothing was added.
    std::string append(pedalboard::Node node, std::string const& before_id);
    std::string duplicate(std::string const& node_id);

    // A fresh pedal id: "pedal-" followed by the 32 hex digits of a random UUID.
    static std::string new_pedal_id();

    juce::String last_error;
    History const& undo_history() const noexcept { return undo_steps; }
    History const& redo_history() const noexcept { return redo_steps; }

private:
    bool install(std::vector<pedalboard::Node> nodes);

    Processor& processor;
    History undo_steps;
    History redo_steps;
    std::uint64_t acknowledged_revision = 0;
    std::string acknowledged_name;
};

}  // namespace orvex::plugin
