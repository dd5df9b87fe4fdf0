// The board editing model against a real, unprepared processor: which edits become undo
// steps, the history's bound, forgetting the history when the board changes elsewhere,
// promotion of a single effect and its undo, and the refusals of the board edits.

#include <gtest/gtest.h>

#include <memory>

#include "app/editor/board/pedalboard_model.hpp"
#include "app/editor/tests/board_test_nodes.hpp"
#include "app/plugin/processor.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using board_test::model_node;

std::vector<std::string> ids(pedalboard::Preset const& p) {
    std::vector<std::string> out;
    for (auto const& n : p.graph()->nodes()) out.push_back(n.id);
    return out;
}

class BoardEditModel : public ::testing::Test {
protected:
    void SetUp() override {
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        install({effect_node("a", '1'), effect_node("b", '2'), model_node("m", 'c')});
        model = std::make_unique<PedalboardModel>(*processor);
        model->acknowledge();
    }
    void install(std::vector<pedalboard::Node> nodes) {
        ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create(std::move(nodes), 1, 256), false));
    }
    std::vector<std::string> board() const { return ids(model->current()); }
    void set_parameter(int slot, int index, float value) {
        auto* p = processor->parameter_state().getParameter(Processor::node_parameter_ids(static_cast<unsigned>(slot))[index]);
        ASSERT_NE(p, nullptr);
        p->setValueNotifyingHost(value);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<PedalboardModel> model;
};

