// The page, its chat and its cards drawn into images at the layout's breakpoints; the
// chat's geometry and scrolling. Pictures in preset-builder-screenshots/.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/preset_builder/preset_builder_panel.hpp"
#include "app/preset_builder/preset_formats.hpp"
#include "app/preset_builder/tests/preset_fixtures.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

using plugin::backend::PresetBuilderView;

// Holds JUCE's GUI and the theme for the drawing tests. Each test builds a page over a ready-made
// view, then checks its geometry directly or counts pixels near a known colour in a rendered
// image.
class PanelDrawing : public ::testing::Test {
protected:
    void SetUp() override { juce::LookAndFeel::setDefaultLookAndFeel(&theme); }
    // TearDown runs before the fixture's members are destroyed, so the default is cleared while
    // `theme` still exists and JUCE isn't left pointing at a dead object.
    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    // A page without an account, showing `view` as a background job would have left it.
    std::unique_ptr<PresetBuilderPanel> page(int width, int height, std::optional<PresetBuilderView> view = {}) {
        auto p = std::make_unique<PresetBuilderPanel>(true, nullptr, LocalEffectLibrary{});
        p->setSize(width, height);
        p->setVisible(true);
        p->on_try = [](auto const&) {};
        p->on_save = [](auto const&) {};
        if (view) {
            // The view goes in first, as the history selection is then brought in line with the
            // chat it shows.
            p->show_view(std::move(*view));
            p->update_history_selection();
        }
        return p;
    }

    // Builds a view from JSON through the same parsers that read the service's documents.
    // `versions` must be at least 1 when `usable` is false, since the last version is then edited
    // by index.
    static PresetBuilderView chat_view(std::size_t messages, std::uint32_t versions, bool usable = true) {
        auto doc = conversation_json(versions, 3);
        auto& list = at(doc, "messages").asArray();
        list.clear();
        // Even messages are the user's and odd ones the assistant's, except odd ones with i % 7 ==
        // 5, which are system notes. Of 24 messages these are 5 and 19; message 12 also gives 5
        // but is even, so it stays the user's.
        for (std::size_t i = 0; i < messages; ++i)
            list.push_back(Object{{"content", i % 2 == 0 ? std::string("Make it warm and a little dirtier, like a small amp pushed hard")
                                                         : std::string("Here are three Pedalboards that go from clean edge-of-breakup to a thick lead.")},
                                  {"id", uid(static_cast<std::uint32_t>(i + 1), '9')},
                                  {"role", i % 2 == 0 ? "user" : (i % 7 == 5 ? "system" : "assistant")},
                                  {"version", 0}});
        // Only the options of the newest version are marked: with two versions the path is
        // versions/1/options. Earlier versions keep their state.
        if (!usable)
            for (auto& o : at(doc, "versions/" + std::to_string(versions - 1) + "/options").asArray())
                at(o, "validation/usable") = false;
        PresetBuilderView v;
        v.account = hex64('7');
        v.epoch = 1;
        v.conversation = plugin::backend::parse_preset_conversation(json::stringify(doc));
        v.page.items.push_back({v.conversation->id, v.conversation->title, v.conversation->revision});
        v.capabilities = plugin::backend::parse_preset_capabilities(json::stringify(capabilities_json()));
        return v;
    }

    juce::Image render(juce::Component& c, char const* name) {
        // Drawn at scale 1, so that a pixel of the image has the same coordinates as the component
        // and the tests can use component bounds as areas to search.
        auto image = c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
        juce::File(ORVEX_PRESET_SCREENSHOTS).createDirectory();
        auto const file = juce::File(ORVEX_PRESET_SCREENSHOTS).getChildFile(juce::String(name) + ".png");
        // A juce::FileOutputStream opens an existing file at its end, so without this a second run
        // would append its picture to the old one.
        file.deleteFile();
        juce::FileOutputStream out(file);
        juce::PNGImageFormat().writeImageToStream(image, out);
        return image;
    }

