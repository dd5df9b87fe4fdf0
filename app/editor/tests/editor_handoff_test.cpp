// The plug-in's hand-off to the standalone application with a scripted opener, the editor
// following the processor's MIDI through a real hub, stepping through My Presets, the
// remembered editor size per wrapper, and the update check's result.

#include <thread>

#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/editor/tuner_panel.hpp"
#include "app/shell/window_size_file.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using editor_test::EditorBehaviour;
using editor_test::settle_until;

// Drives the editor by calling it directly and then checks what it shows. Scripted callbacks stand
// in for opening the standalone application and for the update check, MIDI goes through a hub to
// the processor, and boards are files that the tests save. The scripted callbacks are kept so that
// a test can answer late, twice, from another thread or after the editor closed, and check that an
// answer reaches only the request it belongs to. Work that ends asynchronously is awaited with
// settle_until, while timerCallback is called by hand to run a tick before its effects are read.
// Expected texts with an ellipsis are decoded as UTF-8 before they are compared.
juce::String as_text(char const* text) { return juce::String::fromUTF8(text); }

// The opener a test scripts: records each target and keeps its completion for the test.
struct ScriptedHandoffOpener {
    // The two lists grow together, so targets[i] and completions[i] belong to the same press. They
    // are not cleared when an editor closes: after a reopening the indices run on, and back() is
    // the way to reach the newest request.
    std::vector<CompanionCommerce> targets;
    std::vector<std::function<void(CompanionOpenResult)>> completions;
    // The function holds this, so the struct must stay alive and in place as long as an editor may
    // call it. It stores done without calling it, which leaves the request pending until the test
    // itself answers.
    Editor::CompanionOpener function() {
        return [this](CompanionCommerce target, std::function<void(CompanionOpenResult)> done) {
            targets.push_back(target);
            completions.push_back(std::move(done));
        };
    }
};

class EditorHandOff : public EditorBehaviour {
protected:
    void open_plugin() { open(juce::AudioProcessor::wrapperType_VST3, opener.function()); }
    CompanionPanel& page() { return editor->companion_page(); }
    // Also called while a request is pending, to put another task on the page before the answer
    // arrives.
    void show(CompanionDestination d) {
        page().set_destination(d);
        editor->show_page(EditorPage::companion);
    }
    // Calls the handler itself rather than simulating a mouse click, so it runs at once and even
    // when the button is disabled. A second press during a pending request therefore tests the
    // editor's own refusal, not the button's.
    void press_open() { page().open_button().onClick(); }
    ScriptedHandoffOpener opener;
};

TEST_F(EditorHandOff, each_destination_fills_the_page_and_opens_its_target_with_its_text) {
    // destination is the number of a CompanionDestination, cast in the loop. For the row with 2,
    // the page must show the My builds button, the opener must receive BuildEffect, and opened
    // must be the status text once the answer is Opened.
    struct Case {
        int destination;
        char const* title;
        char const* secondary;
        bool my_builds;
        CompanionCommerce target;
        char const* opened;
    };
    Case const cases[] = {
        {1, "Your Orvex Audio account", "Back to Pedalboard", false, CompanionCommerce::Account,
         "Continue in Veltrix Native under My account, then return to your DAW."},
        {2, "AI FX Builder", "Open Add effect", true, CompanionCommerce::BuildEffect,
         "Continue in Veltrix Native to finish your draft, then return to My builds."},
        {4, "Bring a Cloud preset into your DAW", "Open My Presets", false, CompanionCommerce::OpenOnly,
         "Continue in Veltrix Native, then open your saved board in My Presets here."},
        {5, "Get your amp models and IRs", "Open Add effect", false, CompanionCommerce::OpenOnly,
         "Continue in Veltrix Native. Use Add effect in your DAW after downloading the model."},
        {7, "Create with AI Preset Builder", "Open My Presets", false, CompanionCommerce::BuildPreset,
         "Continue in Veltrix Native, then open your saved board in My Presets here."},
        {8, "Discover TONE3000 models and IRs", "Open Add effect", false, CompanionCommerce::OpenOnly,
         "Continue in Veltrix Native. Use Add effect in your DAW after downloading the model."},
        {0, "Your effects, ready for your DAW", "Open Add effect", false, CompanionCommerce::OpenOnly,
         "Continue in Veltrix Native, then return here and find your effect in Add effect."},
    };
    open_plugin();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.destination);
        show(static_cast<CompanionDestination>(c.destination));
        EXPECT_EQ(page().title_label().getText(), c.title);
        EXPECT_EQ(page().secondary_button().getButtonText(), c.secondary);
        EXPECT_EQ(page().my_builds_button().isVisible(), c.my_builds);
        EXPECT_EQ(page().open_button().getButtonText(), "Open Veltrix Native");
        EXPECT_TRUE(page().steps_label().getText().isNotEmpty());

        // The opener has only stored its completion at this point, so the busy page can be
        // examined before any answer exists.
        press_open();
        // Guards the two back() calls below: with equal lengths, the last target and the last
        // completion are from the same press.
        ASSERT_EQ(opener.targets.size(), opener.completions.size());
        EXPECT_EQ(opener.targets.back(), c.target);
        EXPECT_TRUE(page().busy());
        EXPECT_FALSE(page().open_button().isEnabled());
        EXPECT_EQ(page().open_button().getButtonText(), as_text("Opening Veltrix Native\xe2\x80\xa6"));
        EXPECT_EQ(page().status_text(), as_text("Opening the Veltrix Native standalone app\xe2\x80\xa6"));
        opener.completions.back()(CompanionOpenResult::Opened);
        // The answer may take effect later than the call above, so the text is read only once
        // nothing is pending. The wait also matters for the next row, because a press during a
        // pending request is ignored.
        ASSERT_TRUE(settle_until([&] { return !editor->companion_request_pending(); }));
        EXPECT_EQ(page().status_text(), c.opened);
        EXPECT_TRUE(page().open_button().isEnabled());
    }
}

