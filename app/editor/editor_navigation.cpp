// Page changes, keyboard handling, overlays, the audio drawer and the board actions.

#include "app/editor/editor.hpp"

#include "app/plugin/processor.hpp"

namespace orvex::plugin {

namespace {
// Mouse buttons are stripped first, so Escape pressed while a button is held still counts as
// plain, while Shift+Escape does not.
bool no_modifiers(juce::KeyPress const& key) {
    return key.getModifiers().withoutMouseButtons() == juce::ModifierKeys();
}

// The page's title on the picker header: all-capital categories read in sentence case.
juce::String picker_title(juce::String const& category, int page) {
    // The page decides the title only when there is no category; a category that is set wins on
    // whichever page is shown.
    if (category.isEmpty()) {
        switch (page) {
            case EditorPage::local_effects: return "Local effects";
            case EditorPage::my_effects: return "My effects";
            case EditorPage::my_models: return "My models";
            default: return "Add effect";
        }
    }
    // A category that starts with NAM becomes mixed-case text here, so the next line returns it as
    // it stands.
    juce::String text = category.startsWithIgnoreCase("NAM") ? juce::String("NAM amp models") : category;
    if (text != text.toUpperCase()) return text;
    // The replacements restore capitals that lowercasing removed inside the text: "DELAY FX" gives
    // "elay fx", then "elay FX", and so "Delay FX". "MY NAM FX" ends as "My NAM FX".
    auto rest = text.substring(1).toLowerCase().replace("nam ", "NAM ").replace(" fx", " FX");
    return text.substring(0, 1) + rest;
}
}  // namespace

// Names the panels that show_page fades in for a page and whose opacity it restores afterwards. A
// page without a case, such as the board, gets an empty list and appears at once. The account page
// and My effects share one panel, so the same component can be the target of two pages.
std::vector<juce::Component*> Editor::fade_targets_for(int page) {
    switch (page) {
        case EditorPage::whats_new: return {&whats_new_panel};
        case EditorPage::midi: return {&midi_panel};
        case EditorPage::local_effects: return {&effect_browser};
        case EditorPage::my_presets: return {&preset_browser};
        case EditorPage::readiness: return {&readiness_panel};
        case EditorPage::add_effect: return {&catalog_browser};
        case EditorPage::account:
        case EditorPage::my_effects: return {&account_panel};
        case EditorPage::settings: return {&settings_panel};
        case EditorPage::categories: return {&category_picker};
        case EditorPage::fx_builder: return {&fx_builder_panel};
        case EditorPage::cloud_presets: return {&cloud_preset_panel};
        case EditorPage::my_models: return {&owned_model_panel};
        case EditorPage::welcome: return {&welcome_panel};
        case EditorPage::notices: return {&notices_panel};
        case EditorPage::companion: return {&companion_panel};
        case EditorPage::preset_builder: return {&preset_builder_panel};
        default: return {};
    }
}

// Starts the loading a page needs once show_page has made it current and visible. It runs only on
// a real change of page, so showing the current page again does not reload it.
void Editor::page_opened(int page) {
    if (page == EditorPage::add_effect) {
        refresh_catalog();
        // show_page clears owned_asked when it drops a running listing, which is what makes this
        // ask again on the next visit.
        if (!owned_asked) refresh_picker_owned(false, 0);
        return;
    }
    bool const account_bound = page == EditorPage::my_effects || page == EditorPage::fx_builder ||
                               page == EditorPage::cloud_presets || page == EditorPage::my_models ||
                               page == EditorPage::preset_builder;
    // In the plugin show_page has already replaced these pages with the companion page, so the
    // loading below belongs to the standalone program.
    if (!account_bound || !standalone()) return;
    if (account_signed_in_now()) {
        switch (page) {
            case EditorPage::my_effects: account_panel.opened_library(); break;
            case EditorPage::fx_builder: fx_builder_panel.opened(false); break;
            case EditorPage::cloud_presets: cloud_preset_panel.opened(); break;
            case EditorPage::my_models: owned_model_panel.opened(); break;
            case EditorPage::preset_builder: preset_builder_panel.opened(); break;
            default: break;
        }
    } else if (page == EditorPage::cloud_presets) {
        // Getting here means the current account state says signed out. If the panel's stored view
        // still says signed in, that view is out of date and the session is treated as rejected;
        // otherwise only the cloud preset panel has to drop its account.
        if (account_panel.view.signed_in)
            account_panel.session_rejected();
        else
            cloud_preset_panel.invalidate_account();
    }
}

// Single route for changing page. The requested page may first be replaced, then state left by the
// old page is cancelled, visibility and layout follow, and hooks and the fade come last because
// they rely on the panel being visible and placed. Calling it for the current page still refreshes
// visibility, layout and the account panel, but skips the hooks and the fade.
void Editor::show_page(int page, bool run_hooks) {
    int const started_on = current_page;
    // Worked out before current_page is overwritten, and acted on only after resized(), when the
    // board has its final size.
    bool const centre = page == EditorPage::board &&
                        (current_page == EditorPage::pedal_detail || current_page == EditorPage::raw_controls);
    // Without a MIDI hub the request becomes the settings page. This comes before the comparison
    // with current_page, so asking for MIDI from settings does not count as a change.
    if (page == EditorPage::midi && !midi_hub) page = EditorPage::settings;
    if (!standalone()) {
        std::optional<CompanionDestination> destination;
        switch (page) {
            case EditorPage::account: destination = CompanionDestination::Account; break;
            case EditorPage::my_effects: destination = CompanionDestination::EffectLibrary; break;
            case EditorPage::fx_builder: destination = CompanionDestination::FxBuilder; break;
            case EditorPage::cloud_presets: destination = CompanionDestination::CloudPreset; break;
            case EditorPage::my_models: destination = CompanionDestination::ModelsAndIrs; break;
            case EditorPage::preset_builder: destination = CompanionDestination::PresetBuilder; break;
            default: break;
        }
        if (destination) {
            // The way back is recorded only when coming from another page. Choosing a second
            // destination while the companion page is open would otherwise make that page its own
            // way back.
            if (current_page != EditorPage::companion) companion_back_page = current_page;
            companion_panel.set_destination(*destination);
            page = EditorPage::companion;
        }
    }

    // Compares the page after any replacement. In the plugin, going from one companion destination
    // to another updates the panel but leaves this false, so no back page is recorded and no fade
    // runs.
    bool const changed = page != current_page;
    if (page != EditorPage::account) account_as_destination = false;
    if (changed) {
        cancel_preset_source_read();
        cancel_local_model_replacement();
        // Each entry is indexed by the page being opened and holds the page it was opened from:
        // going from the board to Add effect stores the board under Add effect. The account and
        // companion pages are not stored as origins, so a way back does not lead to them.
        if (current_page != EditorPage::account && current_page != EditorPage::companion) {
            back_pages[static_cast<std::size_t>(page)] = current_page;
            if (current_page == EditorPage::preset_builder) cancel_builder_plan();
            if (current_page == EditorPage::my_presets) preset_browser.clear_transfer_guidance();
        }
        if (page == EditorPage::account) {
            set_notice({});
        } else if (page == EditorPage::my_presets && notice_label.getText().isNotEmpty() &&
                   notice_label.getText() == preset_browser.scan.note) {
            set_notice({});
        }
        current_page = page;
    }

    if (page == EditorPage::board || page == EditorPage::my_presets || page == EditorPage::settings) {
        // A listing with a forced refresh queued is left to finish. Otherwise the running one is
        // told to stop through its own flag, and a new flag takes that one's place so that the
        // next listing does not start out cancelled.
        if (!owned_forced_queued && owned_refreshing) {
            // A listing dropped on the way out is asked for again when Add effect reopens.
            owned_refresh_cancel->store(true);
            owned_refresh_cancel = fresh_flag();
            owned_refreshing = owned_started = owned_asked = false;
        }
        if (!standalone()) catalog_browser.set_owned_effects({});
        // Reaching one of these three pages ends the choice of an effect, so the remembered
        // insertion point must not carry over to a later visit to Add effect.
        insertion_node.clear();
        discovery_revision.reset();
    }

    raw_controls_button.setButtonText(page == EditorPage::raw_controls ? "Pedal view" : "Raw controls");
    effect_browser.setVisible(page == EditorPage::local_effects);
    preset_browser.setVisible(page == EditorPage::my_presets);
    readiness_panel.setVisible(page == EditorPage::readiness);
    catalog_browser.setVisible(page == EditorPage::add_effect);
    if (page == EditorPage::add_effect) {
        catalog_browser.toFront(false);
        pedal_detail.setVisible(false);
    } else {
        pedal_detail.setVisible(page == EditorPage::pedal_detail);
        if (page == EditorPage::pedal_detail) pedal_detail.toFront(false);
    }

    // The purpose text applies only when the account page was opened on the way to one of the two
    // builders; elsewhere it is emptied, so an earlier purpose does not linger.
    juce::String const purpose = page == EditorPage::account
                                     ? (sign_in_return_page == EditorPage::fx_builder       ? "AI FX Builder"
                                        : sign_in_return_page == EditorPage::preset_builder ? "AI Preset Builder"
                                                                                            : "")
                                     : "";
    bool const library_mode = page == EditorPage::my_effects;
    account_panel.purpose = purpose;
    // Compared before the assignment below, since the same panel serves the account page and My
    // effects. A report shown in one mode is hidden when the mode switches.
    if (library_mode != account_panel.library_mode) account_panel.report_shown = false;
    account_panel.library_mode = account_panel.compact = library_mode;
    if (page != EditorPage::account && account_panel.for_update_check) account_panel.for_update_check = false;
    account_panel.cancel_setup();
    // Cleared on each call, even when the page stays the same, so a typed password does not
    // survive navigation.
    account_panel.password.clear();
    account_panel.update();
    account_panel.setVisible(page == EditorPage::account || page == EditorPage::my_effects);
    if (account_panel.isVisible()) account_panel.toFront(false);

    struct Shown {
        juce::Component* panel;
        int page;
        bool front;
    };
    // Each row ties one panel to one page, so showing a page also hides the other panels listed. A
    // new panel of this kind needs a row here, and the last field says whether it must be raised
    // above its siblings.
    for (auto const& s : {Shown{&settings_panel, EditorPage::settings, false},
                          Shown{&category_picker, EditorPage::categories, false},
                          Shown{&fx_builder_panel, EditorPage::fx_builder, false},
                          Shown{&cloud_preset_panel, EditorPage::cloud_presets, false},
                          Shown{&owned_model_panel, EditorPage::my_models, false},
                          Shown{&welcome_panel, EditorPage::welcome, true},
                          Shown{&notices_panel, EditorPage::notices, true},
                          Shown{&companion_panel, EditorPage::companion, true},
                          Shown{&preset_builder_panel, EditorPage::preset_builder, true},
                          Shown{&tone3000_panel, EditorPage::tone3000, true}, Shown{&midi_panel, EditorPage::midi, true},
                          Shown{&whats_new_panel, EditorPage::whats_new, true}}) {
        s.panel->setVisible(page == s.page);
        if (page == s.page && s.front) s.panel->toFront(false);
    }
    // Scans for presets only if none are listed and no read is under way, so opening MIDI does not
    // start a second read beside a running one.
    if (page == EditorPage::midi && preset_browser.scan.boards.empty() && !preset_reading) refresh_presets(false);

    bool const header_row = page == EditorPage::local_effects || page == EditorPage::add_effect ||
                            page == EditorPage::my_effects || page == EditorPage::my_models;
    add_title_label.setVisible(header_row);
    add_back_button.setVisible(header_row);
    categories_button.setVisible(page == EditorPage::add_effect);
    add_title_label.setText(picker_title(current_category, page), juce::dontSendNotification);
    create_effects_link.setVisible(header_row && current_category.equalsIgnoreCase("My Created FX"));

    for (auto* front : {static_cast<juce::Component*>(&effect_browser), static_cast<juce::Component*>(&preset_browser),
                        static_cast<juce::Component*>(&readiness_panel)})
        if (front->isVisible()) front->toFront(false);
    board_tab.setToggleState(page == EditorPage::board, juce::dontSendNotification);
    presets_tab.setToggleState(page == EditorPage::my_presets, juce::dontSendNotification);
    settings_tab.setToggleState(page == EditorPage::settings, juce::dontSendNotification);

    // Layout comes after current_page and the visibility flags are set, and before centring and
    // the fade, which both use the resulting bounds. The direct timer call brings timer-driven
    // state up to date now instead of at the next tick.
    resized();
    if (centre) center_selected_pedal();
    timerCallback();
    repaint();

    auto const targets = fade_targets_for(page);
    // Leaving a page in the middle of its fade would keep its panel translucent, so panels that
    // are not targets of the new page have their animation cancelled and their opacity restored.
    // The list of page numbers has to cover the pages with fade targets, or a panel could be
    // missed.
    for (int p : {24, 23, 1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 14, 17, 18, 19}) {
        for (auto* c : fade_targets_for(p)) {
            if (std::find(targets.begin(), targets.end(), c) != targets.end()) continue;
            if (c->getAlpha() < 1.0f) {
                juce::Desktop::getInstance().getAnimator().cancelAnimation(c, false);
                c->setAlpha(1.0f);
            }
        }
    }
    if (run_hooks && changed) page_opened(page);
    // The fade needs a changed page, a visible panel and an editor that is attached to a window.
    if (run_hooks && page != started_on && !targets.empty() && targets.front()->isVisible() && getPeer() != nullptr) {
        auto* target = targets.front();
        auto& animator = juce::Desktop::getInstance().getAnimator();
        animator.cancelAnimation(target, false);
        if (reduce_motion_enabled()) {
            target->setAlpha(1.0f);
        } else {
            target->setAlpha(0.0f);
            // The end bounds are the panel's own, so only the opacity moves, from 0 to 1 over 150
            // ms.
            animator.animateComponent(target, target->getBounds(), 1.0f, 150, false, 0.0, 0.0);
        }
    }
}

// Catches Tab and Escape that reach the editor while focus lies outside the open overlay or
// drawer, so that the keyboard still acts on what is on top. The overlay is asked before the
// drawer. Tab counts with modifiers, Escape only without.
bool Editor::keyPressed(juce::KeyPress const& key) {
    bool const tab = key.getKeyCode() == juce::KeyPress::tabKey;
    bool const escape = key.getKeyCode() == juce::KeyPress::escapeKey && no_modifiers(key);
    if (overlay && !overlay->hasKeyboardFocus(true) && (tab || escape)) return overlay->keyPressed(key);
    if (audio_drawer && audio_drawer->isVisible() && !audio_drawer->hasKeyboardFocus(true)) {
        if (tab) {
            focus_scope_edge(*audio_drawer, key.getModifiers().isShiftDown());
            return true;
        }
        if (escape) {
            set_audio_drawer_open(false, nullptr);
            return true;
        }
    }
    return juce::Component::keyPressed(key);
}

// ---- overlays and the drawer --------------------------------------------------------------

void Editor::present_overlay(std::unique_ptr<juce::Component> content, std::function<void()> on_dismiss) {
    // The drawer closes before the focus is read below. If it held the focus, closing can hand
    // that back to its anchor, and the overlay then remembers the anchor and not a control inside
    // the hidden drawer.
    if (audio_drawer->isVisible()) set_audio_drawer_open(false, nullptr);
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    // Focus outside this editor is not remembered, so closing the overlay does not pull focus from
    // elsewhere.
    juce::Component* focus_return = focused != nullptr && isParentOf(focused) ? focused : nullptr;
    overlay = std::make_unique<EditorOverlay>(std::move(content), std::move(on_dismiss), focus_return);
    overlay->setBounds(getLocalBounds());
    addAndMakeVisible(*overlay);
    overlay->toFront(false);
    focus_scope_edge(*overlay, false);
    update_announcement_banner();
}

// Returns true when an overlay is on its way out and the request has been queued again; the caller
// must then stop. False means nothing is closing and the caller can go on, though an overlay may
// still be open.
bool Editor::after_closing_overlay(std::function<void()> again) {
    if (!overlay || !overlay->closing()) return false;
    // Its dismissal was posted before this message: it has gone, and run the continuation
    // the user chose, by the time `again` asks once more.
    juce::Component::SafePointer<Editor> self(this);
    // The editor can be destroyed before the message arrives, hence the safe pointer.
    juce::MessageManager::callAsync([self, again = std::move(again)] {
        if (self != nullptr) again();
    });
    return true;
}

// The overlay is removed in a later message because the request often comes from a button inside
// it, and deleting it at once would destroy that button during its own callback. Marking it as
// closing first lets after_closing_overlay recognise the interval. With no overlay open, the
// continuation is not run.
void Editor::dismiss_overlay(std::function<void()> continuation) {
    juce::Component::SafePointer<Editor> self(this);
    juce::Component::SafePointer<juce::Component> target(overlay.get());
    if (overlay) overlay->mark_closing();
    juce::MessageManager::callAsync([self, target, continuation = std::move(continuation)] {
        // A second dismissal of the same overlay finds its target gone and stops, so only the
        // first continuation runs. An overlay that has since taken its place is left alone.
        if (self == nullptr || target == nullptr || self->overlay.get() != target.getComponent()) return;
        juce::Component* focus_return = nullptr;
        // Focus moves back only if the overlay held it, and this must be read before reset()
        // destroys the overlay.
        if (self->overlay->hasKeyboardFocus(true)) focus_return = self->overlay->focus_return();
        juce::Component::SafePointer<juce::Component> safe_return(focus_return);
        self->overlay.reset();
        self->update_announcement_banner();
        if (safe_return != nullptr && safe_return->isShowing() && safe_return->isEnabled())
            safe_return->grabKeyboardFocus();
        // Last, so the continuation finds no overlay in the way and can open another, and any
        // focus it takes is not overwritten by the return above.
        if (continuation) continuation();
    });
}

void Editor::set_audio_drawer_open(bool open, juce::Component* anchor) {
    if (!audio_drawer) return;
    if (audio_drawer->isVisible() == open) return;
    // Only opening can be refused; closing goes through even while an overlay or file chooser is
    // present.
    if (open && (overlay || file_chooser || !audio_button.isVisible())) return;
    // Read before the drawer is hidden, because a hidden component gives up its focus.
    bool const had_focus = audio_drawer->hasKeyboardFocus(true);
    audio_drawer->setVisible(open);
    master_io.setVisible(open);
    audio_button.setToggleState(open, juce::dontSendNotification);
    if (open) {
        // The anchor passed in only decides where focus returns on closing. The drawer itself is
        // placed against the audio button whatever the anchor is.
        drawer_anchor = anchor != nullptr ? anchor : &audio_button;
        audio_drawer->setBounds(getLocalBounds());
        audio_drawer->anchor(audio_button.getBounds());
        audio_drawer->toFront(false);
        focus_scope_edge(*audio_drawer, false);
    } else {
        auto* back = drawer_anchor.getComponent();
        drawer_anchor = nullptr;
        if (had_focus && back != nullptr && back->isShowing() && back->isEnabled()) back->grabKeyboardFocus();
    }
    update_announcement_banner();
}

void Editor::set_standalone_audio_status(int state, bool playing, bool no_input, bool silent_input) {
    standalone_audio_status = state;
    standalone_no_input = no_input;
    standalone_silent_input = silent_input;
    // Taken from playing and not from state, so the two can differ: state 2 with playing false
    // marks the meters inactive while the button below still reads "Stop audio".
    standalone_audio_off = !playing;
    master_io.inactive = standalone_audio_off;
    master_io.refresh_levels();
    master_io.visibilityChanged();  // the footer's meters run whenever they show, drawer closed or not
    audio_device_toggle.setButtonText(state != 0 ? "Stop audio" : "Start audio");
    audio_drawer->title().setText(state == 3   ? "Audio device unavailable"
                                  : state == 2 ? "No output selected"
                                               : "Audio",
                                  juce::dontSendNotification);
    timerCallback();
}

// Off maps to state 0 and not playing, on to state 1 and playing; the two input flags take their
// default values.
void Editor::set_device_audio_off(bool off) { set_standalone_audio_status(off ? 0 : 1, !off); }

void Editor::set_device_audio_actions(std::function<void()> start_stop, std::function<void()> settings) {
    // An empty function hides its button. Visibility is read before the functions are moved into
    // the click handlers, since a moved-from function can no longer be relied on to tell.
    audio_device_toggle.setVisible(static_cast<bool>(start_stop));
    device_settings_button.setVisible(static_cast<bool>(settings));
    audio_device_toggle.onClick = std::move(start_stop);
    device_settings_button.onClick = std::move(settings);
    audio_drawer->setBounds(getLocalBounds());
    audio_drawer->anchor(audio_button.getBounds());
}

// Must be called again whenever one of these conditions changes, as the overlay and drawer code
// does. A banner that layout has left narrower than 32 pixels stays hidden.
void Editor::update_announcement_banner() {
    bool const page_ok = current_page == EditorPage::board || current_page == EditorPage::my_presets ||
                         current_page == EditorPage::settings;
    bool const show = page_ok && whats_new_panel.unread() &&
                      whats_new_banner.getWidth() >= 32 && !overlay && !file_chooser &&
                      !(audio_drawer && audio_drawer->isVisible());
    whats_new_banner.setVisible(show);
}

namespace {
class BoardActionsPanel : public juce::Component {
public:
    enum class Action : int { save_as_new = 0, load = 1, rename = 2, undo = 3, redo = 4, fx_builder = 5 };

