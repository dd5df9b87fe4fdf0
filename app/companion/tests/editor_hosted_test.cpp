// The editor's sign-in from the effect picker and "My builds" in both wrappers: the account
// page in the standalone application, the account panel and the builds dialog as overlays
// in a DAW, and the dialog's add to the board refused once the board changed.
#include "app/companion/hosted_checkout_panel.hpp"
#include "app/companion/hosted_my_builds.hpp"
#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/editor/editor_widgets.hpp"
#include "app/editor/pickers/picker_feeds.hpp"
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

// After an install in a DAW, Add to pedalboard looks the effect up in the shared library
// on the library's worker, never on the message thread; an effect that is not there
// leaves the panel and the board as they were.
TEST_F(EditorHosted, an_installed_effect_is_looked_up_on_the_library_worker_then_added) {
    LocalEffectLibrary library{home.data() / "Effects"};
    const auto file = home.home / "owned.so";
    orvex::library_test::write_file(file, orvex::library_test::arm_shared_object());
    const LibraryEffect owned = library.import_effect(juce::File(file.string()), "Owned Drive");
    catalog::Effect effect;
    effect.id = 7;
    effect.guid = "11111111-2222-3333-4444-555555555555";
    effect.version = "1.0.0";
    effect.name = "Owned Drive";

    for (bool const present : {true, false}) {
        SCOPED_TRACE(present);
        open(juce::AudioProcessor::wrapperType_VST3);
        editor->setVisible(true);
        editor->show_page(EditorPage::add_effect);
        editor->show_hosted_checkout(effect);
        auto* panel = shown<HostedCheckoutPanel>();
        ASSERT_NE(panel, nullptr);
        // The library's worker is held by another job meanwhile.
        std::atomic<bool> holding{false}, go{false};
        picker_pool(PickerPool::library).addJob([&] {
            holding = true;
            while (!go) juce::Thread::sleep(1);
        });
        while (!holding) juce::Thread::sleep(1);
        // The standalone application installed the effect and the user chose to add it.
        hosted_commerce::Reply installed = hosted_commerce::outcome_only(Outcome::installed);
        installed.downloadedHash = present ? owned.id : std::string(64, 'c');
        panel->apply(hosted_commerce::Action::InstallEffect, installed);
        panel->apply(hosted_commerce::Action::LookUpEffect, hosted_commerce::outcome_only(Outcome::done));
        panel->install_or_add();
        settle();
        EXPECT_EQ(shown<HostedCheckoutPanel>(), panel) << "the library was read on the message thread";
        EXPECT_EQ(processor->pedalboard_selection().snapshot, nullptr);
        go = true;
        if (present) {
            ASSERT_TRUE(settle_until([&] { return editor->current_overlay() == nullptr; }));
            EXPECT_EQ(editor->page(), EditorPage::board);
            auto const board = processor->pedalboard_selection().snapshot;
            ASSERT_NE(board, nullptr);
            ASSERT_EQ(board->nodes().size(), 1u);
            EXPECT_EQ(board->nodes()[0].effectSha256, owned.id);
        } else {
            while (picker_pool(PickerPool::library).getNumJobs() > 0) juce::Thread::sleep(1);
            settle();
            EXPECT_EQ(shown<HostedCheckoutPanel>(), panel);
            EXPECT_EQ(processor->pedalboard_selection().snapshot, nullptr);
        }
        editor.reset();
        processor.reset();
    }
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
