// The editor in a real window on a virtual display that this program starts itself: a click
// on a pedal's drawn footswitch, the settings row and the saved state after a Program Change,
// the readiness page, the stage notice's ticks, the raw-control captions and the
// processing-mode box. Pictures of each go to window-screenshots/ in the working folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/editor/tests/built_effect.hpp"
#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/editor/tests/window_display.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;

::testing::Environment* const display_environment =
    ::testing::AddGlobalTestEnvironment(new editor_test::WindowDisplay);

using editor_test::settle;
using editor_test::settle_until;

class EditorWindow : public editor_test::EditorBehaviour {
protected:
    void SetUp() override { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override {
        if (editor) editor->removeFromDesktop();
        if (hub && processor) hub->remove(processor.get());
        EditorBehaviour::TearDown();
    }
    void show(juce::AudioProcessor::WrapperType type = juce::AudioProcessor::wrapperType_Standalone) {
        open(type);
        editor->setTopLeftPosition(0, 0);
        editor->setVisible(true);
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->toFront(true);
        ASSERT_TRUE(settle_until([&] { return editor->isShowing() && editor->getPeer() != nullptr; }));
    }
    // The editor as drawn, saved under window-screenshots/ for a person to look at.
    void save(std::string const& name) {
        juce::Desktop::getInstance().getAnimator().cancelAllAnimations(true);  // pages fade in
        settle();
        auto const folder = fs::current_path() / "window-screenshots";
        fs::create_directories(folder);
        auto const image = editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
        juce::File file(juce::String((folder / name).string()));
        file.deleteFile();
        juce::FileOutputStream stream(file);
        ASSERT_TRUE(stream.openedOk());
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
    }
    // The display's pointer moved to a point of the screen, and clicked there.
    static bool move_to(juce::Point<int> screen, bool click = false) {
        auto const command = "xdotool mousemove --sync " + std::to_string(screen.x) + " " + std::to_string(screen.y) +
                             (click ? " click 1" : "") + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    static bool click_at(juce::Point<int> screen) { return move_to(screen, true); }
    // The editor's tooltip window when it shows.
    juce::TooltipWindow* shown_tooltip() {
        for (auto* child : editor->getChildren())
            if (auto* tip = dynamic_cast<juce::TooltipWindow*>(child); tip != nullptr && tip->isVisible()) return tip;
        return nullptr;
    }
};

// A built effect whose pictures have not arrived: the card draws the plain pedal, and its
// footswitch is where that pedal's footswitch is drawn, not where the artwork's would be.
TEST_F(EditorWindow, a_click_on_the_drawn_footswitch_of_a_pedal_without_its_pictures_bypasses_it) {
    show();
    auto const [built, binding] = board_test::built_effect();
    // The artwork's footswitch at the top left of its face, far from the drawn one.
    binding->effect.stomper_up = catalog::Element{5, 5, 30, 30, "https://example.invalid/up.png"};
    auto art = std::make_shared<backend::PreparedArtwork>();  // nothing decoded yet
    art->effect = binding->effect;
    art->missing_assets = 2;
    editor->set_library_effects({built}, true);
    editor->set_board_artwork(library_identity(built), art);
    ASSERT_FALSE(editor->add_effect(built).empty()) << editor->notice();
    editor->show_page(EditorPage::board);
    editor->timerCallback();
    ASSERT_EQ(editor->cards().size(), 1u);
    auto& card = *editor->cards()[0];
    ASSERT_EQ(card.artwork, art);
    ASSERT_FALSE(card.bypassed);
    settle();
    save("unfetched-pedal.png");

    // The drawn pedal's footswitch: centred, 0.7 of the body's height down.
    auto const body = card.body_bounds();
    juce::Point<int> const drawn{juce::roundToInt(body.getCentreX()), juce::roundToInt(body.getY() + 0.7f * body.getHeight())};
    ASSERT_TRUE(click_at(card.localPointToGlobal(drawn)));
    ASSERT_TRUE(settle_until([&] { return !editor->cards().empty() && editor->cards()[0]->bypassed; }));
    EXPECT_EQ(editor->page(), EditorPage::board);  // the click bypassed; it did not open the pedal
    settle();
    save("unfetched-pedal-bypassed.png");
}

// The "Audio / details" row carries the readiness summary; a board that a Program Change
// loads is the saved reference in the same tick, so the footer never shows it unsaved.
TEST_F(EditorWindow, the_audio_details_row_says_the_summary_and_a_program_change_is_never_unsaved) {
    hub = std::make_shared<midi::Hub>(juce::File(juce::String((home.home / "midi-v1.json").string())), false, juce::File());
    hub->change([](midi::Settings& s) { s.enabled = true; });
    make_processor(juce::AudioProcessor::wrapperType_Standalone);
    processor->listen_to_midi(hub);
    save_board("A board", {board_test::effect_node("a1", '1')});
    save_board("B board", {board_test::effect_node("b1", '2')});
    show();
    editor->step_preset(1);
    ASSERT_TRUE(settle_until([&] { return editor->loaded_json() == processor->pedalboard_preset_json(); }));
    editor->timerCallback();

    editor->show_page(EditorPage::settings);
    auto* row = dynamic_cast<juce::Button*>(id("show-readiness"));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isShowing());
    EXPECT_EQ(row->getButtonText(), "Audio / details");
    EXPECT_TRUE(row->getTooltip().contains("pedal(s)")) << row->getTooltip();
    juce::Desktop::getInstance().getAnimator().cancelAllAnimations(true);
    // Hovered, the row shows that summary in the editor's tooltip.
    // (the tooltip window offers a tip to a pointer it has seen move onto the row)
    auto const centre = row->localPointToGlobal(row->getLocalBounds().getCentre());
    for (int step = 0; step < 3; ++step) {
        ASSERT_TRUE(move_to(centre.translated(step % 2 == 0 ? -12 : 12, 0)));
        auto const until = juce::Time::getMillisecondCounter() + 250;
        settle_until([&] { return juce::Time::getMillisecondCounter() >= until; });
    }
    ASSERT_TRUE(settle_until([&] { return shown_tooltip() != nullptr; }));
    save("settings-audio-details.png");
    ASSERT_TRUE(move_to({2, 2}));

    editor->show_page(EditorPage::board);
    auto const* status = dynamic_cast<juce::Label*>(id("document-status"));
    ASSERT_NE(status, nullptr);
    auto const before = processor->midi_program_outcome().sequence;
    auto const repaints = editor->footer_repaints;
    hub->handle({static_cast<std::uint8_t>(0xC0), 1, 0});  // B board
    ASSERT_TRUE(settle_until([&] { return processor->midi_program_outcome().sequence != before; }));
    editor->timerCallback();  // the one tick that follows the Program Change
    ASSERT_EQ(editor->cards().size(), 1u);
    EXPECT_EQ(editor->cards()[0]->node.id, "b1");
    EXPECT_EQ(status->getText(), "Saved board");
    EXPECT_EQ(editor->footer_repaints, repaints) << "the unsaved dot came and went";
    save("program-change-saved.png");
}

// Audio settings the processor refused, and a mode change waiting for playback to stop:
// the readiness page says both, the pending change right after the refused settings.
TEST_F(EditorWindow, the_readiness_page_keeps_the_pending_mode_after_an_audio_note) {
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
    processor = std::make_unique<Processor>(ProcessingMode::Mixing);
    processor->set_preset_folder_for_testing(presets_folder());
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({board_test::effect_node("a", '1')}, 1, 256), false));
    processor->setPlayConfigDetails(1, 1, 22050.0, 256);
    processor->prepareToPlay(22050.0, 256);
    show(juce::AudioProcessor::wrapperType_VST3);
    processor->select_processing_mode(ProcessingMode::Live);
    auto const pending = processor->pending_mode_notice();
    ASSERT_TRUE(pending.isNotEmpty());
    editor->show_page(EditorPage::readiness);
    editor->timerCallback();
    auto const& details = editor->readiness().details;
    auto const note = juce::String("Your current audio settings are unsupported. You're hearing unprocessed audio. ");
    ASSERT_TRUE(details.contains(note)) << details;
    EXPECT_TRUE(details.contains(". Open your DAW audio settings to adjust them.\n" + pending + "\n")) << details;
    save("readiness-audio-note-and-pending-mode.png");
    editor->removeFromDesktop();
    editor.reset();
    processor->releaseResources();
}