// On the hand-off page the header link that leads to its destination stays lit.
TEST_F(EditorHandOff, the_link_to_the_destination_stays_lit_on_the_hand_off_page) {
    struct Case {
        int destination;
        bool account, fx_builder, preset_builder;
    };
    // Only 1, 2 and 7 have a header link of their own. For 0, 4 and 8 all three links must be
    // dark, which also shows that the link lit by the row before is switched off again.
    Case const cases[] = {
        {1, true, false, false}, {2, false, true, false}, {7, false, false, true},
        {0, false, false, false}, {4, false, false, false}, {8, false, false, false},
    };
    open_plugin();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.destination);
        show(static_cast<CompanionDestination>(c.destination));
        editor->timerCallback();
        EXPECT_EQ(button("show-customer-account")->getToggleState(), c.account);
        EXPECT_EQ(button("show-fx-builder")->getToggleState(), c.fx_builder);
        EXPECT_EQ(button("show-preset-builder")->getToggleState(), c.preset_builder);
    }
    // Their own pages light them as before.
    editor->show_page(EditorPage::fx_builder);
    // A tick runs before the links are read, as in the loop above, because the page has just
    // changed.
    editor->timerCallback();
    EXPECT_TRUE(button("show-fx-builder")->getToggleState());
    EXPECT_FALSE(button("show-customer-account")->getToggleState());
}

TEST_F(EditorHandOff, failures_show_their_text_and_a_throwing_opener_counts_as_result_2) {
    struct Case {
        CompanionOpenResult result;
        char const* text;
    };
    // The last row casts a plain 5 to the result type: such a value must still end the request,
    // and it leaves the status text empty.
    Case const cases[] = {
        {CompanionOpenResult::NotInstalled, "Veltrix Native was not found in Applications. Install it, then try again."},
        {CompanionOpenResult::Unverified,
         "Could not verify or open Veltrix Native. Open the official copy in Applications or reinstall it."},
        {CompanionOpenResult::Failed, "Open Veltrix Native from Applications and follow the steps above."},
        {CompanionOpenResult::AlreadyOpening,
         "Veltrix Native is already opening for another request. Try again after it opens."},
        {static_cast<CompanionOpenResult>(5), ""},
    };
    open_plugin();
    show(CompanionDestination::Account);
    for (auto const& c : cases) {
        press_open();
        opener.completions.back()(c.result);
        // Each failure has to end its request, or the press for the next row would be ignored and
        // back() would return a completion already used.
        ASSERT_TRUE(settle_until([&] { return !editor->companion_request_pending(); }));
        EXPECT_EQ(page().status_text(), c.text);
    }

    // The editor goes before the processor, since JUCE expects an editor to be deleted while its
    // processor still exists. Both are rebuilt so that open can install another opener.
    editor.reset();
    processor.reset();
    open(juce::AudioProcessor::wrapperType_VST3,
         [](CompanionCommerce, std::function<void(CompanionOpenResult)>) { throw std::runtime_error("no launcher"); });
    show(CompanionDestination::FxBuilder);
    press_open();
    // Nothing is awaited here: the exception is handled within the press, so the request is
    // already over when press_open returns. The text is the one that Unverified gives.
    EXPECT_FALSE(editor->companion_request_pending());
    EXPECT_EQ(page().status_text(),
              "Could not verify or open Veltrix Native. Open the official copy in Applications or reinstall it.");

    // One result per request: an opener that answers, then throws, or answers twice, has
    // its first answer shown.
    for (bool throws : {true, false}) {
        SCOPED_TRACE(throws);
        editor.reset();
        processor.reset();
        open(juce::AudioProcessor::wrapperType_VST3,
             [throws](CompanionCommerce, std::function<void(CompanionOpenResult)> done) {
                 // The answer is given from inside the opener, before it has returned to the
                 // editor. The exception or the second answer then follows within the same call.
                 done(CompanionOpenResult::Opened);
                 if (throws) throw std::runtime_error("after the answer");
                 done(CompanionOpenResult::NotInstalled);
             });
        show(CompanionDestination::Account);
        press_open();
        ASSERT_TRUE(settle_until([&] { return !editor->companion_request_pending(); }));
        // Gives a second result time to arrive. Without this pause the text could be read before a
        // wrongly accepted NotInstalled or exception had replaced it.
        editor_test::settle();
        EXPECT_EQ(page().status_text(), "Continue in Veltrix Native under My account, then return to your DAW.");
    }
}

