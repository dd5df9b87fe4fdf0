// The editor's own controls by component ID: the header buttons and tabs, the settings rows
// and the update check inside a DAW, the board page's controls and the audio drawer, the
// insert points' glow, the processing mode, and the text fields' styling.

#include "app/editor/tests/editor_callbacks_fixture.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using editor_test::EditorCallbacks;
using Row = EditorCallbacks::Row;

// Drives a real editor and checks what a click leaves behind: the page, the processor's state, a
// label's text or the file dialogs asked for. Two tests hand a table of rows to run(), which
// starts a fresh editor per row; the others call start() and stop() themselves, for several steps
// on one editor or a processor set up beforehand. click() posts the click and settles the message
// queue, while calling onClick runs the handler at once with nothing queued in between. A
// processor made before start() is the one under test, and stop() discards it with the editor.
class ControlCallbacks : public EditorCallbacks {
protected:
    // The ID is captured by value because the returned callable is stored in a row and runs long
    // after the argument is gone. The unused Editor& gives it the signature of Row::fire.
    auto clicks(juce::String component_id) {
        return [this, component_id](Editor&) { click(component_id); };
    }
    auto on(int page) {
        return [page](Editor& e) { e.show_page(page); };
    }
    bool drawer_open() { return editor->drawer().isVisible(); }
    // The parameter is a float, so 0.5 splits it: 0.0 reads as off and 1.0 as bypassed.
    bool bypassed() { return processor->parameter_state().getRawParameterValue("runtime.bypass")->load() >= 0.5f; }
};

TEST_F(ControlCallbacks, header_buttons_and_tabs) {
    run({
        {"show-add-effect",
         [this](Editor& e) {
             // The baseline is taken before the board is set, so it can match the current revision
             // in the check only if the click took a new one.
             e.discover_model();  // an older baseline
             set_board({effect_node("p1", 'c')});
             e.show_page(EditorPage::board);
             // Leaves a pending insert point before p1. The header button adds without a position,
             // so the check expects the click to have emptied it.
             e.set_insertion_node("p1");
         },
         clicks("show-add-effect"), EditorPage::add_effect,
         [this](Editor& e) {
             EXPECT_EQ(e.discovery_baseline(), processor->pedalboard_selection().revision);
             EXPECT_EQ(e.pending_insert_before(), "");
             EXPECT_TRUE(rescanned_library());
         }},
        {"show-settings", {}, clicks("show-settings"), EditorPage::settings, {}},
        {"show-fx-builder", on(EditorPage::my_presets), clicks("show-fx-builder"), EditorPage::fx_builder,
         [](Editor& e) { EXPECT_EQ(e.fx_builder_return_page(), EditorPage::my_presets); }},
        {"create-my-own-effects", {}, clicks("create-my-own-effects"), EditorPage::fx_builder, {}},
        {"show-preset-builder", on(EditorPage::settings), clicks("show-preset-builder"), EditorPage::preset_builder,
         [](Editor& e) { EXPECT_EQ(e.preset_builder_return_page(), EditorPage::settings); }},
        {"show-preset-builder on its own page",
         [this](Editor& e) {
             e.show_page(EditorPage::settings);
             // This first click records settings as the return page. The row's own click then
             // comes from the builder page itself, and must not replace settings with the builder,
             // or going back would lead nowhere.
             click("show-preset-builder");
         },
         clicks("show-preset-builder"), EditorPage::preset_builder,
         [](Editor& e) { EXPECT_EQ(e.preset_builder_return_page(), EditorPage::settings); }},
        {"open-pedal-detail", [this](Editor&) { button("open-pedal-detail")->setEnabled(true); },
         clicks("open-pedal-detail"), EditorPage::pedal_detail, {}},
        {"show-midi without a MIDI hub", [](Editor& e) { e.set_audio_drawer_open(true, nullptr); }, clicks("show-midi"),
         EditorPage::settings, [this](Editor&) { EXPECT_FALSE(drawer_open()); }},
        {"show-readiness", {}, clicks("show-readiness"), EditorPage::readiness, {}},
        {"more-controls", {}, clicks("more-controls"), EditorPage::raw_controls, {}},
        {"more-controls on raw controls with Expand pedal off", on(EditorPage::raw_controls), clicks("more-controls"),
         EditorPage::raw_controls, {}},
        {"more-controls on raw controls with a pedal to expand",
         [](Editor& e) {
             e.show_page(EditorPage::raw_controls);
         },
         [this](Editor&) {
             // Enabled here and not in the before step, because run() settles the queue between
             // the two. The direct onClick keeps the enabling and the handler in one go, so no
             // queued refresh can change the button in between.
             button("open-pedal-detail")->setEnabled(true);  // as for a pedal with a face
             button("more-controls")->onClick();
         },
         EditorPage::pedal_detail, {}},
        {"raw-back-to-board", on(EditorPage::raw_controls), clicks("raw-back-to-board"), EditorPage::board, {}},
        {"show-pedalboard", on(EditorPage::settings), clicks("show-pedalboard"), EditorPage::board, {}},
        {"show-my-presets", {}, clicks("show-my-presets"), EditorPage::my_presets,
         [this](Editor&) { EXPECT_TRUE(rescanned_presets()); }},
        {"import-effect", {}, clicks("import-effect"), EditorPage::board,
         [this](Editor&) { EXPECT_EQ(dialogs, std::vector<std::string>{"Import effect or model *.so;*.wav;*.nam;*.namb"}); }},
        {"open-board", {}, clicks("open-board"), EditorPage::board,
         [this](Editor&) { EXPECT_EQ(dialogs, std::vector<std::string>{"Open preset *.json"}); }},
        {"save-board", {}, clicks("save-board"), EditorPage::board,
         [this](Editor&) { EXPECT_EQ(dialogs, std::vector<std::string>{"Export Mac Pedalboard *.orvexboard.json"}); }},
    });
}

