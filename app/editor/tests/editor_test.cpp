// The editor built as the standalone application and as a plug-in builds it: pages,
// back targets, plug-in redirects, component ids, overlays, the drawer and the layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "app/editor/editor.hpp"
#include "app/editor/editor_layout.hpp"
#include "app/plugin/processor.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

juce::Component* find_id(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id) return &root;
    for (auto* child : root.getChildren())
        if (auto* found = find_id(*child, id)) return found;
    return nullptr;
}

void settle_editor() {
    for (int i = 0; i < 16; ++i) juce::dispatchNextMessageOnSystemQueue(true);
}

class EditorFixture : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        init = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(GetParam() ? juce::AudioProcessor::wrapperType_Standalone
                                                                 : juce::AudioProcessor::wrapperType_VST3);
        root = std::filesystem::temp_directory_path() / ("orvex-editor-" + std::to_string(::getpid())) / "Effects";
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        editor = std::make_unique<Editor>(*processor, LocalEffectLibrary{root}, Editor::MessageBoxPresenter{}, nullptr,
                                          Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
    }
    void TearDown() override {
        editor.reset();
        processor.reset();
        settle_editor();
        // Background writers (a dismissal, a library scan) may still finish in the folder.
        std::error_code error;
        for (int i = 0; i < 2000; ++i) {
            error.clear();
            std::filesystem::remove_all(root.parent_path(), error);
            if (!error) break;
            juce::Thread::sleep(5);
        }
        EXPECT_FALSE(error) << error.message();
        init.reset();
    }
    bool standalone() const { return GetParam(); }
    bool visible(char const* id) {
        auto* c = find_id(*editor, id);
        return c != nullptr && c->isVisible();
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
    std::filesystem::path root;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
};

TEST_P(EditorFixture, starts_on_the_board_at_990_by_680_with_no_page_panel_and_no_mode_box) {
    EXPECT_EQ(editor->getWidth(), 990);
    EXPECT_EQ(editor->getHeight(), 680);
    EXPECT_EQ(editor->page(), EditorPage::board);
    for (int p = 0; p < EditorPage::count; ++p) EXPECT_EQ(editor->back_page(p), -1);
    EXPECT_EQ(find_id(*editor, "processing-mode"), nullptr);
    for (char const* id : {"add-effect-browser", "orvex-catalog-browser", "orvex-customer-account", "settings-panel", "preset-browser",
                           "readiness-panel", "plugin-companion-handoff", "whats-new-panel", "tone3000-panel"})
        EXPECT_FALSE(visible(id)) << id;
    EXPECT_TRUE(visible("pedal-chain-view"));
    EXPECT_TRUE(visible("empty-board-guidance"));
    EXPECT_TRUE(visible("show-add-effect"));
    auto* constrainer = editor->getConstrainer();
    ASSERT_NE(constrainer, nullptr);
    EXPECT_EQ(constrainer->getMinimumWidth(), 780);
    EXPECT_EQ(constrainer->getMaximumHeight(), 1200);
}

TEST_P(EditorFixture, every_control_and_page_carries_its_component_id) {
    for (char const* id :
         {"board-name", "show-preset-builder", "show-fx-builder", "create-my-own-effects", "pedalboard-actions",
          "board-power", "board-veltrix-compatibility", "show-add-effect", "empty-board-guidance", "pedal-chain-view",
          "import-effect", "open-board", "save-board", "undo-board-edit", "redo-board-edit", "editor-notice",
          "document-status", "board-capacity", "retry-graph-engine", "board-audio-status", "show-tuner", "master-bypass",
          "open-audio-details", "close-audio-drawer", "audio-device-toggle", "audio-device-settings", "show-my-presets",
          "show-pedalboard", "show-settings", "more-controls", "open-pedal-detail", "glance-input-level",
          "glance-output-level", "show-midi", "previous-preset", "next-preset", "raw-back-to-board", "knob-0", "knob-9",
          "close-add-effect", "add-categories", "settings-panel", "settings-midi", "show-customer-account",
          "show-readiness", "settings-import-labels", "settings-fx-builder", "settings-getting-started",
          "settings-about-notices", "settings-whats-new", "settings-check-updates", "settings-update-status",
          "board-signal-notice", "editor-audio-drawer", "browser-refresh"})
        EXPECT_NE(find_id(*editor, id), nullptr) << id;
    // The two settings rows moved into the settings container.
    EXPECT_EQ(find_id(*editor, "show-customer-account")->getParentComponent(), find_id(*editor, "settings-panel"));
    EXPECT_EQ(find_id(*editor, "show-readiness")->getParentComponent(), find_id(*editor, "settings-panel"));
}