TEST_F(BoardEditModel, every_structural_edit_records_exactly_one_step_that_undo_and_redo_travel) {
    struct Case {
        char const* name;
        std::function<bool(PedalboardModel&)> edit;
        std::vector<std::string> after;  // empty: only the count is checked
    };
    std::vector<Case> const cases = {
        {"move right", [](auto& m) { return m.move("a", 1); }, {"b", "a", "m"}},
        {"move before", [](auto& m) { return m.move_before("m", "a"); }, {"m", "a", "b"}},
        {"remove", [](auto& m) { return m.remove("b"); }, {"a", "m"}},
        {"rename", [](auto& m) { return m.rename("Evening set"); }, {"a", "b", "m"}},
        {"append in front of b", [](auto& m) { return !m.append(effect_node("x", '9'), "b").empty(); }, {}},
        {"duplicate", [](auto& m) { return !m.duplicate("a").empty(); }, {}},
        {"replace model", [](auto& m) { return m.replace_model(model_node("m", 'c'), model_node("new", 'd')); },
         {"a", "b", "m"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto const before = model->current();
        ASSERT_TRUE(c.edit(*model));
        EXPECT_EQ(model->undo_history().size(), 1u);
        EXPECT_TRUE(model->redo_history().empty());
        auto const after = model->current();
        if (!c.after.empty()) {
            EXPECT_EQ(ids(after), c.after);
        }
        EXPECT_NE(PedalboardModel::topology(before) + before.name(), PedalboardModel::topology(after) + after.name());
        ASSERT_TRUE(model->undo());
        EXPECT_EQ(PedalboardModel::topology(model->current()), PedalboardModel::topology(before));
        EXPECT_EQ(model->current().name(), before.name());
        EXPECT_EQ(model->redo_history().size(), 1u);
        ASSERT_TRUE(model->redo());
        EXPECT_EQ(PedalboardModel::topology(model->current()), PedalboardModel::topology(after));
        EXPECT_EQ(model->current().name(), after.name());
        EXPECT_EQ(model->undo_history().size(), 1u);
    }
}

TEST_F(BoardEditModel, knob_switch_stomp_and_bypass_changes_record_no_step_and_keep_the_history) {
    ASSERT_TRUE(model->move("a", 1));
    for (int index : {0, 9, 10, 15, 16}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(model->record([&] {
            set_parameter(model->slot("b"), index, 1.0f);
            return true;
        }));
        EXPECT_EQ(model->undo_history().size(), 1u);
        set_parameter(model->slot("a"), index, 0.0f);
        EXPECT_TRUE(model->can_undo());
        EXPECT_EQ(model->undo_history().size(), 1u);
    }
    // Renaming to the same name is no step either.
    EXPECT_TRUE(model->rename(model->current().name()));
    EXPECT_EQ(model->undo_history().size(), 1u);
}

TEST_F(BoardEditModel, undo_of_a_rename_leaves_live_knob_values_alone) {
    ASSERT_TRUE(model->rename("Loud"));
    set_parameter(model->slot("a"), 3, 0.9f);
    ASSERT_TRUE(model->undo());
    EXPECT_EQ(model->current().name(), "Untitled Pedalboard");
    EXPECT_NEAR(model->current().graph()->nodes()[0].knobs[3], 0.9f, 1e-4);
}

TEST_F(BoardEditModel, the_history_holds_the_newest_64_steps_and_a_new_step_empties_redo) {
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(model->rename("Name " + std::to_string(i)));
    EXPECT_EQ(model->undo_history().size(), 64u);
    EXPECT_EQ(model->undo_history().front().before.name(), "Name 0");
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(model->undo());
    EXPECT_EQ(model->current().name(), "Name 0");
    EXPECT_FALSE(model->undo());
    EXPECT_TRUE(model->last_error.isEmpty());
    EXPECT_EQ(model->redo_history().size(), 64u);
    ASSERT_TRUE(model->redo());
    ASSERT_TRUE(model->remove("a"));
    EXPECT_TRUE(model->redo_history().empty());
    EXPECT_LE(model->undo_history().size() + model->redo_history().size(), PedalboardModel::history_limit);
}

TEST_F(BoardEditModel, a_board_change_outside_the_model_clears_both_histories) {
    ASSERT_TRUE(model->move("a", 1));
    ASSERT_TRUE(model->move("a", 1));
    ASSERT_TRUE(model->undo());
    ASSERT_EQ(model->undo_history().size(), 1u);
    ASSERT_EQ(model->redo_history().size(), 1u);
    auto other = model->current();
    auto const text = pedalboard::Preset::create(pedalboard::Snapshot::create({effect_node("z", '7')}, 1, 256),
                                                 pedalboard::Preset::Slots{"z"}, "Loaded", 0.0f, 0.0f)
                          .to_json();
    ASSERT_TRUE(processor->import_pedalboard_preset(text, false));
    EXPECT_FALSE(model->can_undo());
    EXPECT_FALSE(model->can_redo());
    // A rename by someone else is an outside change too.
    ASSERT_TRUE(model->remove("z"));
    ASSERT_TRUE(processor->rename_pedalboard("Renamed elsewhere"));
    EXPECT_FALSE(model->undo());
    EXPECT_TRUE(model->undo_history().empty());
}

TEST_F(BoardEditModel, undo_of_a_promotion_returns_the_single_effect_and_redo_restores_the_board) {
    EffectIdentity single;
    single.effect_sha256 = juce::String(std::string(64, 'e'));
    single.display_name = "Fuzz";
    ASSERT_TRUE(processor->set_effect_identity(single));
    model->clear_history();
    ASSERT_FALSE(processor->has_pedalboard());
    ASSERT_TRUE(model->promote());
    EXPECT_TRUE(processor->has_pedalboard());
    ASSERT_EQ(model->undo_history().size(), 1u);
    EXPECT_EQ(board(), std::vector<std::string>{"legacy-effect"});
    ASSERT_TRUE(model->undo());
    EXPECT_FALSE(processor->has_pedalboard());
    EXPECT_EQ(processor->effect_identity().effect_sha256, single.effect_sha256);
    ASSERT_TRUE(model->redo());
    EXPECT_TRUE(processor->has_pedalboard());
    EXPECT_EQ(board(), std::vector<std::string>{"legacy-effect"});

    // When the board no longer holds that single "legacy-effect" node (installed here
    // behind the model's back and acknowledged), undoing the promotion is refused and the
    // queues stay as they were.
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({effect_node("legacy-effect", 'f')}, 1, 256), true));
    model->acknowledge();
    EXPECT_FALSE(model->undo());
    EXPECT_TRUE(model->last_error.isEmpty());
    EXPECT_EQ(model->undo_history().size(), 1u);
    EXPECT_TRUE(model->redo_history().empty());
    EXPECT_TRUE(processor->has_pedalboard());
}

TEST_F(BoardEditModel, any_edit_of_a_single_effect_promotes_it_first_keeping_the_legacy_id) {
    EffectIdentity single;
    single.effect_sha256 = juce::String(std::string(64, 'e'));
    ASSERT_TRUE(processor->set_effect_identity(single));
    model->clear_history();
    auto const id = model->append(effect_node("ignored", '5'), {});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(board(), (std::vector<std::string>{"legacy-effect", id}));
    EXPECT_EQ(model->undo_history().size(), 1u);
}

