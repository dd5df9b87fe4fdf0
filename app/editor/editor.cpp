// Construction, teardown, the controls' actions and the panels' wiring.

#include "app/editor/editor.hpp"

#include <cmath>

#include "app/backend/files.hpp"
#include "app/editor/editor_status.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/window_size_file.hpp"

namespace orvex::plugin {

namespace {
constexpr juce::uint32 kText = 0xfff5f5f5;
constexpr juce::uint32 kMuted = 0xffa9a3cc;

void style(juce::Label& label, float size, bool bold, juce::uint32 colour) {
    label.setFont(DesktopTheme::font(size, bold));
    label.setColour(juce::Label::textColourId, juce::Colour(colour));
}

// Names an icon in the component's property set. With only set to false the second property is
// left untouched, not written as false.
void glyph(juce::Component& c, char const* name, bool only) {
    c.getProperties().set("orvex-glyph", name);
    if (only) c.getProperties().set("orvex-glyph-only", true);
}

// How many message-loop turns a request waits behind overlays that are being dismissed
// before it is answered as refused.
constexpr int kConfirmationWaits = 16;
}  // namespace

// The built-in presenter. One answer per request: the button the user chose (accept 1,
// cancel or Escape 0), delivered once after the overlay has gone, even when something
// else replaces the overlay before its dismissal ran; 0 when it goes unanswered while the
// editor lives on. An overlay already on its way out does not refuse a new request: the
// request waits for that dismissal (and its continuation) and then asks again, so a
// question that arrives just after the user answered the previous one is shown.
void Editor::present_confirmation(juce::MessageBoxOptions options, std::function<void(int)> done, int waits) {
    // The calls queued below may run after the editor has gone; the SafePointer is null by then
    // and they do nothing.
    juce::Component::SafePointer<Editor> self(this);
    // Each turn through the message loop raises waits by one. If the old overlay is still closing
    // when waits reaches 16, this test fails and the request falls through to the refusal below.
    if (overlay && overlay->closing() && waits < kConfirmationWaits) {
        // The lambda is mutable so that options and done can be moved on to the next attempt;
        // const captures would be copied instead.
        juce::MessageManager::callAsync([self, options = std::move(options), done = std::move(done), waits]() mutable {
            if (self != nullptr) self->present_confirmation(std::move(options), std::move(done), waits + 1);
        });
        return;
    }
    // An overlay that is open and not closing, or has used up the waits, refuses the request at
    // once with 0.
    if (overlay) {
        if (done) done(0);
        return;
    }
    // Shared by the button route and the deletion hook. Either may come first or be the only one
    // to run, so the state must outlive the box.
    struct Reply {
        bool delivered = false;
        int chosen = -1;  // the button pressed, while its dismissal is on the way
        std::function<void(int)> done;
        void deliver(int code) {
            if (delivered) return;
            delivered = true;
            // The callback is moved to a local before it runs. Together with the flag set above,
            // this means a call that comes back into deliver() finds nothing left to do, and the
            // captures are released afterwards.
            if (auto d = std::move(done)) d(code);
        }
    };
    auto reply = std::make_shared<Reply>();
    reply->done = std::move(done);
    auto result = [self, reply](int code) {
        // The first choice stays. If the user accepts (1) and presses Escape (0) while the overlay
        // is closing, the answer is still 1.
        if (reply->chosen < 0) reply->chosen = code;
        if (self != nullptr) self->dismiss_overlay([reply] { reply->deliver(reply->chosen); });
    };
    auto box = std::make_unique<EditorConfirmation>(options, result);
    // A copy of the shared flag, held by the hook itself. JUCE clears a SafePointer only in the
    // Component destructor, after the body of ~Editor, so self is still set when the destructor
    // deletes the overlay. Only this flag tells the hook that the editor is closing.
    auto const closing = shutdown;
    box->when_deleted([self, reply, closing] {
        if (self == nullptr || reply->delivered || closing->load(std::memory_order_acquire)) return;
        // The answer is queued, not given from inside the box's deletion, because done may want to
        // present another overlay. A button pressed before the box was replaced still counts;
        // without one the answer is 0.
        juce::MessageManager::callAsync([self, reply] {
            if (self != nullptr) reply->deliver(reply->chosen >= 0 ? reply->chosen : 0);
        });
    });
    // This route answers 0 through the same result function, so it cannot override a button that
    // was pressed earlier.
    present_overlay(std::move(box), [result] { result(0); });
}

// The account and the library are moved into their members first, and the panels after them read
// account_panel.account and library instead of the parameters. C++ initialises members in the
// order the class declares them, not in the order of this list, so moving a declaration can leave
// a panel reading a member that is not built yet.
Editor::Editor(Processor& p, LocalEffectLibrary lib, MessageBoxPresenter presenter,
               std::shared_ptr<backend::CustomerAccount> account, CompanionOpener opener, Fetch announcements_fetch,
               Fetch catalog_fetch, std::optional<PresetProbeEnvironment> probe)
    : juce::AudioProcessorEditor(p),
      processor(p),
      master_io(p),
      probe_environment(std::move(probe)),
      present_message_box(std::move(presenter)),
      board_model(p),
      library(std::move(lib)),
      wire_image(),
      readiness_panel([](juce::String const& text) { juce::SystemClipboard::copyTextToClipboard(text); }),
      account_panel(p.wrapperType == juce::AudioProcessor::wrapperType_Standalone, std::move(account), library),
      fx_builder_panel(standalone(), account_panel.account, library, open_tone3000_native_auth),
      cloud_preset_panel(standalone(), account_panel.account, library),
      owned_model_panel(standalone(), account_panel.account, library),
      preset_builder_panel(standalone(), account_panel.account, library),
      tone3000_panel(standalone(), account_panel.account, true, {}, 600000, {}),
      welcome_panel(standalone()),
      whats_new_panel(announcements::Store(backend::files::file(library.data_root() / "Announcements")),
                      std::move(announcements_fetch)),
      open_companion_app(std::move(opener)),
      fetch(std::move(catalog_fetch)) {
    board_model.acknowledge();
    back_pages.fill(-1);

    // 3. Defaults of the function arguments.
    if (!open_companion_app) open_companion_app = open_installed_companion_for_commerce;
    // Without a presenter from the caller, the editor asks in its own overlay, with the wait count
    // starting at 0. A bare this is enough, as the function is a member of the same editor.
    if (!present_message_box) {
        present_message_box = [this](juce::MessageBoxOptions options, std::function<void(int)> done) {
            present_confirmation(std::move(options), std::move(done), 0);
        };
    }

    // 4. Colour overrides.
    using C = std::pair<int, juce::uint32>;
    // The alias lets the braced list deduce one element type. The values are ARGB with alpha
    // first, so 0x00000000 makes the slider's text box outline fully transparent.
    for (auto [id, argb] : {C{juce::ResizableWindow::backgroundColourId, 0xff1c191a},
                            C{juce::TextButton::buttonColourId, 0xff333132},
                            C{juce::TextButton::buttonOnColourId, 0xff6976f5},
                            C{juce::TextButton::textColourOffId, 0xfff5f5f5},
                            C{juce::ComboBox::backgroundColourId, 0xff292526}, C{juce::ComboBox::textColourId, 0xfff5f5f5},
                            C{juce::PopupMenu::backgroundColourId, 0xff292526},
                            C{juce::PopupMenu::textColourId, 0xfff5f5f5},
                            C{juce::Slider::rotarySliderFillColourId, 0xff6976f5},
                            C{juce::Slider::rotarySliderOutlineColourId, 0xff333132},
                            C{juce::Slider::textBoxTextColourId, 0xfff5f5f5},
                            C{juce::Slider::textBoxOutlineColourId, 0x00000000},
                            C{juce::ToggleButton::textColourId, 0xfff5f5f5},
                            C{juce::ToggleButton::tickColourId, 0xff6976f5}})
        theme.setColour(id, juce::Colour(argb));

    // 5. Look and the header labels.
    setLookAndFeel(&theme);
    for (auto* l : {&brand_label, &tagline_label, &board_name_label, &selected_title_label, &selected_detail_label,
                    &engine_status_label, &engine_detail_label, &notice_label, &diagnostics_label})
        addAndMakeVisible(*l);
    style(brand_label, 18, true, kText);
    brand_label.setText("ORVEX AUDIO", juce::dontSendNotification);
    brand_label.setJustificationType(juce::Justification::centredLeft);
    style(tagline_label, 12, false, kMuted);
    tagline_label.setText("Your effects. Hardware optional.", juce::dontSendNotification);
    style(board_name_label, 16, true, kText);
    // Editing starts on a double click, not on a single one, and the last false keeps the typed
    // name when the field loses focus instead of dropping it.
    board_name_label.setEditable(false, true, false);
    board_name_label.setTitle("Board name (double-click to rename)");
    board_name_label.setComponentID("board-name");
    board_name_label.setJustificationType(juce::Justification::centred);
    board_name_label.setMinimumHorizontalScale(0.8f);
    board_name_label.setText(board_name(), juce::dontSendNotification);
    style(selected_title_label, 21, true, kText);
    style(selected_detail_label, 12, false, kMuted);
    style(engine_status_label, 13, false, kText);
    style(engine_detail_label, 12, false, kMuted);
    style(notice_label, 12, false, kMuted);
    style(diagnostics_label, 12, false, kMuted);
    diagnostics_label.setComponentID("processing-diagnostics");
    notice_label.setComponentID("editor-notice");

    // 6. Header and footer controls.
    document_status_label.setComponentID("document-status");
    style(document_status_label, 12, false, kMuted);
    capacity_label.setComponentID("board-capacity");
    style(capacity_label, 14, false, kMuted);
    addAndMakeVisible(capacity_label);
    retry_engine_button.setComponentID("retry-graph-engine");
    retry_engine_button.setTooltip(
        "Retry the current board after resolving its engine error. Does not restart the service or alter the board.");
    addAndMakeVisible(retry_engine_button);
    audio_button.setComponentID("board-audio-status");
    audio_button.setTooltip("Gain, meters, tuner and audio settings");
    glyph(audio_button, "levels", false);
    addAndMakeVisible(audio_button);
    compatibility_badge.setComponentID("board-veltrix-compatibility");
    // addChildComponent leaves a new component hidden, while addAndMakeVisible shows it. The
    // choice between the two throughout this constructor sets what is visible before the first
    // refresh.
    addChildComponent(compatibility_badge);
    tuner_button.setComponentID("show-tuner");
    tuner_button.setTooltip("Open the tuner without interrupting the Pedalboard.");
    glyph(tuner_button, "tuner", false);
    addAndMakeVisible(tuner_button);
    board_power_button.setComponentID("board-power");
    board_power_button.setTitle("Board on or bypassed");
    glyph(board_power_button, "power", true);
    addChildComponent(board_power_button);

    // 7. The audio drawer.
    board_bypass_toggle.setComponentID("master-bypass");
    audio_details_button.setComponentID("open-audio-details");
    drawer_done_button.setComponentID("close-audio-drawer");
    audio_device_toggle.setComponentID("audio-device-toggle");
    device_settings_button.setComponentID("audio-device-settings");
    // The drawer works on the editor's own controls, since JUCE components cannot be copied. The
    // destructor therefore resets it while those members still exist.
    audio_drawer = std::make_unique<EditorAudioDrawer>(master_io, board_bypass_toggle, audio_details_button,
                                                       drawer_done_button, audio_device_toggle, device_settings_button,
                                                       [this] { set_audio_drawer_open(false, nullptr); });
    addChildComponent(*audio_drawer);
    master_io.setVisible(false);

    // The three bytes are the UTF-8 form of the ellipsis character.
    board_actions_button.setButtonText(juce::String::fromUTF8("\xe2\x80\xa6"));
    board_actions_button.setComponentID("pedalboard-actions");
    board_actions_button.setTitle("Pedalboard actions");
    board_actions_button.setTooltip("Save, rename or edit this Pedalboard");
    glyph(board_actions_button, "more", true);
    addAndMakeVisible(board_actions_button);

    // 8. The toolbar.
    import_effect_button.setComponentID("import-effect");
    add_effect_button.setButtonText("Add effect");
    add_effect_button.setComponentID("show-add-effect");
    add_effect_button.setTitle("Add effect");
    add_effect_button.setTooltip("Add an effect to the end of the chain.");
    glyph(add_effect_button, "plus", false);
    add_effect_button.getProperties().set("orvex-style", "primary");
    open_board_button.setComponentID("open-board");
    save_board_button.setComponentID("save-board");
    undo_button.setButtonText("Undo");
    undo_button.setComponentID("undo-board-edit");
    redo_button.setButtonText("Redo");
    redo_button.setComponentID("redo-board-edit");
    for (auto* b : {&move_left_button, &move_right_button, &duplicate_button, &remove_button, &edit_board_button,
                    &import_effect_button, &open_board_button, &save_board_button, &undo_button, &redo_button})
        addAndMakeVisible(*b);

    // 9. Pages, in stacking order.
    effect_browser.setBounds(0, 0, 900, 600);
    catalog_browser.setBounds(0, 0, 900, 600);
    // JUCE draws later children over earlier ones and offers them mouse clicks first. Reordering
    // these calls changes which page covers which when two are visible.
    addChildComponent(effect_browser);
    addChildComponent(catalog_browser);
    addChildComponent(pedal_detail);
    expand_pedal_button.setComponentID("open-pedal-detail");
    addAndMakeVisible(expand_pedal_button);
    addChildComponent(account_panel);
    addChildComponent(owned_model_panel);
    addChildComponent(preset_builder_panel);
    addChildComponent(tone3000_panel);
    preset_builder_shortcut.icon = builder_shortcut_icon();
    preset_builder_shortcut.setComponentID("show-preset-builder");
    preset_builder_shortcut.setTitle("Open AI Preset Builder");
    preset_builder_shortcut.setTooltip(
        "Describe a complete Pedalboard, compare proposals, then try or save your chosen sound.");
    addAndMakeVisible(preset_builder_shortcut);
    addChildComponent(fx_builder_panel);
    addChildComponent(category_picker);
    create_effects_link.setComponentID("create-my-own-effects");
    addChildComponent(create_effects_link);
    fx_builder_button.setComponentID("show-fx-builder");
    addChildComponent(fx_builder_button);
    addChildComponent(midi_panel);
    midi_button.setComponentID("show-midi");
    midi_button.setTooltip("MIDI control is on. Lights when a message arrives; click for its settings.");
    glyph(midi_button, "midi", true);
    addChildComponent(midi_button);
    raw_back_button.setComponentID("raw-back-to-board");
    addChildComponent(raw_back_button);
    addChildComponent(preset_browser);
    addChildComponent(cloud_preset_panel);
    presets_tab.setComponentID("show-my-presets");
    board_tab.setComponentID("show-pedalboard");
    board_tab.setToggleState(true, juce::dontSendNotification);
    raw_controls_button.setComponentID("more-controls");
    addAndMakeVisible(presets_tab);
    addAndMakeVisible(board_tab);
    addAndMakeVisible(raw_controls_button);
    addChildComponent(document_status_label);
    addChildComponent(readiness_panel);
    settings_tab.setComponentID("show-settings");
    addAndMakeVisible(settings_tab);
    // Must come before the MIDI section, which decides whether the MIDI row that this call adds
    // hidden is shown.
    build_settings_rows();
    addChildComponent(settings_panel);
    addChildComponent(notices_panel);
    addChildComponent(whats_new_panel);
    addChildComponent(whats_new_banner);
    addChildComponent(welcome_panel);
    addChildComponent(companion_panel);
    style(add_title_label, 22, true, kText);
    add_title_label.setText("Add effect", juce::dontSendNotification);
    addChildComponent(add_title_label);
    add_back_button.setComponentID("close-add-effect");
    glyph(add_back_button, "left", false);
    addChildComponent(add_back_button);
    categories_button.setComponentID("add-categories");
    addChildComponent(categories_button);
    empty_board_label.setComponentID("empty-board-guidance");
    empty_board_label.setText("Build your Pedalboard", juce::dontSendNotification);
    style(empty_board_label, 18, false, kMuted);
    empty_board_label.setJustificationType(juce::Justification::centred);
    addChildComponent(empty_board_label);

    // 10. Control and panel callbacks.
    install_control_callbacks();
    install_callbacks();
    // In a DAW the catalog is marked as hosted and its online part is switched off; the standalone
    // app has it the other way round.
    catalog_browser.hosted = !standalone();
    catalog_browser.set_online_enabled(standalone());
    if (!standalone()) {
        // Inside a DAW, local copies of owned downloads are local rows from the start, not
        // owned rows waiting for a listing that may never be asked for.
        catalog_browser.owned_list_known = true;
        // The flag above is a plain field, so the rows are filtered again to take it into account.
        catalog_browser.filter();
    }
    catalog_browser.set_unified_picker(true);
    category_picker.set_unified_picker(true);
    if (!standalone()) {
        category_picker.title.setDescription(
            "Category images load in Standalone. This plug-in uses images already saved on this Mac.");
        category_picker.resized();
        category_picker.repaint();
    }

    // 11. MIDI.
    midi_hub = processor.joined_midi_hub();
    // The current counters are stored as the starting point, so what happened before this editor
    // opened is not taken for news when they are compared later.
    midi_program_seen = processor.midi_program_outcome().sequence;
    midi_tuner_seen = processor.midi_mode_requests();
    if (midi_hub) {
        midi_activity_seen = midi_hub->handled_count();
        midi_revision_seen = midi_hub->settings_revision();
    }
    midi_panel.hub = midi_hub;
    midi_panel.processor = &processor;
    midi_panel.reset_revision();
    midi_panel.refresh();
    pedal_detail.set_midi(midi_hub);
    // Without a hub there is nothing to set up, so the settings row stays hidden.
    midi_settings_link.setVisible(midi_hub != nullptr);

    // 12. The favourites-only choice of My Presets, beside the window-size file (whichever
    // library this editor shows).
    auto const favorites_file =
        window_size::file_for(processor.wrapperType).getSiblingFile("preset-favorites-only-v1.json");
    try {
        // Only the five bytes of "true" and a newline switch the filter on. The six bytes of
        // "false" and a newline, any other content or a read that throws leave the default, so a
        // damaged file cannot stop the editor from opening.
        auto const bytes = backend::files::read(favorites_file, 8);
        if (bytes.size() == 5 && std::string(bytes.begin(), bytes.end()) == "true\n") preset_browser.restore_favorites_only();
    } catch (...) {
    }
    // Assigned after the stored choice was restored, so restoring cannot write the file again
    // through this callback. The path is captured by value because the local ends with the
    // constructor.
    preset_browser.on_favorites_only = [favorites_file](bool on) {
        std::string const text = on ? "true\n" : "false\n";
        try {
            backend::files::publish(favorites_file, std::vector<std::uint8_t>(text.begin(), text.end()));
        } catch (...) {
            // The toggle keeps the choice and the page says nothing; the log keeps one line
            // without the path for a support report.
            juce::Logger::writeToLog("My Presets: the Favorites only choice could not be saved for the next start.");
        }
    };

    // 13. Bypass switches.
    addAndMakeVisible(pedal_bypass_toggle);
    // Ties the switch to the "runtime.bypass" parameter in both directions and sets it to the
    // current value at once. The attachment refers to the toggle and the parameter state, so it
    // must not outlive either of them.
    board_bypass_attachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
        processor.parameter_state(), "runtime.bypass", board_bypass_toggle);

