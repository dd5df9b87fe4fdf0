// The selected pedal's controls: which raw knobs and switches attach to its automation
// slot, the names they take from a local descriptor, a catalog presentation or numbers,
// the presentation note and the slot line; and the pedals offered to MIDI assignment.

#include "app/editor/tests/editor_behaviour_fixture.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using editor_test::EditorBehaviour;

std::string sha(char hex) { return std::string(64, hex); }

catalog::Effect presentation(std::vector<std::string> knobs, std::vector<std::pair<std::string, bool>> switches) {
    catalog::Effect e;
    e.id = 7;
    e.guid = "guid";
    e.name = "Catalog Drive";
    e.version = "1.0";
    for (std::size_t i = 0; i < knobs.size(); ++i) {
        catalog::Knob k;
        k.position = static_cast<std::uint32_t>(i);
        k.label = knobs[i];
        e.knobs.push_back(k);
    }
    for (std::size_t i = 0; i < switches.size(); ++i) {
        catalog::Switch s;
        s.position = static_cast<std::uint32_t>(i);
        s.label = switches[i].first;
        s.images[0] = catalog::Element{};
        s.images[1] = catalog::Element{};
        if (switches[i].second) s.images[2] = catalog::Element{};
        e.switches.push_back(s);
    }
    return e;
}

LibraryEffect entry(char hex, std::optional<catalog::Effect> bound, std::optional<presentation::Descriptor> descriptor) {
    LibraryEffect e;
    e.id = sha(hex);
    e.name = "Local " + juce::String::charToString(static_cast<juce::juce_wchar>(hex));
    if (bound) {
        auto binding = std::make_shared<catalog::Binding>();
        binding->effect_sha256 = e.id;
        binding->effect = *bound;
        e.binding = binding;
        e.default_binding = true;
    }
    e.descriptor = std::move(descriptor);
    return e;
}

presentation::Descriptor descriptor() {
    presentation::Descriptor d;
    d.name = "My Fuzz labels";
    d.knob_labels[0] = "Gain";
    d.switch_labels[0] = "Mode";
    d.switch_position_labels[0] = {"Lo", "Mid", "Hi"};
    return d;
}

class EditorBinding : public EditorBehaviour {
protected:
    void SetUp() override {
        EditorBehaviour::SetUp();
        open(juce::AudioProcessor::wrapperType_Standalone);
    }
    void select(std::string const& node_id) { editor->open_node(node_id); }
    std::vector<bool> knobs_attached() {
        std::vector<bool> out;
        for (std::size_t k = 0; k < 10; ++k) out.push_back(editor->raw_knob_attached(k));
        return out;
    }
    std::vector<bool> switches_attached() {
        std::vector<bool> out;
        for (std::size_t s = 0; s < 6; ++s) out.push_back(editor->raw_switch_attached(s));
        return out;
    }
};