TEST_F(ControlCallbacks, settings_rows) {
    // One callable is copied into each row, so that all of them start from the settings page and a
    // recorded return page can be checked against it.
    auto settings = on(EditorPage::settings);
    run({
        {"show-customer-account", settings, clicks("show-customer-account"), EditorPage::account,
         [](Editor& e) { EXPECT_EQ(e.account_return_page(), EditorPage::settings); }},
        {"settings-midi without a MIDI hub", settings, clicks("settings-midi"), EditorPage::settings, {}},
        {"settings-about-notices", settings, clicks("settings-about-notices"), EditorPage::notices, {}},
        {"settings-whats-new", settings, clicks("settings-whats-new"), EditorPage::whats_new, {}},
        {"settings-getting-started", settings, clicks("settings-getting-started"), EditorPage::welcome, {}},
        {"settings-fx-builder", settings, clicks("settings-fx-builder"), EditorPage::fx_builder,
         [](Editor& e) { EXPECT_EQ(e.fx_builder_return_page(), EditorPage::settings); }},
        {"settings-import-labels", settings, clicks("settings-import-labels"), EditorPage::settings,
         [this](Editor&) { EXPECT_EQ(dialogs, std::vector<std::string>{"Import local control labels *.orvexeffect.json"}); }},
    });
}