// Counts the repaints a component asks for (its picture is not drawn meanwhile).
class RepaintCounter : public juce::CachedComponentImage {
public:
    void paint(juce::Graphics&) override {}
    bool invalidateAll() override {
        ++count;
        return false;
    }
    bool invalidate(juce::Rectangle<int> const&) override {
        ++count;
        return false;
    }
    void releaseResources() override {}
    int count = 0;
};

// A notice that says the same thing tick after tick asks for no repaint; its click action
// is still the latest one.
TEST_F(EditorWindow, a_stage_notice_that_says_the_same_again_repaints_nothing) {
    show();
    set_board({board_test::effect_node("a", '1')});
    editor->show_page(EditorPage::board);
    for (int i = 0; i < 12; ++i) editor->timerCallback();
    settle();
    auto const text = editor->stage_notice_text();
    ASSERT_TRUE(text.isNotEmpty());
    EXPECT_TRUE(editor->stage_notice_button().isShowing());
    save("stage-notice.png");
    auto& notice = editor->stage_notice_button();
    auto* counter = new RepaintCounter;
    notice.setCachedComponentImage(counter);
    counter->count = 0;  // (installing it asks for one)
    for (int i = 0; i < 8; ++i) editor->timerCallback();
    EXPECT_EQ(editor->stage_notice_text(), text);
    EXPECT_EQ(counter->count, 0);
    notice.setCachedComponentImage(nullptr);
}