struct PageCase {
    int page;
    char const* shown;    // component id visible on the page, empty for the board alone
    int plugin_redirect;  // page shown inside a DAW, or -1
    int destination;      // companion destination of the redirect
};

TEST_P(EditorFixture, walks_every_page_with_visibility_back_targets_and_plugin_redirects) {
    PageCase const cases[] = {
        {1, "add-effect-browser", -1, 0},     {2, "preset-browser", -1, 0},    {3, "readiness-panel", -1, 0},
        {4, "orvex-catalog-browser", -1, 0},    {5, "pedal-detail-panel", -1, 0},      {6, "orvex-customer-account", 18, 1},
        {7, "settings-panel", -1, 0},     {8, "orvex-customer-account", 18, 0},     {9, "effect-category-picker", -1, 0},
        {10, "fx-builder-panel", 18, 2},  {11, "raw-back-to-board", -1, 0}, {12, "cloud-presets-panel", 18, 4},
        {13, "owned-model-panel", 18, 5}, {14, "customer-guide", -1, 0},   {17, "third-party-notices-panel", -1, 0},
        {18, "plugin-companion-handoff", -1, 0},   {19, "preset-builder-panel", 18, 7}, {20, "tone3000-panel", -1, 0},
        {23, "settings-panel", -1, 0},  // no MIDI hub: the settings page instead
        {24, "whats-new-panel", -1, 0},
    };
    char const* panels[] = {"add-effect-browser", "preset-browser", "readiness-panel", "orvex-catalog-browser", "pedal-detail-panel",
                            "orvex-customer-account", "settings-panel", "effect-category-picker", "fx-builder-panel",
                            "cloud-presets-panel", "owned-model-panel", "customer-guide", "third-party-notices-panel",
                            "plugin-companion-handoff", "preset-builder-panel", "tone3000-panel", "midi-panel",
                            "whats-new-panel"};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.page);
        editor->show_page(EditorPage::board);
        editor->show_page(c.page);
        bool const redirected = !standalone() && c.plugin_redirect >= 0;
        int const expected = redirected ? c.plugin_redirect : (c.page == 23 ? 7 : c.page);
        ASSERT_EQ(editor->page(), expected);
        char const* shown = redirected ? "plugin-companion-handoff" : c.shown;
        EXPECT_TRUE(visible(shown));
        for (char const* other : panels)
            if (juce::String(other) != shown) {
                EXPECT_FALSE(visible(other)) << other;
            }
        EXPECT_EQ(editor->back_page(expected), 0);
        if (redirected) {
            EXPECT_EQ(editor->companion_page().destination_code(), c.destination);
            EXPECT_EQ(editor->companion_return_page(), 0);
        }
        bool const header_row = expected == 1 || expected == 4 || expected == 8 || expected == 13;
        EXPECT_EQ(visible("close-add-effect"), header_row);
        EXPECT_EQ(visible("add-categories"), expected == 4);
        bool const board_like = expected == 0 || expected == 5 || expected == 11;
        EXPECT_EQ(visible("board-audio-status"), board_like);
        EXPECT_EQ(visible("board-name"), board_like);
    }
}

TEST_P(EditorFixture, back_targets_skip_the_account_and_companion_pages_and_redirects_keep_their_return) {
    editor->show_page(EditorPage::settings);
    editor->show_page(EditorPage::readiness);
    EXPECT_EQ(editor->back_page(EditorPage::readiness), EditorPage::settings);
    // Showing the current page again records nothing.
    editor->show_page(EditorPage::readiness);
    EXPECT_EQ(editor->back_page(EditorPage::readiness), EditorPage::settings);
    editor->show_page(EditorPage::settings);
    editor->show_page(EditorPage::my_effects);
    if (standalone()) {
        EXPECT_EQ(editor->page(), EditorPage::my_effects);
        editor->show_page(EditorPage::account);
        editor->show_page(EditorPage::notices);
        EXPECT_EQ(editor->back_page(EditorPage::notices), -1) << "leaving 6 records no entry";
        EXPECT_EQ(editor->back_page(EditorPage::account), EditorPage::my_effects);
    } else {
        EXPECT_EQ(editor->page(), EditorPage::companion);
        EXPECT_EQ(editor->companion_return_page(), EditorPage::settings);
        editor->show_page(EditorPage::fx_builder);  // asked again while on 18
        EXPECT_EQ(editor->companion_return_page(), EditorPage::settings);
        EXPECT_EQ(editor->companion_page().destination_code(), 2);
        editor->companion_page().on_back();
        EXPECT_EQ(editor->page(), EditorPage::settings);
    }
}

