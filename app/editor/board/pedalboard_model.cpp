// The board editing model: recording, undo and redo, and the structural edits.

#include "app/editor/board/pedalboard_model.hpp"

#include <algorithm>

#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {

namespace {

// Both go into every snapshot that build makes, including the two that record compares through
// topology, so they can never make two boards look different.
constexpr std::uint8_t board_channels = 1;
constexpr std::uint16_t board_block_frames = 256;

std::shared_ptr<const pedalboard::Snapshot> build(std::vector<pedalboard::Node> nodes) {
    return pedalboard::Snapshot::create(std::move(nodes), board_channels, board_block_frames);
}

// Returns end() for an unknown id; most callers test for that, while append uses it as the insert
// position. The iterator points into the vector passed in, so it must be looked up again after an
// erase or insert.
std::vector<pedalboard::Node>::iterator find_node(std::vector<pedalboard::Node>& nodes, std::string const& id) {
    return std::find_if(nodes.begin(), nodes.end(), [&](pedalboard::Node const& n) { return n.id == id; });
}

}  // namespace

// ---- history ---------------------------------------------------------------------------------

pedalboard::Preset PedalboardModel::current() const {
    return pedalboard::Preset::from_json(processor.pedalboard_preset_json());
}

// Stores the revision and name that sync compares against. It has to run after each change the
// model makes itself, or the next sync would take that change for an outside one and drop both
// histories.
void PedalboardModel::acknowledge() {
    acknowledged_revision = processor.pedalboard_selection().revision;
    acknowledged_name = current().name();
}

void PedalboardModel::clear_history() {
    undo_steps.clear();
    redo_steps.clear();
    acknowledge();
}

// A difference in either revision or name counts as an outside change. On a fresh model the stored
// values are 0 and an empty name, so the first call may clear, which is harmless because both
// histories are still empty.
void PedalboardModel::sync() {
    if (processor.pedalboard_selection().revision != acknowledged_revision || current().name() != acknowledged_name)
        clear_history();
}

// The position of the node in the processor's slot list, or -1 when no slot holds it.
int PedalboardModel::slot(std::string const& node_id) const {
    auto const selection = processor.pedalboard_selection();
    for (std::size_t i = 0; i < selection.slot_node_ids.size(); ++i)
        if (selection.slot_node_ids[i] == node_id) return static_cast<int>(i);
    return -1;
}

// Reduces a board to a string in which only structure differs. Control values, name and trims
// become constants, the active knobs are derived from the control mapping, and slots are
// renumbered by node order. Turning a knob from 0.2 to 0.7 therefore gives the same string, while
// swapping two pedals gives another.
std::string PedalboardModel::topology(pedalboard::Preset const& preset) {
    auto nodes = preset.graph()->nodes();
    pedalboard::Preset::Slots slots{};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto& n = nodes[i];
        n.knobs.fill(0.0f);
        n.switches.fill(0);
        n.stomp = 0;
        n.bypass = false;
        n.activeKnobs = detail::range_mask(n.controlMapping);
        if (i < slots.size()) slots[i] = n.id;
    }
    return pedalboard::Preset::create(build(std::move(nodes)), slots, "Untitled Pedalboard", 0.0f, 0.0f).to_json();
}

bool PedalboardModel::record(std::function<bool()> const& edit, std::optional<EffectIdentity> identity) {
    // Cleared before the edit runs, so a message that the edit itself sets, as in append, is still
    // there for the caller afterwards.
    last_error.clear();
    sync();
    auto before = current();
    if (!edit()) return false;
    auto after = current();
    // An edit that succeeded without changing structure or name, such as a move by 0, still
    // returns true but adds no step and leaves the redo steps alone.
    if (!identity && before.name() == after.name() && topology(before) == topology(after)) {
        acknowledge();
        return true;
    }
    undo_steps.push_back(Edit{std::move(before), std::move(after), std::move(identity)});
    while (undo_steps.size() > history_limit) undo_steps.pop_front();
    redo_steps.clear();
    acknowledge();
    return true;
}

