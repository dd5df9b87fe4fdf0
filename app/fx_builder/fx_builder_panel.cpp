#include "app/fx_builder/fx_builder_panel.hpp"

#include "app/juce/module_pools.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {

constexpr juce::uint32 kText = 0xfff5f5f5;
constexpr juce::uint32 kLavender = 0xffa9a3cc;
constexpr juce::uint32 kAccent = 0xff6976f5;

char const* const kSignInFirst = "Sign in through My account to see your builds and create an effect.";

void style(juce::Label& label, juce::String const& text, float size, bool bold, juce::uint32 colour = kText) {
    label.setText(text, juce::dontSendNotification);
    label.setFont(DesktopTheme::font(size, bold));
    label.setColour(juce::Label::textColourId, juce::Colour(colour));
}

std::size_t utf8_bytes(juce::String const& text) { return text.getNumBytesAsUTF8(); }

}  // namespace

bool FxBuilderPanel::PromptEditor::keyPressed(juce::KeyPress const& key) {
    if (key.getKeyCode() == juce::KeyPress::returnKey && key.getModifiers() == juce::ModifierKeys::shiftModifier)
        return juce::TextEditor::keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    return juce::TextEditor::keyPressed(key);
}

FxBuilderPanel::FxBuilderPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account_in,
                               LocalEffectLibrary library, ToneLauncher launcher)
    : standalone(standalone), tone_launcher(std::move(launcher)) {
    setComponentID("fx-builder-panel");
    if (standalone) account = std::move(account_in);
    if (account) workflow = std::make_shared<backend::FxBuildWorkflow>(account, library);
    if (account && tone_launcher)
        tone_workflow = std::make_shared<backend::Tone3000Workflow>(account, true, backend::tone3000_secure_entropy);

    style(title, "FX Builder 2.0", 26, true);
    DesktopTheme::head(title, "sparkles", 0xff8f5cf7);
    style(phase_line, juce::String::fromUTF8("Describe your sound  \xe2\x86\x92  Generate  \xe2\x86\x92  Publish privately  "
                                             "\xe2\x86\x92  Play locally"),
          14, false, kLavender);
    phase_line.setComponentID("fx-builder-phase");
    style(composer_heading, "Describe your effect", 18, true);
    style(finish_label, "Pedal finish", 14, false);
    style(privacy_note,
          standalone ? juce::String("Your effect stays private.")
                     : juce::String("Create and download effects in the standalone app.\nThis DAW editor stays offline, "
                                    "without customer credentials."),
          13, false);
    privacy_note.setComponentID("fx-builder-privacy");
    privacy_note.setJustificationType(juce::Justification::topLeft);
    style(status, kSignInFirst, 14, false);
    status.setComponentID("fx-builder-status");
    status.setJustificationType(juce::Justification::centredLeft);
    style(review_heading, "Prompt review", 19, true);

    prompt.setComponentID("fx-builder-prompt");
    prompt.setTitle("Describe the effect you want to create");
    prompt.setFont(DesktopTheme::font(16, false));
    prompt.setTextToShowWhenEmpty("Describe an effect or combination of effects...", juce::Colour(kLavender));
    prompt.setMultiLine(true, true);
    prompt.setReturnKeyStartsNewLine(true);
    prompt.setScrollbarsShown(true);
    prompt.setInputRestrictions(16384);
    prompt.onTextChange = [this] { composer_edited(); };

    review_text.setComponentID("fx-builder-review");
    review_text.setTitle("FX Builder review and draft details");
    review_text.setFont(DesktopTheme::font(15, false));
    review_text.setReadOnly(true);
    review_text.setMultiLine(true, true);
    review_text.setScrollbarsShown(true);

    finish.setComponentID("fx-builder-finish");
    finish.setTitle("Pedal finish for a new draft");
    finish.setTooltip("Applied when a new draft is created. Recovering an existing draft preserves its original finish.");
    finish.addItem("Automatic - Match my sound", 1);
    finish.addItem("Studio - Carbon", 2);
    finish.addItem("Classic - Ivory", 3);
    finish.addItem("Modern - Orbit", 4);
    finish.setSelectedId(1, juce::dontSendNotification);
    finish.onChange = [this] {
        cancel();
        update();
    };

    struct ButtonSpec {
        juce::TextButton* button;
        char const* text;
        char const* id;
    };
    for (auto const& spec : {ButtonSpec{&back, "Back", "fx-builder-back"},
                             ButtonSpec{&account_button, "My account", "fx-builder-account"},
                             ButtonSpec{&review_button, "Review prompt", "fx-builder-review-prompt"},
                             ButtonSpec{&stop_waiting, "Stop waiting", "fx-builder-cancel"},
                             ButtonSpec{&use_simplified, "Start with core sound", "fx-builder-use-simplified"},
                             ButtonSpec{&keep_editing, "Keep editing", "fx-builder-keep-editing"},
                             ButtonSpec{&generate_button, "Generate Effect", "fx-builder-generate"},
                             ButtonSpec{&resume_draft, "Resume draft", "fx-builder-check-draft"},
                             ButtonSpec{&my_builds, "My builds", "fx-builder-saved-builds"},
                             ButtonSpec{&publish_button, "Publish privately", "fx-builder-publish"},
                             ButtonSpec{&install_button, "Install effect", "fx-builder-install"},
                             ButtonSpec{&add_to_board, "Add to Pedalboard", "fx-builder-add"},
                             ButtonSpec{&new_effect_button, "New effect", "fx-builder-new"},
                             ButtonSpec{&connect_tone3000, "Connect TONE3000", "fx-builder-connect-tone3000"},
                             ButtonSpec{&skip_tone3000, "Skip TONE3000", "fx-builder-skip-tone3000"}}) {
        spec.button->setButtonText(spec.text);
        spec.button->setComponentID(spec.id);
    }
    generate_button.setColour(juce::TextButton::buttonColourId, juce::Colour(kAccent));
    add_to_board.setColour(juce::TextButton::buttonColourId, juce::Colour(kAccent));
    char const* const starter_texts[] = {"Warm vintage tube overdrive", "Bright crystal-clean reverb",
                                         "Crunchy '70s rock distortion", "Smooth jazz chorus"};
    for (std::size_t i = 0; i < starters.size(); ++i) {
        starters[i].setButtonText(starter_texts[i]);
        starters[i].setComponentID("fx-builder-vibe-" + juce::String(static_cast<int>(i)));
        starters[i].onClick = [this, i] { replace_prompt(starters[i].getButtonText()); };
    }

    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &title, &phase_line, &composer_heading, &finish_label, &privacy_note, &status, &review_heading, &prompt,
             &review_text, &finish, &back, &account_button, &review_button, &stop_waiting, &use_simplified,
             &generate_button, &resume_draft, &my_builds, &publish_button, &install_button, &add_to_board,
             &new_effect_button})
        addAndMakeVisible(c);
    for (auto& starter : starters) addAndMakeVisible(starter);
    addChildComponent(keep_editing);
    addChildComponent(connect_tone3000);
    addChildComponent(skip_tone3000);

    back.onClick = [this] {
        cancel();
        if (on_back) on_back();
    };
    account_button.onClick = [this] {
        if (!this->standalone) return;
        cancel();
        if (on_account) on_account();
    };
    review_button.onClick = [this] { request(); };
    stop_waiting.onClick = [this] {
        cancel();
        set_status(needs_resume ? "Waiting stopped. Server work may continue. Choose Resume draft to check."
                                : "Waiting stopped. You can try again.");
        update();
    };
    generate_button.onClick = [this] {
        if (!generate_button.isEnabled() || !generate_button.isVisible()) return;
        if (advice) {
            if (view && advice->prompt == composer_utf8() && advice->finish == finish.getSelectedId())
                request_build(Action::generate_as_is, view, composer_utf8(), finish.getSelectedId(), std::nullopt);
            return;
        }
        request_build(Action::generate, std::nullopt, composer_utf8(), finish.getSelectedId(), std::nullopt);
    };
    resume_draft.onClick = [this] { request_build(Action::resume, std::nullopt, {}, 1, std::nullopt); };
    my_builds.onClick = [this] { show_saved_builds(); };
    publish_button.onClick = [this] {
        if (view) confirm_build(Action::publish, *view);
    };
    install_button.onClick = [this] {
        if (view) request_build(Action::install, view, {}, 1, std::nullopt);
    };
    new_effect_button.onClick = [this] {
        if (view) confirm_build(Action::new_effect, *view);
    };
    add_to_board.onClick = [this] {
        if (view && view->effect && on_add_effect) request_build(Action::add, view, {}, 1, std::nullopt);
    };
    connect_tone3000.onClick = [this] { connect_tone(); };
    skip_tone3000.onClick = [this] { skip_tone(); };
    use_simplified.onClick = [this] {
        if (!review || review->simplified_prompt.empty()) return;
        juce::String const simple = juce::String::fromUTF8(review->simplified_prompt.c_str());
        if (advice) {
            cancel();
            review.reset();
            adopted_prompt = simple;
            update();
        }
        replace_prompt(simple);
    };
    keep_editing.onClick = [this] {
        cancel();
        review.reset();
        set_status({});
        prompt.grabKeyboardFocus();
        update();
    };
    update();
}