    // Pixels in the area close to the colour.
    static int count_near(juce::Image const& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 40) {
        int n = 0;
        // Clipped to the image, so an area that reaches over the edge counts just the part inside,
        // and one wholly outside gives 0.
        area = area.getIntersection(image.getBounds());
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x) {
                auto const p = image.getPixelAt(x, y);
                // Each channel has to differ by less than the tolerance: at 40 a difference of 39
                // counts and 40 doesn't. The slack lets antialiased or blended pixels through.
                if (std::abs(p.getRed() - colour.getRed()) < tolerance && std::abs(p.getGreen() - colour.getGreen()) < tolerance &&
                    std::abs(p.getBlue() - colour.getBlue()) < tolerance)
                    ++n;
            }
        return n;
    }

    // Declared before `theme`, so JUCE is started before the look and feel is built and shut down
    // after it is destroyed.
    juce::ScopedJuceInitialiser_GUI gui;
    DesktopTheme theme;
};

TEST_F(PanelDrawing, the_chat_column_follows_the_width_breakpoints) {
    struct Case {
        int width;
        int column;
    } const cases[] = {{812, 170}, {813, 170}, {1040, 220}, {1140, 230}, {1400, 230}};
    // The content widths are 772, 773, 1000, 1100 and 1360. The column has the same width at the
    // first two and again at the last two, and lies between these limits at 1000.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.width);
        auto p = page(c.width, 700, chat_view(4, 1));
        EXPECT_EQ(p->list_area.getWidth(), c.column);  // content width = page width - 40
    }
    // Without the column the main area is at most 820 wide and centred.
    auto empty = page(1200, 700, PresetBuilderView{});
    EXPECT_TRUE(empty->list_area.isEmpty());
    EXPECT_EQ(empty->transcript_area.getWidth(), 820);
    // That is 190 on the left, and as much on the right.
    EXPECT_EQ(empty->transcript_area.getX(), (1200 - 820) / 2);
}

TEST_F(PanelDrawing, an_empty_chat_shows_its_message_and_starters) {
    auto p = page(900, 700);
    auto const image = render(*p, "empty-chat");
    EXPECT_TRUE(p->starters[0].isVisible());
    auto const a = p->transcript_area;
    // Recomputes the page's own layout: the empty-chat block is at most 460 wide and leaves 40 of
    // the transcript's width free. A change to that layout has to be repeated here.
    int const w = std::min(a.getWidth() - 40, 460);
    // The tile is 58 square, centred in the block and 4 below the top of its 210 height. At the
    // full 460 it starts (460 - 58) / 2 = 201 from the block's left edge.
    juce::Rectangle<int> const tile(a.getX() + (a.getWidth() - w) / 2 + (w - 58) / 2, a.getY() + (a.getHeight() - 210) / 2 + 4, 58, 58);
    EXPECT_GT(count_near(image, tile, juce::Colour(0xff308ef2), 60), 50);  // the chat tile
    EXPECT_EQ(p->starters[0].getWidth(), 146);                              // row 460, slots of 152
    // Too small for the message: no starters, no tile, never negative bounds.
    auto small = page(330, 300);
    EXPECT_FALSE(small->starters[0].isVisible());
    EXPECT_GE(small->transcript_area.getHeight(), 0);
    auto tiny = page(60, 90);
    // At this size fixed margins and rows could add up to more than the page, so the checks are
    // that what remains stops at 0.
    EXPECT_GE(tiny->composer_area.getHeight(), 0);
    EXPECT_GE(tiny->transcript_area.getWidth(), 0);
}

