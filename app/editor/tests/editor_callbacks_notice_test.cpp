// The stage notice's click actions: each of its situations in order of precedence, what its
// click does in a real editor, the test that offers "Choose model", and real ticks for the
// bypass and an audio device problem.

#include "app/editor/editor_status.hpp"
#include "app/editor/tests/editor_callbacks_fixture.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using board_test::model_node;
using editor_test::EditorCallbacks;

// Checks the stage notice in two halves: the choice made from a plain set of status inputs, and
// the effect of the chosen action on a live editor. The table test builds inputs by hand, asks
// choose_stage_notice for title, action and warning, then runs what notice_action returns for that
// action. The fixture keeps one editor for a whole test, with its timer stopped and its audio and
// retry handlers replaced by counters. State therefore has to be reset between rows, and a tick
// happens where a test calls timerCallback.
juce::String utf8(char const* text) { return juce::String::fromUTF8(text); }

// A model entry of the library: the renderer that plays it and its file.
LibraryEffect model_entry(char asset_hex, std::string kind = "nam") {
    LibraryEffect e;
    // The ID names the renderer and not the model, so two NAM entries share it and differ in their
    // asset alone. An impulse response gets another renderer's ID, which keeps it from counting as
    // a substitute for a NAM model.
    e.id = std::string(kind == "ir" ? appliance::model_renderers::first_ir_renderer_identity()
                                    : appliance::model_renderers::nam_renderer_identity());
    e.name = "Model";
    // The repeated digit stands in for the file's hash: an entry made with '1' is the model that a
    // pedal made with '1' plays.
    e.asset = appliance::AssetReference{0, std::string(64, asset_hex), kind, 4096};
    return e;
}

// Starts one standalone editor per test and counts the calls that would otherwise reach the audio
// device or the engine.
class NoticeActions : public EditorCallbacks {
protected:
    void SetUp() override {
        EditorCallbacks::SetUp();
        start(juce::AudioProcessor::wrapperType_Standalone);
        editor->stopTimer();  // every tick here is the test's own
        // The constructor's library scan first, so that the library the tests set stays.
        ASSERT_TRUE(editor_test::settle_until([this] { return !editor->picker_feeds().library_busy; }));
        editor->set_device_audio_actions([this] { ++starts; }, [this] { ++device_settings; });
        // The stored handler of "Try again"'s button, seen by the test.
        button("retry-graph-engine")->onClick = [this] { ++retries; };
    }
    void TearDown() override {
        // The editor goes first, while the counters and the fixture that its handlers capture
        // still exist.
        stop();
        EditorCallbacks::TearDown();
    }
    int starts = 0, device_settings = 0, retries = 0;
};