// Inside a DAW the installed application is asked; the button waits for its answer.
TEST_F(ControlCallbacks, check_for_updates_inside_a_daw_says_what_the_launcher_answered) {
    struct Case {
        CompanionOpenResult result;
        char const* text;
    };
    for (auto const& c : {Case{CompanionOpenResult::Opened, "Save your project and quit your DAW before installing the update."},
                          Case{CompanionOpenResult::NotInstalled, "Open Veltrix Native from Applications to check for updates."},
                          Case{CompanionOpenResult::AlreadyOpening,
                               "Veltrix Native is already opening. Check for updates there when it opens."}}) {
        SCOPED_TRACE(c.text);
        // The wrapper type puts the editor in a plugin host, and each answer gets its own editor,
        // so no status text or disabled button carries over from the previous case.
        start(juce::AudioProcessor::wrapperType_VST3);
        // Holds the completion callbacks unanswered, which lets the test look at the waiting state
        // before it replies. The hook below refers to this local, so stop() has to end the editor
        // before the loop body does.
        std::vector<std::function<void(CompanionOpenResult)>> asked;
        editor->open_companion_for_update = [&](std::function<void(CompanionOpenResult)> done) {
            asked.push_back(std::move(done));
        };
        editor->show_page(EditorPage::settings);
        auto* check = button("settings-check-updates");
        auto* status = dynamic_cast<juce::Label*>(id("settings-update-status"));
        ASSERT_NE(status, nullptr);
        click("settings-check-updates");
        // An assertion rather than an expectation, since asked[0] below needs the request to
        // exist.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_FALSE(check->isEnabled());
        EXPECT_FALSE(status->isVisible());
        click("settings-check-updates");  // disabled: no second request
        EXPECT_EQ(asked.size(), 1u);
        // Answers the request by hand. The callback updates the button and the label before it
        // returns, so the checks follow without settling.
        asked[0](c.result);
        EXPECT_TRUE(check->isEnabled());
        EXPECT_EQ(status->getText(), c.text);
        EXPECT_TRUE(status->isVisible());
        stop();
    }
}

TEST_F(ControlCallbacks, a_board_name_is_trimmed_and_kept_within_128_bytes) {
    struct Case {
        juce::String typed;
        juce::String name;   // the board's name afterwards
        char const* notice;
    };
    // This letter takes two bytes in UTF-8, so 64 of them make 128 bytes but only 64 characters.
    // That tells a limit on bytes from a limit on characters.
    auto const e_acute = juce::String::fromUTF8("\xc3\xa9");
    auto const bytes_128 = juce::String::repeatedString(e_acute, 64);
    // The first name trims to nothing and is refused. The third is exactly 128 bytes and passes.
    // The last loses its outer spaces and is still 128 + 1 = 129 bytes, one too many, though it
    // has just 65 characters.
    std::vector<Case> const cases = {
        {"   ", "Start", "Enter a name for this Pedalboard."},
        {"  Crunch rhythm  ", "Crunch rhythm", ""},
        {bytes_128, bytes_128, ""},
        {" " + bytes_128 + "a ", "Start", "This Pedalboard name is too long. Shorten it and try again."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.typed);
        start(juce::AudioProcessor::wrapperType_Standalone);
        set_board({effect_node("p1", 'c')});
        // Gives the board a known name, so a refused entry shows as "Start" still being there.
        ASSERT_TRUE(processor->rename_pedalboard("Start"));
        auto* label = dynamic_cast<juce::Label*>(id("board-name"));
        ASSERT_NE(label, nullptr);
        // The synchronous notification runs the label's change handler before setText returns, as
        // the end of an edit would, so the results can be read straight away.
        label->setText(c.typed, juce::sendNotificationSync);
        // Reads the name back from the processor's own JSON, which proves that the board was
        // renamed and not merely the label. The label is checked separately, as it has to fall
        // back to the board's name after a refusal.
        auto const board = pedalboard::Preset::from_json(processor->pedalboard_preset_json());
        EXPECT_EQ(juce::String::fromUTF8(board.name().c_str()), c.name);
        EXPECT_EQ(label->getText(), c.name);
        EXPECT_EQ(editor->notice(), c.notice);
        EXPECT_EQ(editor->status_line().getTooltip(), c.notice);
        stop();
    }
}

