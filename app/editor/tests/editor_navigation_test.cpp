// The editor's page operations: return pages of the builders and TONE3000, the impulse
// response rules of a category, the preset builder's busy state, the page hooks by wrapper
// and sign-in state, the chain's scrolling and edge fades, and the settings rows.

#include "app/backend/account.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/transport.hpp"
#include "app/editor/tests/editor_behaviour_fixture.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using editor_test::EditorBehaviour;

// Helpers for a standalone editor and for a board of a chosen length, with short access to the
// chain's viewport and cards.
class EditorNavigation : public EditorBehaviour {
protected:
    void open_standalone() { open(juce::AudioProcessor::wrapperType_Standalone); }
    // Ids are unique (p0, p1 and so on) while the letter cycles through a to f, so p6 shares its
    // letter with p0. The explicit resized() lays the chain out now, since the tests read card
    // positions straight afterwards.
    void board_of(int pedals) {
        std::vector<pedalboard::Node> nodes;
        for (int i = 0; i < pedals; ++i)
            nodes.push_back(effect_node("p" + std::to_string(i), static_cast<char>('a' + i % 6)));
        set_board(nodes);
        editor->setVisible(true);
        editor->resized();
    }
    juce::Viewport& chain() { return editor->chain_view(); }
    PedalCard& card(std::size_t i) { return *editor->cards()[i]; }
};

// A builder's return page is the page that was showing when it was opened. Opening it again while
// it shows must not change that, or its way back would lead to itself.
TEST_F(EditorNavigation, builders_and_tone3000_remember_where_they_were_opened_from) {
    open_standalone();
    editor->show_page(EditorPage::settings);
    editor->open_builder(std::nullopt);
    EXPECT_EQ(editor->page(), EditorPage::fx_builder);
    EXPECT_EQ(editor->fx_builder_return_page(), EditorPage::settings);

    // Already on the FX builder: nothing happens, and an offer is dropped.
    backend::PresetFxHandoffOffer offer;
    editor->open_builder(offer);
    EXPECT_FALSE(editor->fx_builder().offered.has_value());
    EXPECT_EQ(editor->fx_builder_return_page(), EditorPage::settings);

    // Leaving the FX builder first makes the next call a real opening, so this time the offer is
    // kept and the return page moves from settings to my_presets.
    editor->show_page(EditorPage::my_presets);
    editor->open_builder(offer);
    EXPECT_TRUE(editor->fx_builder().offered.has_value());
    EXPECT_EQ(editor->fx_builder_return_page(), EditorPage::my_presets);

    editor->open_preset_builder();
    EXPECT_EQ(editor->page(), EditorPage::preset_builder);
    EXPECT_EQ(editor->preset_builder_return_page(), EditorPage::fx_builder);
    // A second call on the same page: the return page stays fx_builder instead of becoming
    // preset_builder.
    editor->open_preset_builder();
    EXPECT_EQ(editor->preset_builder_return_page(), EditorPage::fx_builder);

    editor->open_tone3000(EditorPage::my_models);
    EXPECT_EQ(editor->page(), EditorPage::tone3000);
    EXPECT_EQ(editor->tone3000_return_page(), EditorPage::my_models);
    // Discovery sets its own return page, add_effect, replacing the my_models given to the call
    // above.
    editor->discover_model();
    EXPECT_EQ(editor->tone3000_return_page(), EditorPage::add_effect);
}

// The two pages compare the category name differently. "impulse responses" in lower case leaves
// the models page off impulse responses, yet TONE3000 still looks for them.
TEST_F(EditorNavigation, impulse_responses_switch_the_models_page_exactly_and_tone3000_ignoring_case) {
    struct Case {
        char const* category;
        bool models_ir;
        bool tone3000_ir;
    };
    for (auto const& c : {Case{"Impulse Responses", true, true}, Case{"impulse responses", false, true},
                          Case{"NAM AMP MODELS", false, false}}) {
        SCOPED_TRACE(c.category);
        open_standalone();
        // Selections are planted on both pages so that the empty values checked below can only
        // come from open_category clearing them.
        editor->local_effects().selected_identity = "chosen";
        editor->catalog().selected_identity = "chosen";
        editor->open_category(c.category, EditorPage::local_effects, "");
        EXPECT_EQ(editor->page(), EditorPage::local_effects);
        EXPECT_EQ(editor->models().is_ir(), c.models_ir);
        EXPECT_TRUE(editor->local_effects().selected_identity.empty());
        EXPECT_TRUE(editor->catalog().selected_identity.empty());
        editor->discover_model();
        EXPECT_EQ(editor->tone3000().discovering_impulse_responses(), c.tone3000_ir);
        editor.reset();
    }
}

