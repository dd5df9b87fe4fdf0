// Pop-up menus open in the window, whose look is JUCE's own, and must draw with the desktop
// theme of the component that opens them. A menu needs a display to be placed: this program
// starts a virtual display of its own before JUCE starts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/editor/board/pedal_card.hpp"
#include "app/editor/board/pedal_detail_page.hpp"
#include "app/editor/midi_panel.hpp"
#include "app/editor/board/tests/board_ui_artwork.hpp"
#include "app/editor/tests/board_test_nodes.hpp"
#include "app/editor/tests/message_queue.hpp"
#include "app/plugin/processor.hpp"
#include "app/preset_builder/preset_builder_panel.hpp"
#include "app/shell/desktop_theme.hpp"
#include "app/shell/tests/display_environment.hpp"

namespace orvex::plugin {
namespace {

// A window with JUCE's own look holding a themed part, as the application's window holds
// the editor.
struct ThemedWindow {
    ThemedWindow() {
        window.setSize(800, 600);
        themed.setLookAndFeel(&theme);
        themed.setBounds(window.getLocalBounds());
        window.addAndMakeVisible(themed);
        window.setVisible(true);
    }
    ~ThemedWindow() {
        juce::PopupMenu::dismissAllActiveMenus();
        board_test::settle();
        themed.setLookAndFeel(nullptr);
    }
    // The menu window opened inside the window, or null.
    juce::Component* open_menu() const {
        for (auto* child : window.getChildren())
            if (child->getName() == "menu") return child;
        return nullptr;
    }
    // The open menu draws with the theme; then it is closed.
    void expect_themed_menu() const {
        auto* menu = open_menu();
        EXPECT_NE(menu, nullptr) << "the menu opens inside the window";
        if (menu != nullptr) {
            EXPECT_NE(dynamic_cast<DesktopTheme*>(&menu->getLookAndFeel()), nullptr);
        }
        juce::PopupMenu::dismissAllActiveMenus();
        board_test::settle();
    }
    juce::ScopedJuceInitialiser_GUI gui;
    DesktopTheme theme;
    juce::Component window, themed;
};

TEST(ThemedMenus, the_pedal_cards_menu_draws_with_the_theme) {
    ThemedWindow w;
    PedalCard card(board_test::effect_node("n", '1'), 0);
    card.setBounds(10, 10, 140, 292);
    w.themed.addAndMakeVisible(card);
    card.show_actions();
    auto* menu = w.open_menu();
    ASSERT_NE(menu, nullptr) << "the menu opens inside the window";
    EXPECT_NE(dynamic_cast<DesktopTheme*>(&menu->getLookAndFeel()), nullptr);
    juce::PopupMenu::dismissAllActiveMenus();
    board_test::settle();
}

TEST(ThemedMenus, the_midi_learn_menu_draws_with_the_theme) {
    ThemedWindow w;
    auto const folder = std::filesystem::temp_directory_path() / ("orvex-themed-menus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        auto hub = std::make_shared<midi::Hub>(juce::File(folder.string()).getChildFile("midi-v2.json"), false,
                                               juce::File());
        Processor processor{ProcessingMode::Fixed};
        pedalboard::Node node = board_test::effect_node("pedal-a", 'a');
        ASSERT_TRUE(processor.set_pedalboard(pedalboard::Snapshot::create({node}, 1, 256), false));
        PedalDetailPanel page;
        page.setBounds(0, 0, 700, 500);
        w.themed.addAndMakeVisible(page);
        page.set_midi(hub);
        page.bind(processor, 0, std::make_shared<backend::PreparedArtwork>(test::pedal(1, 1)));
        auto const now = juce::Time::getCurrentTime();
        auto& knob = page.touch_knob(0);
        juce::MouseEvent const right(juce::Desktop::getInstance().getMainMouseSource(), {5, 5},
                                     juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier), 1.0f, 0.0f, 0.0f, 0.0f,
                                     0.0f, &knob, &knob, now, {5, 5}, now, 1, false);
        knob.mouseDown(right);
        knob.mouseUp(right);
        auto* menu = w.open_menu();
        ASSERT_NE(menu, nullptr) << "the menu opens inside the window";
        EXPECT_NE(dynamic_cast<DesktopTheme*>(&menu->getLookAndFeel()), nullptr);
        juce::PopupMenu::dismissAllActiveMenus();
        board_test::settle();
        w.themed.removeChildComponent(&page);
    }
    std::filesystem::remove_all(folder);
}

TEST(ThemedMenus, the_midi_pages_control_menu_draws_with_the_theme) {
    ThemedWindow w;
    MidiPanel page;
    page.setBounds(0, 0, 700, 500);
    w.themed.addAndMakeVisible(page);
    juce::PopupMenu menu;
    menu.addItem(1, "Drive");
    page.show_menu(std::move(menu), [](int) {});
    w.expect_themed_menu();
    w.themed.removeChildComponent(&page);
}

TEST(ThemedMenus, the_preset_chat_copy_menu_draws_with_the_theme) {
    ThemedWindow w;
    PresetChatView chat;
    chat.setBounds(10, 10, 500, 300);
    w.themed.addAndMakeVisible(chat);
    chat.set("chat-1", {{0, "Make it warm"}, {1, "Here are three boards."}});
    int copies = 0;
    chat.on_copy = [&] { ++copies; };
    chat.show_copy_menu(juce::PopupMenu::Options().withTargetComponent(&chat).withParentComponent(&w.window));
    w.expect_themed_menu();
    w.themed.removeChildComponent(&chat);
}

TEST(ThemedMenus, the_preset_chat_actions_menu_draws_with_the_theme) {
    ThemedWindow w;
    LocalEffectLibrary library;
    library.root = std::filesystem::temp_directory_path() / "orvex-themed-menus-unused" / "Effects";
    PresetBuilderPanel page(true, nullptr, library);
    page.setBounds(w.themed.getLocalBounds());
    w.themed.addAndMakeVisible(page);
    page.view = backend::PresetBuilderView{};
    page.view->conversation = backend::PresetConversation{};
    page.chat_actions_button.setEnabled(true);
    page.chat_actions();
    w.expect_themed_menu();
    w.themed.removeChildComponent(&page);
}

}  // namespace
}  // namespace orvex::plugin