TEST_F(BoardEditModel, refusals_leave_board_and_history_unchanged) {
    auto const before = model->current().to_json();
    struct Case {
        char const* name;
        std::function<bool(PedalboardModel&)> edit;
    };
    std::vector<Case> const cases = {
        {"first pedal left", [](auto& m) { return m.move("a", -1); }},
        {"last pedal right", [](auto& m) { return m.move("m", 1); }},
        {"unknown pedal", [](auto& m) { return m.move("nobody", 1); }},
        {"onto its right neighbour", [](auto& m) { return m.move_before("a", "b"); }},
        {"onto itself", [](auto& m) { return m.move_before("a", "a"); }},
        {"remove unknown", [](auto& m) { return m.remove("nobody"); }},
        {"duplicate unknown", [](auto& m) { return !m.duplicate("nobody").empty(); }},
        {"name of 129 bytes", [](auto& m) { return m.rename(std::string(129, 'n')); }},
        {"name with a control character", [](auto& m) { return m.rename("Tab\there"); }},
        {"empty name", [](auto& m) { return m.rename(""); }},
        {"replacement of another renderer",
         [](auto& m) { return m.replace_model(model_node("m", 'c'), model_node("r", 'd', "ir")); }},
        {"the file already in the slot", [](auto& m) { return m.replace_model(model_node("m", 'c'), model_node("r", 'c')); }},
        {"a pedal whose file changed meanwhile",
         [](auto& m) { return m.replace_model(model_node("m", 'b'), model_node("r", 'd')); }},
        {"a stale revision", [this](auto& m) {
             return m.replace_model(model_node("m", 'c'), model_node("r", 'd'), processor->pedalboard_selection().revision + 1);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.edit(*model));
        EXPECT_TRUE(model->last_error.isEmpty());
        EXPECT_EQ(model->current().to_json(), before);
        EXPECT_TRUE(model->undo_history().empty());
    }
    EXPECT_EQ(model->slot("nobody"), -1);
}

TEST_F(BoardEditModel, moving_before_the_left_neighbour_moves_one_place_left) {
    ASSERT_TRUE(model->move_before("b", "a"));
    EXPECT_EQ(board(), (std::vector<std::string>{"b", "a", "m"}));
}

TEST_F(BoardEditModel, a_duplicate_goes_to_the_end_with_a_fresh_id_and_the_source_settings) {
    set_parameter(model->slot("m"), 2, 0.25f);
    auto const id = model->duplicate("m");
    ASSERT_EQ(id.size(), 38u);
    EXPECT_EQ(id.rfind("pedal-", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    auto const nodes = model->current().graph()->nodes();
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes.back().id, id);
    EXPECT_EQ(nodes.back().assets, nodes[2].assets);
    EXPECT_NEAR(nodes.back().knobs[2], 0.25f, 1e-4);
}

TEST_F(BoardEditModel, removing_the_only_pedal_leaves_an_empty_board_as_one_step) {
    install({effect_node("only", '1')});
    model->clear_history();
    ASSERT_TRUE(model->remove("only"));
    EXPECT_TRUE(board().empty());
    EXPECT_EQ(model->undo_history().size(), 1u);
}

TEST_F(BoardEditModel, append_refuses_once_every_automation_slot_was_handed_out) {
    char const* full = "All automation slots are assigned. Save this board and load another preset to start with a fresh map.";
    // A processor whose slots no earlier board took.
    model.reset();
    processor = std::make_unique<Processor>(ProcessingMode::Fixed);
    std::vector<pedalboard::Node> nodes;
    for (int i = 0; i < 63; ++i) nodes.push_back(effect_node("p" + std::to_string(i), '1'));
    install(nodes);
    model = std::make_unique<PedalboardModel>(*processor);
    model->acknowledge();
    auto const id = model->append(effect_node("x", '2'), {});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(model->current().graph()->nodes().size(), 64u);
    EXPECT_TRUE(model->append(effect_node("y", '2'), {}).empty());
    EXPECT_EQ(model->last_error, full);
    // Removing pedals never frees their slots.
    ASSERT_TRUE(model->remove(id));
    ASSERT_TRUE(model->remove("p0"));
    EXPECT_TRUE(model->append(effect_node("y", '2'), {}).empty());
    EXPECT_EQ(model->last_error, full);
    EXPECT_EQ(model->undo_history().size(), 3u);
}

TEST_F(BoardEditModel, topology_ignores_values_slots_name_and_gains_but_not_structure) {
    install({effect_node("a", '1'), effect_node("b", '2')});
    auto const base = model->current();
    auto nodes = base.graph()->nodes();
    for (auto& n : nodes) {
        n.knobs.fill(0.9f);
        n.switches.fill(2);
        n.bypass = true;
        n.activeKnobs = 3;
    }
    pedalboard::Preset::Slots slots{};
    slots[10] = "a";
    slots[20] = "b";
    auto const varied = pedalboard::Preset::create(pedalboard::Snapshot::create(nodes, 2, 128), slots, "Other", -6.0f, 3.0f);
    EXPECT_EQ(PedalboardModel::topology(base), PedalboardModel::topology(varied));
    nodes[0].abi = "legacy";
    auto const changed = pedalboard::Preset::create(pedalboard::Snapshot::create(nodes, 1, 256), slots, "Other", 0.0f, 0.0f);
    EXPECT_NE(PedalboardModel::topology(base), PedalboardModel::topology(changed));
}

}  // namespace
}  // namespace orvex::plugin