// Before discovery the TONE3000 page has nowhere to add to. discover_model gives it the library
// under every wrapper, but a hosted session only inside a plug-in; standalone gets null.
TEST_F(EditorNavigation, model_discovery_gives_tone3000_the_library_and_only_a_plugin_its_hosted_session) {
    for (auto type : {juce::AudioProcessor::wrapperType_Standalone, juce::AudioProcessor::wrapperType_VST3,
                      juce::AudioProcessor::wrapperType_AudioUnit}) {
        SCOPED_TRACE(static_cast<int>(type));
        // A processor keeps the wrapper type it was constructed with, so the old one is dropped
        // before opening under the next type.
        processor.reset();
        open(type);
        EXPECT_FALSE(editor->tone3000().direct_add_ready());
        editor->discover_model();
        auto const& page = editor->tone3000();
        EXPECT_TRUE(page.direct_add_ready());
        ASSERT_TRUE(page.direct_add_library().has_value());
        // Compared by data root: the page must write into the same folder the editor's own library
        // uses.
        EXPECT_EQ(page.direct_add_library()->data_root(), LocalEffectLibrary{home.data() / "Effects"}.data_root());
        bool const hosted = type != juce::AudioProcessor::wrapperType_Standalone;
        EXPECT_EQ(page.direct_add_session() != nullptr, hosted);
        if (hosted) {
            // It must be the processor's own session, not merely some session.
            EXPECT_EQ(page.direct_add_session(), processor->hosted_effect_session());
        }
        editor.reset();
    }
}

// Cancelling ends the busy state and reports it. With nothing busy it must leave the status line
// alone, so that a stray cancel does not claim a review was stopped.
TEST_F(EditorNavigation, cancelling_the_builder_plan_says_so_only_when_one_was_busy) {
    open_standalone();
    auto& builder = editor->preset_builder();
    editor->set_builder_plan_busy(true);
    EXPECT_TRUE(builder.preparing);
    editor->cancel_builder_plan();
    EXPECT_FALSE(builder.preparing);
    EXPECT_EQ(builder.status.getText(), "Review canceled. Your Pedalboard is kept.");
    // Emptied so that a message written by the second cancel would show up.
    builder.set_status("");
    editor->cancel_builder_plan();
    EXPECT_EQ(builder.status.getText(), "");
}

// Visits the same five pages under each wrapper while signed out. The only hook expected to act is
// the cloud presets one, once in the standalone editor and not at all in a plug-in.
TEST_F(EditorNavigation, account_bound_page_hooks_run_only_in_the_standalone_application) {
    struct Case {
        juce::AudioProcessor::WrapperType wrapper;
        int cloud_invalidations;  // a signed-out cloud presets page forgets its results
    };
    for (auto const& c : {Case{juce::AudioProcessor::wrapperType_Standalone, 1}, Case{juce::AudioProcessor::wrapperType_VST3, 0},
                          Case{juce::AudioProcessor::wrapperType_AudioUnit, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.wrapper));
        processor.reset();
        open(c.wrapper);
        // Counted from here, so invalidations made while the editor was being opened are left out.
        int const before = editor->cloud_presets().invalidations;
        for (int page : {EditorPage::my_effects, EditorPage::fx_builder, EditorPage::cloud_presets, EditorPage::my_models,
                         EditorPage::preset_builder}) {
            // Going back to the board each time makes every following show_page a change of page.
            editor->show_page(EditorPage::board);
            editor->show_page(page);
        }
        EXPECT_EQ(editor->cloud_presets().invalidations - before, c.cloud_invalidations);
        // Signed out, so the signed-in hooks stay silent.
        EXPECT_EQ(editor->fx_builder().openings, 0);
        EXPECT_EQ(editor->preset_builder().openings, 0);
        EXPECT_EQ(editor->uses_hosted_window_size(), c.wrapper != juce::AudioProcessor::wrapperType_Standalone);
        editor.reset();
    }
}