TEST_F(EditorHandOff, stale_repeated_and_late_completions_change_nothing) {
    open_plugin();
    show(CompanionDestination::CloudPreset);
    press_open();
    press_open();  // a second press while pending does nothing
    // The refused press never reached the opener, so the next accepted one is found at index 1 and
    // not at 2.
    ASSERT_EQ(opener.targets.size(), 1u);

    // An answer for another request id is ignored; the page stays busy.
    editor->complete_companion(99, CompanionDestination::CloudPreset, CompanionOpenResult::Opened);
    // The pending request is this editor's first, so an answer numbered 99 cannot match it,
    // although its destination is the right one.
    EXPECT_TRUE(page().busy());
    // Answered from another thread: it arrives on the message thread.
    std::thread([done = opener.completions[0]] { done(CompanionOpenResult::NotInstalled); }).join();
    ASSERT_TRUE(settle_until([&] { return !page().busy(); }));
    EXPECT_EQ(page().status_text(), "Veltrix Native was not found in Applications. Install it, then try again.");
    // The same completion again: already answered.
    opener.completions[0](CompanionOpenResult::Opened);
    // No change is expected, so there is no condition to wait for. Pending messages are given time
    // to run, and then the old text must still be there.
    editor_test::settle();
    EXPECT_EQ(page().status_text(), "Veltrix Native was not found in Applications. Install it, then try again.");

    // The page switched to another task meanwhile: reset without a result text.
    press_open();
    show(CompanionDestination::ModelsAndIrs);
    // Answers the request made for CloudPreset while the page shows ModelsAndIrs. The request ends
    // and the button is freed, but the success text of the earlier task must not appear under the
    // new title.
    opener.completions[1](CompanionOpenResult::Opened);
    ASSERT_TRUE(settle_until([&] { return !editor->companion_request_pending(); }));
    EXPECT_FALSE(page().busy());
    EXPECT_EQ(page().status_text(), "");
    EXPECT_EQ(page().title_label().getText(), "Get your amp models and IRs");

    // A completion after the editor closed is dropped: it reaches no editor, not even the
    // next one on the same processor (allocated where the closed one was) while that one
    // waits for a request with the same number.
    press_open();  // request 3
    // A copy of the third request's completion, taken while it is still unanswered. It must be
    // unused, or it would be dropped as a repeated answer and the check below would prove nothing
    // about closed editors.
    auto late = opener.completions[2];
    editor.reset();
    open_plugin();
    show(CompanionDestination::CloudPreset);
    // Two answered requests bring the new editor to the same count as the closed one had, so its
    // next press gets number 3 as well. If answers were matched by number alone, the late one
    // would now be accepted.
    for (int request = 1; request <= 2; ++request) {
        press_open();
        opener.completions.back()(CompanionOpenResult::NotInstalled);
        ASSERT_TRUE(settle_until([&] { return !editor->companion_request_pending(); }));
    }
    press_open();  // this editor's request 3
    late(CompanionOpenResult::Opened);
    editor_test::settle();
    // The new editor's own request is untouched: still pending, still busy, and still with the
    // opening text instead of the success text that the late answer carried.
    EXPECT_TRUE(editor->companion_request_pending());
    EXPECT_TRUE(page().busy());
    EXPECT_EQ(page().status_text(), as_text("Opening the Veltrix Native standalone app\xe2\x80\xa6"));
}

TEST_F(EditorHandOff, a_slow_open_says_so_after_15000_ms_and_stays_pending) {
    open_plugin();
    show(CompanionDestination::Account);
    double const before = juce::Time::getMillisecondCounterHiRes();
    press_open();
    double const deadline = editor->companion_request_deadline();
    // The moment of the press is not known exactly, so the deadline is held between two clock
    // readings. If before is 2000.0 and the reading after the press is 2003.0, it must lie from
    // 17000.0 to 17003.0.
    EXPECT_GE(deadline, before + 15000.0);
    EXPECT_LE(deadline, juce::Time::getMillisecondCounterHiRes() + 15000.0);
    // The time is passed in, so the test needs no real wait. The limit is inclusive: one
    // millisecond before the deadline the text is unchanged, and exactly at the deadline the
    // slow-opening text appears.
    editor->follow_companion_deadline(deadline - 1.0);
    EXPECT_EQ(page().status_text(), as_text("Opening the Veltrix Native standalone app\xe2\x80\xa6"));
    editor->follow_companion_deadline(deadline);
    EXPECT_EQ(page().status_text(), "Opening is taking longer than usual. You can go back and keep working; this request "
                                     "has not been retried.");
    EXPECT_TRUE(editor->companion_request_pending());
    // The deadline is cleared when the text is shown although the request goes on, so pending and
    // having a deadline are separate states.
    EXPECT_EQ(editor->companion_request_deadline(), 0.0);
    // Said once: later ticks leave the text alone.
    editor->follow_companion_deadline(deadline + 5000.0);
    EXPECT_TRUE(page().busy());

    // The application opens after all: the late answer still completes the request.
    ASSERT_EQ(opener.completions.size(), 1u);
    // The deadline changes only what the page says. The completion stays valid after it, and the
    // late success replaces the slow-opening text.
    opener.completions[0](CompanionOpenResult::Opened);
    ASSERT_TRUE(settle_until([&] { return !editor->companion_request_pending(); }));
    EXPECT_FALSE(page().busy());
    EXPECT_TRUE(page().open_button().isEnabled());
    EXPECT_EQ(page().status_text(), "Continue in Veltrix Native under My account, then return to your DAW.");
    // A later tick finds nothing pending.
    editor->follow_companion_deadline(deadline + 60000.0);
    EXPECT_EQ(page().status_text(), "Continue in Veltrix Native under My account, then return to your DAW.");
}

