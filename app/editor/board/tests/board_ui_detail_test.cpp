// The pedal detail page on a real processor (unprepared) and a real MIDI hub with its
// settings file: binding, knob ranges, steps, typed values, switch positions, layout, and
// MIDI learn through the context menu, kept across a restart of the hub.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/editor/board/pedal_detail_page.hpp"
#include "app/editor/board/tests/board_ui_artwork.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {
namespace {

// The result has 64 characters, the length of a SHA-256 in hex digits. hex('a') is the effect hash
// put on the board and also the key under which the effect's MIDI assignments are looked up.
std::string hex(char c) { return std::string(64, c); }

// What a context menu offered, and the handler its choice goes to.
struct ShownMenu {
    std::vector<std::pair<int, juce::String>> items;  // id 0 for headers and separators
    // Both run parallel to items: entry i describes items[i], and headers and separators take up
    // an index too.
    std::vector<bool> enabled, ticked;
    std::function<void(int)> done;
};

juce::MouseEvent right_click(juce::Component& c) {
    auto const now = juce::Time::getCurrentTime();
    return {juce::Desktop::getInstance().getMainMouseSource(), {5, 5},
            juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now,
            {5, 5}, now, 1, false};
}

// A right-click: press and release.
template <typename Control>
void context_click(Control& c) {
    c.mouseDown(right_click(c));
    c.mouseUp(right_click(c));
}

// Reads the label inside the slider, so a test sees the displayed text and not a fresh conversion
// of the value. Without such a label the result is empty.
juce::String shown_text(juce::Slider& slider) {
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child)) return label->getText();
    return {};
}

class BoardUiDetail : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run side by side out of each other's folder.
        // Tests in one process reuse the name, which works because TearDown deletes the folder.
        folder = std::filesystem::temp_directory_path() / ("orvex-board-ui-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        settings_file = juce::File(folder.string()).getChildFile("midi-v2.json");
        hub = std::make_shared<midi::Hub>(settings_file, false, juce::File());
        page.setVisible(true);
        page.setSize(700, 500);
        // Records the menu and keeps its handler instead of opening a popup that would wait for a
        // user. The test calls done itself, which also lets it change the page or the hub between
        // opening a menu and choosing from it.
        page.present_menu = [this](juce::PopupMenu menu, juce::PopupMenu::Options, std::function<void(int)> done) {
            ShownMenu shown;
            for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
                auto const& item = it.getItem();
                shown.items.emplace_back(item.itemID, item.text);
                shown.enabled.push_back(item.isEnabled);
                shown.ticked.push_back(item.isTicked);
            }
            shown.done = std::move(done);
            menus.push_back(std::move(shown));
        };
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Knob 0 "Gain" 0..10 step 0.5 " dB"; knob 1 0..1 step 0.001; knob 2 without a range;
    // switch 0 with three positions, switch 1 with two.
    std::shared_ptr<backend::PreparedArtwork const> artwork(bool footswitch = true) {
        auto art = test::pedal(3, 2);
        art.effect.knobs[1].minimum = 0;
        art.effect.knobs[1].maximum = 1;
        art.effect.knobs[1].step = 0.001;
        art.effect.knobs[1].suffix = "";
        art.effect.switches[1].images[2].reset();
        if (!footswitch) art.effect.stomper_up.reset();
        return std::make_shared<backend::PreparedArtwork>(art);
    }

    // Each mapping keeps its own pedal id (a slot remembers the mapping of its pedal).
    void load_board(appliance::ControlMappingMode mode, std::uint16_t active = 1023, std::string id = "pedal-a") {
        pedalboard::Node n;
        n.id = std::move(id);
        n.effectSha256 = hex('a');
        n.activeKnobs = active;
        n.controlMapping.mode = mode;
        if (mode == appliance::ControlMappingMode::catalog_ranges) {
            n.controlMapping.effectSha256 = hex('a');
            n.controlMapping.catalogGuid = "guid";
            // Ranges are given for knobs 0 and 1 alone although artwork() draws three, which
            // leaves knob 2 without one. The mask has one bit per knob and is cut to match: 1023 &
            // 3 = 3 keeps bits 0 and 1.
            n.controlMapping.ranges = {{0, 0.0f, 10.0f}, {1, 0.0f, 1.0f}};
            n.activeKnobs = active & 3;
        }
        ASSERT_TRUE(processor.set_pedalboard(pedalboard::Snapshot::create({n}, 1, 256), false));
    }

    // Reads the parameter in its own units, not normalised: a knob gives a value such as 0.75, a
    // three-position switch gives 0, 1 or 2. Indices 0 to 9 are the knobs, 10 and 11 the two
    // switches used here.
    float raw(int index, unsigned slot = 0) {
        return processor.parameter_state().getRawParameterValue(Processor::node_parameter_ids(slot)[index])->load();
    }

    // Member order is also lifetime order. JUCE is started before the processor and the page and
    // shut down after them; the page goes before the processor it is bound to, and the stored menu
    // handlers go first of all.
    juce::ScopedJuceInitialiser_GUI gui;
    std::filesystem::path folder;
    juce::File settings_file;
    std::shared_ptr<midi::Hub> hub;
    Processor processor{ProcessingMode::Fixed};
    PedalDetailPanel page;
    std::vector<ShownMenu> menus;
};