TEST_P(EditorFixture, picker_titles_follow_the_category) {
    struct {
        char const* category;
        char const* title;
    } const cases[] = {{"DRIVE", "Drive"}, {"MY CREATED FX", "My created FX"}, {"Nam captures", "NAM amp models"},
                       {"Modulation", "Modulation"}, {"", "Add effect"}};
    for (auto const& c : cases) {
        editor->open_category(c.category, EditorPage::add_effect, {});
        juce::Label* title = nullptr;
        for (auto* child : editor->getChildren())
            if (auto* l = dynamic_cast<juce::Label*>(child); l && l->isVisible() && l->getFont().getHeight() > 21.0f)
                title = l;
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->getText(), c.title) << c.category;
    }
}

TEST_P(EditorFixture, header_footer_and_page_numbers_at_three_sizes) {
    // 990 x 680: header scale 1.0.
    EXPECT_EQ(editor->tab_strip_area(), juce::Rectangle<int>(312, 10, 366, 38));
    EXPECT_EQ(editor->logo_area(), juce::Rectangle<int>(20, 15, 30, 28));
    EXPECT_EQ(editor->footer_area(), juce::Rectangle<int>(18, 632, 954, 40));
    EXPECT_FLOAT_EQ(editor->current_page_scale(), 1.0f);
    EXPECT_EQ(editor->board_area().getX(), 0);
    EXPECT_EQ(editor->board_area().getWidth(), 990);
    EXPECT_EQ(editor->board_area().getBottom(), 632);
    EXPECT_TRUE(editor->detail_area().isEmpty());

    // Largest size: header scale 1.32, page scale 1.4.
    editor->setSize(1800, 1200);
    EXPECT_EQ(editor->tab_strip_area().getWidth(), 483);
    EXPECT_EQ(editor->tab_strip_area().getHeight(), 50);
    EXPECT_EQ(editor->footer_area().getHeight(), 53);
    EXPECT_FLOAT_EQ(editor->current_page_scale(), 1.4f);
    editor->show_page(EditorPage::settings);
    auto* settings = find_id(*editor, "settings-panel");
    EXPECT_EQ(settings->getTransform(), juce::AffineTransform::scale(1.4f));
    EXPECT_EQ(settings->getWidth(), static_cast<int>(std::lround(1764 / 1.4f)));
    EXPECT_TRUE(editor->footer_area().isEmpty());
    EXPECT_TRUE(editor->board_area().isEmpty());

    // Split view starts at 1120 pixels on the pedal page.
    editor->setSize(1119, 700);
    editor->show_page(EditorPage::pedal_detail);
    EXPECT_TRUE(editor->board_area().isEmpty());
    EXPECT_FALSE(visible("pedal-chain-view"));
    EXPECT_EQ(editor->detail_area().getX(), 18);
    EXPECT_EQ(editor->detail_area().getWidth(), 1119 - 36);
    editor->setSize(1120, 700);
    int const chain = (1120 - 36) * 56 / 100;
    EXPECT_TRUE(visible("pedal-chain-view"));
    EXPECT_EQ(editor->detail_area().getX(), 18 + chain + 12);
    EXPECT_EQ(editor->detail_area().getWidth(), 1120 - 36 - chain - 12);
    EXPECT_EQ(editor->board_area().getWidth(), 18 + chain);
}

TEST(EditorLayout, header_scale_art_height_and_chain_fit) {
    EXPECT_FLOAT_EQ(layout::header_scale(1180), 1.0f);
    EXPECT_FLOAT_EQ(layout::header_scale(1558), 1.32f);
    EXPECT_FLOAT_EQ(layout::header_scale(1800), 1.32f);
    EXPECT_EQ(layout::fit_chain(0, 900, 100, false).art_height, 128);
    EXPECT_EQ(layout::fit_chain(0, 900, 1000, false).art_height, 540);
    // Ten pedals in a narrow chain: gaps shrink to 28, pedals to their floor, then it scrolls.
    auto const narrow = layout::fit_chain(10, 800, 500, false);
    EXPECT_EQ(narrow.gap, 28);
    EXPECT_EQ(narrow.art_width, 140);
    EXPECT_FALSE(narrow.fits);
    EXPECT_EQ(layout::fit_chain(10, 800, 500, true).art_width, 92);
    auto const roomy = layout::fit_chain(2, 1400, 500, false);
    EXPECT_TRUE(roomy.fits);
    EXPECT_EQ(roomy.art_height, (74 * 500 - 6808) / 100);
}