// The raw-control page: the six switch captions are centred like the knobs' captions.
TEST_F(EditorWindow, the_raw_control_captions_are_centred) {
    show();
    set_board({board_test::effect_node("a", '1')});
    editor->open_node("a");
    editor->show_page(EditorPage::raw_controls);
    editor->timerCallback();
    settle();
    save("raw-controls.png");
    int captions = 0;
    for (auto* child : editor->getChildren()) {
        auto* label = dynamic_cast<juce::Label*>(child);
        if (label == nullptr) continue;
        auto const text = label->getText();
        if (!text.startsWith("Switch ") && !text.startsWith("Knob ") && text != "Stomp") continue;
        SCOPED_TRACE(text);
        ++captions;
        EXPECT_EQ(label->getJustificationType().getOnlyHorizontalFlags(), juce::Justification::horizontallyCentred);
    }
    EXPECT_EQ(captions, 16);
}

// A processor that may change its mode gets the box, hidden, with the live mode offered only
// while the processor allows it.
TEST_F(EditorWindow, the_processing_mode_box_is_hidden_and_offers_live_only_while_allowed) {
    for (bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
        processor = std::make_unique<Processor>(ProcessingMode::Mixing);
        processor->set_preset_folder_for_testing(presets_folder());
        if (!allowed) processor->hold_back_live_mode();
        show(juce::AudioProcessor::wrapperType_VST3);
        editor->timerCallback();
        auto* box = dynamic_cast<juce::ComboBox*>(id("processing-mode"));
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->isShowing());
        ASSERT_EQ(box->getNumItems(), allowed ? 2 : 1);
        EXPECT_EQ(box->getItemText(0), "Mixing - DAW compensated");
        if (allowed) {
            EXPECT_EQ(box->getItemText(1), "Live - 256 samples (experimental)");
        }
        save(allowed ? "plugin-board-live-allowed.png" : "plugin-board-live-held-back.png");
        editor->removeFromDesktop();
        editor.reset();
        processor.reset();
        settle();
    }
}

}  // namespace
}  // namespace orvex::plugin