TEST_F(EditorBinding, exactly_the_presentations_controls_attach_with_their_names_and_note) {
    struct Case {
        char const* name;
        std::optional<catalog::Effect> bound;
        std::optional<presentation::Descriptor> labels;
        std::vector<bool> knobs, switches;  // attached; the sixth switch is the stomp
        std::vector<char const*> knob_names, switch_names;
        char const* note;
    };
    auto const three_two = presentation({"Drive", "", "Level"}, {{"Boost", true}, {"", false}});
    std::vector<bool> const all_knobs(10, true);
    Case const cases[] = {
        {"catalog presentation of 3 knobs and 2 switches", three_two, std::nullopt,
         {true, true, true, false, false, false, false, false, false, false},
         {true, true, false, false, false, false},
         {"Drive", "Knob 2", "Level"},
         {"Boost", "Switch 2"},
         "Associated catalog presentation (not binary certification): Catalog Drive"},
        {"no presentation, no descriptor", std::nullopt, std::nullopt, all_knobs, {true, true, true, true, true, true},
         {"Knob 1", "Knob 2", "Knob 3", "Knob 4", "Knob 5", "Knob 6", "Knob 7", "Knob 8", "Knob 9", "Knob 10"},
         {"Switch 1", "Switch 2", "Switch 3", "Switch 4", "Switch 5"},
         "Generic controls: no hash-matched local descriptor."},
        {"descriptor only", std::nullopt, descriptor(), all_knobs, {true, true, true, true, true, true},
         {"Gain", "Knob 2"}, {"Mode", "Switch 2"}, "Local presentation metadata (not certified): My Fuzz labels"},
        {"descriptor over presentation, empty labels fall back", three_two, descriptor(),
         {true, true, true, false, false, false, false, false, false, false},
         {true, true, false, false, false, false},
         {"Gain", "Knob 2", "Level"},
         {"Mode", "Switch 2"},
         "Associated catalog presentation (not binary certification): Catalog Drive"},
    };
    char hex = '1';
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Names of an earlier pedal must not leak: every case starts from fresh sliders' names.
        for (std::size_t k = 0; k < 10; ++k) editor->raw_knob(k).setTitle({});
        editor->set_library_effects({entry(hex, c.bound, c.labels)}, true);
        set_board({effect_node("p", hex)});
        select("p");
        EXPECT_EQ(knobs_attached(), c.knobs);
        EXPECT_EQ(switches_attached(), c.switches);
        EXPECT_TRUE(editor->pedal_bypass_attached());
        for (std::size_t k = 0; k < c.knob_names.size(); ++k) {
            EXPECT_EQ(editor->raw_knob(k).getTitle(), c.knob_names[k]) << k;
            EXPECT_EQ(editor->raw_knob_label(k).getText(), c.knob_names[k]) << k;
            EXPECT_TRUE(editor->raw_knob(k).getTooltip().startsWith(juce::String(c.knob_names[k]) +
                                                                     ". Normalized 0 to 1. In your DAW, choose "));
        }
        for (std::size_t s = 0; s < c.switch_names.size(); ++s)
            EXPECT_EQ(editor->raw_switch(s).getTitle(), c.switch_names[s]) << s;
        EXPECT_EQ(editor->selected_title().getTooltip(), c.note);
        ++hex;
    }
}

TEST_F(EditorBinding, switch_positions_come_from_the_descriptor_or_the_processor_and_the_third_follows_its_image) {
    auto const three_two = presentation({"Drive"}, {{"Boost", true}, {"Tight", false}});
    editor->set_library_effects({entry('1', three_two, std::nullopt)}, true);
    set_board({effect_node("p", '1')});
    select("p");
    auto& first = editor->raw_switch(0);
    auto& second = editor->raw_switch(1);
    EXPECT_EQ(first.getItemText(0), Processor::latching_switch_choices()[0]);
    EXPECT_TRUE(first.isItemEnabled(3));
    EXPECT_FALSE(second.isItemEnabled(3));

    editor->set_library_effects({entry('2', std::nullopt, descriptor())}, true);
    set_board({effect_node("q", '2')});
    select("q");
    EXPECT_EQ(first.getItemText(0), "Lo");
    EXPECT_EQ(first.getItemText(1), "Mid");
    EXPECT_EQ(first.getItemText(2), "Hi");
    EXPECT_EQ(second.getItemText(0), Processor::latching_switch_choices()[0]);
    EXPECT_TRUE(second.isItemEnabled(3));
}

TEST_F(EditorBinding, a_typed_knob_value_is_read_as_normalised_and_other_text_keeps_the_knob) {
    set_board({effect_node("p", '1')});
    select("p");
    auto& knob = editor->raw_knob(3);
    auto const id = Processor::node_parameter_ids(0)[3];
    auto* parameter = processor->parameter_state().getParameter(id);
    ASSERT_NE(parameter, nullptr);
    struct Case {
        char const* typed;
        double value;  // where the knob (and its parameter) ends up, from 0.4
    };
    Case const cases[] = {{"abc", 0.4}, {"", 0.4}, {"0.5x", 0.4}, {"nan", 0.4}, {"0.25", 0.25},
                          {" 0.75 ", 0.75}, {"1e-1", 0.1}, {"-3", 0.0}, {"2", 1.0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.typed);
        knob.setValue(0.4, juce::sendNotificationSync);
        // What the slider's text box does with the text the user typed.
        knob.setValue(knob.getValueFromText(c.typed), juce::sendNotificationSync);
        EXPECT_NEAR(knob.getValue(), c.value, 1e-6);
        EXPECT_NEAR(parameter->getValue(), c.value, 1e-6);
    }
}

