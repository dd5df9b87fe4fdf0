// The editor's sign-in from the effect picker and "My builds" in both wrappers: the account
// page in the standalone application, the account panel and the builds dialog as overlays
// in a DAW, and the dialog's add to the board refused once the board changed.
#include "app/companion/hosted_checkout_panel.hpp"
#include "app/companion/hosted_my_builds.hpp"
#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/editor/editor_widgets.hpp"
#include "library_test_support.hpp"

namespace orvex::plugin {
namespace {

using editor_test::EditorBehaviour;
using editor_test::settle;
using editor_test::settle_until;
namespace Outcome = hosted_commerce::Outcome;

class EditorHosted : public EditorBehaviour {
protected:
    template <typename T>
    T* shown() {
        auto* overlay = editor->current_overlay();
        return overlay == nullptr ? nullptr : dynamic_cast<T*>(overlay->content());
    }
};

TEST_F(EditorHosted, sign_in_from_the_picker_opens_the_account_page_standalone_and_the_panel_in_a_daw) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    editor->show_page(EditorPage::add_effect);
    editor->sign_in_from_picker();
    EXPECT_EQ(editor->page(), EditorPage::account);
    EXPECT_EQ(editor->current_overlay(), nullptr);
    editor->show_hosted_my_builds();
    EXPECT_EQ(editor->current_overlay(), nullptr);
    editor.reset();
    processor.reset();

    open(juce::AudioProcessor::wrapperType_VST3);
    editor->show_page(EditorPage::add_effect);
    editor->sign_in_from_picker();
    auto* panel = shown<HostedCheckoutPanel>();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->getComponentID(), "picker-account-dialog");
    EXPECT_EQ(editor->page(), EditorPage::add_effect);
    // With an overlay shown, neither opens another one.
    editor->sign_in_from_picker();
    editor->show_hosted_my_builds();
    EXPECT_EQ(shown<HostedCheckoutPanel>(), panel);
    // No standalone application here: the panel ends with the link down.
    ASSERT_TRUE(settle_until([&] {
        return panel->shown_status() == "The account connection is unavailable. Try connecting again.";
    }));
    dynamic_cast<juce::Button*>(editor_test::find_id(*panel, "hosted-checkout-close"))->triggerClick();
    ASSERT_TRUE(settle_until([&] { return editor->current_overlay() == nullptr; }));
}

TEST_F(EditorHosted, my_builds_adds_the_installed_build_unless_the_board_changed_meanwhile) {
    // The build the standalone application installed into the shared library.
    LocalEffectLibrary library{home.data() / "Effects"};
    const auto file = home.home / "build.so";
    orvex::library_test::write_file(file, orvex::library_test::arm_shared_object());
    const LibraryEffect plain = library.import_effect(juce::File(file.string()), "Saved Build");
    catalog::Binding binding;
    binding.effect_sha256 = plain.id;
    binding.effect.id = 9;
    binding.effect.guid = "22222222-3333-4444-5555-666666666666";
    binding.effect.version = "3";
    binding.effect.name = "Saved Build";
    binding.owned_download = true;
    library.bind_catalog(binding);

    for (bool const board_changes : {true, false}) {
        SCOPED_TRACE(board_changes);
        open(juce::AudioProcessor::wrapperType_VST3);
        editor->setVisible(true);
        editor->show_page(EditorPage::companion);
        editor->show_hosted_my_builds();
        auto* dialog = shown<HostedMyBuilds>();
        ASSERT_NE(dialog, nullptr);
        // The standalone application is scripted from here: open it, list, install, confirm.
        std::atomic<int> calls{0};
        dialog->connect_function = [](std::function<void(CompanionOpenResult)> done) {
            done(CompanionOpenResult::opened);
        };
        dialog->request_function = [&](hosted_commerce::Request const& request, auto const&) {
            ++calls;
            hosted_commerce::Reply reply = hosted_commerce::outcome_only(Outcome::done);
            if (request.action == hosted_commerce::Action::SavedBuilds) {
                reply.savedBuilds = hosted_commerce::SavedBuildPage{std::string(32, 'e'), {{3, "Saved Build", true}}};
            } else if (request.action == hosted_commerce::Action::SavedBuildInstall) {
                reply.downloadedHash = plain.id;
                reply.installedBuild = pedalboard::CatalogIdentity{binding.effect.guid, "3"};
            }
            return reply;
        };
        ASSERT_TRUE(settle_until([&] { return !dialog->is_busy(); }));  // the first open gave up or failed
        dialog->refresh_button().triggerClick();
        ASSERT_TRUE(settle_until([&] { return dialog->held_page().has_value() && !dialog->is_busy(); }));
        dialog->list_box().setSelectedId(1, juce::sendNotificationSync);
        if (board_changes) set_board({board_test::effect_node("other", 'b')});
        dialog->add_button().triggerClick();
        if (board_changes) {
            ASSERT_TRUE(settle_until([&] { return calls == 3 && !dialog->is_busy(); }));
            EXPECT_EQ(dialog->status_text(),
                      juce::String::fromUTF8("Couldn\xe2\x80\x99t add to this Pedalboard. The effect is available under Add effect."));
            EXPECT_EQ(shown<HostedMyBuilds>(), dialog);
        } else {
            ASSERT_TRUE(settle_until([&] { return editor->current_overlay() == nullptr; }));
            EXPECT_EQ(editor->page(), EditorPage::board);
            EXPECT_EQ(editor->notice(), "Effect added to your Pedalboard.");
            auto const board = processor->pedalboard_selection().snapshot;
            ASSERT_NE(board, nullptr);
            ASSERT_EQ(board->nodes().size(), 1u);
            EXPECT_EQ(board->nodes()[0].effectSha256, plain.id);
        }
        editor.reset();
        processor.reset();
    }
}

}  // namespace
}  // namespace orvex::plugin