FxBuilderPanel::~FxBuilderPanel() {
    cancelled->store(true);
    clear_tone();
    // Jobs still on the lanes see their cancel flags and a dead safe pointer and deliver
    // nothing; closing the page never waits for one (the module's pools are joined when the
    // module ends).
}

// The lanes are the process's, shared by every page (one thread each), made on first use.
juce::ThreadPool& FxBuilderPanel::queue(Queue which) {
    static std::array<orvex::ModulePool, 6> lanes{orvex::ModulePool(1), orvex::ModulePool(1), orvex::ModulePool(1),
                                                 orvex::ModulePool(1), orvex::ModulePool(1), orvex::ModulePool(1)};
    return lanes[static_cast<std::size_t>(which)].get();
}

void FxBuilderPanel::set_status(juce::String const& text) { status.setText(text, juce::dontSendNotification); }

std::string FxBuilderPanel::composer_utf8() const { return prompt.getText().toStdString(); }

bool FxBuilderPanel::has_session() const {
    return account && (!account_key.empty() || account->view().signed_in);
}

bool FxBuilderPanel::usable() const { return standalone && has_session() && !busy; }
bool FxBuilderPanel::can_build() const { return usable() && workflow != nullptr; }

bool FxBuilderPanel::text_fits() const {
    juce::String const text = prompt.getText();
    return text.trim().isNotEmpty() && utf8_bytes(text) <= 4096;
}