    // 14. Processing mode: both hosts build the processor in the fixed mode, which has no box.
    processing_mode_box.setComponentID("processing-mode");
    processing_mode_box.setTitle("Processing mode");
    // The numbers are item ids, not rows: Mixing is the first row but has id 2, and Live has id 1.
    // The selection below uses the same ids and sends no notification, so opening the editor does
    // not count as a mode change.
    processing_mode_box.addItem("Mixing - DAW compensated", 2);
    if (processor.live_mode_allowed()) processing_mode_box.addItem("Live - 256 samples (experimental)", 1);
    processing_mode_box.setSelectedId(processor.selected_processing_mode() == ProcessingMode::Live ? 1 : 2,
                                      juce::dontSendNotification);
    // In a fixed mode the box is still filled but gets no parent, so it cannot appear.
    if (!processor.processing_mode_fixed()) addChildComponent(processing_mode_box);

    // 15. Board stage.
    chain_viewport.setComponentID("pedal-chain-view");
    chain_viewport.setTitle("Pedalboard signal chain");
    // The false tells the viewport not to delete the content, which is a member of the editor.
    chain_viewport.setViewedComponent(&chain_content, false);
    chain_viewport.setScrollBarsShown(false, true);
    chain_viewport.setScrollBarThickness(8);
    addAndMakeVisible(chain_viewport);
    // The button is a child of the scrolled content, not of the editor, so it moves with the
    // chain. Its bounds are therefore relative to chain_content.
    chain_content.addAndMakeVisible(add_effect_button);