    // Undo and redo availability and the busy state are fixed at construction, so an open panel
    // does not follow later changes. Busy disables only saving and loading.
    BoardActionsPanel(bool can_undo, bool can_redo, bool busy, std::function<void(Action)> act,
                      std::function<void()> finished)
        : action(std::move(act)), done_handler(std::move(finished)) {
        setComponentID("board-actions-panel");
        setTitle("Pedalboard actions");
        title.setText("Pedalboard actions", juce::dontSendNotification);
        title.setFont(DesktopTheme::font(20.0f, true));
        title.setColour(juce::Label::textColourId, juce::Colour(0xfff5f5f5));
        addAndMakeVisible(title);
        struct Row {
            juce::TextButton* button;
            Action action;
            char const* text;
            char const* id;
            bool enabled;
        };
        // The row order sets the focus order, 1 to 6, and matches the left-to-right pairs in
        // resized(); Done follows as 7. Reordering one without the other would make Tab jump
        // about.
        Row const rows[] = {{&save, Action::save_as_new, "Save as new preset", "board-action-save", !busy},
                            {&load, Action::load, "Load preset", "board-action-load", !busy},
                            {&rename, Action::rename, "Rename Pedalboard", "board-action-rename", true},
                            {&builder, Action::fx_builder, "FX Builder", "board-action-builder", true},
                            {&undo, Action::undo, "Undo", "board-action-undo", can_undo},
                            {&redo, Action::redo, "Redo", "board-action-redo", can_redo}};
        int order = 1;
        for (auto const& r : rows) {
            r.button->setButtonText(r.text);
            r.button->setComponentID(r.id);
            r.button->setEnabled(r.enabled);
            r.button->setExplicitFocusOrder(order++);
            // The action is copied into the handler because the row table is gone once the
            // constructor returns.
            r.button->onClick = [this, a = r.action] { if (action) action(a); };
            addAndMakeVisible(*r.button);
        }
        done.setButtonText("Done");
        done.setComponentID("board-action-done");
        done.setExplicitFocusOrder(7);
        done.onClick = [this] { if (done_handler) done_handler(); };
        addAndMakeVisible(done);
        // Comes last because it triggers resized(), which places the buttons. A margin of 22
        // leaves 450 by 193; header, gaps and three rows take 36 + 14 + 3 * 40 + 2 * 5 = 180 of
        // that height.
        setSize(494, 237);
    }
    void resized() override {
        auto inner = getLocalBounds().reduced(22);
        // Takes no more than the height that is left, so a panel that is too small gets shorter or
        // empty rows, not overlapping ones.
        auto take_top = [](juce::Rectangle<int>& r, int h) { return r.removeFromTop(std::min(h, r.getHeight())); };
        auto header = take_top(inner, 36);
        done.setBounds(header.removeFromRight(std::min(82, header.getWidth())));
        title.setBounds(header);
        take_top(inner, 14);
        int const half = inner.getWidth() / 2;
        std::pair<juce::TextButton*, juce::TextButton*> const rows[] = {{&save, &load}, {&rename, &builder}, {&undo, &redo}};
        bool first = true;
        for (auto const& [left, right] : rows) {
            if (!first) take_top(inner, 5);
            first = false;
            auto row = take_top(inner, 40);
            // At an inner width of 450, half is 225: the left button is 221 wide, the right one
            // starts at 229 and is also 221 wide, which leaves 8 between them.
            left->setBounds(row.getX(), row.getY(), std::max(half - 4, 0), row.getHeight());
            right->setBounds(row.getX() + half + 4, row.getY(), std::max(row.getWidth() - half - 4, 0), row.getHeight());
        }
    }

private:
    juce::Label title;
    juce::TextButton save, load, rename, undo, redo, builder, done;
    std::function<void(Action)> action;
    std::function<void()> done_handler;
};
}  // namespace

void Editor::open_board_actions() {
    // If the previous overlay is still closing, the request runs again once it has gone, so a
    // quick second click is not lost. Any other open overlay or file chooser makes the next line
    // ignore the request.
    if (after_closing_overlay([this] { open_board_actions(); })) return;
    if (overlay || file_chooser) return;
    using Action = BoardActionsPanel::Action;
    bool const can_undo = board_model.can_undo();
    bool const can_redo = board_model.can_redo();
    auto finished = [this] { dismiss_overlay({}); };
    auto panel = std::make_unique<BoardActionsPanel>(can_undo, can_redo, preset_busy, [this](Action a) {
        // The choice is only prepared here and runs as the continuation of the dismissal. Renaming
        // depends on this: the name editor opens after focus has been returned, so it can keep the
        // focus.
        std::function<void()> then;
        switch (a) {
            case Action::save_as_new: then = [this] { refresh_presets(true); }; break;
            case Action::load: then = [this] { show_page(EditorPage::my_presets); refresh_presets(false); }; break;
            case Action::rename: then = [this] { board_name_label.showEditor(); }; break;
            case Action::fx_builder: then = [this] { open_builder(std::nullopt); }; break;
            // Goes through the existing button's handler, so undo from the panel and from the
            // button follow the same path.
            case Action::undo: then = [this] { if (undo_button.onClick) undo_button.onClick(); }; break;
            case Action::redo: then = [this] { if (redo_button.onClick) redo_button.onClick(); }; break;
        }
        dismiss_overlay(std::move(then));
    }, finished);
    // Done and the overlay's own dismissal share one function, so both close without a further
    // action.
    present_overlay(std::move(panel), finished);
}

// Prefers the shared account's current state. When there is no account object or it yields no
// view, the answer falls back to the view the panel last held, which may be older.
bool Editor::account_signed_in_now() {
    auto const& account = account_panel.shared_account();
    auto const now = account ? account->try_view() : std::nullopt;
    return now ? now->signed_in : account_panel.view.signed_in;
}

}  // namespace orvex::plugin