TEST_P(EditorFixture, confirmations_are_the_editors_own_overlay_and_a_second_one_answers_no) {
    int first = -1, second = -1;
    editor->present(juce::MessageBoxOptions().withTitle("Remove?").withMessage("Really?").withButton("Remove").withButton("Cancel"),
                    [&](int r) { first = r; });
    ASSERT_NE(editor->current_overlay(), nullptr);
    auto* box = editor->current_overlay()->content();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getComponentID(), "editor-confirmation");
    EXPECT_EQ(box->getWidth(), 620);
    EXPECT_EQ(box->getHeight(), 302);
    EXPECT_EQ(editor->current_overlay()->getBounds(), editor->getLocalBounds());
    editor->present(juce::MessageBoxOptions().withTitle("Again").withButton("OK"), [&](int r) { second = r; });
    EXPECT_EQ(second, 0);
    dynamic_cast<juce::Button*>(find_id(*box, "editor-confirm-accept"))->onClick();
    settle_editor();
    EXPECT_EQ(editor->current_overlay(), nullptr);
    EXPECT_EQ(first, 1);
    // Escape without modifiers dismisses; with a modifier it does nothing.
    editor->open_board_actions();
    ASSERT_NE(editor->current_overlay(), nullptr);
    EXPECT_FALSE(editor->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0)));
    settle_editor();
    EXPECT_NE(editor->current_overlay(), nullptr);
    EXPECT_TRUE(editor->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    settle_editor();
    EXPECT_EQ(editor->current_overlay(), nullptr);
}

TEST_P(EditorFixture, board_actions_disable_undo_and_redo_without_history_and_a_replaced_overlay_is_not_dismissed) {
    editor->open_board_actions();
    auto* panel = editor->current_overlay()->content();
    EXPECT_EQ(panel->getComponentID(), "board-actions-panel");
    EXPECT_EQ(panel->getWidth(), 494);
    EXPECT_FALSE(find_id(*panel, "board-action-undo")->isEnabled());
    EXPECT_FALSE(find_id(*panel, "board-action-redo")->isEnabled());
    EXPECT_TRUE(find_id(*panel, "board-action-save")->isEnabled());
    bool ran = false;
    editor->dismiss_overlay([&] { ran = true; });
    editor->present_overlay(std::make_unique<juce::Component>(), {});  // replaces it before the dismissal runs
    settle_editor();
    EXPECT_FALSE(ran);
    EXPECT_NE(editor->current_overlay(), nullptr);
}

TEST_P(EditorFixture, drawer_opens_from_audio_and_glances_closes_on_escape_and_anchors_inside_a_narrow_editor) {
    auto* audio = dynamic_cast<juce::Button*>(find_id(*editor, "board-audio-status"));
    audio->onClick();
    EXPECT_TRUE(editor->drawer().isVisible());
    audio->onClick();
    EXPECT_FALSE(editor->drawer().isVisible());
    auto* glance = dynamic_cast<juce::Button*>(find_id(*editor, "glance-input-level"));
    glance->onClick();
    EXPECT_TRUE(editor->drawer().isVisible());
    EXPECT_FALSE(editor->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::ctrlModifier, 0)));
    EXPECT_TRUE(editor->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    EXPECT_FALSE(editor->drawer().isVisible());
    // Opening an overlay closes the drawer first.
    audio->onClick();
    EXPECT_TRUE(editor->drawer().isVisible());
    editor->open_board_actions();
    EXPECT_FALSE(editor->drawer().isVisible());
    // In a plug-in the drawer shows no device buttons.
    EXPECT_FALSE(find_id(*editor, "audio-device-toggle")->isVisible());

    auto& drawer = editor->drawer();
    drawer.setBounds(0, 0, 300, 620);
    drawer.anchor({250, 10, 40, 34});
    EXPECT_EQ(drawer.panel().getWidth(), 272);
    EXPECT_EQ(drawer.panel().getX(), 14);
    EXPECT_EQ(drawer.panel().getRight(), 286);
}