    // 16. Raw controls.
    auto const& choices = Processor::latching_switch_choices();
    // Component ids count from 0 and titles from 1: the first knob has the id "knob-0" and is
    // shown as "Knob 1".
    for (int i = 0; i < 10; ++i) {
        auto& k = raw_knobs[static_cast<std::size_t>(i)];
        k.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        k.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 70, 20);
        k.setComponentID("knob-" + juce::String(i));
        k.setTitle("Knob " + juce::String(i + 1));
        addAndMakeVisible(k);
        auto& l = raw_knob_labels[static_cast<std::size_t>(i)];
        style(l, 12, false, kMuted);
        l.setJustificationType(juce::Justification::centred);
        l.setText(k.getTitle(), juce::dontSendNotification);
        addAndMakeVisible(l);
    }
    for (int j = 0; j < 6; ++j) {
        auto& s = raw_switches[static_cast<std::size_t>(j)];
        // The first five switches share the processor's latching choices; the sixth, at j = 5, is
        // the stomp with Off = 1, Momentary = 2 and On = 3. Ids start at 1 because a ComboBox uses
        // 0 for no selection.
        if (j < 5)
            s.addItemList(choices, 1);
        else
            s.addItemList({"Off", "Momentary", "On"}, 1);
        s.setTitle(j < 5 ? "Switch " + juce::String(j + 1) : juce::String("Stomp"));
        addAndMakeVisible(s);
        auto& l = raw_switch_labels[static_cast<std::size_t>(j)];
        style(l, 12, false, kMuted);
        l.setJustificationType(juce::Justification::centred);
        l.setText(s.getTitle(), juce::dontSendNotification);
        addAndMakeVisible(l);
    }
    board_bypass_toggle.getProperties().set("orvex-switch", true);
    pedal_bypass_toggle.getProperties().set("orvex-switch", true);

    // 17. Footer.
    input_glance.setComponentID("glance-input-level");
    output_glance.setComponentID("glance-output-level");
    addChildComponent(input_glance);
    addChildComponent(output_glance);
    previous_preset_button.setComponentID("previous-preset");
    previous_preset_button.setTooltip("Load the previous preset in My Presets.");
    glyph(previous_preset_button, "left", true);
    next_preset_button.setComponentID("next-preset");
    next_preset_button.setTooltip("Load the next preset in My Presets.");
    glyph(next_preset_button, "right", true);
    addChildComponent(previous_preset_button);
    addChildComponent(next_preset_button);

    // 18. Stage notice.
    stage_notice = std::make_unique<StageNotice>();
    // Added after the pages and controls above, so the notice is drawn over them.
    addChildComponent(*stage_notice);

    // 19. Text fields.
    style_text_fields(*this);

    // 20. Size.
    setResizable(true, true);
    // The limits come first, so the size set next already has to keep to them; 990 by 680 lies
    // inside.
    setResizeLimits(780, 620, 1800, 1200);
    // Setting the size calls resized() right away. Whatever the layout touches, including the
    // drawer and the stage notice created above, has to exist before this line.
    setSize(990, 680);

    // 21. Initial state.
    follow_project_recall(true);
    refresh_library();
    refresh_favorites();
    refresh_board();
    // Runs one tick by hand so that the state is filled in when the editor opens; the timer's
    // first own tick comes a quarter of a second later.
    timerCallback();
    startTimerHz(4);
}