TEST_F(NoticeActions, each_situation_offers_its_action_and_a_click_does_it) {
    set_board({model_node("amp", '1'), effect_node("drive", 'c')});
    // A model pedal without a face asks for one rescan of the library per board; after it the
    // list set here stays.
    editor->set_library_effects({model_entry('1'), model_entry('2')}, true);
    ASSERT_TRUE(editor_test::settle_until([this] { return !editor->picker_feeds().library_busy; }));
    editor->set_library_effects({model_entry('1'), model_entry('2')}, true);
    struct Case {
        char const* what;
        // Changes a healthy baseline, so a row names just what is wrong in its situation.
        std::function<void(BoardStatusInputs&)> set;
        juce::String title, action;
        bool attention;
        std::function<void()> expect;  // what the click did (empty: the notice has no action)
    };
    // Both helpers return closures that run later, inside the loop, so the page and the plan text
    // are captured by value.
    auto page_is = [this](int page) { return [this, page] { EXPECT_EQ(editor->page(), page); }; };
    auto dialog = [this](char const* plan) { return [this, plan] { EXPECT_EQ(dialogs, std::vector<std::string>{plan}); }; };
    // The leading numbers give the order of precedence. Some rows set a lower situation as well:
    // the first adds a bypass and a missing model and still expects the output notice, and the
    // missing model wins over a missing impulse response.
    std::vector<Case> const cases = {
        {"1 no output", [](auto& s) { s.device_note = "No output selected"; s.bypassed = s.model_file_missing = true; },
         "No output selected", "Device settings", true, [this] { EXPECT_EQ(device_settings, 1); }},
        {"1 device unavailable", [](auto& s) { s.device_note = "Audio device unavailable"; }, "Audio device unavailable",
         "Device settings", true, [this] { EXPECT_EQ(device_settings, 1); }},
        {"2 opening the file picker", [](auto& s) { s.replacement_stage = 0; }, "Opening the Mac file picker...", "", false, {}},
        {"2 choosing in the application", [](auto& s) { s.replacement_stage = 1; },
         "Choose the original file in Veltrix Native.", "Check repair", false, [this] { EXPECT_EQ(editor->notice(), ""); }},
        {"2 checking", [](auto& s) { s.replacement_stage = 2; }, "Checking the original file...", "", false, {}},
        {"3 a missing model", [](auto& s) { s.model_file_missing = s.ir_file_missing = true; },
         "A NAM model is missing. Choose the original file.", "Import NAM", true,
         dialog("Re-import the original NAM model *.nam;*.namb")},
        {"3 a missing impulse response", [](auto& s) { s.ir_file_missing = true; },
         "An impulse response is missing. Choose the original file.", "Import WAV", true,
         dialog("Re-import the original impulse response *.wav")},
        {"4 audio off", [](auto& s) { s.audio_off = s.start_audio_visible = true; }, "Audio is off", "Start audio", false,
         [this] { EXPECT_EQ(starts, 1); }},
        {"5 preparing", [](auto& s) { s.processor_preparing = true; }, utf8("Preparing your Pedalboard\xe2\x80\xa6"), "", false, {}},
        {"6 bypassed", [](auto& s) { s.bypassed = true; }, "The board is bypassed", "Turn on", false,
         [this] { EXPECT_LT(processor->parameter_state().getRawParameterValue("runtime.bypass")->load(), 0.5f); }},
        {"7 unsupported settings", [](auto& s) { s.unsupported_note = "x"; },
         "Effects inactive: unsupported audio settings", "Details", true, page_is(EditorPage::readiness)},
        {"8 a large buffer", [](auto& s) { s.host_block_notice = "y"; }, "Effects inactive: audio buffer too large",
         "Details", true, page_is(EditorPage::readiness)},
        {"9 the engine full of other boards", [](auto& s) { s.engine_full = true; },
         "The engine is full: other Orvex Audio boards are using it", "Try again", true, [this] { EXPECT_EQ(retries, 1); }},
        {"10 too many effects", [](auto& s) { s.too_many_effects = true; }, "Too many effects for the engine", "Details",
         true, page_is(EditorPage::readiness)},
        {"11 an unreadable impulse response", [](auto& s) { s.ir_unreadable = true; },
         "Impulse response missing or unreadable. Audio is dry.", "Import WAV", true,
         dialog("Re-import the original impulse response *.wav")},
        {"12 an incompatible effect", [](auto& s) { s.local_effect_incompatible = true; },
         "A local effect is incompatible. Audio is dry.", "Details", true, page_is(EditorPage::readiness)},
        {"13 a model that failed, another to choose", [](auto& s) { s.nam_failed = s.choose_model_offered = true; },
         "A NAM model could not be loaded. Audio is dry.", "Choose model", true,
         [this] {
             // "amp" is the pedal ID passed to notice_action below, so the action must select that
             // pedal before it opens the picker.
             EXPECT_EQ(editor->selected_pedal(), "amp");
             EXPECT_NE(editor->current_overlay(), nullptr) << editor->notice();  // the model picker
         }},
        {"13 a model that failed, none to choose", [](auto& s) { s.nam_failed = true; },
         "A NAM model could not be loaded. Audio is dry.", "Details", true,
         [this] {
             EXPECT_TRUE(editor->drawer().isVisible());
             // Focus returns to the notice's button, as the drawer was opened from there.
             EXPECT_EQ(editor->drawer_focus_return(), &editor->stage_notice_button());
         }},
        {"14 ready", [](auto&) {}, "Pedalboard ready", "", false, {}},
        {"15 the engine not answering",
         [](auto& s) {
             // Takes back the baseline's healthy flags; with ready still set, this would not be
             // the situation of an engine that is out of reach.
             s.ready = s.connected = s.processing_active = false;
             s.engine_failure = true;
         },
         "Playing unprocessed: the engine is not answering", "Try again", true, [this] { EXPECT_EQ(retries, 1); }},
        {"16 connecting", [](auto& s) { s.ready = s.connected = s.processing_active = false, s.not_connected_ticks = 9; },
         utf8("Connecting to the engine\xe2\x80\xa6"), "", false, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        BoardStatusInputs in;
        in.pedals = 2;
        // These flags alone give "Pedalboard ready", as the row that changes nothing shows.
        in.connected = in.processing_active = in.ready = true;
        c.set(in);
        // The choice depends on the inputs passed in, so the editor doesn't have to be brought
        // into the situation for its title to be checked.
        auto const choice = choose_stage_notice(in);
        EXPECT_EQ(choice.message, c.title);
        EXPECT_EQ(choice.action_text, c.action);
        EXPECT_EQ(choice.warning, c.attention);
        editor->show_page(EditorPage::board);
        // Bypass is switched on before each row so that "Turn on" has something to clear;
        // otherwise its check would pass without the action doing anything.
        processor->parameter_state().getParameter("runtime.bypass")->setValueNotifyingHost(1.0f);
        editor->set_audio_drawer_open(false, nullptr);
        editor->dismiss_overlay({});
        editor_test::settle();
        dialogs.clear();
        // Cleared per row, since the checks expect a count of exactly 1 and a dialog list with a
        // single entry.
        starts = device_settings = retries = 0;
        auto run = editor->notice_action(choice.action, "amp");
        // An empty callable means a notice without an action, and it must be empty exactly where
        // the row expects nothing to happen.
        EXPECT_EQ(static_cast<bool>(run), static_cast<bool>(c.expect));
        if (!run || !c.expect) continue;
        run();
        editor_test::settle();
        c.expect();
    }
}

// "Choose model" needs exactly one model pedal and another installed model of its renderer.
TEST_F(NoticeActions, choose_model_is_offered_for_one_model_pedal_with_another_model) {
    struct Case {
        char const* what;
        std::vector<pedalboard::Node> board;
        std::vector<LibraryEffect> library;
        std::optional<std::string> offered;
    };
    // The second row has two candidates for replacement, so none is offered. In the last row the
    // cabinet is a model node too, but of the impulse response kind, so it doesn't count as a
    // model pedal.
    std::vector<Case> const cases = {
        {"one model pedal, another model", {effect_node("drive", 'c'), model_node("amp", '1')},
         {model_entry('1'), model_entry('2')}, "amp"},
        {"two model pedals", {model_node("amp", '1'), model_node("amp2", '3')}, {model_entry('1'), model_entry('2')},
         std::nullopt},
        {"only the model it plays", {model_node("amp", '1')}, {model_entry('1')}, std::nullopt},
        {"only an impulse response", {model_node("amp", '1')}, {model_entry('1'), model_entry('4', "ir")}, std::nullopt},
        {"no model pedal", {effect_node("drive", 'c'), model_node("cab", '5', "ir")}, {model_entry('2')}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        editor->set_library_effects(c.library, true);
        // The board is passed in directly, so the rows need no set_board; the library is the part
        // read from the editor.
        EXPECT_EQ(editor->model_replacement_candidate(c.board), c.offered);
    }
}

// The notice as the timer sets it: "Turn on" clears the bypass and the notice within the click.
TEST_F(NoticeActions, turn_on_clears_the_bypass_within_the_click) {
    set_board({effect_node("drive", 'c')});
    processor->parameter_state().getParameter("runtime.bypass")->setValueNotifyingHost(1.0f);
    // The timer is stopped, so this call is what makes the notice follow the bypass set above.
    editor->timerCallback();
    ASSERT_EQ(editor->stage_notice_text(), "The board is bypassed");
    editor->stage_notice_button().triggerClick();
    editor_test::settle();
    EXPECT_LT(processor->parameter_state().getRawParameterValue("runtime.bypass")->load(), 0.5f);
    // No tick is run after the click, so the notice can have changed only through the click's own
    // handling.
    EXPECT_NE(editor->stage_notice_text(), "The board is bypassed");
}

TEST_F(NoticeActions, an_audio_device_problem_hides_every_other_notice) {
    set_board({model_node("amp", '1')});
    // Gives the editor a second reason for a notice, so the check below shows the device problem
    // winning over the bypass.
    processor->parameter_state().getParameter("runtime.bypass")->setValueNotifyingHost(1.0f);
    editor->set_standalone_audio_status(2, false);
    editor->timerCallback();
    EXPECT_EQ(editor->stage_notice_text(), "No output selected");
    editor->stage_notice_button().triggerClick();
    editor_test::settle();
    // The count starts at 0 in a fresh fixture, so 1 means the click reached the device settings
    // action once.
    EXPECT_EQ(device_settings, 1);
}

}  // namespace
}  // namespace orvex::plugin