// Cloud presets shown while the account's own view is signed out: a panel that still thinks
// it is signed in learns of the rejected session; one that knows it is signed out only
// forgets the previous account's cloud results.
TEST_F(EditorNavigation, cloud_presets_signed_out_reject_the_session_only_while_the_panel_still_thinks_it_is_signed_in) {
    // A credential store that never has a login to restore and discards what it is given, so the
    // account stays signed out and the test touches no real store.
    class NothingSaved : public backend::CredentialStore {
    public:
        std::optional<std::string> load() override { return std::nullopt; }
        void save(std::string const&) override {}
        void erase() override {}
    };
    struct Case {
        bool panel_mark;
        int invalidations;
        int account_changes;
    };
    // Both cases forget the cloud results once. Only the panel that still believes it is signed in
    // also reports an account change.
    for (auto const& c : {Case{true, 1, 1}, Case{false, 1, 0}}) {
        SCOPED_TRACE(c.panel_mark);
        auto account = std::make_shared<backend::CustomerAccount>(std::make_shared<NothingSaved>(), backend::https_get);
        ASSERT_FALSE(account->view().signed_in);
        make_processor(juce::AudioProcessor::wrapperType_Standalone);
        editor = std::make_unique<Editor>(*processor, LocalEffectLibrary{home.data() / "Effects"},
                                          Editor::MessageBoxPresenter{}, account, Editor::CompanionOpener{},
                                          Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        auto& panel = editor->account_page();
        // The start-up restore finds nothing saved.
        ASSERT_TRUE(editor_test::settle_until([&] { return !panel.busy; }));
        // Set only after the start-up restore has ended, which could otherwise overwrite the mark.
        // The panel now disagrees with the account in the first case and agrees with it in the
        // second.
        panel.view.signed_in = c.panel_mark;
        panel.view.email = c.panel_mark ? "ann@example.com" : "";
        int changes = 0;
        // The editor's own handler is kept and called from the counting one; replacing it outright
        // would cut off the editor's reaction to the change.
        auto const invalidated = panel.on_account_changed;
        panel.on_account_changed = [&] {
            ++changes;
            if (invalidated) invalidated();
        };
        int const before = editor->cloud_presets().invalidations;
        editor->show_page(EditorPage::cloud_presets);
        EXPECT_EQ(editor->page(), EditorPage::cloud_presets);
        EXPECT_FALSE(panel.view.signed_in);
        // Checks both directions: the rejection text appears when the panel was marked signed in,
        // and must be absent when it was not.
        EXPECT_EQ(panel.status.getText() == "Customer session rejected. Sign in again.", c.panel_mark)
            << panel.status.getText();
        EXPECT_EQ(changes, c.account_changes);
        EXPECT_EQ(editor->cloud_presets().invalidations - before, c.invalidations);
        // The editor refers to the processor, so it is destroyed first.
        editor.reset();
        processor.reset();
    }
}

// A reveal scrolls only as far as needed to bring the card fully into view. It does nothing for a
// pedal that is not selected, for one already visible, or while the cards belong to an older
// board.
TEST_F(EditorNavigation, a_new_pedal_is_revealed_only_when_selected_current_and_cut_off) {
    open_standalone();
    board_of(12);
    // Without overflow there would be nothing to scroll and the checks below would mean nothing.
    ASSERT_GT(chain().getViewedComponent()->getWidth(), chain().getWidth());
    auto const last = editor->cards().size() - 1;
    std::string const last_id = card(last).node.id;

    chain().setViewPosition(0, 0);
    editor->reveal_new_pedal(last_id);  // not the selected pedal
    EXPECT_EQ(chain().getViewPositionX(), 0);

    // open_node selects the pedal. The board page is then shown again and the view put back to 0,
    // so that any movement measured comes from the reveal alone.
    editor->open_node(last_id);
    editor->show_page(EditorPage::board);
    chain().setViewPosition(0, 0);
    editor->reveal_new_pedal(last_id);
    // The card's right edge lands on the view's right edge. With a card ending at 1800 and a view
    // 900 wide, the position becomes 900.
    EXPECT_EQ(chain().getViewPositionX(), card(last).getRight() - chain().getViewWidth());

    // Fully visible already: left alone.
    int const x = chain().getViewPositionX();
    // With the last card flush right, its left neighbour is the pedal taken to be in full view; it
    // is selected here so that visibility alone explains the lack of movement.
    editor->open_node(card(last - 1).node.id);
    editor->show_page(EditorPage::board);
    chain().setViewPosition(x, 0);
    editor->reveal_new_pedal(card(last - 1).node.id);
    EXPECT_EQ(chain().getViewPositionX(), x);

    // Cut off on the left: scrolled to its left edge.
    editor->open_node(card(1).node.id);
    editor->show_page(EditorPage::board);
    chain().setViewPosition(x, 0);
    editor->reveal_new_pedal(card(1).node.id);
    EXPECT_EQ(chain().getViewPositionX(), card(1).getX());

    // The board changed since the view was built: no scroll, though the pedal is the
    // selected one, the board shows and its card is cut off.
    editor->open_node(last_id);
    editor->show_page(EditorPage::board);
    chain().setViewPosition(0, 0);
    // Sets the very same snapshot again. The contents are equal, yet it counts as a board change,
    // and the cards stay out of date until refresh_board.
    ASSERT_TRUE(processor->set_pedalboard(processor->pedalboard_selection().snapshot, false));
    // These two assertions rule out the other reasons for not scrolling, a hidden chain or a card
    // already in view.
    ASSERT_TRUE(chain().isVisible());
    ASSERT_GT(card(last).getRight(), chain().getViewWidth());
    editor->reveal_new_pedal(last_id);
    EXPECT_EQ(chain().getViewPositionX(), 0);
    // Once the view follows the new board, the same call scrolls.
    editor->refresh_board();
    chain().setViewPosition(0, 0);
    editor->reveal_new_pedal(last_id);
    EXPECT_EQ(chain().getViewPositionX(), card(last).getRight() - chain().getViewWidth());
}

// The target is the card's centre less half the view's width. A card at 1600 that is 200 wide, in
// a view 900 wide, gives 1600 + 100 - 450 = 1250. The first card would come out negative and is
// held at 0.
TEST_F(EditorNavigation, centring_puts_the_selected_card_in_the_middle_clamped_at_0) {
    open_standalone();
    board_of(12);
    editor->open_node(card(8).node.id);
    editor->show_page(EditorPage::board);
    editor->center_selected_pedal();
    int const expected = card(8).getX() + card(8).getWidth() / 2 - chain().getWidth() / 2;
    // The minimum allows for the far end: the viewport cannot scroll beyond the content's width
    // less its own.
    EXPECT_EQ(chain().getViewPositionX(), std::min(expected, chain().getViewedComponent()->getWidth() - chain().getViewWidth()));
    editor->open_node(card(0).node.id);
    editor->show_page(EditorPage::board);
    editor->center_selected_pedal();
    EXPECT_EQ(chain().getViewPositionX(), 0);
}

// A fade marks a side on which cards are hidden. One pedal fits and gets none; with twelve, the
// scroll position decides which sides have one.
TEST_F(EditorNavigation, edge_fades_are_drawn_only_where_the_chain_overflows) {
    open_standalone();
    board_of(1);
    EXPECT_FALSE(editor->chain_fades().left);
    EXPECT_FALSE(editor->chain_fades().right);

    board_of(12);
    chain().setViewPosition(0, 0);
    EXPECT_FALSE(editor->chain_fades().left);
    EXPECT_TRUE(editor->chain_fades().right);
    chain().setViewPosition(40, 0);
    EXPECT_TRUE(editor->chain_fades().left);
    EXPECT_TRUE(editor->chain_fades().right);
    // Asks for more than the maximum; the viewport limits it to the right-hand end.
    chain().setViewPosition(chain().getViewedComponent()->getWidth(), 0);  // fully right
    EXPECT_TRUE(editor->chain_fades().left);
    EXPECT_FALSE(editor->chain_fades().right);

    // Each fade is 56 pixels of the editor's background, from alpha 0.94 at the chain's edge
    // to nothing, drawn over the cards.
    auto const over_children = [&] {
        // The image starts transparent and only paintOverChildren draws into it, so every alpha
        // read back comes from the fades and none from cards or background.
        juce::Image image(juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
        juce::Graphics g(image);
        editor->paintOverChildren(g);
        return image;
    };
    auto const area = chain().getBounds();
    int const y = area.getCentreY();
    // Part-way along the chain, so both fades are present in the picture.
    chain().setViewPosition(40, 0);
    auto const both = over_children();
    auto const alpha = [&](int x) { return both.getPixelAt(x, y).getAlpha(); };
    // Alpha is sampled at pixel centres. The first pixel's centre is 0.5 in, leaving 55.5 of 56,
    // so 0.94 * 255 * 55.5 / 56 is about 237.6. At 28 pixels in, 27.5 remain, which gives about
    // 117.7.
    EXPECT_NEAR(alpha(area.getX()), 0.94 * 255 * 55.5 / 56, 3);
    EXPECT_NEAR(alpha(area.getX() + 28), 0.94 * 255 * 27.5 / 56, 4);
    // The last pixel of the fade has half a pixel left, about 2 of 255; the one after it must be
    // untouched.
    EXPECT_LE(alpha(area.getX() + 55), 6);
    EXPECT_EQ(alpha(area.getX() + 56), 0);
    EXPECT_EQ(alpha(area.getCentreX()), 0);
    // The right side mirrors the left: its outermost pixel is at right - 1, so right - 29 matches
    // left + 28 and right - 57 is the first one outside.
    EXPECT_NEAR(alpha(area.getRight() - 1), 0.94 * 255 * 55.5 / 56, 3);
    EXPECT_NEAR(alpha(area.getRight() - 29), 0.94 * 255 * 27.5 / 56, 4);
    EXPECT_EQ(alpha(area.getRight() - 57), 0);
    auto const base = editor->findColour(juce::ResizableWindow::backgroundColourId);
    auto const edge = both.getPixelAt(area.getX(), y);
    // The tolerance of 2 absorbs rounding, as the image stores colours multiplied by their alpha.
    EXPECT_NEAR(edge.getRed(), base.getRed(), 2);
    EXPECT_NEAR(edge.getGreen(), base.getGreen(), 2);
    EXPECT_NEAR(edge.getBlue(), base.getBlue(), 2);
    // Scrolled to the start: only the right fade.
    chain().setViewPosition(0, 0);
    auto const right_only = over_children();
    EXPECT_EQ(right_only.getPixelAt(area.getX(), y).getAlpha(), 0);
    EXPECT_GT(right_only.getPixelAt(area.getRight() - 1, y).getAlpha(), 200);

    // An overlay hides them.
    editor->present_overlay(std::make_unique<juce::Component>(), {});
    EXPECT_FALSE(editor->chain_fades().left);
    EXPECT_EQ(over_children().getPixelAt(area.getRight() - 1, y).getAlpha(), 0);
}

// The rows split the column below the header: (room - 56) / 9 each when the editor listens
// to a MIDI hub (its "MIDI control" row is one more), / 8 without one; "My account" is 16
// taller and 18 pixels follow each group.
TEST_F(EditorNavigation, settings_rows_are_styled_by_their_place_in_the_column) {
    // Worked example: a container 580 high leaves room = 580 - 24 - 44 - 6 = 506, and 506 - 56 =
    // 450. Rows are then 450 / 9 = 50 high with a hub and 450 / 8 = 56 without one.
    for (bool const with_hub : {false, true}) {
        SCOPED_TRACE(with_hub ? "with a MIDI hub" : "without a MIDI hub");
        editor.reset();
        processor.reset();
        make_processor(juce::AudioProcessor::wrapperType_Standalone);
        if (with_hub) {
            hub = std::make_shared<midi::Hub>(juce::File(juce::String((home.home / "midi-v1.json").string())), false,
                                              juce::File());
            // Attached before the editor opens, so the settings page finds the hub when its rows
            // are laid out.
            processor->listen_to_midi(hub);
        }
        open_standalone();
        editor->setSize(990, 680);
        editor->show_page(EditorPage::settings);
        // Keyed by button text, which orders the links alphabetically and not by place; the column
        // is therefore sorted by position further down.
        std::map<juce::String, SettingsLink*> links;
        // Walks the whole component tree and collects only links that are themselves visible, so a
        // row hidden for lack of a hub is not counted.
        std::function<void(juce::Component&)> walk = [&](juce::Component& c) {
            if (auto* l = dynamic_cast<SettingsLink*>(&c); l && l->isVisible()) links[l->getButtonText()] = l;
            for (auto* child : c.getChildren()) walk(*child);
        };
        walk(*editor);
        ASSERT_TRUE(links.count("My account"));
        auto* account = links["My account"];
        EXPECT_EQ(account->getProperties()["orvex-row"].toString(), "only");
        EXPECT_EQ(account->getProperties()["orvex-glyph"].toString(), "person");
        // Both sides are widened to 64 bits because this colour, with its full alpha byte, does
        // not fit a signed 32-bit integer.
        EXPECT_EQ(static_cast<juce::int64>(account->getProperties()["orvex-tint"]), static_cast<juce::int64>(0xff6976f5));
        // Sharing a parent with "My account" is what makes a link part of the column; links
        // elsewhere in the editor are left out.
        std::vector<SettingsLink*> column;
        for (auto const& [text, link] : links)
            if (link != account && link->getParentComponent() == account->getParentComponent()) column.push_back(link);
        // At least three rows are needed for first, middle and last all to occur.
        ASSERT_GE(column.size(), 3u);
        std::sort(column.begin(), column.end(), [](auto* a, auto* b) { return a->getY() < b->getY(); });

        // The column (page units) is the settings container less 12 at the top and bottom;
        // the header row of 44 and a gap of 6 come first (no update status line here).
        auto* container = account->getParentComponent();
        int const room = container->getHeight() - 24 - 44 - 6;
        // Integer division, then a clamp to 36 to 58. The assertions that follow fail if the
        // editor's size ever lets the clamp hide the divisor under test.
        int const h = std::clamp((room - 56) / (with_hub ? 9 : 8), 36, 58);
        ASSERT_GT((room - 56) / 9, 36);  // a size where the divisor, not the clamp, decides
        ASSERT_LT((room - 56) / 8, 58);
        EXPECT_EQ(account->getY(), 12 + 44 + 6);
        EXPECT_EQ(account->getHeight(), h + 16);
        // With rows 50 high, "My account" starts at 62, is 66 tall and ends at 128, so the first
        // row of the column starts at 146.
        EXPECT_EQ(column.front()->getY(), account->getBottom() + 18);
        for (std::size_t i = 0; i < column.size(); ++i) {
            char const* place = i == 0 ? "first" : i + 1 == column.size() ? "last" : "middle";
            EXPECT_EQ(column[i]->getProperties()["orvex-row"].toString(), place) << i;
            EXPECT_EQ(column[i]->getHeight(), h) << i;
            if (i > 0) {
                // Rows within the group touch, with no gap between them.
                EXPECT_EQ(column[i]->getY(), column[i - 1]->getBottom()) << i;
            }
        }
        // Takes the processor off the hub while it still exists; the next round, or the fixture,
        // destroys it.
        if (processor && hub) hub->remove(processor.get());
    }
}

}  // namespace
}  // namespace orvex::plugin