// One editor serves the whole test, and each step starts from the state the one before it left, so
// the steps can't be reordered freely.
TEST_F(ControlCallbacks, board_power_pedal_buttons_and_the_audio_drawer) {
    start(juce::AudioProcessor::wrapperType_VST3);
    set_board({effect_node("p1", 'c'), effect_node("p2", 'd')});
    bool const first = bypassed();
    int const polls = editor->timer_polls;
    click("board-power");
    EXPECT_NE(bypassed(), first);
    EXPECT_GT(editor->timer_polls, polls);  // the status follows without waiting for the timer
    EXPECT_EQ(editor->stage_notice_text(), "The board is bypassed");
    click("board-power");
    EXPECT_EQ(bypassed(), first);
    EXPECT_NE(editor->stage_notice_text(), "The board is bypassed");

    // The level buttons toggle the drawer, each as its anchor.
    click("glance-output-level");
    EXPECT_TRUE(drawer_open());
    EXPECT_EQ(editor->drawer_focus_return(), id("glance-output-level"));
    // The drawer was opened from the output button, yet the input button closes it: any toggle
    // shuts an open drawer first. It takes a second click to open it again with the input button
    // as the place where focus returns.
    click("glance-input-level");
    EXPECT_FALSE(drawer_open());
    click("glance-input-level");
    EXPECT_TRUE(drawer_open());
    EXPECT_EQ(editor->drawer_focus_return(), id("glance-input-level"));
    click("close-audio-drawer");
    EXPECT_FALSE(drawer_open());
    click("board-audio-status");
    EXPECT_TRUE(drawer_open());
    EXPECT_EQ(editor->drawer_focus_return(), id("board-audio-status"));
    click("open-audio-details");
    EXPECT_FALSE(drawer_open());
    EXPECT_EQ(editor->page(), EditorPage::readiness);
    // The details button has moved the editor to the readiness page, so the board page is brought
    // back before its controls are clicked again.
    editor->show_page(EditorPage::board);
    click("board-audio-status");
    click("show-tuner");
    EXPECT_FALSE(drawer_open());
    EXPECT_TRUE(editor->tuner_shown());
    editor->dismiss_overlay({});
    editor_test::settle();

    // The selected pedal's buttons and undo.
    editor->open_node("p1");
    editor->show_page(EditorPage::board);
    // Takes the order from the processor's snapshot, so moves, undo and redo are checked on the
    // board itself and not on what the editor draws.
    auto ids = [this] {
        std::vector<std::string> out;
        for (auto const& n : processor->pedalboard_selection().snapshot->nodes()) out.push_back(n.id);
        return out;
    };
    click("undo-board-edit");  // nothing to undo: the board stays
    EXPECT_EQ(ids(), (std::vector<std::string>{"p1", "p2"}));
    // Found by its text among the editor's direct children, so a change of caption or a new parent
    // component makes the assertion below fail.
    juce::TextButton* move_right = nullptr;
    for (auto* c : editor->getChildren())
        if (auto* b = dynamic_cast<juce::TextButton*>(c); b != nullptr && b->getButtonText() == "Move right") move_right = b;
    ASSERT_NE(move_right, nullptr);
    move_right->onClick();
    EXPECT_EQ(ids(), (std::vector<std::string>{"p2", "p1"}));
    editor->timerCallback();  // the tick that enables Undo
    click("undo-board-edit");
    EXPECT_EQ(ids(), (std::vector<std::string>{"p1", "p2"}));
    // Redo needs a tick as Undo did: a triggered click does nothing on a disabled button.
    editor->timerCallback();
    click("redo-board-edit");
    EXPECT_EQ(ids(), (std::vector<std::string>{"p2", "p1"}));
    click("pedalboard-actions");
    EXPECT_NE(editor->current_overlay(), nullptr);
    stop();
}

