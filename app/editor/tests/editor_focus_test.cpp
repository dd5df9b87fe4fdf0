// Keyboard focus in the editor's focus containers, in a real window: this program starts a
// virtual display of its own before JUCE starts, and installs an X error handler of the kind
// JUCE installs only in an application object (a display without a window manager lacks
// some atoms that a window's properties name).

#include <gtest/gtest.h>

#include <optional>

#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/editor/tests/window_display.hpp"
#include "app/tone3000/tone3000_native.hpp"

namespace orvex::plugin {
namespace {

::testing::Environment* const display_environment =
    ::testing::AddGlobalTestEnvironment(new editor_test::WindowDisplay);

using editor_test::EditorBehaviour;

class EditorFocus : public EditorBehaviour {
protected:
    void SetUp() override {
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        open(juce::AudioProcessor::wrapperType_Standalone);
        editor->setVisible(true);
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->toFront(true);
        editor_test::settle();
    }
    void TearDown() override {
        if (editor) editor->removeFromDesktop();
        EditorBehaviour::TearDown();
    }
    static juce::Component* focused() { return juce::Component::getCurrentlyFocusedComponent(); }
};

// Tab pressed on the drawer itself (its own focus, none of its controls') enters it at the
// first control, Shift-Tab at the last; from a control the container's own order applies.
TEST_F(EditorFocus, tab_on_the_audio_drawer_itself_enters_it_and_a_control_keeps_the_containers_order) {
    auto& drawer = editor->drawer();
    editor->set_audio_drawer_open(true, nullptr);
    ASSERT_TRUE(drawer.isShowing());
    auto const order = drawer.createKeyboardFocusTraverser()->getAllComponents(&drawer);
    ASSERT_GE(order.size(), 3u);
    juce::KeyPress const tab(juce::KeyPress::tabKey);
    juce::KeyPress const back_tab(juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0);
    struct Case {
        char const* name;
        juce::KeyPress key;
        juce::Component* lands;
    };
    for (auto const& c : {Case{"Tab", tab, order.front()}, Case{"Shift-Tab", back_tab, order.back()}}) {
        SCOPED_TRACE(c.name);
        drawer.grabKeyboardFocus();
        ASSERT_TRUE(drawer.hasKeyboardFocus(false));
        EXPECT_TRUE(drawer.keyPressed(c.key));
        EXPECT_EQ(focused(), c.lands);
        EXPECT_TRUE(drawer.hasKeyboardFocus(true));  // focus stays inside the drawer
    }
    // From one of its controls the key is the container's: not taken by the drawer.
    order.front()->grabKeyboardFocus();
    EXPECT_FALSE(drawer.keyPressed(tab));
}

// On screen, the FX builder fades in when it is opened plainly; a hand-off from the preset
// builder shows it at once with its prompt.
TEST_F(EditorFocus, a_hand_off_into_the_fx_builder_shows_it_at_once_and_a_plain_opening_fades_it_in) {
    auto& panel = editor->fx_builder();
    auto& animator = juce::Desktop::getInstance().getAnimator();
    ASSERT_NE(editor->getPeer(), nullptr);
    editor->show_page(EditorPage::my_presets);
    editor->open_builder(backend::PresetFxHandoffOffer{});
    ASSERT_EQ(editor->page(), EditorPage::fx_builder);
    EXPECT_TRUE(panel.offered.has_value());
    EXPECT_FALSE(animator.isAnimating(&panel));
    EXPECT_EQ(panel.getAlpha(), 1.0f);

    editor->show_page(EditorPage::my_presets);
    editor->open_builder(std::nullopt);
    ASSERT_EQ(editor->page(), EditorPage::fx_builder);
    if (reduce_motion_enabled()) {
        EXPECT_EQ(panel.getAlpha(), 1.0f);  // the desktop asks for no motion
    } else {
        EXPECT_TRUE(animator.isAnimating(&panel));
        EXPECT_LT(panel.getAlpha(), 1.0f);
    }
    animator.cancelAnimation(&panel, true);
}

}  // namespace
}  // namespace orvex::plugin