TEST_F(EditorHandOff, the_standalone_application_opens_nothing) {
    // The scripted opener is passed in here too, so an attempted hand-off would leave a target
    // behind. An empty list shows that the wrapper type alone stops it.
    open(juce::AudioProcessor::wrapperType_Standalone, opener.function());
    editor->show_page(EditorPage::companion);
    editor->open_companion();
    EXPECT_TRUE(opener.targets.empty());
    EXPECT_FALSE(editor->companion_request_pending());
}

// ---- MIDI ------------------------------------------------------------------------------------

class EditorMidi : public EditorBehaviour {
protected:
    // The order matters: MIDI is enabled and the processor listens to the hub before the editor is
    // opened on that processor. open uses a processor that already exists, so the editor follows
    // the one attached here. The hub's settings file lies in the test's own home folder.
    void SetUp() override {
        EditorBehaviour::SetUp();
        hub = std::make_shared<midi::Hub>(juce::File(juce::String((home.home / "midi-v1.json").string())), false,
                                          juce::File());
        hub->change([](midi::Settings& s) { s.enabled = true; });
        make_processor(juce::AudioProcessor::wrapperType_Standalone);
        processor->listen_to_midi(hub);
        open(juce::AudioProcessor::wrapperType_Standalone);
        editor->timerCallback();
    }
    // The processor is taken off the hub before the base fixture cleans up. The check covers a
    // test that ends without a processor.
    void TearDown() override {
        if (processor) hub->remove(processor.get());
        EditorBehaviour::TearDown();
    }
    // Sends a program change on the first MIDI channel (status byte 0xC0) and waits for the
    // processor's answer. It waits for the sequence to move and not for the message, because
    // loading the same board twice can give the same message. The sequence must be read before
    // sending, or a quick answer would be missed. Programs count from 0. A failed ASSERT here
    // leaves only this helper, not the calling test.
    void program_change(int program) {
        auto const before = processor->midi_program_outcome().sequence;
        hub->handle({static_cast<std::uint8_t>(0xC0), static_cast<std::uint8_t>(program), 0});
        ASSERT_TRUE(settle_until([&] { return processor->midi_program_outcome().sequence != before; }));
    }
};

TEST_F(EditorMidi, a_program_change_shows_its_status_once_and_a_load_that_moves_the_revision_clears_the_history) {
    auto const a = save_board("A board", {effect_node("a1", '1')});
    save_board("B board", {effect_node("b1", '2')});
    editor->step_preset(1);
    ASSERT_TRUE(settle_until([&] { return editor->current_preset() == a; }));
    // An edit since: one undo step.
    ASSERT_FALSE(editor->board_editing().append(effect_node("x", '9'), "").empty());
    // Makes sure that there is history to lose, since the check after the program change would
    // otherwise pass without anything having been cleared.
    ASSERT_TRUE(editor->board_editing().can_undo());

    program_change(0);  // A again: the processor loads it, the board's revision moves
    editor->timerCallback();
    auto const message = processor->midi_program_outcome().message;
    EXPECT_TRUE(message.contains("A board")) << message;
    EXPECT_EQ(editor->notice(), message);
    EXPECT_FALSE(editor->board_editing().can_undo());
    // The board came from a file in My Presets, yet a load by MIDI leaves the editor with no
    // current preset. The single card a1 below shows that the board was replaced and the added
    // node x is gone.
    EXPECT_EQ(editor->current_preset(), juce::File());
    ASSERT_EQ(editor->cards().size(), 1u);
    EXPECT_EQ(editor->cards()[0]->node.id, "a1");

    // Handled once: the next tick leaves the status line alone.
    editor->status_line().setText("", juce::dontSendNotification);
    editor->timerCallback();
    EXPECT_EQ(editor->notice(), "");
}

// My Presets handed to the MIDI page: a changed list starts at its top with nothing chosen;
// the same list again leaves the user's place alone.
TEST_F(EditorMidi, a_changed_my_presets_list_on_the_midi_page_starts_at_its_top) {
    // Scans again and waits until the expected number of boards is known, since the scan ends
    // later than the call. The tick then passes the list on to the MIDI page, so page.presets is
    // current only after it.
    auto const rescan = [&](std::size_t boards) {
        editor->refresh_presets(false);
        ASSERT_TRUE(settle_until([&] {
            return !editor->preset_busy_now() && editor->presets().current_scan().boards.size() == boards;
        }));
        editor->timerCallback();
    };
    // Thirty rows make the list taller than its view, so there is a scroll position to keep or
    // lose. Counting from 100 gives every name three digits.
    for (int i = 0; i < 30; ++i) save_board("Board " + std::to_string(100 + i), {effect_node("n", '1')});
    editor->show_page(EditorPage::midi);
    rescan(30);
    auto& page = editor->midi_page();
    ASSERT_EQ(page.presets.size(), 30u);
    ASSERT_TRUE(page.preset_list.isVisible());
    page.preset_list.selectRow(25);
    page.preset_list.setVerticalPosition(1.0);
    ASSERT_EQ(page.preset_list.getSelectedRow(), 25);
    // Confirms that the list really scrolled. At position 0 the later check for a return to the
    // top could not fail.
    ASSERT_GT(page.preset_list.getViewport()->getViewPositionY(), 0);

    // The same rows again: the place and the choice stay.
    editor->timerCallback();
    EXPECT_EQ(page.preset_list.getSelectedRow(), 25);
    EXPECT_GT(page.preset_list.getViewport()->getViewPositionY(), 0);

    save_board("Another board", {effect_node("n", '2')});
    rescan(31);
    ASSERT_EQ(page.presets.size(), 31u);
    // With a board added, row 25 may stand for another board than before, so the selection is
    // dropped to -1 (no row) rather than kept by its number.
    EXPECT_EQ(page.preset_list.getSelectedRow(), -1);
    EXPECT_EQ(page.preset_list.getViewport()->getViewPositionY(), 0);
}