TEST_F(EditorBinding, the_slot_line_names_the_automation_slot_abi_and_hash) {
    std::vector<pedalboard::Node> nodes;
    for (char c : std::string("12345")) nodes.push_back(effect_node(std::string("n") + c, c));
    nodes.back().abi = "direct-v2";
    set_board(nodes);
    select("n5");
    EXPECT_EQ(editor->selected_title().getText(), editor->cards().back()->getButtonText());
    EXPECT_EQ(editor->selected_detail().getText(), "Automation slot 5 - direct-v2 - " + juce::String(sha('5').substr(0, 16)));
}

TEST_F(EditorBinding, no_pedal_leaves_everything_detached_and_a_lone_pedal_cannot_move) {
    set_board({effect_node("only", '1')});
    select("only");
    EXPECT_EQ(knobs_attached(), std::vector<bool>(10, true));
    editor->open_node("missing");
    EXPECT_EQ(knobs_attached(), std::vector<bool>(10, false));
    EXPECT_EQ(switches_attached(), std::vector<bool>(6, false));
    EXPECT_FALSE(editor->pedal_bypass_attached());
    EXPECT_FALSE(editor->raw_knob(0).isEnabled());
    EXPECT_EQ(editor->selected_title().getText(), "Build your Pedalboard");
    EXPECT_EQ(editor->selected_detail().getText(), "Load a board or add a local effect to begin. No hardware is required.");

    select("only");
    for (char const* text : {"Move left", "Move right"}) {
        juce::Button* found = nullptr;
        std::function<void(juce::Component&)> walk = [&](juce::Component& c) {
            if (auto* b = dynamic_cast<juce::Button*>(&c); b && b->getButtonText() == text) found = b;
            for (auto* child : c.getChildren()) walk(*child);
        };
        walk(*editor);
        ASSERT_NE(found, nullptr) << text;
        EXPECT_FALSE(found->isEnabled()) << text;
    }
}

TEST_F(EditorBinding, midi_board_offers_each_effect_once_with_its_presentations_controls) {
    auto const bound = presentation({"Drive", ""}, {{"Boost", true}, {"", false}});
    editor->set_library_effects({entry('1', bound, std::nullopt)}, true);
    set_board({effect_node("a", '1'), effect_node("b", '2'), effect_node("c", '1')});
    auto const pedals = editor->midi_board();
    ASSERT_EQ(pedals.size(), 2u);
    EXPECT_EQ(pedals[0].effect_key, sha('1'));
    EXPECT_EQ(pedals[0].name, editor->cards()[0]->getButtonText());
    EXPECT_EQ(pedals[0].knobs, juce::StringArray({"Drive", "Knob 2"}));
    ASSERT_EQ(pedals[0].switches.size(), 2u);
    EXPECT_EQ(pedals[0].switches[0], std::make_pair(juce::String("Boost"), 3));
    EXPECT_EQ(pedals[0].switches[1], std::make_pair(juce::String("Switch 2"), 2));
    EXPECT_EQ(pedals[1].effect_key, sha('2'));
    EXPECT_EQ(pedals[1].knobs.size(), 10);
    EXPECT_EQ(pedals[1].knobs[9], "Knob 10");
    ASSERT_EQ(pedals[1].switches.size(), 5u);
    EXPECT_EQ(pedals[1].switches[4], std::make_pair(juce::String("Switch 5"), 3));
}

}  // namespace
}  // namespace orvex::plugin