// Tells background work to stop, ends the timer and then takes down the overlay and the drawer
// while the members they use still exist. Nothing here waits for a worker, so a late result must
// check its flag or its SafePointer.
Editor::~Editor() {
    owned_refresh_cancel->store(true);
    builder_plan_cancel->store(true);
    ++builder_plan_generation;
    // Must be set before overlay.reset() below: deleting a confirmation runs its deletion hook,
    // which reads this flag to decide whether to queue an answer.
    shutdown->store(true, std::memory_order_release);
    for (auto const& flag : {library_cancel, model_artwork_cancel, preset_import_cancel, catalog_cancel, thumbnail_cancel})
        flag->store(true);
    stopTimer();
    // With the timer stopped no later tick can write a pending size change, so it is saved now.
    if (window_size_dirty_since > 0.0) save_window_size();
    file_chooser.reset();
    overlay.reset();
    audio_drawer.reset();
    // The theme is a member and is destroyed before the Component base, so the editor must stop
    // pointing to it first.
    setLookAndFeel(nullptr);
}

bool Editor::standalone() const noexcept { return processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone; }

// Names the settings controls and puts them into the panel. Called once from the constructor,
// before the panel itself is added to the editor.
void Editor::build_settings_rows() {
    settings_panel.setComponentID("settings-panel");
    midi_settings_link.setComponentID("settings-midi");
    style(settings_title_label, 24, true, kText);
    settings_title_label.setText("Settings", juce::dontSendNotification);
    DesktopTheme::head(settings_title_label, "levels", 0xff6f6c78);
    account_link.setComponentID("show-customer-account");
    readiness_link.setComponentID("show-readiness");
    labels_link.setComponentID("settings-import-labels");
    fx_builder_link.setComponentID("settings-fx-builder");
    getting_started_link.setComponentID("settings-getting-started");
    about_button.setComponentID("settings-about-notices");
    whats_new_link.setComponentID("settings-whats-new");
    check_updates_button.setComponentID("settings-check-updates");
    update_status_label.setComponentID("settings-update-status");
    style(update_status_label, 14, false, kMuted);
    update_status_label.setJustificationType(juce::Justification::centredLeft);
    addAndMakeVisible(account_link);
    addAndMakeVisible(readiness_link);
    // Added hidden; the constructor shows it once it knows that there is a MIDI hub.
    settings_panel.addChildComponent(midi_settings_link);
    settings_panel.addAndMakeVisible(settings_title_label);
    // A JUCE component has one parent, so this moves the link from the editor into the panel, and
    // its bounds are then relative to the panel.
    settings_panel.addAndMakeVisible(account_link);
    settings_panel.addAndMakeVisible(readiness_link);
    settings_panel.addAndMakeVisible(labels_link);
    settings_panel.addAndMakeVisible(fx_builder_link);
    settings_panel.addAndMakeVisible(getting_started_link);
    settings_panel.addAndMakeVisible(about_button);
    settings_panel.addAndMakeVisible(whats_new_link);
    settings_panel.addAndMakeVisible(check_updates_button);
    // Hidden at first, as there is no update result to show yet.
    settings_panel.addChildComponent(update_status_label);
}