TEST_F(EditorMidi, a_tuner_request_opens_one_tuner_and_a_close_request_closes_it) {
    // Mode 3 asks for the tuner and mode 0 asks for it to close. The request goes to the
    // processor, and the editor acts on it at its next tick.
    processor->midi_request(midi::Mode{3}, hub->current());
    editor->timerCallback();
    ASSERT_TRUE(editor->tuner_shown());
    auto* shown = editor->current_overlay();
    ASSERT_NE(shown, nullptr);
    auto* tuner = dynamic_cast<TunerPanel*>(shown->content());
    ASSERT_NE(tuner, nullptr);

    processor->midi_request(midi::Mode{3}, hub->current());
    editor->timerCallback();
    // The same overlay pointer together with a count of 1 shows that the second request neither
    // replaced the tuner nor opened another.
    EXPECT_EQ(editor->current_overlay(), shown);
    EXPECT_EQ(editor->tuner_openings, 1);

    // The mute choice outlives the tuner.
    tuner->mute_button.setToggleState(true, juce::dontSendNotification);
    // The toggle state was set without a notification, so the handler is called by hand to
    // complete the click. The choice must reach both the editor, which remembers it, and the
    // processor, which mutes the output.
    tuner->mute_button.onClick();
    EXPECT_TRUE(editor->tuner_muted());
    EXPECT_TRUE(processor->tuner_mutes_output());

    processor->midi_request(midi::Mode{0}, hub->current());
    editor->timerCallback();
    EXPECT_FALSE(editor->tuner_shown());
    // The tuner counts as closed at once, but its overlay may stay a little longer. The wait makes
    // sure that the tuner opened next is a new panel; the pointer to the old one is not used from
    // here on.
    ASSERT_TRUE(settle_until([&] { return editor->current_overlay() == nullptr; }));

    editor->open_tuner();
    auto* again = dynamic_cast<TunerPanel*>(editor->current_overlay()->content());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->mute_button.getToggleState());
}

TEST_F(EditorMidi, a_close_request_closes_only_the_tuner_and_a_replaced_tuner_can_open_again) {
    processor->midi_request(midi::Mode{3}, hub->current());
    editor->timerCallback();
    ASSERT_TRUE(editor->tuner_shown());
    // A sheet takes the tuner's place; the tuner goes with its overlay.
    auto sheet = std::make_unique<juce::Component>();
    sheet->setComponentID("sheet");
    editor->present_overlay(std::move(sheet), {});
    // The editor must notice at once that its tuner has gone. If it still believed the tuner was
    // shown, the close request below could take the sheet away and a later open request would be
    // ignored.
    EXPECT_FALSE(editor->tuner_shown());
    processor->midi_request(midi::Mode{0}, hub->current());
    editor->timerCallback();
    // Closing an overlay can take a moment, so the sheet is checked only after a wrong dismissal
    // would have had time to finish.
    editor_test::settle();
    ASSERT_NE(editor->current_overlay(), nullptr);
    EXPECT_EQ(editor->current_overlay()->content()->getComponentID(), "sheet");

    editor->dismiss_overlay({});
    editor_test::settle();
    processor->midi_request(midi::Mode{3}, hub->current());
    editor->timerCallback();
    EXPECT_TRUE(editor->tuner_shown());
    ASSERT_NE(editor->current_overlay(), nullptr);
    EXPECT_NE(dynamic_cast<TunerPanel*>(editor->current_overlay()->content()), nullptr);
}

TEST_F(EditorMidi, the_midi_light_follows_messages_and_goes_dark_when_midi_is_switched_off) {
    EXPECT_FALSE(editor->midi_light());
    // A control change on the first MIDI channel (status byte 0xB0), controller 20 with value 64.
    // The light reacts to the message at the following tick, not when it is sent.
    hub->handle({static_cast<std::uint8_t>(0xB0), 20, 64});
    editor->timerCallback();
    EXPECT_TRUE(editor->midi_light());

    // On the light's own clock: lit for 400 ms after the tick that saw a message, and a
    // later message lights it again from its own tick.
    for (double const t : {1.0e6, 1.0e6 + 1000.0}) {
        SCOPED_TRACE(t);
        hub->handle({static_cast<std::uint8_t>(0xB0), 20, 65});
        // The clock value is passed in, so the limits are exact: with t = 1000000 the light is on
        // at 1000399 and off at 1000400. The second round starts at 1001000, after the light has
        // gone dark, and counts its 400 ms from there.
        editor->follow_midi(t);
        EXPECT_TRUE(editor->midi_light());
        editor->follow_midi(t + 399.0);
        EXPECT_TRUE(editor->midi_light());
        editor->follow_midi(t + 400.0);
        EXPECT_FALSE(editor->midi_light());
    }

    // A new message lights the lamp again just before MIDI is switched off, so that its going dark
    // comes from the switch and not from the 400 ms running out.
    hub->handle({static_cast<std::uint8_t>(0xB0), 20, 64});
    editor->timerCallback();
    EXPECT_TRUE(editor->midi_light());
    ASSERT_TRUE(editor->midi_page().enable.getToggleState());
    hub->change([](midi::Settings& s) { s.enabled = false; });
    editor->timerCallback();
    EXPECT_FALSE(editor->midi_light());
    // The new settings revision refreshes the MIDI page.
    EXPECT_FALSE(editor->midi_page().enable.getToggleState());
}

