// The editor's one overlay: the confirmation presenter's single answer per request, the
// card's layout and re-centring, the board actions sheet, the audio drawer's dismissal and
// the stage notice's change report.

#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "orvex_desktop_assets.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using editor_test::EditorBehaviour;

// The button checks add up, so 3 gives Load, Cancel and Later, and 0 gives none. Order carries the
// meaning: the card takes the first button as accept and the second as cancel. Each withButton
// returns a changed copy, hence the reassignment.
juce::MessageBoxOptions question(int buttons = 2) {
    auto options = juce::MessageBoxOptions().withTitle("Load preset?").withMessage("Replace the current Pedalboard?");
    if (buttons >= 1) options = options.withButton("Load");
    if (buttons >= 2) options = options.withButton("Cancel");
    if (buttons >= 3) options = options.withButton("Later");
    return options;
}

// Hands the key straight to the overlay, so keyboard focus plays no part. An overlay must be
// showing, because the pointer is used without a null check.
bool press_escape(Editor& editor) {
    return editor.current_overlay()->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
}

class EditorOverlays : public EditorBehaviour {
protected:
    void SetUp() override {
        EditorBehaviour::SetUp();
        open(juce::AudioProcessor::wrapperType_Standalone);
    }
    // Asks a question and records every answer it gets.
    void ask(std::vector<int>& answers, int buttons = 2) {
        // The callback holds a reference to the caller's vector, so that vector has to outlive any
        // answer still pending. Keeping every code, not just the last one, lets a test see a
        // duplicate answer.
        editor->present(question(buttons), [&answers](int code) { answers.push_back(code); });
    }
    // Null means either that no overlay is up or that the overlay holds something other than a
    // confirmation, such as the board actions sheet.
    EditorConfirmation* confirmation() {
        auto* o = editor->current_overlay();
        return o ? dynamic_cast<EditorConfirmation*>(o->content()) : nullptr;
    }
    bool escape() { return press_escape(*editor); }
};

TEST_F(EditorOverlays, a_confirmation_is_620_by_302_centred_with_its_parts_laid_out) {
    std::vector<int> answers;
    ask(answers);
    auto* box = confirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getComponentID(), "editor-confirmation");
    EXPECT_EQ(box->getTitle(), "Load preset?");
    EXPECT_EQ(box->getWidth(), 620);
    EXPECT_EQ(box->getHeight(), 302);
    // The card is centred in the 990 by 680 editor inside a margin of 20 on each side: x is 330 /
    // 2 + 20 = 185 and y is 338 / 2 + 20 = 189.
    EXPECT_EQ(box->getX(), (990 - 40 - 620) / 2 + 20);
    EXPECT_EQ(box->getY(), (680 - 40 - 302) / 2 + 20);
    // The parts keep 22 from the card's edges: the title is 620 - 44 = 576 wide, and accept ends
    // at 378 + 220 = 598 and 240 + 40 = 280. The message starts 8 under the title and ends 8 above
    // the buttons.
    EXPECT_EQ(box->title_label().getBounds(), juce::Rectangle<int>(22, 22, 576, 36));
    EXPECT_EQ(box->accept_button().getBounds(), juce::Rectangle<int>(378, 240, 220, 40));
    EXPECT_EQ(box->cancel_button().getBounds(), juce::Rectangle<int>(262, 240, 112, 40));
    EXPECT_EQ(box->message_box().getBounds(), juce::Rectangle<int>(22, 66, 576, 166));
    EXPECT_TRUE(box->message_box().isReadOnly());
    EXPECT_EQ(box->accept_button().getButtonText(), "Load");
    EXPECT_TRUE(box->cancel_button().isVisible());
}