// ---- operations ------------------------------------------------------------------------------

juce::String Editor::board_name() const {
    // Parses the processor's preset JSON on each call, so the name follows the board without a
    // copy kept here. A preset that cannot be read gives the fallback name instead of an exception
    // in the interface.
    try {
        return juce::String::fromUTF8(pedalboard::Preset::from_json(processor.pedalboard_preset_json()).name().c_str());
    } catch (...) {
        return "Untitled Pedalboard";
    }
}

// The tooltip carries the same text, so a notice too long for the label can still be read in full.
void Editor::set_notice(juce::String const& text) {
    notice_label.setText(text, juce::dontSendNotification);
    notice_label.setTooltip(text);
}

// Points both browsers and the account and model panels at one category before the page is shown,
// so whichever page opens already agrees with it.
void Editor::open_category(juce::String const& category, int page, juce::String const& search) {
    current_category = category;
    effect_browser.category_filter = category;
    // No notification is sent while the fields change; filter() then runs once with category,
    // search and category box all set, not once per field on a half-changed state.
    effect_browser.search.setText(search, juce::dontSendNotification);
    effect_browser.category_box.setSelectedId(1, juce::dontSendNotification);
    // Drops the old selection, which may belong to a pedal outside the new category.
    effect_browser.selected_identity.clear();
    effect_browser.filter();
    effect_browser.resized();
    catalog_browser.category_filter = category;
    catalog_browser.search.setText(search, juce::dontSendNotification);
    catalog_browser.selected_identity.clear();
    catalog_browser.filter();
    catalog_browser.resized();
    owned_model_panel.set_ir(category == "Impulse Responses");
    account_panel.set_category(category);
    show_page(page);
    // Only the local page reloads the library, and it does so after the page is current.
    if (page == EditorPage::local_effects) refresh_library();
}