TEST_F(EditorMidi, my_presets_rows_and_program_numbers_reach_the_midi_page_without_archived_boards) {
    save_board("A board", {effect_node("a1", '1')});
    auto const b = save_board("B board", {effect_node("b1", '2')});
    save_board("C board", {effect_node("c1", '3')});
    // set_archived takes a board entry from a scan, not a file, so the folder is scanned and the
    // entry found by its file.
    for (auto const& board : PresetLibrary(presets_folder()).scan().boards)
        if (board.file == b) PresetLibrary(presets_folder()).set_archived(board, true);
    editor->show_page(EditorPage::midi);
    ASSERT_TRUE(settle_until([&] { return !editor->presets().current_scan().boards.empty(); }));
    editor->timerCallback();
    auto const& rows = editor->midi_page().presets;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].second, "A board");
    EXPECT_EQ(rows[1].second, "C board");
    // The numbered list leaves out the archived board as well, so the rows on the MIDI page and
    // the program numbers cover the same two boards.
    EXPECT_EQ(editor->presets().program_order().size(), 2u);
}

// ---- stepping through My Presets ------------------------------------------------------------------

class EditorPresetSteps : public EditorBehaviour {
protected:
    // Steps once and waits until the expected file is the current preset, since loading ends later
    // than the call. On a failure the notice is printed too, because a refused load explains
    // itself there.
    void step(int delta, juce::File const& expected) {
        editor->step_preset(delta);
        ASSERT_TRUE(settle_until([&] { return editor->current_preset() == expected; }))
            << "wanted " << expected.getFileName() << ", have " << editor->current_preset().getFileName() << " / "
            << editor->notice();
    }
};

TEST_F(EditorPresetSteps, stepping_wraps_around_and_skips_archived_boards) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    auto const a = save_board("A", {effect_node("a1", '1')});
    auto const b = save_board("B", {effect_node("b1", '2')});
    auto const c = save_board("C", {effect_node("c1", '3'), effect_node("c2", '4')});
    auto const d = save_board("D", {effect_node("d1", '5')});
    for (auto const& board : PresetLibrary(presets_folder()).scan().boards)
        if (board.file == b) PresetLibrary(presets_folder()).set_archived(board, true);

    step(1, a);  // not from My Presets: +1 loads the first (after the scan it waited for)
    // The card count shows that the board itself was loaded and not just its file name noted: A
    // has one node and C has two.
    EXPECT_EQ(editor->cards().size(), 1u);
    step(1, c);  // B is archived
    EXPECT_EQ(editor->cards().size(), 2u);
    step(1, d);
    step(1, a);   // wraps to the first
    step(-1, d);  // and back to the last
    // Five loads have replaced the board, and none of them may count as an edit that can be
    // undone.
    EXPECT_FALSE(editor->board_editing().can_undo());
}

TEST_F(EditorPresetSteps, a_board_not_from_my_presets_steps_back_to_the_last_and_an_empty_list_says_so) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    editor->step_preset(1);
    ASSERT_TRUE(settle_until([&] { return editor->notice() == "My Presets is empty. Save this board to start your list."; }));

    save_board("A", {effect_node("a1", '1')});
    auto const z = save_board("Z", {effect_node("z1", '2')});
    // Empties the results the panel holds, so the step can find Z only through a new scan of the
    // folder. With no current preset, -1 goes to the last board, just as +1 goes to the first.
    editor->presets().set_results({});
    step(-1, z);
}

TEST_F(EditorPresetSteps, a_pending_preset_read_holds_back_a_rescan_until_it_is_cancelled) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    auto const a = save_board("A", {effect_node("a1", '1')});
    editor->request_preset_load(a);
    EXPECT_EQ(editor->notice(), "Opening preset...");
    int const rescans = editor->presets_rescans;
    editor->refresh_presets(false);
    EXPECT_EQ(editor->presets_rescans, rescans);  // the read and the scan share the busy mark
    editor->cancel_preset_source_read();
    EXPECT_EQ(editor->notice(), "");
    // Cancelling frees the busy mark at once, without waiting for the read to finish, so the next
    // refresh is accepted immediately.
    EXPECT_FALSE(editor->presets().is_busy());
    editor->refresh_presets(false);
    // The counter goes up when a scan is accepted, so it can be compared right after the call. The
    // refused refresh above left it unchanged.
    EXPECT_EQ(editor->presets_rescans, rescans + 1);
    // The cancelled read's result changes nothing.
    ASSERT_TRUE(settle_until([&] { return !editor->presets().is_busy(); }));
    EXPECT_EQ(editor->current_preset(), juce::File());
    EXPECT_TRUE(editor->cards().empty());

    // A cancel with no read pending leaves the status line alone.
    editor->status_line().setText("Saved a new copy in My Presets.", juce::dontSendNotification);
    editor->cancel_preset_source_read();
    EXPECT_EQ(editor->notice(), "Saved a new copy in My Presets.");
}