// The result is (value - minimum) / (maximum - minimum), clamped to 0..1: 7.5 on 0..10 gives 0.75,
// -6 on -12..12 gives 6 / 24 = 0.25, 20 on 0..10 gives 1. Text that is not a finite number with an
// optional suffix returns the fallback, and so does the empty range 3..3. The fallback 0.3 equals
// none of the mapped results, so the two outcomes can't be confused.
TEST(BoardUiKnobText, typed_values_map_through_the_knob_range_or_leave_the_value) {
    struct Case {
        char const* text;
        double minimum, maximum;
        char const* suffix;
        double expected;
    } const cases[] = {{"7.5 dB", 0, 10, " dB", 0.75}, {"  7.5 dB  ", 0, 10, " dB", 0.75}, {"7.5dB", 0, 10, " dB", 0.75},
                       {"7.5", 0, 10, " dB", 0.75},    {"20", 0, 10, " dB", 1.0},          {"-1e1", 0, 10, "", 0.0},
                       {"abc", 0, 10, " dB", 0.3},     {"7.5x", 0, 10, " dB", 0.3},        {"", 0, 10, " dB", 0.3},
                       {" dB", 0, 10, " dB", 0.3},     {"5", 3, 3, "", 0.3},               {"nan", 0, 10, "", 0.3},
                       {"inf", 0, 10, "", 0.3},        {"0,5", 0, 1, "", 0.3},              {"-6", -12, 12, " dB", 0.25}};
    for (auto const& c : cases)
        EXPECT_DOUBLE_EQ(parse_normalized_knob_text(c.text, c.minimum, c.maximum, c.suffix, 0.3), c.expected) << c.text;
}

TEST_F(BoardUiDetail, binds_rows_ranges_steps_and_texts_of_a_catalog_ranged_pedal) {
    load_board(appliance::ControlMappingMode::catalog_ranges);
    page.bind(processor, 0, artwork());
    EXPECT_EQ(page.title().getText(), "Test Drive");
    EXPECT_EQ(page.midi_effect_key(), hex('a'));
    // A knob row takes 55 pixels and a switch row 58, so three knobs and two switches give 165 +
    // 116 = 281.
    EXPECT_EQ(page.precision_area().getHeight(), 55 * 3 + 58 * 2);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(page.precision_slider(i).isVisible(), i < 3) << i;
    for (int j = 0; j < 5; ++j) EXPECT_EQ(page.switch_box(j).isVisible(), j < 2) << j;
    // The slider works on 0..1, so the catalog step is divided by the range: 0.5 / 10 = 0.05.
    EXPECT_NEAR(page.precision_slider(0).step, 0.05, 1e-12);
    EXPECT_EQ(page.knob_text(0, 0.5), "5.00 dB");
    EXPECT_EQ(page.knob_text(1, 0.5), "0.500");  // step 0.001 needs three decimals
    EXPECT_FALSE(page.precision_slider(2).isEnabled());  // no catalog range for this knob
    EXPECT_FALSE(page.touch_knob(2).isEnabled());
    EXPECT_DOUBLE_EQ(page.precision_slider(2).step, 0.0);
    EXPECT_EQ(page.knob_label(1).getText(), "Knob 2");
    // Item ids start at 1 because a JUCE combo box uses 0 for no selection. Item 3 is therefore
    // position 2, the one whose image artwork() removes from switch 1.
    EXPECT_TRUE(page.switch_box(0).isItemEnabled(3));
    EXPECT_FALSE(page.switch_box(1).isItemEnabled(3));

    // Typed text goes through the attachment to the slot's parameter.
    auto& gain = page.precision_slider(0);
    // The synchronous notification runs the attachment before setValue returns, so the parameter
    // can be read on the next line.
    gain.setValue(gain.getValueFromText("  7.5 dB "), juce::sendNotificationSync);
    EXPECT_NEAR(raw(0), 0.75f, 1e-6);
    // Text that can't be parsed gives back the slider's present value, 0.75, so setting it changes
    // nothing.
    gain.setValue(gain.getValueFromText("7.5x"), juce::sendNotificationSync);
    EXPECT_NEAR(raw(0), 0.75f, 1e-6);
    EXPECT_EQ(shown_text(gain), "7.50 dB");
    // The touch knob shares the parameter and the canvas follows within one tick.
    page.timerCallback();
    EXPECT_NEAR(page.touch_knob(0).getValue(), 0.75, 1e-6);
    EXPECT_FLOAT_EQ(page.pedal_canvas().state.knobs[0], 0.75f);
    // The double-click value is the catalog default (5 of 0..10).
    EXPECT_DOUBLE_EQ(gain.getDoubleClickReturnValue(), 0.5);
}