void Editor::open_builder(std::optional<backend::PresetFxHandoffOffer> offer) {
    // Returning early keeps the back page intact; otherwise a second call would store the builder
    // as its own back page and Back would lead nowhere.
    if (current_page == EditorPage::fx_builder) return;
    fx_builder_back_page = current_page;
    // A hand-off from the preset builder brings its own prompt: the builder's opening hook
    // and the fade-in stay out of its way.
    show_page(EditorPage::fx_builder, !offer.has_value());
    // Handed over after the page is shown. The offer is moved out, so it must not be read after
    // this line.
    if (offer) fx_builder_panel.offer_prompt(std::move(*offer));
}

void Editor::open_preset_builder() {
    // The same guard as in open_builder, for this page's own back target.
    if (current_page == EditorPage::preset_builder) return;
    preset_builder_back_page = current_page;
    show_page(EditorPage::preset_builder);
}

void Editor::set_builder_plan_busy(bool busy) {
    builder_plan_busy = busy;
    preset_builder_panel.set_preparing(busy, true);
}

// The caller names the page to return to. The panel is set to IRs or models before it is shown, by
// an exact match of the current category.
void Editor::open_tone3000(int return_page) {
    tone3000_back_page = return_page;
    tone3000_panel.set_ir(current_category == "Impulse Responses");
    show_page(EditorPage::tone3000);
}