// "Retry engine" over a prepared processor whose graph engine (the real graph runtime) has
// no service to reach, so the processor takes a retry: the editor asks only while the
// audio device runs and says so only when the processor took it.
TEST_F(ControlCallbacks, retry_engine_stays_silent_while_the_audio_device_is_stopped) {
    // The three cases separate being asked from accepting: a declined retry still counts as asked,
    // but leaves the notice alone.
    struct Case {
        char const* name;
        bool playing;
        bool prepared;           // released: the processor declines
        std::uint64_t asked;     // retries the processor was asked for
        char const* notice;
    };
    Case const cases[] = {
        {"audio stopped", false, true, 0, "Before"},
        {"audio running, the engine takes the retry", true, true, 1, "Trying the engine again. Your board is unchanged."},
        {"audio running, the processor declines", true, false, 1, "Before"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The processor is made, pointed at paths under the test's home folder and prepared before
        // start(), so the editor opens on one already in the state the case needs.
        make_processor(juce::AudioProcessor::wrapperType_Standalone);
        processor->set_engine_service_location(
            {(home.home / "no-service/engine.sock").string(), (home.home / "no-service/auth-token").string()});
        processor->setPlayConfigDetails(1, 1, 48000.0, 256);
        processor->prepareToPlay(48000.0, 256);
        if (!c.prepared) processor->releaseResources();
        start(juce::AudioProcessor::wrapperType_Standalone);
        editor->set_standalone_audio_status(c.playing ? 1 : 0, c.playing);
        // A marker text. If it survives the click, the editor said nothing; the onClick below runs
        // directly, so no settling lets a timer tick overwrite it first.
        editor->status_line().setText("Before", juce::dontSendNotification);
        auto* retry = button("retry-graph-engine");
        ASSERT_NE(retry, nullptr);
        retry->onClick();
        EXPECT_EQ(processor->graph_retry_asked().count, c.asked);
        EXPECT_EQ(editor->notice(), c.notice);
        // Pairs with prepareToPlay for the cases that were not released above, before stop()
        // destroys the processor.
        if (c.prepared) processor->releaseResources();
        stop();
    }
}

// The glow follows the input level and dies out within 0.42 s of silence; then nothing repaints.
TEST_F(ControlCallbacks, the_insert_points_glow_with_the_input_and_fade_in_silence) {
    start(juce::AudioProcessor::wrapperType_VST3);
    set_board({effect_node("p1", 'c'), effect_node("p2", 'd'), effect_node("p3", 'e')});
    // The cast yields null at the first index without an insert point, which ends the loop; the
    // count is then asserted to be one per pedal.
    auto glows = [this] {
        std::vector<float> out;
        for (std::size_t i = 0; auto* p = dynamic_cast<InsertPoint*>(editor->insert_point(i)); ++i) out.push_back(p->glow());
        return out;
    };
    ASSERT_EQ(glows().size(), 3u);
    double const tick = 1.0 / 30.0;
    LevelMeterSnapshot loud;
    loud.input_peak = {0.5f, 0.1f};  // -6 dBFS: a full pulse
    for (int i = 0; i < 10; ++i) editor->feed_levels(loud, false, tick);
    EXPECT_FLOAT_EQ(editor->chain_energy(), 1.0f);
    auto const lit = glows();
    for (std::size_t i = 0; i < lit.size(); ++i) {
        // At full energy the glow swings between 0.62 - 0.38 = 0.24 and 0.62 + 0.38 = 1.0, and
        // each point trails the one before by 1.15 radians. At phase 0 the three points would be
        // at about 0.62, 0.27 and 0.34.
        float const expected = 0.62f + 0.38f * std::sin(editor->chain_phase() - 1.15f * static_cast<float>(i));
        EXPECT_NEAR(lit[i], expected, 0.04f) << i;  // a point repaints only at a change of 0.04
    }
    // -54 dBFS (peaks below 0.002) is silence.
    LevelMeterSnapshot quiet;
    // 20 * log10(0.0019) is about -54.4 dBFS, just under the threshold, so this tests the edge of
    // silence rather than a plain zero.
    quiet.input_peak = {0.0019f, 0.0f};
    double elapsed = 0.0;
    auto lit_any = [&] {
        auto const now = glows();
        return std::any_of(now.begin(), now.end(), [](float g) { return g > 0.0f; });
    };
    // The one-second cap ends the loop even if a point stays lit, so the test then fails on the
    // elapsed time instead of hanging.
    while (lit_any() && elapsed < 1.0) {
        editor->feed_levels(quiet, false, tick);
        elapsed += tick;
    }
    // Time advances in whole ticks, hence the extra one: 13 ticks (0.433 s) pass the limit of
    // about 0.453 s, 14 ticks (0.467 s) don't.
    EXPECT_LE(elapsed, 0.42 + tick);
    auto const repaints = editor->insert_point_repaints;
    for (int i = 0; i < 30; ++i) editor->feed_levels(quiet, false, tick);
    EXPECT_EQ(editor->insert_point_repaints, repaints);

    // An inactive device darkens every point at the next refresh.
    for (int i = 0; i < 5; ++i) editor->feed_levels(loud, false, tick);
    editor->feed_levels(loud, true, tick);
    EXPECT_EQ(editor->chain_energy(), 0.0f);
    for (float g : glows()) EXPECT_EQ(g, 0.0f);
    stop();
}

TEST_F(ControlCallbacks, the_processing_mode_box_requests_live_or_mixing) {
    // JUCE gives this type to the next processor constructed, so it has to be set right before the
    // constructor runs. The processor is made here because the test picks its starting mode.
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
    processor = std::make_unique<Processor>(ProcessingMode::Mixing);
    processor->set_preset_folder_for_testing(presets_folder());
    start(juce::AudioProcessor::wrapperType_VST3);
    auto* box = dynamic_cast<juce::ComboBox*>(id("processing-mode"));
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isVisible());  // created hidden
    ASSERT_EQ(box->getNumItems(), 2);
    EXPECT_EQ(box->getItemText(0), "Mixing - DAW compensated");
    EXPECT_EQ(box->getItemText(1), "Live - 256 samples (experimental)");
    // Item IDs are not list positions: ID 1 is Live, listed second, and ID 2 is Mixing, listed
    // first. Starting from Mixing, choosing Live first makes both selections real changes.
    box->setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(processor->selected_processing_mode(), ProcessingMode::Live);
    box->setSelectedId(2, juce::sendNotificationSync);
    EXPECT_EQ(processor->selected_processing_mode(), ProcessingMode::Mixing);
    stop();

    // A processor that holds the live mode back offers only the mixing mode.
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
    processor = std::make_unique<Processor>(ProcessingMode::Mixing);
    processor->set_preset_folder_for_testing(presets_folder());
    // Held back before start(), so the editor is built on a processor that already refuses the
    // live mode.
    processor->hold_back_live_mode();
    ASSERT_FALSE(processor->live_mode_allowed());
    start(juce::AudioProcessor::wrapperType_VST3);
    // Looked up again, because the earlier pointer belonged to the editor that stop() destroyed.
    box = dynamic_cast<juce::ComboBox*>(id("processing-mode"));
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->getNumItems(), 1);
    EXPECT_EQ(box->getItemText(0), "Mixing - DAW compensated");
    stop();
}

