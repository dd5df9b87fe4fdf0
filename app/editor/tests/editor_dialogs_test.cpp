// The standalone application's native file dialogs, which need a display: this program
// starts a virtual display of its own before JUCE starts. A plug-in's hand-off links open
// My Presets or the board and then the matching dialog.

#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/shell/tests/display_environment.hpp"

namespace orvex::plugin {
namespace {

using editor_test::EditorBehaviour;

class EditorDialogs : public EditorBehaviour {};

TEST_F(EditorDialogs, the_hand_off_links_open_their_page_and_then_their_dialog) {
    struct Case {
        CompanionCommerce link;
        int page;
        Editor::FilePurpose purpose;
    };
    for (auto const& c : {Case{CompanionCommerce::ImportPreset, EditorPage::my_presets, Editor::FilePurpose::open_preset_for_plugin},
                          Case{CompanionCommerce::ImportModel, EditorPage::board, Editor::FilePurpose::import_model_for_plugin}}) {
        open(juce::AudioProcessor::wrapperType_Standalone);
        editor->show_page(c.page == EditorPage::board ? EditorPage::settings : EditorPage::board);
        editor->open_companion_commerce(c.link);
        EXPECT_EQ(editor->page(), c.page);
        EXPECT_EQ(editor->last_file_purpose, static_cast<int>(c.purpose));
        EXPECT_NE(editor->native_chooser(), nullptr);
        // While the dialog is open a second link opens nothing more.
        int const requests = editor->file_requests;
        editor->open_companion_commerce(c.link);
        EXPECT_EQ(editor->file_requests, requests + 1);
        EXPECT_NE(editor->native_chooser(), nullptr);
        editor.reset();
        processor.reset();
        editor_test::settle();
    }
    // In a DAW the links are not this editor's to follow.
    open(juce::AudioProcessor::wrapperType_VST3);
    editor->open_companion_commerce(CompanionCommerce::ImportPreset);
    EXPECT_EQ(editor->page(), EditorPage::board);
    EXPECT_EQ(editor->native_chooser(), nullptr);
    EXPECT_EQ(editor->current_overlay(), nullptr);
}

}  // namespace
}  // namespace orvex::plugin