// The master strip fills the drawer below its header: its bottom row, with "Reset clips" at
// the right, is the row that "Bypass board" and "Audio details" share at the left.
TEST_P(EditorFixture, the_drawer_strip_shares_its_bottom_row_with_bypass_and_audio_details) {
    auto& drawer = editor->drawer();
    editor->set_audio_drawer_open(true, nullptr);
    ASSERT_TRUE(drawer.isVisible());
    auto* strip = find_id(drawer, "master-io-strip");
    auto* reset = find_id(drawer, "reset-level-clips");
    auto* bypass = find_id(drawer, "master-bypass");
    auto* details = find_id(drawer, "open-audio-details");
    ASSERT_TRUE(strip && reset && bypass && details);
    auto const in_drawer = [&](juce::Component* c) { return drawer.getLocalArea(c->getParentComponent(), c->getBounds()); };
    auto const audio = editor->getLocalArea(find_id(*editor, "board-audio-status")->getParentComponent(),
                                            find_id(*editor, "board-audio-status")->getBounds());
    // Below the header row (34) and its gap (8), down to the panel's last 20 pixels.
    int const h = std::min(editor->getHeight() - audio.getBottom(), 274);
    EXPECT_EQ(strip->getY(), audio.getBottom() + 21 + 34 + 8);
    EXPECT_EQ(strip->getHeight(), h - 44 - 34 - 8);
    EXPECT_EQ(strip->getBottom(), in_drawer(bypass).getBottom());
    EXPECT_EQ(in_drawer(bypass).getHeight(), 30);
    EXPECT_EQ(in_drawer(reset).getCentreY(), in_drawer(bypass).getCentreY());
    EXPECT_EQ(in_drawer(details).getCentreY(), in_drawer(bypass).getCentreY());
    EXPECT_GT(in_drawer(reset).getX(), in_drawer(details).getRight());
    // The switch and the button are drawn over the strip's row, not under it.
    EXPECT_GT(drawer.getIndexOfChildComponent(bypass), drawer.getIndexOfChildComponent(strip));
    EXPECT_GT(drawer.getIndexOfChildComponent(details), drawer.getIndexOfChildComponent(strip));
}

TEST_P(EditorFixture, board_names_of_128_bytes_pass_and_longer_or_blank_ones_are_refused) {
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({}, 1, 256), false));
    editor->refresh_board();
    auto* label = dynamic_cast<juce::Label*>(find_id(*editor, "board-name"));
    juce::String const before = label->getText();
    label->setText(juce::String::repeatedString("a", 129), juce::sendNotificationSync);
    EXPECT_EQ(label->getText(), before);
    EXPECT_EQ(editor->notice(), "This Pedalboard name is too long. Shorten it and try again.");
    label->setText("   ", juce::sendNotificationSync);
    EXPECT_EQ(label->getText(), before);
    EXPECT_EQ(editor->notice(), "Enter a name for this Pedalboard.");
    auto const name = juce::String::repeatedString("b", 128);
    label->setText(name, juce::sendNotificationSync);
    EXPECT_EQ(label->getText(), name);
    EXPECT_NE(processor->pedalboard_preset_json().find(name.toStdString()), std::string::npos);
}