void Editor::discover_model() {
    // Stored only when empty, so opening discovery again keeps the board revision of the first
    // time and not that of a board changed since.
    if (!discovery_revision) discovery_revision = processor.pedalboard_selection().revision;
    // The standalone app has no hosted session and passes null; in a DAW the processor's session
    // is handed to the panel.
    tone3000_panel.enable_direct_add(library, standalone() ? nullptr : processor.hosted_effect_session());
    tone3000_back_page = EditorPage::add_effect;
    show_page(EditorPage::tone3000);
    tone3000_panel.open_discovery(current_category.equalsIgnoreCase("Impulse Responses"));
}

void Editor::open_companion_commerce(CompanionCommerce destination) {
    // Requests are dropped in a DAW and while an overlay is open, so a page change cannot happen
    // underneath a question.
    if (!standalone() || overlay) return;
    switch (destination) {
        case CompanionCommerce::Account:
            // If the account page is already open, the earlier return page is kept; storing the
            // account page here would make it return to itself.
            if (current_page != EditorPage::account) sign_in_return_page = current_page;
            show_page(EditorPage::account);
            // Set after show_page, so that the page change cannot overwrite it.
            account_as_destination = true;
            break;
        case CompanionCommerce::ImportPreset:
            show_page(EditorPage::my_presets);
            choose_file(FilePurpose::open_preset_for_plugin);
            break;
        case CompanionCommerce::ImportModel:
            show_page(EditorPage::board);
            choose_file(FilePurpose::import_model_for_plugin);
            break;
        case CompanionCommerce::OpenOnly: break;
        case CompanionCommerce::BuildEffect:
        case CompanionCommerce::BuildPreset: {
            bool const effect = destination == CompanionCommerce::BuildEffect;
            int const target = effect ? EditorPage::fx_builder : EditorPage::preset_builder;
            // From the account page the builder takes over that page's return target, so going
            // back from the builder does not land on the sign-in page.
            int const back = current_page == EditorPage::account ? sign_in_return_page : current_page;
            (effect ? fx_builder_back_page : preset_builder_back_page) = back;
            // Signed in, the builder opens directly. On the account page only the stated purpose
            // changes. Otherwise the builder becomes the page to return to after sign-in: from the
            // board, BuildEffect stores the board as the builder's back page and the builder as
            // the sign-in return page, then shows the account page.
            if (account_panel.view.signed_in) {
                show_page(target);
            } else if (current_page == EditorPage::account) {
                account_panel.purpose = effect ? "AI FX Builder" : "AI Preset Builder";
                account_panel.update();
            } else {
                sign_in_return_page = target;
                show_page(EditorPage::account);
            }
        }
    }
}