// Both histories change only after every processor call has succeeded, so a refused undo or redo
// can be tried again. The sync comes first because it may empty `from`.
bool PedalboardModel::travel(History& from, History& to, bool undoing) {
    last_error.clear();
    sync();
    if (from.empty()) return false;
    // A copy, since the identity branch rewrites `after` while the original must stay intact in
    // case of failure. `target` refers into this copy, so the copy may be moved only once target
    // is no longer needed.
    Edit step = from.back();
    auto const& target = undoing ? step.before : step.after;
    last_error = processor.editor_capacity_error(target.graph()->nodes().size());
    if (last_error.isNotEmpty()) return false;
    if (step.identity) {
        auto const now = current();
        if (undoing) {
            auto identity = *step.identity;
            auto const& nodes = now.graph()->nodes();
            // Going back to a raw effect is possible only while the board is still that one
            // converted pedal with the same effect.
            if (nodes.size() != 1 || nodes.front().id != "legacy-effect" ||
                juce::String(nodes.front().effectSha256) != identity.effect_sha256)
                return false;
            identity.active_knobs = nodes.front().activeKnobs;
            if (!processor.set_effect_identity(identity)) return false;
            // Keeps the board as it stood just before the undo, so that a redo restores its latest
            // name and automation slots.
            step.after = now;
            processor.updateHostDisplay(juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged(true));
        } else {
            // Redo takes the graph and trims from the present state, so values changed since the
            // undo are kept; only the slots and the name come from the recorded step.
            auto const board = pedalboard::Preset::create(now.graph(), step.after.automation_slots(), step.after.name(),
                                                          now.input_trim_db(), now.output_trim_db());
            if (!processor.import_pedalboard_preset(board.to_json(), true)) return false;
        }
    } else {
        auto const now = current();
        // When only the name differs, the graph is not replaced, so undoing a rename leaves the
        // current control values alone.
        if (topology(now) != topology(target) && !processor.set_pedalboard(target.graph(), true)) return false;
        if (!processor.rename_pedalboard(target.name())) return false;
    }
    from.pop_back();
    to.push_back(std::move(step));
    acknowledge();
    return true;
}

// ---- edits -----------------------------------------------------------------------------------

std::string PedalboardModel::new_pedal_id() {
    return "pedal-" + juce::Uuid().toString().toLowerCase().toStdString();
}

// Turns a raw effect into a board by importing the processor's own preset JSON; does nothing when
// a board already exists.
bool PedalboardModel::promote_raw() {
    if (processor.has_pedalboard()) return true;
    return processor.import_pedalboard_preset(processor.pedalboard_preset_json(), true);
}

bool PedalboardModel::install(std::vector<pedalboard::Node> nodes) {
    if (!promote_raw()) return false;
    return processor.set_pedalboard(build(std::move(nodes)), true);
}

bool PedalboardModel::rename(std::string const& name) {
    auto const board = current();
    // A trial construction that only tests the name, hence the zero trims. It runs before record,
    // so a rejected name neither promotes a raw effect nor touches the history.
    try {
        (void)pedalboard::Preset::create(board.graph(), board.automation_slots(), name, 0.0f, 0.0f);
    } catch (std::invalid_argument const&) {
        return false;
    }
    return record([&] { return promote_raw() && processor.rename_pedalboard(name); });
}

bool PedalboardModel::move(std::string const& node_id, int delta) {
    return record([&] {
        auto nodes = current().graph()->nodes();
        auto it = find_node(nodes, node_id);
        if (it == nodes.end()) return false;
        auto const index = static_cast<long long>(it - nodes.begin());
        // Signed arithmetic lets a move past the front show up as a negative index: index 0 with
        // delta -1 gives -1 and is refused. The two pedals trade places, so A B C with A moved by
        // 2 becomes C B A.
        auto const target = index + delta;
        if (target < 0 || target >= static_cast<long long>(nodes.size())) return false;
        std::swap(nodes[static_cast<std::size_t>(index)], nodes[static_cast<std::size_t>(target)]);
        return install(std::move(nodes));
    });
}

bool PedalboardModel::remove(std::string const& node_id) {
    return record([&] {
        auto nodes = current().graph()->nodes();
        if (std::erase_if(nodes, [&](pedalboard::Node const& n) { return n.id == node_id; }) == 0) return false;
        return install(std::move(nodes));
    });
}