// The footer title: "Previous preset" and "Next preset" sit beside the drawn name, which is
// never wider than its label, so a long name keeps them between the IN and OUT levels.
TEST_P(EditorFixture, the_preset_step_buttons_follow_the_drawn_board_name_and_stay_between_the_levels) {
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({}, 1, 256), false));
    editor->refresh_board();
    auto* label = dynamic_cast<juce::Label*>(find_id(*editor, "board-name"));
    auto* previous = find_id(*editor, "previous-preset");
    auto* next = find_id(*editor, "next-preset");
    auto* in = find_id(*editor, "glance-input-level");
    auto* out = find_id(*editor, "glance-output-level");
    ASSERT_TRUE(label && previous && next && in && out);
    for (auto const& name : {juce::String("Live"), juce::String("Sunday service with the choir"),
                             juce::String::repeatedString("W", 128)}) {
        SCOPED_TRACE(name.toStdString());
        label->setText(name, juce::sendNotificationSync);
        editor->resized();
        auto const bounds = label->getBounds();
        float const fh = label->getFont().getHeight();
        float const drawn = std::min(static_cast<float>(label->getFont().getStringWidth(name)),
                                     static_cast<float>(bounds.getWidth()));
        float const left = bounds.getCentreX() - drawn / 2.0f - 0.94f * 1.55f * fh;  // no track name: no prefix
        float const right = bounds.getCentreX() + drawn / 2.0f + 18.0f;
        EXPECT_FLOAT_EQ(editor->footer_title_left(), left);
        EXPECT_FLOAT_EQ(editor->footer_title_right(), right);
        int const b = next->getWidth();
        EXPECT_EQ(previous->getX(), static_cast<int>(left) - 6 - b);
        EXPECT_EQ(next->getX(), static_cast<int>(right) + 6);
        EXPECT_EQ(previous->getBounds().getCentreY(), editor->footer_area().getCentreY());
        EXPECT_GE(previous->getX(), in->getRight());
        EXPECT_LE(next->getRight(), out->getX());
        if (name.length() == 128 && standalone()) {  // the footer as the user sees it, in editor-footer/
            auto const shot = editor->createComponentSnapshot(editor->footer_area().expanded(0, 8), true, 1.0f);
            auto const file = juce::File::getCurrentWorkingDirectory().getChildFile("editor-footer/long-name.png");
            file.getParentDirectory().createDirectory();
            file.deleteFile();
            juce::FileOutputStream stream(file);
            juce::PNGImageFormat().writeImageToStream(shot, stream);
        }
    }
}

TEST_P(EditorFixture, the_whats_new_banner_shows_only_on_board_presets_and_settings_without_an_overlay) {
    announcements::Result news;
    news.announcement = announcements::Announcement{"news-1", "New effects", "Three new amps.", "", "", ""};
    editor->whats_new().present(news);
    editor->resized();
    EXPECT_TRUE(visible("whats-new-banner"));
    EXPECT_EQ(find_id(*editor, "settings-whats-new")->getDescription(), "Unread announcement");
    editor->show_page(EditorPage::readiness);
    EXPECT_FALSE(visible("whats-new-banner"));
    editor->show_page(EditorPage::my_presets);
    EXPECT_TRUE(visible("whats-new-banner"));
    editor->open_board_actions();
    EXPECT_FALSE(visible("whats-new-banner"));
    editor->whats_new().dismiss();
    EXPECT_EQ(find_id(*editor, "settings-whats-new")->getDescription(), "News and updates from Orvex Audio");
}

// Inside a DAW no owned listing is asked for until the account page's picker asks: the
// local copy of an owned download is a local row from the start. The standalone
// application lists it as its owned row until its first owned listing has answered.
TEST_P(EditorFixture, a_plugin_lists_local_copies_of_owned_downloads_as_local_rows_from_the_start) {
    orvex::catalog::Effect fuzz;
    fuzz.id = 1;
    fuzz.guid = "guid-1";
    fuzz.name = "Fuzz";
    fuzz.version = "1.0.0";
    fuzz.category = "Drive";
    LibraryEffect copy;
    copy.id = std::string(64, '1');
    copy.name = "Fuzz copy";
    auto binding = std::make_shared<orvex::catalog::Binding>();
    binding->effect_sha256 = copy.id;
    binding->effect = fuzz;
    binding->owned_download = true;
    copy.binding = binding;
    auto& browser = editor->catalog();
    EXPECT_EQ(browser.owned_list_known, !standalone());
    browser.set_local_effects({copy}, {});
    ASSERT_EQ(browser.rows.size(), 1u);
    auto const& row = browser.rows[0];
    ASSERT_NE(row.local, nullptr);
    EXPECT_EQ(row.local->name, "Fuzz copy");
    EXPECT_EQ(row.owned, standalone());
    EXPECT_EQ(row.effect != nullptr, standalone());
}

// Cases of the standalone application alone: the account page lives there, and layouts that
// are the same in both hosts are pictured once.
class StandaloneEditor : public EditorFixture {};

// Writes a picture of part of the editor into editor-layout/ in the working folder.
juce::Image picture(Editor& editor, juce::Rectangle<int> area, char const* name) {
    auto const shot = editor.createComponentSnapshot(area, true, 1.0f);
    auto const file = juce::File::getCurrentWorkingDirectory().getChildFile("editor-layout").getChildFile(name);
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream stream(file);
    juce::PNGImageFormat().writeImageToStream(shot, stream);
    return shot;
}