void FxBuilderPanel::composer_edited() {
    offer_baseline.reset();
    cancel();
    review.reset();
    juce::String const text = prompt.getText();
    if (adopted_prompt && *adopted_prompt != text) adopted_prompt.reset();
    std::size_t const n = utf8_bytes(text);
    juce::String message;
    if (!account || (account_key.empty() && !account->view().signed_in))
        message = "Sign in through My account to review or build an effect.";
    else if (n > 4096)
        message = "Shorten your description to 4,096 bytes to continue. " + juce::String(static_cast<juce::int64>(n)) +
                  " bytes entered.";
    set_status(message);
    update();
}

void FxBuilderPanel::replace_prompt(juce::String const& text) {
    if (prompt.getText() != text) {
        prompt.selectAll();
        prompt.insertTextAtCaret(text);
    }
    if (prompt.isShowing()) prompt.grabKeyboardFocus();
}

void FxBuilderPanel::cancel() {
    cancelled->store(true);
    clear_tone();
    ++generation;
    busy = false;
    auto_continue = false;
    advice.reset();
    if (checking_offer) {
        checking_offer = false;
        set_status({});
    }
    if (reviewing) {
        reviewing = false;
        set_status("Review stopped. Choose Review prompt to try again.");
    }
    if (building) {
        building = false;
        view.reset();
        needs_resume = true;
    }
}

void FxBuilderPanel::invalidate_account() {
    cancel();
    review.reset();
    view.reset();
    adopted_prompt.reset();
    offer_baseline.reset();
    needs_resume = false;
    set_status({});
    update();
}

void FxBuilderPanel::suspend_account() {
    if (!account_key.empty()) {
        suspended = ComposerDraft{account_key, prompt.getText(), finish.getSelectedId(),
                                  needs_resume || building || (view && view->record)};
        account_key.clear();
    }
    auto const edit = std::move(prompt.onTextChange);
    prompt.onTextChange = nullptr;
    prompt.clear();
    prompt.onTextChange = edit;
    finish.setSelectedId(1, juce::dontSendNotification);
    invalidate_account();
}

void FxBuilderPanel::account_ready(std::string const& id) {
    if (id.empty() || id == account_key) return;
    suspend_account();
    account_key = id;
    if (suspended && suspended->account_key == id) {
        auto const edit = std::move(prompt.onTextChange);
        prompt.onTextChange = nullptr;
        prompt.setText(suspended->prompt, false);
        prompt.onTextChange = edit;
        finish.setSelectedId(suspended->finish, juce::dontSendNotification);
        needs_resume = suspended->needs_resume;
    }
    suspended.reset();
    update();
}

void FxBuilderPanel::visibilityChanged() {
    if (isVisible()) return;
    bool const was_busy = busy;
    cancel();
    if (was_busy && needs_resume) set_status("Use Resume draft to come back to this build.");
    update();
}