TEST_F(BoardUiDetail, raw_and_constructor_default_mappings_show_raw_values_or_effect_default) {
    load_board(appliance::ControlMappingMode::legacy_raw_pass);
    page.bind(processor, 0, artwork());
    EXPECT_EQ(page.knob_text(0, 0.25), "0.25 raw");
    EXPECT_DOUBLE_EQ(page.precision_slider(0).step, 0.0);
    EXPECT_TRUE(page.precision_slider(2).isEnabled());

    // 1023 & ~2 clears bit 1, so knob 1 counts as unused and shows its default text while knob 0
    // shows a number. With its new id the pedal is bound at slot 1, not 0, though it is the one
    // node on this board.
    load_board(appliance::ControlMappingMode::constructor_defaults, 1023 & ~2, "pedal-b");
    page.bind(processor, 1, artwork());
    EXPECT_EQ(shown_text(page.precision_slider(1)), "Effect default");
    EXPECT_EQ(shown_text(page.precision_slider(0)), "0.50 raw");
    // The effect reports the knob as used once it moves; the text follows on the next tick.
    auto* knob = processor.parameter_state().getParameter(Processor::node_parameter_ids(1)[1]);
    knob->setValueNotifyingHost(0.4f);
    page.timerCallback();
    EXPECT_EQ(shown_text(page.precision_slider(1)), "0.40 raw");
}

TEST_F(BoardUiDetail, switch_clicks_cycle_three_positions_or_alternate_two) {
    load_board(appliance::ControlMappingMode::catalog_ranges);
    page.bind(processor, 0, artwork());
    // Indices 10 and 11 follow the ten knobs. Both switches are put at position 0 first, so that
    // the expected sequences below have a fixed start.
    processor.parameter_state().getParameter(Processor::node_parameter_ids(0)[10])->setValueNotifyingHost(0.0f);
    processor.parameter_state().getParameter(Processor::node_parameter_ids(0)[11])->setValueNotifyingHost(0.0f);
    // A click steps down by one and wraps from 0 to 2, so four clicks starting at 0 pass the wrap
    // twice.
    for (float expected : {2.0f, 1.0f, 0.0f, 2.0f}) {  // Up -> Middle -> Down -> Up
        page.click_switch(0);
        EXPECT_FLOAT_EQ(raw(10), expected);
    }
    for (float expected : {1.0f, 0.0f, 1.0f}) {
        page.click_switch(1);
        EXPECT_FLOAT_EQ(raw(11), expected);
    }
    page.timerCallback();
    EXPECT_EQ(page.pedal_canvas().state.switches[0], 2);
    EXPECT_EQ(page.switch_box(1).getSelectedId(), 2);
}

// Counts the host gestures the page opens and closes.
struct Gestures : juce::AudioProcessorListener {
    int begun = 0, ended = 0;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, ChangeDetails const&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int) override { ++begun; }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int) override { ++ended; }
};