// The first decision wins. Accept gives 1, while cancel, Escape and being replaced by another
// overlay give 0, and whatever follows a decision neither changes it nor adds a second answer.
TEST_F(EditorOverlays, each_request_is_answered_exactly_once) {
    struct Case {
        char const* name;
        std::function<void(Editor&, EditorConfirmation&)> act;
        std::vector<int> answers;
    };
    std::vector<Case> const cases = {
        {"accept", [](Editor&, EditorConfirmation& b) { b.accept_button().onClick(); }, {1}},
        {"cancel", [](Editor&, EditorConfirmation& b) { b.cancel_button().onClick(); }, {0}},
        {"escape", [](Editor& e, EditorConfirmation&) { EXPECT_TRUE(press_escape(e)); }, {0}},
        {"accept then escape before the dismissal ran",
         [](Editor& e, EditorConfirmation& b) {
             // The click records the choice but leaves the card up until the deferred dismissal
             // runs, so there is still an overlay for Escape to reach. The expected answer stays
             // 1.
             b.accept_button().onClick();
             press_escape(e);
         },
         {1}},
        {"replaced by another overlay",
         [](Editor& e, EditorConfirmation&) { e.present_overlay(std::make_unique<juce::Component>(), {}); },
         {0}},
        {"replaced after accept",
         [](Editor& e, EditorConfirmation& b) {
             b.accept_button().onClick();
             e.present_overlay(std::make_unique<juce::Component>(), {});
         },
         {1}},
        {"cancel, then replaced",
         [](Editor& e, EditorConfirmation& b) {
             b.cancel_button().onClick();
             e.present_overlay(std::make_unique<juce::Component>(), {});
         },
         {0}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> answers;
        ask(answers);
        auto* box = confirmation();
        ASSERT_NE(box, nullptr);
        // Calls onClick or the key handler directly, so the whole action has run by the time the
        // next line looks at the answers.
        c.act(*editor, *box);
        EXPECT_TRUE(answers.empty());  // never inside the click or key handler
        editor_test::settle();
        // The second settle gives a late duplicate the chance to arrive. The whole vector is
        // compared, so {1, 0} would fail where {1} is expected.
        editor_test::settle();
        EXPECT_EQ(answers, c.answers);
        // The replacing cases leave their plain component on screen. It has to go before the next
        // round, which needs its own question to be the one showing.
        if (editor->current_overlay() != nullptr) editor->dismiss_overlay({});
        editor_test::settle();
        ASSERT_EQ(editor->current_overlay(), nullptr);
    }
}

TEST_F(EditorOverlays, a_second_request_is_answered_0_at_once_and_the_first_stays) {
    std::vector<int> first, second;
    ask(first);
    auto* shown = confirmation();
    ask(second);
    // There is no settle before this check: a refusal is answered inside present() itself, unlike
    // a click, whose answer comes later.
    EXPECT_EQ(second, std::vector<int>{0});
    // Comparing pointers proves that the very same card is still up, not a new one with equal
    // text.
    EXPECT_EQ(confirmation(), shown);
    shown->accept_button().onClick();
    editor_test::settle();
    EXPECT_EQ(first, std::vector<int>{1});
}

TEST_F(EditorOverlays, a_request_that_arrives_while_the_answered_one_closes_is_shown_after_it) {
    // The user answers; before the deferred dismissal has run, the next question arrives
    // (a background result, the answer's own follow-up posted earlier). It is neither
    // refused nor lost: it shows once the answered card has gone.
    std::vector<int> first, second;
    ask(first);
    confirmation()->accept_button().onClick();
    ask(second);
    // An empty list here tells a waiting request from a refused one, which would already hold 0.
    EXPECT_TRUE(second.empty());
    editor_test::settle();
    EXPECT_EQ(first, std::vector<int>{1});
    // One settle both delivers the first answer and brings up the waiting card, so confirmation()
    // now returns the second question.
    ASSERT_NE(confirmation(), nullptr);
    EXPECT_TRUE(second.empty());
    confirmation()->cancel_button().onClick();
    editor_test::settle();
    EXPECT_EQ(second, std::vector<int>{0});
    EXPECT_EQ(editor->current_overlay(), nullptr);

    // The same for the editor's own sheets: the board actions open behind a closing card.
    ask(first);
    // The vector is reused, so this 0 lands behind the 1 from the first question and the final
    // list is {1, 0}.
    confirmation()->cancel_button().onClick();
    editor->open_board_actions();
    editor_test::settle();
    ASSERT_NE(editor->current_overlay(), nullptr);
    EXPECT_EQ(editor->current_overlay()->content()->getComponentID(), "board-actions-panel");
    EXPECT_EQ(first, (std::vector<int>{1, 0}));
}

TEST_F(EditorOverlays, one_button_shows_only_accept_and_a_third_is_never_offered) {
    for (int buttons : {0, 1, 3}) {
        SCOPED_TRACE(buttons);
        std::vector<int> answers;
        ask(answers, buttons);
        auto* box = confirmation();
        ASSERT_NE(box, nullptr);
        // With 0 or 1 buttons there is no cancel to show. With 3 the card looks the same as with
        // 2, and "Later" does not appear.
        EXPECT_EQ(box->cancel_button().isVisible(), buttons >= 2);
        EXPECT_EQ(box->accept_button().getButtonText(), buttons == 0 ? "" : "Load");
        // Escape still means 0 when the cancel button is hidden, so a one-button message can be
        // closed without accepting it.
        escape();
        editor_test::settle();
        EXPECT_EQ(answers, std::vector<int>{0});
    }
}

TEST_F(EditorOverlays, a_confirmation_unanswered_when_the_editor_closes_calls_nothing) {
    std::vector<int> answers;
    ask(answers);
    // Destroys the editor with the question still open. The callback is dropped, not called with
    // 0, because whatever it refers to may be going away along with the editor.
    editor.reset();
    editor_test::settle();
    EXPECT_TRUE(answers.empty());
}

TEST_F(EditorOverlays, the_card_shrinks_with_the_editor_and_follows_its_content) {
    auto content = std::make_unique<juce::Component>();
    content->setSize(600, 400);
    // Ownership moves to the overlay on the next line. The raw pointer stays usable for as long as
    // that overlay keeps the content.
    auto* raw = content.get();
    editor->present_overlay(std::move(content), {});
    auto* overlay = editor->current_overlay();
    editor->setSize(780, 620);
    EXPECT_EQ(overlay->getBounds(), editor->getLocalBounds());
    // The overlay follows the editor's new size and centres the content again: (780 - 600) / 2 =
    // 90 and (620 - 400) / 2 = 110.
    EXPECT_EQ(raw->getBounds(), juce::Rectangle<int>(90, 110, 600, 400));
    overlay->setSize(500, 300);  // smaller than the content plus 40
    // With too little room the content gets what is left inside the margin of 20: 500 - 40 = 460
    // by 300 - 40 = 260.
    EXPECT_EQ(raw->getBounds(), juce::Rectangle<int>(20, 20, 460, 260));
    overlay->setSize(780, 620);
    EXPECT_EQ(raw->getBounds(), juce::Rectangle<int>(90, 110, 600, 400));  // the wish outlives the shrink
    // A resize made by the content itself becomes the new preferred size, whereas the overlay's
    // own shrinking above did not. It is centred at once: (780 - 300) / 2 = 240 and (620 - 200) /
    // 2 = 210.
    raw->setSize(300, 200);
    EXPECT_EQ(raw->getBounds(), juce::Rectangle<int>(240, 210, 300, 200));
    EXPECT_EQ(overlay->preferred(), juce::Rectangle<int>(0, 0, 300, 200));
}

TEST_F(EditorOverlays, board_actions_enable_by_history_and_busy_state_and_act_after_closing) {
    set_board({effect_node("a", '1')});
    editor->open_board_actions();
    auto* panel = editor->current_overlay()->content();
    ASSERT_EQ(panel->getComponentID(), "board-actions-panel");
    EXPECT_EQ(panel->getWidth(), 494);
    EXPECT_EQ(panel->getHeight(), 237);
    // Captures panel by reference, so after panel is reassigned below, the same lambda searches
    // the newly opened sheet. A missing id or a component that is not a button gives null.
    auto child = [&](char const* cid) { return dynamic_cast<juce::Button*>(editor_test::find_id(*panel, cid)); };
    struct Place {
        char const* id;
        juce::Rectangle<int> bounds;
        bool enabled;
    };
    // Two columns of 221 with a gap of 8 fill the width between margins of 22: 22 + 221 + 8 = 251,
    // and 251 + 221 = 472 = 494 - 22. Rows start 45 apart. Undo and redo are off because the board
    // has no history yet.
    for (auto const& p : {Place{"board-action-done", {390, 22, 82, 36}, true},
                          Place{"board-action-save", {22, 72, 221, 40}, true},
                          Place{"board-action-load", {251, 72, 221, 40}, true},
                          Place{"board-action-rename", {22, 117, 221, 40}, true},
                          Place{"board-action-builder", {251, 117, 221, 40}, true},
                          Place{"board-action-undo", {22, 162, 221, 40}, false},
                          Place{"board-action-redo", {251, 162, 221, 40}, false}}) {
        SCOPED_TRACE(p.id);
        ASSERT_NE(child(p.id), nullptr);
        EXPECT_EQ(child(p.id)->getBounds(), p.bounds);
        EXPECT_EQ(child(p.id)->isEnabled(), p.enabled);
    }
    // Escape closes it like Done, without an action.
    escape();
    editor_test::settle();
    EXPECT_EQ(editor->current_overlay(), nullptr);
    EXPECT_EQ(editor->page(), EditorPage::board);

    // With an undo step, and while My Presets is busy.
    ASSERT_FALSE(editor->board_editing().append(effect_node("b", '2'), "").empty());
    // The refresh is not settled before the sheet opens, so the sheet is built while the presets
    // are busy. That turns off save and load but leaves undo alone.
    editor->refresh_presets(false);
    editor->open_board_actions();
    panel = editor->current_overlay()->content();
    EXPECT_TRUE(child("board-action-undo")->isEnabled());
    EXPECT_FALSE(child("board-action-redo")->isEnabled());
    EXPECT_FALSE(child("board-action-save")->isEnabled());
    EXPECT_FALSE(child("board-action-load")->isEnabled());
    editor->dismiss_overlay({});
    // Waits for the refresh as well as the dismissal, so the next sheet opens with the presets
    // idle and no card still closing.
    ASSERT_TRUE(editor_test::settle_until([&] { return !editor->presets().is_busy() && !editor->current_overlay(); }));

    // "Load preset" closes the sheet first, then shows My Presets.
    editor->open_board_actions();
    panel = editor->current_overlay()->content();
    child("board-action-load")->onClick();
    // Right after the click the page has not changed. The action runs once the sheet has closed,
    // so the page switch shows up only after settling.
    EXPECT_EQ(editor->page(), EditorPage::board);
    editor_test::settle();
    EXPECT_EQ(editor->current_overlay(), nullptr);
    EXPECT_EQ(editor->page(), EditorPage::my_presets);

    // A second sheet is not opened over an overlay.
    editor->open_board_actions();
    auto* first = editor->current_overlay();
    editor->open_board_actions();
    EXPECT_EQ(editor->current_overlay(), first);
}

TEST_F(EditorOverlays, the_audio_drawer_closes_on_a_click_outside_its_card_and_on_escape) {
    editor->setVisible(true);
    auto& drawer = editor->drawer();
    editor->set_audio_drawer_open(true, nullptr);
    ASSERT_TRUE(drawer.isVisible());
    // Builds the mouse event by hand and passes it to mouseDown. The drawer is both the event's
    // component and its originator, so the point is in the drawer's own coordinates.
    auto click = [&](juce::Point<float> at) {
        juce::MouseEvent const e(juce::Desktop::getInstance().getMainMouseSource(), at, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                 &drawer, &drawer, juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 1, false);
        drawer.mouseDown(e);
    };
    click(drawer.panel().getCentre().toFloat());
    EXPECT_TRUE(drawer.isVisible());
    // The point (2, 2) lies outside the card, which keeps at least 14 from the drawer's left edge.
    click({2.0f, 2.0f});
    EXPECT_FALSE(drawer.isVisible());

    editor->set_audio_drawer_open(true, nullptr);
    EXPECT_TRUE(drawer.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    EXPECT_FALSE(drawer.isVisible());

    // A confirmation closes the drawer first.
    editor->set_audio_drawer_open(true, nullptr);
    std::vector<int> answers;
    ask(answers);
    // Checked without settling: present() closes the drawer before it returns.
    EXPECT_FALSE(drawer.isVisible());
}

// The drawer: its card and dim, its heading, and where its controls sit under the "Audio"
// button (the editor's own size and a narrow one, with and without the device buttons).
TEST_F(EditorOverlays, the_audio_drawer_is_a_dimmed_card_with_a_levels_heading_laid_out_under_the_audio_button) {
    editor->setVisible(true);
    auto& drawer = editor->drawer();
    EXPECT_EQ(drawer.title().getProperties()["orvex-glyph"].toString(), "levels");
    // The tint is compared as a 64-bit integer because an opaque ARGB value such as 0xff3bbf99 is
    // too large for a signed 32-bit int.
    EXPECT_EQ(static_cast<juce::int64>(drawer.title().getProperties()["orvex-tint"]), juce::int64{0xff3bbf99});
    auto* audio = editor_test::find_id(*editor, "board-audio-status");
    auto* done = editor_test::find_id(drawer, "close-audio-drawer");
    auto* details = editor_test::find_id(drawer, "open-audio-details");
    auto* bypass = editor_test::find_id(drawer, "master-bypass");
    auto* start = editor_test::find_id(drawer, "audio-device-toggle");
    auto* settings = editor_test::find_id(drawer, "audio-device-settings");
    ASSERT_TRUE(audio && done && details && bypass && start && settings);
    struct Case {
        int width;
        bool device_buttons;
    };
    for (auto const c : {Case{990, false}, Case{990, true}, Case{420, true}}) {
        SCOPED_TRACE(juce::String(c.width) + (c.device_buttons ? " with device buttons" : ""));
        // Closes the drawer before changing the actions and the width, so each case is measured
        // after a fresh opening and does not inherit the previous layout.
        editor->set_audio_drawer_open(false, nullptr);
        if (c.device_buttons) editor->set_device_audio_actions([] {}, [] {});
        else editor->set_device_audio_actions({}, {});
        editor->setSize(c.width, 680);
        editor->set_audio_drawer_open(true, nullptr);
        ASSERT_TRUE(drawer.isVisible());
        auto const b = audio->getBounds();  // in the editor, as in the drawer (both at the editor's origin)
        int const W = drawer.getWidth(), H = drawer.getHeight();
        // The card leaves 14 on each side and stops growing at 700: a width of 990 gives 700, and
        // 420 gives 392.
        int const e = std::min(W - 28, 700);
        // The card's right edge lines up with the Audio button's, within those side margins. At a
        // width of 420 both limits are 406, so the button's position no longer matters. The inner
        // max keeps the upper limit from falling below the lower one, which std::clamp requires.
        int const right = std::clamp(b.getRight(), e + 14, std::max(e + 14, W - 14));
        int const x = right - e, h = std::min(H - b.getBottom(), 274);
        EXPECT_EQ(drawer.panel(), juce::Rectangle<int>(x, b.getBottom() + 7, e, h - 20));
        EXPECT_GE(drawer.panel().getX(), 14);
        EXPECT_LE(drawer.panel().getRight(), W - 14);
        int const ix = x + 16, r = std::max(e, 32) - 32, rh = std::min(std::max(h - 44, 0), 34);
        int const top = b.getBottom() + 21;
        EXPECT_EQ(done->getBounds(), juce::Rectangle<int>(x + std::max(e, 32) - std::min(r, 70) - 15, top, std::min(r, 70) - 2, rh - 4));
        // A is the heading's width, and the buttons are taken from its right end in turn. At 990
        // it goes 668 - 70 = 598, then 470, then 358. At 420 it goes 360 - 70 = 290, then 162,
        // then 50.
        int A = r - std::min(r, 70);
        if (c.device_buttons) {
            int const s1 = std::min(A, 128);
            EXPECT_EQ(settings->getBounds(), juce::Rectangle<int>(ix + A - s1 + 2, top, s1 - 4, rh - 4));
            A -= s1;
            int const s2 = std::min(A, 112);
            EXPECT_EQ(start->getBounds(), juce::Rectangle<int>(ix + A - s2 + 2, top, s2 - 4, rh - 4));
            A -= s2;
        }
        EXPECT_FALSE(settings->isVisible() != c.device_buttons);
        EXPECT_EQ(drawer.title().getBounds(), juce::Rectangle<int>(ix, b.getBottom() + 19, A, rh));
        int const rest = std::max(h - 44, 0) - rh, g8 = std::min(rest, 8);
        int const row_h = std::min(rest - g8, 30);
        // The bypass row sits at the bottom of the space left under the header. With the full h of
        // 274, rest is 196, the gap 8 and the row 30 high, so it starts at top + 34 + 8 + 188 - 30
        // = top + 200.
        int const row_y = top + rh + g8 + (rest - g8) - row_h;
        EXPECT_EQ(bypass->getBounds(), juce::Rectangle<int>(ix, row_y, std::min(r, 150), row_h));
        EXPECT_EQ(details->getY(), row_y + row_h / 2 - 13);
        EXPECT_EQ(details->getWidth(), 124);
    }

    // The dim over the editor and the card: 0xfa272324 over the dim, a hairline of white at 0.13.
    juce::Image image(juce::Image::ARGB, drawer.getWidth(), drawer.getHeight(), true);
    juce::Colour const background(0xff1c191a);
    {
        // The inner scope ends the Graphics object, and with it the drawing, before any pixel is
        // read.
        juce::Graphics g(image);
        g.fillAll(background);
        // Calls paint alone, so the child controls are not drawn and the pixel at the card's
        // centre shows the bare card colour.
        drawer.paint(g);
    }
    // The expected colours are blended in the order the drawer paints them: the dim over the
    // background, then the nearly opaque card over the dim.
    auto const dim = background.overlaidWith(juce::Colours::black.withAlpha(0.28f));
    auto const card = dim.overlaidWith(juce::Colour(0xfa272324));
    // Allows a difference of 2 per channel, since blending in 8-bit colour rounds.
    auto near = [](juce::Colour a, juce::Colour b) {
        return std::abs(a.getRed() - b.getRed()) <= 2 && std::abs(a.getGreen() - b.getGreen()) <= 2 &&
               std::abs(a.getBlue() - b.getBlue()) <= 2;
    };
    auto const p = drawer.panel();
    EXPECT_TRUE(near(image.getPixelAt(2, 2), dim)) << image.getPixelAt(2, 2).toDisplayString(true);
    EXPECT_TRUE(near(image.getPixelAt(p.getCentreX(), p.getCentreY()), card))
        << image.getPixelAt(p.getCentreX(), p.getCentreY()).toDisplayString(true);
    auto const edge = image.getPixelAt(p.getCentreX(), p.getY());  // the hairline brightens the card's top
    EXPECT_GT(edge.getBrightness(), card.getBrightness() + 0.02f) << edge.toDisplayString(true);
    auto const below = image.getPixelAt(p.getCentreX(), std::min(p.getBottom() + 6, drawer.getHeight() - 1));
    EXPECT_LT(below.getBrightness(), dim.getBrightness()) << "the card's shadow falls below it";
}

TEST(EditorWidgets, the_tab_icons_are_the_glyphs_of_the_embedded_typeface_and_the_builder_has_its_sparkles) {
    editor_test::without_display();
    // These tests have no fixture, so each one sets up JUCE's GUI state itself and keeps it alive
    // for longer than the fonts and components it creates.
    juce::ScopedJuceInitialiser_GUI gui;
    auto const face = juce::Typeface::createSystemTypefaceFor(OrvexDesktopAssets::MobileIcons_ttf,
                                                              static_cast<std::size_t>(OrvexDesktopAssets::MobileIcons_ttfSize));
    ASSERT_NE(face, nullptr);
    juce::Font font(face);
    // The paths are compared below as exact text, so the height has to match the one the icons
    // were made with. Any scaling or offset would make the strings differ.
    font.setHeight(24.0f);
    auto glyph = [&](char const* text) {
        juce::GlyphArrangement g;
        g.addLineOfText(font, text, 0.0f, 0.0f);
        juce::Path p;
        g.createPath(p);
        return p;
    };
    struct Case {
        int kind;
        char const* character;
    };
    // Kinds 2 and 7 deliberately expect the same character, so the checks that icons differ cover
    // just kinds 0, 1 and 2.
    for (auto const c : {Case{0, "3"}, Case{1, "2"}, Case{2, "5"}, Case{7, "5"}}) {
        SCOPED_TRACE(c.kind);
        auto const icon = mobile_icon(c.kind);
        EXPECT_FALSE(icon.isEmpty());
        EXPECT_EQ(icon.toString(), glyph(c.character).toString());
        EXPECT_LE(icon.getBounds().getHeight(), 24.0f);
    }
    EXPECT_NE(mobile_icon(0).toString(), mobile_icon(1).toString());
    EXPECT_NE(mobile_icon(1).toString(), mobile_icon(2).toString());
    auto const stars = builder_shortcut_icon();
    ASSERT_NE(stars, nullptr);
    EXPECT_FALSE(stars->getDrawableBounds().isEmpty());
}

TEST(StageNoticeSay, reports_a_change_and_always_takes_the_new_action) {
    editor_test::without_display();
    juce::ScopedJuceInitialiser_GUI gui;
    StageNotice notice;
    int first = 0, second = 0;
    EXPECT_TRUE(notice.say("Engine ready", "Details", false, [&] { ++first; }));
    // The same text, action label and flag count as no change, so the result is false, yet the
    // callback is still replaced. The click below therefore raises second and leaves first at 0.
    EXPECT_FALSE(notice.say("Engine ready", "Details", false, [&] { ++second; }));
    notice.clicked();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(notice.getDescription(), "Click to: Details");
    // The attention flag alone is enough to count as a change. So is the emptied action label on
    // the next call, which also clears the description.
    EXPECT_TRUE(notice.say("Engine ready", "Details", true, {}));
    EXPECT_TRUE(notice.say("Engine ready", "", true, {}));
    EXPECT_EQ(notice.getDescription(), "");
}

}  // namespace
}  // namespace orvex::plugin