void Editor::cancel_builder_plan() {
    // Read before the state is reset, because the closing message depends on it.
    bool const was_busy = builder_plan_busy;
    // The running plan keeps its old flag, now true, and the next plan gets a new one. Setting the
    // same flag back to false could let the canceled work go on.
    builder_plan_cancel->store(true, std::memory_order_release);
    builder_plan_cancel = fresh_flag();
    // A result already on its way carries the old number and can be told apart from the next
    // plan's.
    ++builder_plan_generation;
    builder_plan_busy = false;
    preset_builder_panel.set_preparing(false, true);
    // Only an overlay opened for the plan is dismissed; a question from elsewhere stays.
    if (builder_plan_overlay) dismiss_overlay({});
    builder_plan_overlay = false;
    // Says that a review was canceled only if one was running, since this method may also be
    // called when idle.
    if (was_busy) preset_builder_panel.set_status("Review canceled. Your Pedalboard is kept.");
}

void Editor::check_for_updates() {
    // The disabled button also marks a check in progress, so a second request is ignored until the
    // first has answered.
    if (!standalone() || !check_for_update || !check_updates_button.isEnabled()) return;
    if (current_page != EditorPage::settings) show_page(EditorPage::settings);
    set_update_status({});
    check_updates_button.setEnabled(false);
    check_updates_button.setButtonText(juce::String::fromUTF8("Checking for Updates\xe2\x80\xa6"));
    // Numbers the request so that its answer can be matched. If the counter goes from 4 to 5, the
    // first answer for 5 is taken and moves it to 6; a repeated answer for 5 no longer matches and
    // is ignored.
    auto const request = ++update_check_generation;
    juce::Component::SafePointer<Editor> self(this);
    check_for_update([self, request](NativeUpdateResult result) {
        // The answer may arrive after the editor was closed, so the pointer is tested before the
        // counter is read.
        if (self == nullptr || self->update_check_generation != request) return;
        ++self->update_check_generation;
        self->check_updates_button.setButtonText("Check for Updates");
        self->check_updates_button.setEnabled(true);
        // Only a failure is reported here; after any other result the status line stays empty.
        if (result != NativeUpdateResult::Failed) return;
        self->set_update_status("Could not check for updates. Try again shortly.");
    });
}

// Runs four times a second and compares counters and flags with what was last seen, so the
// interface follows changes made outside the editor without being called by them.
void Editor::timerCallback() {
    ++timer_polls;
    refresh_shared_presets_if_changed();
    refresh_catalog_thumbnails();
    follow_companion_deadline(juce::Time::getMillisecondCounterHiRes());
    // Before the saved state is compared: a board a Program Change loaded is the saved
    // reference in this same tick, never "Unsaved board changes" for one tick.
    follow_midi();
    // Read after follow_midi(), so a board loaded in this tick already shows its new revision. The
    // full refresh runs only when the revision differs from the one last seen.
    auto const selection = processor.pedalboard_selection();
    if (selection.revision != board_generation_seen) refresh_board();
    tick_board();
    tick_status();
    bool const midi_on = midi_hub != nullptr && midi_control_on;
    // Lays out again only when the MIDI button should appear or go. resized() has to bring its
    // visibility in line with midi_on, or this would run a layout on each tick.
    if (midi_on != midi_button.isVisible()) resized();
    update_announcement_banner();
}

}  // namespace orvex::plugin