TEST_F(BoardUiDetail, key_steps_and_a_drag_cut_short_by_rebinding_each_close_their_host_gesture) {
    load_board(appliance::ControlMappingMode::catalog_ranges);
    page.bind(processor, 0, artwork());
    Gestures gestures;
    // Added after bind, so the counts start with the actions below. The listener is a local and
    // the processor outlives it, so it has to be removed before the test ends.
    processor.addListener(&gestures);
    page.touch_knob(0).setValue(0.5, juce::sendNotificationSync);
    EXPECT_TRUE(page.touch_knob(0).keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
    EXPECT_NEAR(raw(0), 0.55f, 1e-6);  // one catalog step of 0.5 on 0..10
    EXPECT_EQ(gestures.begun, 1);
    EXPECT_EQ(gestures.ended, 1);

    auto& slider = page.precision_slider(0);
    auto const now = juce::Time::getCurrentTime();
    juce::MouseEvent const press(juce::Desktop::getInstance().getMainMouseSource(), {20, 10},
                                 juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                 &slider, &slider, now, {20, 10}, now, 1, false);
    slider.mouseDown(press);
    // getThumbBeingDragged is negative while no drag is on. If the press had not started one, the
    // checks that follow would prove nothing, so the test stops here.
    ASSERT_GE(slider.getThumbBeingDragged(), 0);
    EXPECT_EQ(gestures.begun, 2);
    // No mouse release is sent, so the end of the gesture has to come from clear itself. A host
    // left with an open gesture would go on treating the parameter as being touched.
    page.clear("Drive");  // the selection moved on mid-drag
    EXPECT_EQ(gestures.ended, 2);
    EXPECT_LT(slider.getThumbBeingDragged(), 0);
    processor.removeListener(&gestures);
}

TEST_F(BoardUiDetail, layout_moves_the_header_buttons_below_560_and_clear_names_the_placeholder) {
    load_board(appliance::ControlMappingMode::catalog_ranges);
    page.bind(processor, 0, artwork(false));  // no footswitch: the bypass toggle shows
    ASSERT_TRUE(page.bypass_button().isVisible());
    EXPECT_FALSE(page.footswitch().isVisible());
    // One pixel under the limit. Margins of 10 leave 539 for the content; the button has a
    // 120-pixel cell at the right end, inset by 2, so x is 431, and it sits on a second row that
    // starts at y 38.
    page.setSize(559, 500);
    EXPECT_EQ(page.bypass_button().getBounds(), (juce::Rectangle<int>(10 + 539 - 120 + 2, 38 + 2, 116, 28)));
    EXPECT_EQ(page.precision_toggle().getBounds().getY(), 40);
    page.setSize(560, 500);
    // At 560 both buttons are in the top row. The toggle's cell is 150 wide and ends where the
    // bypass button's 120 begin, which is where the 270 below comes from: the toggle spans x 282
    // to 428, the bypass button 432 to 548.
    EXPECT_EQ(page.bypass_button().getBounds(), (juce::Rectangle<int>(10 + 540 - 120 + 2, 6, 116, 30)));
    EXPECT_EQ(page.precision_toggle().getBounds(), (juce::Rectangle<int>(10 + 540 - 270 + 2, 6, 146, 30)));
    // The touch knob lies over the drawn knob.
    auto const knob = page.pedal_canvas().element_bounds(artwork()->effect.knobs[0].image).toNearestInt();
    EXPECT_EQ(page.touch_knob(0).getBounds(), knob);
    EXPECT_TRUE(page.touch_knob(0).isVisible());

    page.bind(processor, 64, artwork());  // beyond the automation lanes: stays unbound
    EXPECT_FALSE(page.bound());
    page.clear("Fuzz");
    EXPECT_EQ(page.pedal_canvas().placeholder, "Artwork is unavailable.\nOpen Raw controls to edit this pedal.");
    EXPECT_FALSE(page.precision_toggle().isVisible());
    EXPECT_FALSE(page.precision_slider(0).isVisible());
    page.clear({});
    EXPECT_EQ(page.pedal_canvas().placeholder, "Your pedal artwork appears here.\nChoose an effect to get started.");

    // Artwork without a drawable body forces the precision controls and disables the button.
    auto art = test::pedal(3, 2);
    art.images.clear();
    page.bind(processor, 0, std::make_shared<backend::PreparedArtwork>(art));
    EXPECT_TRUE(page.precision_viewport().isVisible());
    EXPECT_FALSE(page.precision_toggle().isEnabled());
    EXPECT_FALSE(page.touch_knob(0).isVisible());
}

TEST_F(BoardUiDetail, midi_learn_through_the_context_menu_assigns_one_controller_that_survives_a_hub_restart) {
    load_board(appliance::ControlMappingMode::catalog_ranges);
    page.set_midi(hub);
    page.bind(processor, 0, artwork());
    EXPECT_TRUE(page.touch_knob(0).getTooltip().endsWith(" Right-click or press Shift-F10 for MIDI."));
    EXPECT_EQ(page.footswitch().getTooltip(), "Bypass this pedal. Right-click or press Shift-F10 for MIDI.");

    context_click(page.touch_knob(0));
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].items.front().second, "Gain");
    // The ids carry the meaning, not the positions: 1 learns, 2 removes, 3 is the MIDI settings
    // entry, and 4 shows the present controller, ticked but disabled.
    EXPECT_EQ(menus[0].items[1], (std::pair<int, juce::String>{1, "Learn MIDI control"}));
    EXPECT_EQ(menus[0].items.back(), (std::pair<int, juce::String>{3, "MIDI settings"}));
    menus[0].done(1);
    EXPECT_TRUE(hub->current().enabled);
    EXPECT_TRUE(hub->learning(&page));
    EXPECT_EQ(page.learning_prompt(), "Gain");
    EXPECT_TRUE(page.listening_button().isVisible());
    // On a 700 by 500 page the 620-pixel banner is centred, (700 - 620) / 2 = 40, and ends 5 above
    // the bottom edge. The listening button fills its right end: 528 + 132 = 660.
    EXPECT_EQ(page.learning_banner(), (juce::Rectangle<int>(40, 459, 620, 36)));
    EXPECT_EQ(page.listening_button().getBounds(), (juce::Rectangle<int>(528, 459, 132, 36)));

    // A control change on the first MIDI channel (status 0xB0), controller 20, value 64. The
    // assignments are read after drain, so each receive in this test is followed by one.
    hub->receive({0xB0, 20, 64});
    hub->drain();
    auto const* a = midi::assigned(hub->current(), hex('a'), midi::Target::knob, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->controller, 20);
    EXPECT_EQ(a->label, "Gain");
    EXPECT_EQ(a->effect_name, "Test Drive");
    EXPECT_EQ(a->response, midi::Response::follow);
    EXPECT_TRUE(page.learning_prompt().isEmpty());
    EXPECT_FALSE(hub->learning(&page));

    // Learning again replaces the controller of that control.
    context_click(page.touch_knob(0));
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(menus[1].items[1], (std::pair<int, juce::String>{4, "MIDI controller 20"}));
    EXPECT_FALSE(menus[1].enabled[1]);
    EXPECT_TRUE(menus[1].ticked[1]);
    EXPECT_EQ(menus[1].items[2], (std::pair<int, juce::String>{1, "Learn a different control"}));
    EXPECT_EQ(menus[1].items[3], (std::pair<int, juce::String>{2, "Remove MIDI control"}));
    menus[1].done(1);
    hub->receive({0xB0, 21, 64});
    hub->drain();
    // assigned returns a single match and could hide a second one, so the stored list itself is
    // counted.
    auto const count = std::count_if(hub->current().assignments.begin(), hub->current().assignments.end(),
                                     [](midi::Assignment const& x) { return x.target == midi::Target::knob && x.index == 0; });
    EXPECT_EQ(count, 1);
    EXPECT_EQ(midi::assigned(hub->current(), hex('a'), midi::Target::knob, 0)->controller, 21);

    // The footswitch learns the power target; a two-position switch learns two positions.
    context_click(page.footswitch());
    ASSERT_EQ(menus.size(), 3u);
    EXPECT_EQ(menus[2].items.front().second, "On / off");
    menus[2].done(1);
    hub->receive({0xB0, 22, 127});
    hub->drain();
    EXPECT_EQ(page.midi_control(midi::Target::switch_, 0).positions, 3);
    EXPECT_EQ(page.midi_control(midi::Target::switch_, 1).positions, 2);

    // A restarted hub reads the same bindings from its settings file.
    hub.reset();
    // Both the fixture and the page give up the old hub before a new one opens the same file, so
    // what the new one reports has come from disk.
    page.set_midi(nullptr);
    auto restarted = std::make_shared<midi::Hub>(settings_file, false, juce::File());
    EXPECT_TRUE(restarted->current().enabled);
    ASSERT_NE(midi::assigned(restarted->current(), hex('a'), midi::Target::knob, 0), nullptr);
    EXPECT_EQ(midi::assigned(restarted->current(), hex('a'), midi::Target::knob, 0)->controller, 21);
    EXPECT_EQ(midi::assigned(restarted->current(), hex('a'), midi::Target::power, 0)->controller, 22);

    // Removing takes away every assignment of that effect, target and index.
    ASSERT_TRUE(restarted->change([](midi::Settings& s) {
        // The twin is copied by value before push_back, which may move the vector's storage. It
        // differs in its controller alone and gives knob 0 two assignments, 21 and 30.
        midi::Assignment twin = *midi::assigned(s, hex('a'), midi::Target::knob, 0);
        twin.controller = 30;
        s.assignments.push_back(twin);
    }));
    page.set_midi(restarted);
    page.bind(processor, 0, artwork());
    context_click(page.touch_knob(0));
    ASSERT_EQ(menus.size(), 4u);
    // If just the first match were deleted, assigned would still find the twin, so a null result
    // shows that both are gone. The footswitch's assignment has another target and stays.
    menus[3].done(2);
    EXPECT_EQ(midi::assigned(restarted->current(), hex('a'), midi::Target::knob, 0), nullptr);
    EXPECT_NE(midi::assigned(restarted->current(), hex('a'), midi::Target::power, 0), nullptr);
}