TEST_F(PanelDrawing, cards_draw_the_library_look_and_the_unavailable_mark_at_both_heights) {
    LibraryEffect drive;
    drive.name = "Drive";
    auto binding = std::make_shared<catalog::Binding>();
    // This guid and version tie the effect to the proposals' first pedal. The second pedal has no
    // match here, which is why its name is expected to be empty and its colour a given one.
    binding->effect.guid = uid(1, 'b');
    binding->effect.version = "1.0.0";
    binding->effect.category = "Overdrive";
    drive.binding = binding;
    drive.id = hex64('d');
    juce::Image art(juce::Image::ARGB, 60, 90, true);
    // A vivid green that stands apart from the other colours checked here, so finding it in a card
    // means that the artwork was drawn.
    art.clear(art.getBounds(), juce::Colour(0xff00ff40));
    // The picture is found by the effect's library identity, so the key has to be computed after
    // `binding` and `id` are set.
    std::map<std::string, juce::Image> images{{library_identity(drive), art}};
    struct Case {
        int width, height;
        bool usable;
        int details;  // 92 from a proposal area of 330, else 66; less 2 on each side
        bool board;   // the card is tall enough for its miniature board
        char const* name;
    } const cases[] = {
        {1000, 700, true, 88, true, "cards-1000x700"},
        {773, 700, false, 88, true, "cards-773x700-unavailable"},
        {1000, 459, true, 62, false, "cards-short-details"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = page(c.width, c.height, chat_view(6, 2, c.usable));
        p->set_pedal_previews({drive}, images);
        auto const image = render(*p, c.name);
        auto const& card = p->cards[0];
        ASSERT_TRUE(card.isVisible());
        ASSERT_EQ(card.pedals.size(), 2u);
        EXPECT_EQ(card.pedals[0].name, "Drive");  // the first pedal is the library's own effect
        EXPECT_TRUE(card.pedals[1].name.isEmpty());
        EXPECT_EQ(card.pedals[1].colour, juce::Colour(0xff6976f5));
        auto const area = card.getBounds();
        // Compares two booleans: the artwork must be there on a tall card and must be absent on a
        // short one.
        EXPECT_EQ(count_near(image, area, juce::Colour(0xff00ff40), 50) > 0, c.board);  // the artwork
        EXPECT_EQ(p->proposal_details.getHeight(), c.details);
        // Only the lower half of the card is searched for the mark's orange, which keeps similar
        // colours in the upper half out of the count.
        int const orange = count_near(image, area.withTrimmedTop(area.getHeight() / 2), juce::Colour(0xffffbd79), 30);
        if (c.usable)
            EXPECT_EQ(orange, 0);
        else
            EXPECT_GT(orange, 5);
        EXPECT_EQ(p->try_buttons[0].isEnabled(), c.usable);
    }
}

TEST_F(PanelDrawing, a_card_keeps_its_board_height_with_or_without_the_mark) {
    for (bool usable : {true, false}) {
        SCOPED_TRACE(usable);
        PresetProposalCard card;
        card.setButtonText("Crunch");
        card.description = "Warm crunch with a cabinet";
        card.usable = usable;
        card.pedals.push_back({{}, juce::Colour(0xff33cc33), "Drive", false});
        // The same bounds for both states, so one fixed strip finds the board whether or not the
        // mark takes room below. By the numbers underneath, the board ends at 10 + 38.54 = 48.54,
        // and the strip covers rows 12 to 47.
        card.setBounds(0, 0, 200, 150);
        auto const image = card.createComponentSnapshot(card.getLocalBounds());
        // Content height 82: the board is 38.54 high from y 10.
        EXPECT_GT(count_near(image, {13, 12, 174, 36}, juce::Colour(0xff33cc33), 60), 0);
        // Rows 70 to 89, well below the board, where the mark stands only on an unusable card.
        int const mark = count_near(image, {13, 70, 174, 20}, juce::Colour(0xffffbd79), 30);
        EXPECT_EQ(mark > 0, !usable);
    }
    // Too small for the board: only the texts.
    PresetProposalCard small;
    small.pedals.push_back({{}, juce::Colour(0xff33cc33), "Drive", false});
    small.setBounds(0, 0, 200, 100);
    EXPECT_EQ(count_near(small.createComponentSnapshot(small.getLocalBounds()), {0, 0, 200, 100}, juce::Colour(0xff33cc33), 60), 0);
}

TEST_F(PanelDrawing, a_long_chat_scrolls_and_stays_pinned_at_the_bottom) {
    auto p = page(1000, 700, chat_view(24, 2));
    render(*p, "chat-with-cards");
    auto& chat = p->chat;
    // Without lines the positions checked next would say nothing about following the chat.
    ASSERT_TRUE(chat.holds_lines());
    EXPECT_EQ(chat.scroll_position(), chat.bottom());  // a new chat opens at its newest message
    EXPECT_GT(chat.bottom(), 0);
    // The user's bubbles carry the blue-to-violet gradient.
    chat.scroll_to(0);
    auto const top = render(*p, "chat-scrolled-to-top");
    // Bubbles are placed in the chat's scrolled page, so the chat's place in the panel and the
    // viewport's place in the chat are added. No scroll offset is needed, because the chat has
    // just been moved to 0.
    auto const b = chat.bubbles[0].toNearestInt() + chat.getPosition() + chat.viewport.getPosition();
    // The counts near both ends of the gradient are added, since how much of each end a bubble
    // shows depends on its size. The area is reduced by 4 to stay off the rounded edge.
    EXPECT_GT(count_near(top, b.reduced(4), juce::Colour(0xff308ef2), 90) + count_near(top, b.reduced(4), juce::Colour(0xffcc4bfa), 90), 20);
}

TEST(PresetChat, lays_out_bubbles_at_the_wrap_width_and_labels_the_copy) {
    juce::ScopedJuceInitialiser_GUI gui;
    PresetChatView chat;
    // Added to the width below, so that 500 remain beside the scroll bar whatever its thickness in
    // the current look and feel.
    int const bar = chat.viewport.getScrollBarThickness();
    chat.setSize(500 + bar, 300);
    // The first value is the speaker: the transcript below prints 0 as You, 1 as Preset Builder
    // and 2 as System. The flag marks a passing line, which transcript_text leaves out unless
    // called with true.
    chat.set("c1", {{0, juce::String::repeatedString("long words ", 80), false},
                    {2, "Note", false},
                    {1, "Reply", false},
                    {1, juce::String::fromUTF8("Thinking about your tone\xe2\x80\xa6"), true}});
    EXPECT_EQ(chat.page.getWidth(), 498);
    ASSERT_EQ(chat.bubbles.size(), 4u);
    EXPECT_NEAR(chat.bubbles[0].getWidth(), 390.44f, 0.01f);
    EXPECT_NEAR(chat.bubbles[0].getRight(), 492.0f, 0.01f);  // 6 before the page's right edge
    // The middle of the 498 wide page: a system note is centred, between user bubbles on the right
    // and replies on the left.
    EXPECT_NEAR(chat.bubbles[1].getCentreX(), 249.0f, 0.01f);
    EXPECT_FLOAT_EQ(chat.bubbles[2].getX(), 42.0f);
    EXPECT_EQ(chat.transcript_text(false), juce::String("You\n") + juce::String::repeatedString("long words ", 80) +
                                               "\n\nSystem\nNote\n\nPreset Builder\nReply");
    EXPECT_TRUE(chat.transcript_text(true).endsWith(juce::String::fromUTF8("Preset Builder\nThinking about your tone\xe2\x80\xa6")));
    // The same lines again lay out nothing.
    auto const runs = chat.layout_runs;
    chat.set("c1", chat.lines);
    // layout_runs counts the layouts, so an equal number shows that setting unchanged lines was
    // recognised and cost no new one.
    EXPECT_EQ(chat.layout_runs, runs);
    // A narrow view still lays out a page 160 wide.
    chat.setSize(40, 300);
    EXPECT_EQ(chat.page.getWidth(), 160);
}

TEST(PresetChat, follows_new_lines_only_from_the_bottom_and_scrolls_by_key) {
    juce::ScopedJuceInitialiser_GUI gui;
    PresetChatView chat;
    chat.setSize(400, 200);
    // False tells JUCE that the key wasn't used, so a parent component may still handle it.
    EXPECT_FALSE(chat.keyPressed(juce::KeyPress('c', juce::ModifierKeys::commandModifier, 0)));  // nothing to copy
    std::vector<PresetChatView::Line> lines;
    for (int i = 0; i < 20; ++i) lines.push_back({i % 2, "Line " + juce::String(i), false});
    chat.set("c1", lines);
    EXPECT_EQ(chat.scroll_position(), chat.bottom());
    // The key counts as handled even though it moves nothing.
    EXPECT_TRUE(chat.keyPressed(juce::KeyPress(juce::KeyPress::pageDownKey)));
    EXPECT_EQ(chat.scroll_position(), chat.bottom());  // Page Down at the bottom stays there
    lines.push_back({1, "New", false});
    chat.set("c1", lines);
    EXPECT_EQ(chat.scroll_position(), chat.bottom());  // at the bottom it follows
    EXPECT_TRUE(chat.keyPressed(juce::KeyPress(juce::KeyPress::homeKey)));
    EXPECT_EQ(chat.scroll_position(), 0);
    EXPECT_TRUE(chat.keyPressed(juce::KeyPress(juce::KeyPress::downKey)));
    // One press of the down key moves 24 pixels.
    EXPECT_EQ(chat.scroll_position(), 24);
    lines.push_back({0, "Another", false});
    chat.set("c1", lines);
    EXPECT_EQ(chat.scroll_position(), 24);  // scrolled up: the position is kept
    // The lines are the same as before; only the chat's id differs, and that alone drops the kept
    // position.
    chat.set("c2", lines);
    EXPECT_EQ(chat.scroll_position(), chat.bottom());  // another chat opens at the bottom
    int copies = 0;
    chat.on_copy = [&] { ++copies; };
    EXPECT_TRUE(chat.keyPressed(juce::KeyPress('c', juce::ModifierKeys::commandModifier, 0)));
    EXPECT_EQ(copies, 1);
    // A plain letter is passed on, so typing isn't swallowed by the transcript.
    EXPECT_FALSE(chat.keyPressed(juce::KeyPress('x')));
}

TEST(PresetChat, the_hidden_transcript_reads_as_text) {
    juce::ScopedJuceInitialiser_GUI gui;
    PresetBuilderPanel::TranscriptEditor editor;
    editor.setSize(300, 200);
    // `false` sets the text without sending a change message.
    editor.setText("You\nWarm crunch", false);
    auto handler = editor.createAccessibilityHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->getRole(), juce::AccessibilityRole::staticText);
    auto* value = handler->getValueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(value->isReadOnly());
    EXPECT_EQ(value->getCurrentValueAsString(), "You\nWarm crunch");
    // A screen reader may try to write through the value interface; the text must stay as it was.
    value->setValueAsString("changed");
    EXPECT_EQ(editor.getText(), "You\nWarm crunch");
    auto* text = handler->getTextInterface();
    ASSERT_NE(text, nullptr);
    // "You" is 3, the line break 1 and "Warm crunch" 11, so 15 in all. "Warm" therefore takes the
    // range from 4 up to, but without, 8.
    EXPECT_EQ(text->getTotalNumCharacters(), 15);
    EXPECT_EQ(text->getText({4, 8}), "Warm");
    text->setSelection({4, 8});
    // The selection made through accessibility is the editor's real one, not a copy kept by the
    // handler.
    EXPECT_EQ(editor.getHighlightedRegion(), juce::Range<int>(4, 8));
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