TEST_F(EditorPresetSteps, a_full_preset_queue_refuses_scans_and_reads_with_its_text) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    auto const a = save_board("A", {effect_node("a1", '1')});
    // Sixteen jobs that wait stand for a busy refresh thread and a busy load thread.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Both pools belong to the Editor class and not to one editor, so jobs left in them would hold
    // up later tests too. For that reason only EXPECT is used until the jobs are released: a
    // failing ASSERT would return early and leave them waiting for good.
    auto& pool = Editor::preset_jobs();
    auto& loads = Editor::preset_load_jobs();
    for (auto* p : {&pool, &loads})
        for (int i = 0; i < 16; ++i)
            p->addJob([release] {
                while (!release->load()) juce::Thread::sleep(2);
            });
    // With the queue full, the refusal must show its text and also leave the busy mark off, or
    // every later scan and read would be held back.
    editor->refresh_presets(false);
    EXPECT_EQ(editor->notice(), "Preset queue full; try again shortly.");
    EXPECT_FALSE(editor->presets().is_busy());
    editor->status_line().setText("", juce::dontSendNotification);
    editor->request_preset_load(a);
    EXPECT_EQ(editor->notice(), "Preset library busy; try loading again shortly.");
    EXPECT_FALSE(editor->presets().is_busy());
    release->store(true);
    // Both pools must be empty before the step, which needs a scan and then a read to be accepted.
    ASSERT_TRUE(settle_until([&] { return pool.getNumJobs() == 0 && loads.getNumJobs() == 0; }));
    step(1, a);  // the queues take work again
}

TEST_F(EditorPresetSteps, the_shared_presets_watch_ends_at_its_deadline_and_drops_the_guidance) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    editor->presets().guidance_shown = true;
    editor->watch_shared_presets(300000.0);
    // With time left on the watch, the check leaves the guidance in place and starts no scan,
    // because My Presets is not the page shown.
    editor->refresh_shared_presets_if_changed();  // My Presets is not shown: nothing is read
    EXPECT_TRUE(editor->presets().guidance_shown);
    EXPECT_EQ(editor->presets_rescans, 0);
    // With 0.0 the watch has already run out at the next check, so the guidance is dropped without
    // any waiting.
    editor->watch_shared_presets(0.0);
    editor->refresh_shared_presets_if_changed();
    EXPECT_FALSE(editor->presets().guidance_shown);
}

// ---- the editor's size --------------------------------------------------------------------------

TEST_F(EditorBehaviour, the_remembered_size_is_used_only_within_the_limits) {
    struct Case {
        juce::AudioProcessor::WrapperType wrapper;
        char const* text;  // the size file's text, or null for none
        int width, height;
    };
    // One bad dimension rejects the whole size: 779 is too narrow, so its valid height of 700 is
    // not used either and the default 990 by 680 applies. The same goes for a height of 1201,
    // while 1200 is still accepted. Text that is not JSON, a missing width and a missing file also
    // give the default.
    Case const cases[] = {
        {juce::AudioProcessor::wrapperType_Standalone, "{\"width\": 1000, \"height\": 700}", 1000, 700},
        {juce::AudioProcessor::wrapperType_Standalone, "{\"width\": 779, \"height\": 700}", 990, 680},
        {juce::AudioProcessor::wrapperType_Standalone, "{\"width\": 1000, \"height\": 1201}", 990, 680},
        {juce::AudioProcessor::wrapperType_Standalone, "not json", 990, 680},
        {juce::AudioProcessor::wrapperType_VST3, "{\"width\": 1800, \"height\": 1200}", 1800, 1200},
        {juce::AudioProcessor::wrapperType_AudioUnit, "{\"height\": 900}", 990, 680},
        {juce::AudioProcessor::wrapperType_VST3, nullptr, 990, 680},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        auto const file = window_size::file_for(c.wrapper);
        // Cases with the same wrapper share one file, so the last VST3 case would otherwise find
        // the 1800 by 1200 written by an earlier one. The file has to be in place before the
        // editor opens.
        file.deleteFile();
        if (c.text) {
            file.getParentDirectory().createDirectory();
            ASSERT_TRUE(file.replaceWithText(c.text));
        }
        editor.reset();
        processor.reset();
        open(c.wrapper);
        editor->remember_window_size();
        EXPECT_EQ(editor->getWidth(), c.width);
        EXPECT_EQ(editor->getHeight(), c.height);
        // A plug-in keeps the size with the project when it had none.
        bool const hosted = c.wrapper != juce::AudioProcessor::wrapperType_Standalone;
        // A plug-in stores even the default size, so 990 by 680 goes into the project when its
        // file held nothing usable. The standalone application has no project to keep it with, and
        // its value stays empty.
        EXPECT_EQ(processor->hosted_editor_size(),
                  hosted ? std::optional(std::make_pair(c.width, c.height)) : std::nullopt);
    }
}