TEST_F(BoardUiDetail, late_menu_results_disabled_controls_other_learners_and_no_hub_are_refused) {
    load_board(appliance::ControlMappingMode::catalog_ranges);
    page.set_midi(hub);
    page.bind(processor, 0, artwork());
    EXPECT_FALSE(page.midi_menu(midi::Target::knob, 2, page.touch_knob(2)));  // disabled knob

    // A result that arrives after the page was rebound is ignored.
    context_click(page.touch_knob(0));
    ASSERT_EQ(menus.size(), 1u);
    // Processor and slot are the same as before, yet rebinding alone puts the open menu out of
    // date.
    page.bind(processor, 0, artwork());
    menus[0].done(1);
    EXPECT_FALSE(hub->learning(&page));
    EXPECT_TRUE(page.learning_prompt().isEmpty());

    // A result for a binding that changed meanwhile is ignored.
    context_click(page.touch_knob(0));
    ASSERT_TRUE(hub->change([](midi::Settings& s) {
        midi::Assignment a;
        a.controller = 40;
        a.effect = hex('a');
        s.assignments.push_back(a);
    }));
    menus[1].done(1);
    EXPECT_FALSE(hub->learning(&page));

    // Another page that starts learning takes the hub; this page's banner goes on its tick.
    page.learn(page.midi_control(midi::Target::knob, 1), "Knob 2");
    ASSERT_TRUE(hub->learning(&page));
    // A second page on the same hub. Its learning displaces the first page, which drops its banner
    // in its own timerCallback; the test calls that by hand and needs no running message loop.
    PedalDetailPanel other;
    other.setVisible(true);
    other.set_midi(hub);
    other.bind(processor, 0, artwork());
    other.learn(other.midi_control(midi::Target::knob, 0), "Gain");
    page.timerCallback();
    EXPECT_TRUE(page.learning_prompt().isEmpty());
    EXPECT_FALSE(page.listening_button().isVisible());
    EXPECT_TRUE(hub->learning(&other));
    other.stop_listening();
    EXPECT_FALSE(hub->learning(&other));

    // Hiding the page ends its learning.
    page.learn(page.midi_control(midi::Target::knob, 1), "Knob 2");
    page.setVisible(false);
    EXPECT_FALSE(hub->learning(&page));
    page.setVisible(true);

    // Without a hub a right-click is the knob's own, and the tooltips carry no MIDI hint.
    page.set_midi(nullptr);
    page.bind(processor, 0, artwork());
    // Just the press is sent here. context_consumed staying false shows that no MIDI menu claimed
    // the click, and the menu count is still the two opened earlier.
    page.touch_knob(0).mouseDown(right_click(page.touch_knob(0)));
    EXPECT_FALSE(page.touch_knob(0).context_consumed);
    EXPECT_EQ(menus.size(), 2u);
    EXPECT_EQ(page.footswitch().getTooltip(), "Bypass this pedal.");
    EXPECT_FALSE(page.touch_knob(0).getTooltip().contains("MIDI"));
}

}  // namespace
}  // namespace orvex::plugin
