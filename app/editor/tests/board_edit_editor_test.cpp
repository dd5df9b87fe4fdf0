// The editor's board commands and queued pedal actions: the status line texts, pedal card
// keys, menu items and drops reaching the board through their action codes one message
// turn later, and insertion at an insert point. No display is needed: the editor is never
// put on screen and keys and drops are delivered to the cards directly.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/editor/editor.hpp"
#include "app/editor/tests/built_effect.hpp"
#include "app/editor/tests/board_test_nodes.hpp"
#include "app/editor/tests/message_queue.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using board_test::model_node;

class BoardEditEditor : public ::testing::Test {
protected:
    void SetUp() override {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        root = std::filesystem::temp_directory_path() / ("orvex-board-edit-" + std::to_string(::getpid())) / "Effects";
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        ASSERT_TRUE(processor->set_pedalboard(
            pedalboard::Snapshot::create({effect_node("a", '1'), effect_node("b", '2'), effect_node("c", '3')}, 1, 256),
            false));
        editor = std::make_unique<Editor>(*processor, LocalEffectLibrary{root}, Editor::MessageBoxPresenter{}, nullptr,
                                          Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        board_test::settle();
    }
    void TearDown() override {
        editor.reset();
        processor.reset();
        board_test::settle();
        std::filesystem::remove_all(root.parent_path());
    }
    std::vector<std::string> board() const {
        std::vector<std::string> out;
        for (auto const& n : processor->pedalboard_selection().snapshot->nodes()) out.push_back(n.id);
        return out;
    }
    PedalCard& card(std::string const& id) {
        for (auto const& c : editor->cards())
            if (c->node.id == id) return *c;
        throw std::runtime_error("no card " + id);
    }
    std::uint64_t revision() const { return processor->pedalboard_selection().revision; }
    // Delivers messages until the library scans under way have finished (30 s at most).
    bool scans_done() {
        auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (editor->picker_feeds().library_busy && std::chrono::steady_clock::now() < give_up) board_test::settle(1);
        return !editor->picker_feeds().library_busy;
    }
    // Restores a board as the standalone session or a project does: preset text, with an
    // automation slot named for each pedal (and any `extra` names of pedals removed before).
    void restore(std::vector<pedalboard::Node> const& nodes, std::vector<std::string> const& extra = {}) {
        pedalboard::Preset::Slots slots{};
        std::size_t i = 0;
        for (auto const& n : nodes) slots[i++] = n.id;
        for (auto const& name : extra) slots[i++] = name;
        auto const preset = pedalboard::Preset::create(pedalboard::Snapshot::create(nodes, 1, 256), slots, "Restored", 0, 0);
        ASSERT_TRUE(processor->import_pedalboard_preset(preset.to_json(), false));
    }

    juce::ScopedJuceInitialiser_GUI gui;
    std::filesystem::path root;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
};

TEST_F(BoardEditEditor, command_shows_the_outcome_of_an_edit_in_the_status_line) {
    struct Case {
        char const* name;
        std::function<bool()> edit;
        char const* status;
    };
    auto& model = editor->board_editing();
    std::vector<Case> const cases = {
        {"refused with a reason",
         [&] {
             model.last_error = "All automation slots are assigned. Save this board and load another preset to start "
                                "with a fresh map.";
             return false;
         },
         "All automation slots are assigned. Save this board and load another preset to start with a fresh map."},
        {"refused without a reason", [&] { return model.move("a", -1); }, "Could not apply that edit."},
        {"an empty undo", [&] { return model.undo(); }, "Could not apply that edit."},
        {"success", [&] { return model.move("a", 1); }, ""},
        {"thrown", []() -> bool { throw std::invalid_argument("too many graph nodes"); }, "too many graph nodes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        editor->command(c.edit);
        EXPECT_EQ(editor->notice(), c.status);
    }
    EXPECT_EQ(board(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(model.undo_history().size(), 1u);
}

TEST_F(BoardEditEditor, card_keys_menu_items_and_drops_reach_the_board_through_their_action_codes) {
    // Delete on a card removes its pedal one message turn later.
    EXPECT_TRUE(card("b").keyPressed(juce::KeyPress(juce::KeyPress::deleteKey)));
    EXPECT_EQ(board().size(), 3u);
    board_test::settle();
    EXPECT_EQ(board(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(editor->notice(), "");
    // Option+Right moves right; Option+Left on the first card (its left button disabled)
    // queues nothing.
    EXPECT_TRUE(card("a").keyPressed(juce::KeyPress(juce::KeyPress::rightKey, juce::ModifierKeys::altModifier, 0)));
    board_test::settle();
    EXPECT_EQ(board(), (std::vector<std::string>{"c", "a"}));
    EXPECT_TRUE(card("c").keyPressed(juce::KeyPress(juce::KeyPress::leftKey, juce::ModifierKeys::altModifier, 0)));
    board_test::settle();
    EXPECT_EQ(board(), (std::vector<std::string>{"c", "a"}));
    // Backspace with Shift held is not a removal.
    card("a").keyPressed(juce::KeyPress(juce::KeyPress::backspaceKey, juce::ModifierKeys::shiftModifier, 0));
    board_test::settle();
    EXPECT_EQ(board().size(), 2u);
    // "Duplicate pedal" from the menu selects the copy at the end of the chain.
    card("c").run_menu_item(2);
    board_test::settle();
    ASSERT_EQ(board().size(), 3u);
    EXPECT_EQ(board()[2].rfind("pedal-", 0), 0u);
    EXPECT_EQ(editor->selected_pedal(), board()[2]);
    auto const copy = board()[2];
    // Dropping "c" on the copy puts it in front of the copy.
    juce::DragAndDropTarget::SourceDetails drop(juce::String("orvex-chain:c"), &card("c"), {});
    ASSERT_TRUE(card(copy).isInterestedInDragSource(drop));
    card(copy).itemDropped(drop);
    board_test::settle();
    EXPECT_EQ(board(), (std::vector<std::string>{"a", "c", copy}));
    // A card never accepts itself.
    juce::DragAndDropTarget::SourceDetails self(juce::String("orvex-chain:a"), &card("a"), {});
    EXPECT_FALSE(card("a").isInterestedInDragSource(self));
    // "Remove pedal" from the menu.
    card("a").run_menu_item(5);
    board_test::settle();
    EXPECT_EQ(board(), (std::vector<std::string>{"c", copy}));
    EXPECT_EQ(editor->board_editing().undo_history().size(), 5u);
}

TEST_F(BoardEditEditor, a_queued_action_for_a_board_that_changed_meanwhile_is_refused) {
    auto& first = card("a");
    first.on_action(pedal_action::move_right);
    // A preset load between the click and the queued call.
    ASSERT_TRUE(processor->set_pedalboard(
        pedalboard::Snapshot::create({effect_node("a", '1'), effect_node("b", '2'), effect_node("c", '3')}, 1, 256), false));
    board_test::settle();
    EXPECT_EQ(editor->notice(), "The Pedalboard changed. Open pedal actions again.");
    EXPECT_EQ(board(), (std::vector<std::string>{"a", "b", "c"}));

    editor->queue_node_edit(revision(), "a", pedal_action::move_left, {});
    board_test::settle();
    EXPECT_EQ(editor->notice(), "Could not apply that edit.");
    editor->queue_node_edit(revision(), "a", pedal_action::move_before, "c");
    board_test::settle();
    EXPECT_EQ(board(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(editor->notice(), "");
    EXPECT_EQ(editor->selected_pedal(), "a");
}

// A pedal dropped on itself or on the pedal right after it is already in place: the board,
// the status line and the selection stay as they were, and no card keeps a drop ring.
TEST_F(BoardEditEditor, a_pedal_dropped_where_it_already_stands_changes_nothing) {
    struct Case {
        std::string dragged, target;
    } const cases[] = {{"a", "b"}, {"b", "c"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.dragged + " on " + c.target);
        juce::DragAndDropTarget::SourceDetails drop(juce::String("orvex-chain:" + c.dragged), &card(c.dragged), {});
        card(c.target).itemDragEnter(drop);
        card(c.target).itemDropped(drop);
        board_test::settle();
        EXPECT_EQ(board(), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(editor->notice(), "");
        for (auto const& shown : editor->cards()) EXPECT_FALSE(shown->drag_over) << shown->node.id;
    }
    // A real move selects the moved pedal, and only it.
    juce::DragAndDropTarget::SourceDetails drop(juce::String("orvex-chain:c"), &card("c"), {});
    card("a").itemDropped(drop);
    board_test::settle();
    EXPECT_EQ(board(), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(editor->notice(), "");
    std::vector<std::string> ringed;
    for (auto const& shown : editor->cards())
        if (shown->selected || shown->drag_over) ringed.push_back(shown->node.id);
    EXPECT_EQ(ringed, (std::vector<std::string>{"c"}));
}

TEST_F(BoardEditEditor, a_queued_action_for_a_closed_editor_is_dropped) {
    editor->queue_node_edit(revision(), "a", pedal_action::remove, {});
    editor.reset();
    board_test::settle();
    EXPECT_EQ(board(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(BoardEditEditor, an_insert_point_places_the_next_effect_in_front_of_its_pedal_once) {
    LibraryEffect effect;
    effect.id = std::string(64, '9');
    effect.name = "Chorus";
    ASSERT_GE(editor->cards().size(), 2u);
    auto* point = editor->insert_point(1);
    ASSERT_NE(point, nullptr);
    point->triggerClick();
    board_test::settle();
    EXPECT_EQ(editor->page(), EditorPage::add_effect);
    EXPECT_EQ(editor->pending_insert_before(), "b");
    auto const first = editor->add_effect(effect);
    ASSERT_FALSE(first.empty());
    auto const second = editor->add_effect(effect);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(board(), (std::vector<std::string>{"a", first, "b", "c", second}));
    EXPECT_EQ(editor->selected_pedal(), second);
}

TEST_F(BoardEditEditor, an_effect_that_cannot_be_added_leaves_the_page_and_says_why) {
    LibraryEffect model;
    model.id = std::string(64, '9');
    model.name = "Broken model";
    model.asset = appliance::AssetReference{1, std::string(64, 'a'), "nam", 10};
    editor->show_page(EditorPage::add_effect);
    EXPECT_FALSE(editor->add_effect_and_show_board(model, false));
    EXPECT_EQ(editor->page(), EditorPage::add_effect);
    EXPECT_EQ(editor->notice(), "Unrecognized model renderer identity");
    EXPECT_EQ(board().size(), 3u);
}

// The texts of the editor's own labels that show on the current page.
juce::StringArray shown_labels(juce::Component const& editor) {
    juce::StringArray out;
    for (auto* c : editor.getChildren())
        if (auto const* label = dynamic_cast<juce::Label const*>(c); label != nullptr && label->isVisible())
            out.add(label->getText());
    return out;
}

void save_page(juce::Component& editor, char const* name) {
    auto const folder = juce::File::getCurrentWorkingDirectory().getChildFile("raw-controls");
    folder.createDirectory();
    auto const image = editor.createComponentSnapshot(editor.getLocalBounds(), false);
    EXPECT_TRUE(orvex::testing::write_png_file(image, folder.getChildFile(name))) << name;
}

TEST_F(BoardEditEditor, the_raw_controls_name_the_selected_pedal_and_only_an_empty_board_shows_the_first_steps) {
    juce::String const hint = "Load a board or add a local effect to begin. No hardware is required.";
    // A loaded board selects its first pedal; the page names it.
    EXPECT_EQ(editor->selected_pedal(), "a");
    EXPECT_TRUE(card("a").selected);
    editor->show_page(EditorPage::raw_controls);
    auto shown = shown_labels(*editor);
    EXPECT_TRUE(shown.contains("Effect 11111111")) << shown.joinIntoString(" | ");
    EXPECT_FALSE(shown.contains(hint));
    save_page(*editor, "raw-controls-selected-990x680.png");
    // Removing the selected pedal selects the first pedal left.
    editor->show_page(EditorPage::board);
    card("a").run_menu_item(5);
    board_test::settle();
    ASSERT_EQ(board(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(editor->selected_pedal(), "b");
    // An empty board has no pedal to select: the page says how to begin.
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({}, 1, 256), false));
    editor->refresh_board();
    EXPECT_EQ(editor->selected_pedal(), "");
    editor->show_page(EditorPage::raw_controls);
    shown = shown_labels(*editor);
    EXPECT_TRUE(shown.contains("Build your Pedalboard")) << shown.joinIntoString(" | ");
    EXPECT_TRUE(shown.contains(hint));
    save_page(*editor, "raw-controls-empty-board-990x680.png");
}

TEST_F(BoardEditEditor, opening_a_pedal_without_artwork_shows_the_raw_controls) {
    editor->open_node("b");
    EXPECT_EQ(editor->selected_pedal(), "b");
    EXPECT_EQ(editor->page(), EditorPage::raw_controls);
    EXPECT_TRUE(card("b").selected);
    EXPECT_FALSE(card("a").selected);
}

TEST_F(BoardEditEditor, a_pedal_with_drawable_artwork_opens_on_the_detail_page) {
    LibraryEffect effect;
    effect.id = std::string(64, '2');
    effect.name = "Overdrive";
    auto art = std::make_shared<backend::PreparedArtwork>();
    art->effect.pedal_image = catalog::Element{0, 0, 100, 200, "https://example.invalid/body.png"};
    juce::Image body(juce::Image::ARGB, 10, 20, true);
    art->images.emplace("https://example.invalid/body.png", body);
    // Of two entries that match the pedal, the later one in the listing names it.
    auto earlier = effect;
    earlier.name = "Older name";
    editor->set_library_effects({earlier, effect}, true);
    editor->set_board_artwork(library_identity(effect), art);
    EXPECT_EQ(card("b").getButtonText(), "Overdrive");
    EXPECT_EQ(card("b").artwork, art);
    editor->open_node("b");
    EXPECT_EQ(editor->page(), EditorPage::pedal_detail);
    // Artwork that lacks its pedal image leaves the pedal to the raw controls.
    art->images.clear();
    editor->show_page(EditorPage::board);
    editor->open_node("b");
    EXPECT_EQ(editor->page(), EditorPage::raw_controls);
}

TEST_F(BoardEditEditor, the_chain_shows_names_positions_and_enabled_moves) {
    auto const& cards = editor->cards();
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_FALSE(cards[0]->left_button.isEnabled());
    EXPECT_TRUE(cards[0]->right_button.isEnabled());
    EXPECT_TRUE(cards[1]->left_button.isEnabled() && cards[1]->right_button.isEnabled());
    EXPECT_FALSE(cards[2]->right_button.isEnabled());
    EXPECT_EQ(cards[1]->getButtonText(), "Effect 22222222");
    EXPECT_EQ(cards[1]->left_button.getTitle(), "Move pedal 2, Effect 22222222 left");
    EXPECT_EQ(cards[1]->getComponentID(), "pedal-b");
    EXPECT_EQ(cards[1]->remove_button.getComponentID(), "chain-remove-b");
}

TEST_F(BoardEditEditor, a_new_pedal_cut_off_on_the_right_is_scrolled_into_view) {
    std::vector<pedalboard::Node> nodes;
    for (int i = 0; i < 12; ++i) nodes.push_back(effect_node("p" + std::to_string(i), '1'));
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create(nodes, 1, 256), false));
    editor->setVisible(true);  // visible, though not on screen
    editor->refresh_board();
    LibraryEffect effect;
    effect.id = std::string(64, '9');
    effect.name = "Delay";
    ASSERT_TRUE(editor->add_effect_and_show_board(effect, false));
    auto const& last = *editor->cards().back();
    auto* viewport = last.getParentComponent()->getParentComponent();
    ASSERT_NE(viewport, nullptr);
    auto* chain = dynamic_cast<juce::Viewport*>(viewport->getParentComponent());
    ASSERT_NE(chain, nullptr);
    auto const area = chain->getViewArea();
    ASSERT_GT(area.getX(), 0) << last.getBounds().toString() << " in " << area.toString();
    EXPECT_EQ(last.getRight(), area.getRight());
    // Revealing a pedal other than the selected one scrolls nothing.
    chain->setViewPosition(0, 0);
    editor->reveal_new_pedal("p11");
    EXPECT_EQ(chain->getViewPositionX(), 0);
}

juce::Component* find_board_id(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id) return &root;
    for (auto* child : root.getChildren())
        if (auto* found = find_board_id(*child, id)) return found;
    return nullptr;
}

TEST_F(BoardEditEditor, the_timer_enables_undo_and_redo_and_shows_the_readiness_texts) {
    auto* undo = find_board_id(*editor, "undo-board-edit");
    auto* redo = find_board_id(*editor, "redo-board-edit");
    ASSERT_NE(undo, nullptr);
    ASSERT_NE(redo, nullptr);
    editor->timerCallback();
    EXPECT_FALSE(undo->isEnabled());
    editor->command([this] { return editor->board_editing().move("a", 1); });
    editor->timerCallback();
    EXPECT_TRUE(undo->isEnabled());
    EXPECT_FALSE(redo->isEnabled());
    editor->command([this] { return editor->board_editing().undo(); });
    editor->timerCallback();
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_TRUE(redo->isEnabled());
    auto* capacity = dynamic_cast<juce::Label*>(find_board_id(*editor, "board-capacity"));
    ASSERT_NE(capacity, nullptr);
    EXPECT_EQ(capacity->getText(), "Offline | mono 3, stereo 6");
    auto const json = juce::JSON::parse(editor->readiness_json());
    EXPECT_EQ(json.getProperty("kind", {}).toString(), "orvex-board-diagnostics");
    EXPECT_EQ(static_cast<int>(json.getProperty("nodes", {})), 3);
    // The bypass footswitch flips the slot's parameter and the card follows at once.
    card("b").footswitch.onClick();
    EXPECT_TRUE(card("b").bypassed);
    EXPECT_EQ(editor->board_editing().undo_history().size(), 0u);
    EXPECT_EQ(editor->board_editing().redo_history().size(), 1u);
}

// A board that arrives with a model file the library no longer holds (a restored session, an
// undo, a program change, a project recall) has the library scanned for it: its card and the
// stage notice say the file is missing.
TEST_F(BoardEditEditor, a_restored_board_whose_model_file_is_gone_is_flagged) {
    ASSERT_TRUE(scans_done());
    editor->timerCallback();
    int const refreshes = editor->library_refreshes;
    restore({effect_node("drive", '1'), model_node("amp", '7')});
    editor->timerCallback();
    EXPECT_GT(editor->library_refreshes, refreshes) << "rescanned for the board's model file";
    ASSERT_TRUE(scans_done());
    editor->timerCallback();
    EXPECT_EQ(card("amp").getButtonText(), "NAM model (missing file)");
    EXPECT_EQ(card("amp").getTooltip(), "Import the original file to restore NAM model.");
    EXPECT_EQ(editor->stage_notice_text(), "A NAM model is missing. Choose the original file.");
    // The same files again (another rebuild, a knob edit) scan nothing more.
    int const after = editor->library_refreshes;
    editor->refresh_board();
    editor->timerCallback();
    EXPECT_EQ(editor->library_refreshes, after);
    // A cabinet impulse response gone, without a model gone, is said as such.
    restore({model_node("cab", '8', "ir")});
    editor->timerCallback();
    ASSERT_TRUE(scans_done());
    editor->timerCallback();
    EXPECT_EQ(card("cab").getButtonText(), "Cabinet IR (missing file)");
    EXPECT_EQ(editor->stage_notice_text(), "An impulse response is missing. Choose the original file.");
}

// "Duplicate pedal" on the cards follows the rule of the toolbar's "Duplicate": once every
// automation slot is taken (64 pedals, or 64 named slots of pedals removed before) no
// card may duplicate.
TEST_F(BoardEditEditor, duplicate_pedal_is_disabled_once_every_automation_slot_is_taken) {
    struct Case {
        char const* what;
        int pedals, removed;
        bool may_duplicate;
    };
    Case const cases[] = {
        {"64 pedals", 64, 0, false},
        {"62 pedals and 2 slots of removed pedals", 62, 2, false},
        {"62 pedals and 1 slot of a removed pedal", 62, 1, true},
        {"3 pedals", 3, 0, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pedalboard::Node> nodes;
        for (int i = 0; i < c.pedals; ++i) nodes.push_back(effect_node("p" + std::to_string(i), '1'));
        std::vector<std::string> removed;
        for (int i = 0; i < c.removed; ++i) removed.push_back("gone" + std::to_string(i));
        restore(nodes, removed);
        editor->timerCallback();
        ASSERT_EQ(editor->cards().size(), static_cast<std::size_t>(c.pedals));
        for (auto const& card : editor->cards()) ASSERT_EQ(card->can_duplicate, c.may_duplicate) << card->node.id;
        // The card as its rebuild made it, before any tick.
        editor->refresh_board();
        EXPECT_EQ(editor->cards().front()->can_duplicate, c.may_duplicate);
    }
}

// A card that draws its effect's face follows the pedal's knobs and switches wherever they
// move: here the host automates them through the plug-in's parameters.
TEST_F(BoardEditEditor, automated_knobs_and_switches_move_the_card) {
    LibraryEffect effect;
    effect.id = std::string(64, '2');
    effect.name = "Overdrive";
    auto art = std::make_shared<backend::PreparedArtwork>();
    art->effect.pedal_image = catalog::Element{0, 0, 100, 200, "https://example.invalid/body.png"};
    art->images.emplace("https://example.invalid/body.png", juce::Image(juce::Image::ARGB, 10, 20, true));
    editor->set_library_effects({effect}, true);
    editor->set_board_artwork(library_identity(effect), art);
    ASSERT_EQ(card("b").artwork, art);
    editor->timerCallback();
    int const slot = editor->board_editing().slot("b");
    ASSERT_GE(slot, 0);
    auto const ids = Processor::node_parameter_ids(static_cast<unsigned>(slot));
    auto& state = processor->parameter_state();
    auto automate = [&](int index, float normalised) {
        auto* parameter = state.getParameter(ids[index]);
        ASSERT_NE(parameter, nullptr);
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost(normalised);
        parameter->endChangeGesture();
    };
    automate(2, 0.8f);
    automate(9, 0.1f);
    automate(11, 1.0f);  // switch 2 to its last position
    editor->timerCallback();
    EXPECT_NEAR(card("b").visual_state.knobs[2], 0.8f, 1e-4);
    EXPECT_NEAR(card("b").visual_state.knobs[9], 0.1f, 1e-4);
    EXPECT_EQ(card("b").visual_state.switches[1], 2);
    // A card drawn without the effect's face keeps what its node holds.
    EXPECT_NEAR(card("a").visual_state.knobs[2], 0.5f, 1e-4);
}

// A built effect that plays the same file as a pedal already on the board becomes that
// file's presentation, so both cards take it; until its pictures are fetched neither can
// draw it, and both draw the plain pedal whole, knobs and all, as the pedal did alone.
TEST_F(BoardEditEditor, cards_whose_face_is_not_fetched_yet_draw_the_plain_pedal_whole) {
    restore({effect_node("gain", '1')});
    auto const [built, binding] = board_test::built_effect();
    binding->effect.thumbnail_url = "https://example.invalid/thumb.png";
    for (std::uint32_t k = 0; k < 3; ++k) {
        catalog::Knob knob;
        knob.image = catalog::Element{10.0 + 30 * k, 20, 20, 20, "https://example.invalid/knob.png"};
        knob.position = k;
        knob.label = "Knob " + std::to_string(k + 1);
        knob.default_value = 0.5;
        knob.step = 0.01;
        binding->effect.knobs.push_back(knob);
    }
    auto art = std::make_shared<backend::PreparedArtwork>();  // no picture decoded yet
    art->effect = binding->effect;
    art->missing_assets = 3;
    editor->set_library_effects({built}, true);
    editor->set_board_artwork(library_identity(built), art);
    ASSERT_FALSE(editor->add_effect(built).empty()) << editor->notice();
    editor->timerCallback();
    ASSERT_EQ(editor->cards().size(), 2u);
    editor->show_page(EditorPage::board);
    save_page(*editor, "unfetched-faces-990x680.png");
    for (auto const& c : editor->cards()) {
        SCOPED_TRACE(c->node.id);
        ASSERT_EQ(c->artwork, art);
        EXPECT_EQ(c->getButtonText(), "Built 1");
        // The same card without the artwork: the drawn pedal's upper face (its knobs) is the same.
        PedalCard plain(c->node, c->automation_slot);
        plain.setButtonText(c->getButtonText());
        plain.face_colour = c->face_colour;
        plain.setBounds(c->getBounds());
        c->selected = false;
        auto const body = plain.body_bounds();
        auto const upper = juce::Rectangle<float>(body.getX() + 0.12f * body.getWidth(), body.getY() + 0.08f * body.getHeight(),
                                                  0.76f * body.getWidth(), 0.37f * body.getHeight())
                               .getSmallestIntegerContainer();
        auto const drawn = c->createComponentSnapshot(c->getLocalBounds(), false);
        auto const expected = plain.createComponentSnapshot(plain.getLocalBounds(), false);
        int differing = 0;
        for (int y = upper.getY(); y < upper.getBottom(); ++y)
            for (int x = upper.getX(); x < upper.getRight(); ++x)
                if (drawn.getPixelAt(x, y) != expected.getPixelAt(x, y)) ++differing;
        EXPECT_EQ(differing, 0) << "of " << upper.getWidth() * upper.getHeight() << " pixels";
    }
}

// A catalog pedal whose face no scan has prepared yet (the board arrived after the last
// scan) has the library scanned once for its board.
TEST_F(BoardEditEditor, a_catalog_pedal_without_a_prepared_face_asks_for_one_rescan) {
    ASSERT_TRUE(scans_done());
    LibraryEffect bound;
    bound.id = std::string(64, '2');
    bound.name = "Bound";
    auto binding = std::make_shared<catalog::Binding>();
    binding->effect_sha256 = bound.id;
    binding->effect.id = 5;
    binding->effect.name = "Bound";
    bound.binding = binding;
    bound.default_binding = true;
    int const refreshes = editor->library_refreshes;
    editor->set_library_effects({bound}, true);
    EXPECT_EQ(card("b").getButtonText(), "Bound");
    EXPECT_EQ(editor->library_refreshes, refreshes + 1);
    ASSERT_TRUE(scans_done());
    editor->set_library_effects({bound}, true);
    EXPECT_EQ(editor->library_refreshes, refreshes + 1) << "once for the board";
}

}  // namespace
}  // namespace orvex::plugin