void FxBuilderPanel::update() {
    std::optional<backend::BuildPhase> phase;
    if (view && view->record) phase = view->record->phase;
    using P = backend::BuildPhase;
    auto is = [&](P p) { return phase && *phase == p; };

    // Texts.
    if (tone_wait) review_heading.setText("Use a real gear capture", juce::dontSendNotification);
    else if (advice) review_heading.setText("A suggestion for your effect", juce::dontSendNotification);
    else if (!phase || review) review_heading.setText("Prompt review", juce::dontSendNotification);
    else review_heading.setText("Saved draft", juce::dontSendNotification);

    juce::String details;
    if (phase) {
        details = view->status + "\n\n";
        if (!view->record->name.empty()) details = juce::String::fromUTF8(view->record->name.c_str()) + "\n\n" + details;
    }
    if (review) {
        details << (review->should_warn ? "Review these suggestions before building." : "No complexity warning returned.");
        details << "\nComplexity: " << juce::String::fromUTF8(review->complexity.c_str());
        if (!review->warnings.empty()) {
            details << "\n\nWarnings";
            for (auto const& w : review->warnings) details << "\n- " << juce::String::fromUTF8(w.c_str());
        }
        if (!review->suggestions.empty()) {
            details << "\n\nSuggestions";
            for (auto const& s : review->suggestions) details << "\n- " << juce::String::fromUTF8(s.c_str());
        }
        if (!review->simplified_prompt.empty())
            details << "\n\nSuggested prompt\n" << juce::String::fromUTF8(review->simplified_prompt.c_str());
    }
    if (tone_wait)
        details = tone_wait->wait.wait_id.empty()
                      ? "Connect your TONE3000 account to look for a real capture for this effect. You can also wait for "
                        "the build to continue."
                      : "Connect your TONE3000 account to look for a real capture, or continue this build without one.";
    if (review_text.getText() != details) review_text.setText(details, false);
    review_text.setDescription(details);
    generate_button.setButtonText(advice ? "Generate as-is" : "Generate Effect");
    finish_label.setText(is(P::ready) ? "Using the saved draft's finish" : "Pedal finish", juce::dontSendNotification);

    // Visibility and enabled state.
    bool const fits = text_fits();
    bool const can = can_build();
    review_button.setEnabled(fits && usable());
    account_button.setEnabled(standalone && !busy);
    stop_waiting.setVisible(busy);
    stop_waiting.setEnabled(true);
    bool const simple = review && !review->simplified_prompt.empty() && !busy;
    use_simplified.setVisible(simple);
    use_simplified.setEnabled(simple);
    keep_editing.setVisible(advice && !busy);
    keep_editing.setEnabled(advice && !busy);
    connect_tone3000.setVisible(tone_wait && busy);
    connect_tone3000.setEnabled(connect_tone3000.isVisible() && !tone_cancelled);
    skip_tone3000.setVisible(tone_wait && !tone_wait->wait.wait_id.empty() && busy);
    skip_tone3000.setEnabled(skip_tone3000.isVisible() && !tone_cancelled);
    publish_button.setVisible(is(P::generated));
    publish_button.setEnabled(publish_button.isVisible() && can);
    install_button.setVisible(is(P::published) || (is(P::installed) && !view->effect));
    install_button.setEnabled(install_button.isVisible() && can);
    add_to_board.setVisible(is(P::installed) && view->effect.has_value());
    add_to_board.setEnabled(add_to_board.isVisible() && can);
    generate_button.setVisible(!publish_button.isVisible() && !install_button.isVisible() && !add_to_board.isVisible());
    generate_button.setEnabled(fits && can && !needs_resume && (!phase || is(P::ready)));
    resume_draft.setEnabled(can);
    my_builds.setEnabled(can);
    new_effect_button.setEnabled(can && (is(P::generated) || is(P::failed) || is(P::published) || is(P::installed)));
    finish.setVisible(!phase);
    finish.setEnabled(!busy);
    finish_label.setVisible(!phase || is(P::ready));
    prompt.setEnabled(!busy);
    for (auto& starter : starters) starter.setEnabled(!busy);

    bool const details_now = review.has_value() || phase.has_value() || building;
    int const signature = (stop_waiting.isVisible() ? 1 : 0) | (use_simplified.isVisible() ? 2 : 0) |
                          (keep_editing.isVisible() ? 4 : 0) | (connect_tone3000.isVisible() ? 8 : 0) |
                          (skip_tone3000.isVisible() ? 16 : 0) | (finish.isVisible() ? 32 : 0) |
                          (new_effect_button.isEnabled() ? 64 : 0) |
                          ((generate_button.isVisible() || !standalone) ? 128 : 0);
    if (details_now != show_details || signature != layout_signature) {
        show_details = details_now;
        layout_signature = signature;
        resized();
    }
    repaint();
}

}  // namespace orvex::plugin