bool PedalboardModel::move_before(std::string const& moving_id, std::string const& before_id) {
    if (moving_id == before_id) return false;
    return record([&] {
        auto nodes = current().graph()->nodes();
        auto moving = find_node(nodes, moving_id);
        auto before = find_node(nodes, before_id);
        // Also refuses when the pedal already sits directly in front of `before`, as nothing would
        // change.
        if (moving == nodes.end() || before == nodes.end() || moving + 1 == before) return false;
        auto node = std::move(*moving);
        nodes.erase(moving);
        // The erase invalidated `before`, so it is looked up again. Moving A before D in A B C D
        // leaves B C D, then gives B C A D.
        nodes.insert(find_node(nodes, before_id), std::move(node));
        return install(std::move(nodes));
    });
}

bool PedalboardModel::promote() {
    // Read before the conversion, because the undo step needs the raw effect as it was.
    auto identity = processor.effect_identity();
    if (processor.has_pedalboard()) return record([] { return true; });
    if (identity.effect_sha256.isEmpty()) return record([this] { return promote_raw(); });
    return record([this] { return promote_raw(); }, std::move(identity));
}

// Swaps only the model asset; the pedal's id, position and control values stay. Both nodes must be
// the same direct-v2 effect with a single asset in slot 0, and an impulse response can only
// replace another one.
bool PedalboardModel::replace_model(pedalboard::Node const& old, pedalboard::Node const& replacement,
                                    std::optional<std::uint64_t> revision) {
    return record([&] {
        if (old.assets.size() != 1 || replacement.assets.size() != 1) return false;
        auto const& old_asset = old.assets.front();
        auto const& new_asset = replacement.assets.front();
        if (!appliance::model_renderers::matches(replacement.effectSha256, new_asset.kind)) return false;
        if (old.abi != "direct-v2" || replacement.abi != "direct-v2") return false;
        if (old.effectSha256 != replacement.effectSha256) return false;
        if (old_asset.slot != 0 || new_asset.slot != 0) return false;
        if ((old_asset.kind == "ir") != (new_asset.kind == "ir")) return false;
        auto nodes = current().graph()->nodes();
        auto it = find_node(nodes, old.id);
        // The pedal on the board must still hold the asset the caller saw as `old`; choosing the
        // asset already loaded counts as no change.
        if (it == nodes.end() || it->effectSha256 != old.effectSha256 || it->abi != old.abi ||
            !(it->assets == old.assets) || it->assets == replacement.assets)
            return false;
        it->assets = replacement.assets;
        auto snapshot = build(std::move(nodes));
        if (revision) return processor.set_pedalboard_if_current(std::move(snapshot), *revision);
        return promote_raw() && processor.set_pedalboard(std::move(snapshot), true);
    });
}

std::string PedalboardModel::append(pedalboard::Node node, std::string const& before_id) {
    std::string id;
    bool const ok = record([&] {
        auto const board = current();
        auto nodes = board.graph()->nodes();
        auto const& slots = board.automation_slots();
        bool const slots_full =
            std::none_of(slots.begin(), slots.end(), [](std::string const& s) { return s.empty(); });
        if (nodes.size() >= Processor::kSlots || slots_full)
            last_error = "All automation slots are assigned. Save this board and load another preset to start with "
                         "a fresh map.";
        else
            last_error = processor.editor_capacity_error(nodes.size() + 1);
        if (last_error.isNotEmpty()) return false;
        // A fresh id replaces whatever the node carried, which is what lets duplicate pass in a
        // plain copy of an existing pedal.
        node.id = new_pedal_id();
        id = node.id;
        // An empty or unknown before_id both place the pedal at the end.
        auto at = before_id.empty() ? nodes.end() : find_node(nodes, before_id);
        nodes.insert(at, std::move(node));
        return install(std::move(nodes));
    });
    // The id is assigned before install runs, so it is returned only when the whole edit
    // succeeded.
    return ok ? id : std::string();
}

// The copy keeps the original's settings and goes to the end of the board, not next to the
// original.
std::string PedalboardModel::duplicate(std::string const& node_id) {
    auto nodes = current().graph()->nodes();
    auto it = find_node(nodes, node_id);
    if (it == nodes.end()) return {};
    return append(*it, {});
}

}  // namespace orvex::plugin