// The chain is centred on the board it is drawn on: in full view the board spans the whole
// editor, and "+ Add effect", "Build your Pedalboard" and the cards sit on the window's
// middle, which is the middle of the content column too; in split view the chain's view
// ends where the board does, at the chain's right edge.
TEST_P(StandaloneEditor, the_chain_is_centred_on_its_board_in_full_and_split_view) {
    editor->setSize(990, 680);
    editor->show_page(EditorPage::board);
    auto* add = find_id(*editor, "show-add-effect");
    auto* guidance = find_id(*editor, "empty-board-guidance");
    auto* chain = find_id(*editor, "pedal-chain-view");
    ASSERT_TRUE(add && guidance && chain);
    auto const centre_x = [&](juce::Component* c) {
        return editor->getLocalArea(c->getParentComponent(), c->getBounds()).getCentreX();
    };
    EXPECT_EQ(chain->getBounds(), juce::Rectangle<int>(0, editor->board_area().getY(), 990, chain->getHeight()));
    EXPECT_EQ(editor->board_area().getWidth(), 990);
    EXPECT_EQ(centre_x(add), 495);
    EXPECT_EQ(centre_x(guidance), 495);
    picture(*editor, editor->getLocalBounds(), "empty-board-990x680.png");

    std::vector<pedalboard::Node> nodes;
    for (int i = 0; i < 3; ++i) {
        pedalboard::Node n;
        n.id = "p" + std::to_string(i);
        n.effectSha256 = std::string(64, static_cast<char>('a' + i));
        nodes.push_back(n);
    }
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create(nodes, 1, 256), false));
    editor->refresh_board();
    ASSERT_EQ(editor->cards().size(), 3u);
    // The middle between the first and the last card's centres is the chain's middle.
    auto const middle = [&] {
        auto const at = [&](PedalCard const& card) {
            return editor->getLocalArea(card.getParentComponent(), card.getBounds()).getCentreX();
        };
        return (at(*editor->cards().front()) + at(*editor->cards().back())) / 2;
    };
    EXPECT_LE(std::abs(middle() - 495), 1);
    picture(*editor, editor->getLocalBounds(), "three-pedals-990x680.png");

    // Split view, on the pedal's page (its raw controls: these effects have no descriptor).
    editor->setSize(1400, 900);
    editor->open_node("p1");
    ASSERT_TRUE(editor->page() == EditorPage::pedal_detail || editor->page() == EditorPage::raw_controls);
    int const chain_w = (1400 - 36) * 56 / 100;
    EXPECT_EQ(editor->board_area().getWidth(), 18 + chain_w);
    EXPECT_EQ(chain->getX(), 0);
    EXPECT_EQ(chain->getRight(), editor->board_area().getRight());
    EXPECT_LE(std::abs(middle() - editor->board_area().getCentreX()), 1);
    picture(*editor, editor->getLocalBounds(), "split-view-1400x900.png");
}

// The header's left group may use the room up to the tab strip: in a narrow window the
// What's New banner is as wide as that room (here wide enough for its title), in a wide one
// 160 pixels.
TEST_P(StandaloneEditor, the_header_left_group_uses_the_room_up_to_the_tab_strip) {
    announcements::Result news;
    news.announcement = announcements::Announcement{"news-1", "New effects", "Three new amps.", "", "", ""};
    editor->whats_new().present(news);
    for (int const width : {780, 990}) {
        SCOPED_TRACE(width);
        editor->setSize(width, 680);
        editor->show_page(EditorPage::board);
        auto* banner = find_id(*editor, "whats-new-banner");
        auto* shortcut = find_id(*editor, "show-preset-builder");
        ASSERT_TRUE(banner && shortcut);
        ASSERT_TRUE(banner->isVisible());
        auto const strip = editor->tab_strip_area();
        EXPECT_EQ(shortcut->getX(), 18 + 34 + 10);
        EXPECT_EQ(banner->getX(), shortcut->getRight());
        EXPECT_EQ(banner->getWidth(), std::min(strip.getX() - banner->getX(), 160));
        EXPECT_LE(banner->getRight(), strip.getX());
        picture(*editor, {0, 0, width, 58}, width == 780 ? "header-780.png" : "header-990.png");
    }
}