namespace orvex::plugin {
namespace {

// A template keeps the concrete type, because juce::Button declares paintButton protected and the
// call must go through the derived class. The image starts fully transparent, so alpha above 0
// means that something was painted there.
template <class Button>
juce::Image paint(Button& button, int w, int h) {
    button.setSize(w, h);
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    button.paintButton(g, false, false);
    return image;
}

TEST(EditorWidgets, a_settings_row_is_square_and_separated_where_it_joins_its_neighbours) {
    editor_test::without_display();
    juce::ScopedJuceInitialiser_GUI gui;
    struct Case {
        char const* row;
        bool top_corner_filled;
        bool separator;
    };
    for (auto const& c : {Case{"only", false, false}, Case{"first", false, true}, Case{"middle", true, true},
                          Case{"last", true, false}}) {
        SCOPED_TRACE(c.row);
        SettingsLink link("", "");
        link.getProperties().set("orvex-row", c.row);
        auto const image = paint(link, 300, 50);
        // A rounded corner leaves pixel (1, 1) clear and a square one covers it. The top is square
        // for the middle and last rows, which have a neighbour above.
        EXPECT_EQ(image.getPixelAt(1, 1).getAlpha() > 0, c.top_corner_filled);
        // The separator lies on the bottom line of the 50 high row and adds to the alpha of the
        // row's own fill, which is sampled at mid height.
        EXPECT_EQ(image.getPixelAt(150, 49).getAlpha() > image.getPixelAt(150, 25).getAlpha(), c.separator);
        // The separator starts 18 in without a glyph.
        if (c.separator) {
            EXPECT_EQ(image.getPixelAt(10, 49).getAlpha(), image.getPixelAt(10, 25).getAlpha());
        }
    }
}

TEST(EditorWidgets, a_stage_notice_with_the_attention_flag_has_an_amber_dot) {
    editor_test::without_display();
    juce::ScopedJuceInitialiser_GUI gui;
    for (bool attention : {false, true}) {
        StageNotice notice;
        notice.say("Engine ready", "", attention, {});
        auto const image = paint(notice, 240, 34);
        auto const dot = image.getPixelAt(21, 17);
        // Amber has more red than blue. Comparing with the flag tests both ways: the dot must not
        // look amber when attention is off.
        EXPECT_EQ(dot.getRed() > dot.getBlue(), attention) << dot.toDisplayString(true);
    }
}

// The first and last columns holding any ink.
std::pair<int, int> ink_columns(juce::Image const& image) {
    // These starting values give {width, -1} for a blank image, so first > last marks the absence
    // of ink. Callers need to check that before using the span.
    int first = image.getWidth(), last = -1;
    for (int x = 0; x < image.getWidth(); ++x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt(x, y).getAlpha() > 0) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

TEST(EditorWidgets, a_tab_narrower_than_96_shows_only_its_icon_centred_and_a_selected_tab_is_a_filled_pill) {
    editor_test::without_display();
    juce::ScopedJuceInitialiser_GUI gui;
    struct Case {
        int width;
        bool selected;
        bool labelled;
    };
    for (auto const& c : {Case{95, false, false}, Case{96, false, true}, Case{200, false, true}, Case{95, true, false}}) {
        SCOPED_TRACE(c.width);
        MobileTab tab("Pedalboard", mobile_icon(0));
        tab.setToggleState(c.selected, juce::dontSendNotification);
        auto const image = paint(tab, c.width, 44);
        // Pill height 40: font 16, an icon 20.8 wide in a row from y 11 to 33.
        EXPECT_EQ(image.getPixelAt(c.width / 2, 4).getAlpha() > 0, c.selected);
        // The filled pill would count as ink across the tab, so the span of the icon and label can
        // be measured only on unselected tabs.
        if (c.selected) continue;
        auto const [first, last] = ink_columns(image);
        ASSERT_LE(first, last);
        if (c.labelled) {
            EXPECT_GT(last - first, 40);
        } else {
            // The icon alone is 20.8 wide, hence at most 21 between its outer columns. A span
            // above 40 in the other branch needs the label as well.
            EXPECT_LE(last - first, 21);
            EXPECT_NEAR((first + last) / 2.0, c.width / 2.0, 1.5);
        }
    }
}

TEST(EditorWidgets, the_builder_shortcut_is_a_blue_to_violet_circle_with_a_halo_only_when_active) {
    editor_test::without_display();
    juce::ScopedJuceInitialiser_GUI gui;
    BuilderShortcut shortcut("Preset Builder");
    auto const image = paint(shortcut, 48, 48);
    auto const top_left = image.getPixelAt(12, 12), bottom_right = image.getPixelAt(36, 36);
    // Both samples lie on the circle's diagonal, 12 in from opposite corners. Red rises along it
    // as the blue turns to violet.
    EXPECT_LT(top_left.getRed(), bottom_right.getRed());
    EXPECT_EQ(image.getPixelAt(2, 24).getAlpha(), 0);
    shortcut.setToggleState(true, juce::dontSendNotification);
    // The button is painted again because the first image is a snapshot from before the toggle.
    // Ink this close to the left edge comes from the halo.
    EXPECT_GT(paint(shortcut, 48, 48).getPixelAt(3, 24).getAlpha(), 0);
}

}  // namespace
}  // namespace orvex::plugin