TEST_F(EditorBehaviour, a_plugin_takes_the_size_kept_with_the_project_before_its_file) {
    auto const file = window_size::file_for(juce::AudioProcessor::wrapperType_VST3);
    file.getParentDirectory().createDirectory();
    // This file holds a valid but different size, so the 1200 by 800 found at the end can only
    // have come from the project.
    ASSERT_TRUE(file.replaceWithText("{\"width\": 1000, \"height\": 700}"));
    make_processor(juce::AudioProcessor::wrapperType_VST3);
    processor->set_hosted_editor_size(1200, 800);
    juce::MemoryBlock state;
    processor->getStateInformation(state);

    // The size travels with the project's state.
    processor.reset();
    make_processor(juce::AudioProcessor::wrapperType_VST3);
    processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    // Shows that the state was read without an error before the size is compared, so a damaged
    // state is not mistaken for a missing size.
    ASSERT_EQ(processor->state_read_error(), "");
    ASSERT_EQ(processor->hosted_editor_size(), std::optional(std::make_pair(1200, 800)));
    open(juce::AudioProcessor::wrapperType_VST3);
    editor->remember_window_size();
    EXPECT_EQ(editor->getWidth(), 1200);
    EXPECT_EQ(editor->getHeight(), 800);

    // Resizing keeps the new size with the project; a size out of limits is not kept.
    editor->setSize(1300, 900);
    EXPECT_EQ(processor->hosted_editor_size(), std::optional(std::make_pair(1300, 900)));
    // The editor may take this size, but 700 is below the smallest width, so the project keeps the
    // last valid one, 1300 by 900.
    editor->setSize(700, 500);
    EXPECT_EQ(processor->hosted_editor_size(), std::optional(std::make_pair(1300, 900)));
}

// ---- the update check's result --------------------------------------------------------------------

TEST_F(EditorBehaviour, the_update_result_is_shown_once_and_only_for_the_latest_check) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    std::vector<std::function<void(NativeUpdateResult)>> handlers;
    // Replaces the check, so each request only leaves its handler here and the test decides when
    // and how often to answer. The hook belongs to this editor and must be set before the first
    // check.
    editor->check_for_update = [&](std::function<void(NativeUpdateResult)> done) { handlers.push_back(std::move(done)); };
    auto* check = button("settings-check-updates");
    auto* status = dynamic_cast<juce::Label*>(id("settings-update-status"));
    ASSERT_NE(check, nullptr);
    ASSERT_NE(status, nullptr);

    editor->check_for_updates();
    EXPECT_EQ(editor->page(), EditorPage::settings);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(check->getButtonText(), as_text("Checking for Updates\xe2\x80\xa6"));
    editor->check_for_updates();  // the button is disabled: no second check
    ASSERT_EQ(handlers.size(), 1u);

    // The rows of the page make room for the status line and take it back when a new check
    // clears it.
    auto* first_row = id("show-customer-account");
    ASSERT_NE(first_row, nullptr);
    // A copy of the row's bounds while no status line is shown, used to measure the shift below
    // and the return to the old place.
    auto const rows_at = first_row->getBounds();
    handlers[0](NativeUpdateResult::Failed);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(check->getButtonText(), "Check for Updates");
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->getText(), "Could not check for updates. Try again shortly.");
    // The visible status line pushes the rows down by 30 pixels. The handler takes effect within
    // its call, so nothing is awaited here.
    EXPECT_EQ(first_row->getY(), rows_at.getY() + 30);

    editor->check_for_updates();
    ASSERT_EQ(handlers.size(), 2u);
    EXPECT_FALSE(status->isVisible());
    EXPECT_EQ(first_row->getBounds(), rows_at);
    handlers[0](NativeUpdateResult::Failed);  // the earlier check's handler again: ignored
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(status->isVisible());
    // Done ends the check without any text, so the button is enabled again and the rows stay where
    // they were.
    handlers[1](NativeUpdateResult::Done);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_FALSE(status->isVisible());
    handlers[1](NativeUpdateResult::Failed);  // repeated: ignored
    EXPECT_FALSE(status->isVisible());

    editor->check_for_updates();  // the fifth request number
    // Kept unanswered, so that its number is still the latest one when the editor closes.
    auto late = handlers.back();
    editor.reset();
    // After the editor closed the handler reaches nothing, not even the next editor while
    // it runs a check of the same number.
    open(juce::AudioProcessor::wrapperType_Standalone);
    editor->check_for_update = [&](std::function<void(NativeUpdateResult)> done) { handlers.push_back(std::move(done)); };
    // Two answered checks followed by a third repeat what the closed editor went through, so both
    // reach the same number. Only the tie to its own editor can then keep the late handler out.
    for (int i = 0; i < 2; ++i) {
        editor->check_for_updates();
        handlers.back()(NativeUpdateResult::Done);
    }
    editor->check_for_updates();
    late(NativeUpdateResult::Failed);
    // The earlier pointers belonged to the closed editor's page, so both controls have to be
    // looked up again in the new one. They must still show a running check, with no failure text
    // from the late handler.
    check = button("settings-check-updates");
    status = dynamic_cast<juce::Label*>(id("settings-update-status"));
    ASSERT_NE(check, nullptr);
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(check->getButtonText(), as_text("Checking for Updates\xe2\x80\xa6"));
    EXPECT_FALSE(status->isVisible());
}

}  // namespace
}  // namespace orvex::plugin