TEST_P(StandaloneEditor, sign_in_from_tone3000_opened_by_the_model_search_resumes_the_search) {
    editor->show_page(EditorPage::add_effect);
    editor->discover_model();
    EXPECT_EQ(editor->page(), EditorPage::tone3000);
    editor->tone3000().on_account();
    EXPECT_EQ(editor->page(), EditorPage::account);
    editor->account_page().on_account_ready();
    EXPECT_EQ(editor->page(), EditorPage::tone3000);
    // Backing out of the account page opened from the settings shows the settings.
    editor->show_page(EditorPage::settings);
    dynamic_cast<juce::Button*>(find_id(*editor, "show-customer-account"))->onClick();
    editor->account_page().on_back();
    EXPECT_EQ(editor->page(), EditorPage::settings);
}

TEST_P(EditorFixture, glow_decays_without_signal_and_a_paused_snapshot_darkens_at_once) {
    LevelMeterSnapshot loud;
    loud.input_peak = {0.5f, 0.2f};
    editor->feed_levels(loud, false, 0.1);
    float const lit = editor->chain_energy();
    EXPECT_GT(lit, 0.8f);
    editor->feed_levels(LevelMeterSnapshot{}, false, 0.1);
    EXPECT_NEAR(editor->chain_energy(), lit - 0.24f, 1e-4f);
    editor->feed_levels(loud, true, 0.1);
    EXPECT_EQ(editor->chain_energy(), 0.0f);
}

// A tip is offered only to a pointer that moved: not to a component that came under a pointer
// at rest (the window opening under it, a badge appearing there), until the pointer moves.
TEST(EditorTooltips, a_component_that_comes_under_a_resting_pointer_gets_no_tip_until_it_moves) {
    juce::ScopedJuceInitialiser_GUI gui;
    struct Window : HoverTooltipWindow {
        Window() : HoverTooltipWindow(nullptr, 700) {}
        juce::Point<float> at;
        juce::Point<float> pointer() const override { return at; }
        juce::String own_tip(juce::Component& c) override {
            auto* client = dynamic_cast<juce::TooltipClient*>(&c);
            return client != nullptr ? client->getTooltip() : juce::String();
        }
    } window;
    juce::TextButton badge, card;
    badge.setTooltip("Physical Veltrix preset compatibility");
    card.setTooltip("Open this pedal");

    window.at = {960, 640};
    EXPECT_EQ(window.getTipFor(card), "");   // the window opened under the pointer
    EXPECT_EQ(window.getTipFor(badge), "");  // the board changed under it: still at rest
    EXPECT_EQ(window.getTipFor(badge), "");
    window.at = {962, 641};                  // the pointer moves over the badge
    EXPECT_EQ(window.getTipFor(badge), "Physical Veltrix preset compatibility");
    EXPECT_EQ(window.getTipFor(badge), "Physical Veltrix preset compatibility");
    window.at = {400, 300};                  // and onto the card
    EXPECT_EQ(window.getTipFor(card), "Open this pedal");
    EXPECT_EQ(window.getTipFor(badge), "");  // a page change puts the badge there at rest
}

// Only a change of size is a resize to remember: relayouts at the same size (a notice
// appearing, a page change, a new pedal) leave nothing to save.
TEST_P(EditorFixture, only_a_change_of_size_is_a_resize_to_save) {
    editor->remember_window_size();
    EXPECT_FALSE(editor->window_size_save_pending());
    editor->resized();
    editor->show_page(EditorPage::settings);
    editor->show_page(EditorPage::board);
    EXPECT_FALSE(editor->window_size_save_pending());
    editor->setSize(1000, 700);
    EXPECT_TRUE(editor->window_size_save_pending());
}

TEST_P(EditorFixture, destroying_right_after_construction_and_painting_every_page_is_safe) {
    for (int page : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18, 19, 20, 23, 24}) {
        editor->show_page(page);
        auto const image = editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
        EXPECT_EQ(image.getWidth(), 990);
        // The backdrop is the editor's dark base, never left transparent.
        EXPECT_EQ(image.getPixelAt(2, 300).getAlpha(), 255);
    }
    editor.reset();
    settle_editor();
}

INSTANTIATE_TEST_SUITE_P(Hosts, EditorFixture, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "standalone" : "plugin"; });
INSTANTIATE_TEST_SUITE_P(Hosts, StandaloneEditor, ::testing::Values(true),
                         [](auto const&) { return "standalone"; });

}  // namespace
}  // namespace orvex::plugin