TEST_F(ControlCallbacks, text_fields_are_styled_once_by_kind) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    struct Case {
        char const* id;
        int left, top;
        bool search;
    };
    // Single-line fields have no top indent. Search fields start their text at 36 instead of 12
    // and carry a property that marks them.
    for (auto const& c : {Case{"preset-search", 36, 0, true}, Case{"preset-rename-name", 12, 0, false},
                          Case{"catalog-search", 36, 0, true}}) {
        SCOPED_TRACE(c.id);
        auto* field = dynamic_cast<juce::TextEditor*>(id(c.id));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->getLeftIndent(), c.left);
        EXPECT_EQ(field->getTopIndent(), c.top);
        // A property that was never set reads as a void var, which converts to false, so an
        // ordinary field needs no explicit mark.
        EXPECT_EQ(static_cast<bool>(field->getProperties()["orvex-search"]), c.search);
        EXPECT_EQ(field->getJustificationType().getFlags(), juce::Justification::centredLeft);
    }
    // Multi-line fields: 12 by 10 unless plain.
    std::function<void(juce::Component&)> visit = [&](juce::Component& c) {
        if (auto* field = dynamic_cast<juce::TextEditor*>(&c); field != nullptr && field->isMultiLine()) {
            SCOPED_TRACE(field->getComponentID());
            if (!static_cast<bool>(field->getProperties()["orvex-plain"])) {
                EXPECT_EQ(field->getLeftIndent(), 12);
                EXPECT_EQ(field->getTopIndent(), 10);
            }
        }
        for (auto* child : c.getChildren()) visit(*child);
    };
    visit(*editor);
    stop();
}

}  // namespace
}  // namespace orvex::plugin
