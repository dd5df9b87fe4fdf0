// A plug-in's file choices finished in the standalone application, over a real processor
// and a scripted opener: the hand-off page's look, the preset import, and the repair of a
// board's missing model or impulse response with the check against the real asset store.

#include <filesystem>
#include <fstream>
#include <thread>

#include <juce_audio_formats/juce_audio_formats.h>

#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/shell/desktop_theme.hpp"
#include "catalog/asset_catalog.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using board_test::model_node;
using editor_test::EditorBehaviour;
using editor_test::settle_until;

juce::String from_utf8(char const* text) { return juce::String::fromUTF8(text); }

struct ScriptedOpener {
    std::vector<CompanionCommerce> targets;
    std::vector<std::function<void(CompanionOpenResult)>> completions;
    bool throws = false;
    Editor::CompanionOpener function() {
        return [this](CompanionCommerce target, std::function<void(CompanionOpenResult)> done) {
            if (throws) throw std::runtime_error("no opener");
            targets.push_back(target);
            completions.push_back(std::move(done));
        };
    }
};

class CompanionChoices : public EditorBehaviour {
protected:
    void open_plugin() { open(juce::AudioProcessor::wrapperType_VST3, opener.function()); }
    std::uint64_t revision() const { return processor->pedalboard_selection().revision; }
    // A small WAV file in the board's asset store; its reference as a node would name it.
    appliance::AssetReference stored_ir() {
        auto const source = home.home / "room.wav";
        {
            juce::WavAudioFormat wav;
            auto stream = std::make_unique<juce::FileOutputStream>(juce::File(juce::String(source.string())));
            std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), 48000.0, 1, 24, {}, 0));
            EXPECT_NE(writer, nullptr);
            stream.release();
            juce::AudioBuffer<float> impulse(1, 256);
            impulse.clear();
            impulse.setSample(0, 0, 0.9f);
            writer->writeFromAudioSampleBuffer(impulse, 0, 256);
        }
        auto const assets = home.data() / "Assets";
        std::filesystem::create_directories(assets);
        auto const resolved = appliance::ContentAddressedAssetCatalog(assets).import_asset(
            source, "ir", 0, appliance::ExistingAsset::intact, {});
        return {0, resolved.sha256, "ir", resolved.size_bytes};
    }
    pedalboard::Node ir_node(std::string id, appliance::AssetReference const& ref) {
        auto n = model_node(std::move(id), 'a', "ir");
        n.assets = {ref};
        return n;
    }
    ScriptedOpener opener;
};

TEST_F(CompanionChoices, the_hand_off_page_has_its_labels_buttons_and_layout) {
    CompanionPanel page;
    page.setSize(900, 620);
    EXPECT_EQ(page.getComponentID(), "plugin-companion-handoff");
    EXPECT_EQ(page.getTitle(), "Continue in Veltrix Native");
    EXPECT_EQ(page.privacy_label().getText(),
              "Opening Veltrix Native keeps your DAW Pedalboard and audio settings in place.");
    EXPECT_EQ(page.privacy_label().getComponentID(), "companion-privacy");
    EXPECT_EQ(page.back_button().getComponentID(), "companion-back");
    EXPECT_EQ(page.open_button().getTooltip(), "Open the installed Veltrix Native standalone app.");
    EXPECT_EQ(page.title_label().getText(), "Your effects, ready for your DAW");
    // Top to bottom: title row, intro, card with the steps, buttons, status, privacy.
    EXPECT_EQ(page.back_button().getRight(), 900 - 24 - 3);
    EXPECT_EQ(page.card_bounds().getHeight(), 126);
    EXPECT_TRUE(page.card_bounds().contains(page.steps_label().getBounds()));
    EXPECT_GT(page.open_button().getY(), page.card_bounds().getBottom());
    EXPECT_EQ(page.open_button().getWidth(), 220);
    EXPECT_GT(page.privacy_label().getY(), page.open_button().getBottom());
    page.set_destination(CompanionDestination::FxBuilder);
    EXPECT_TRUE(page.my_builds_button().isVisible());
    EXPECT_EQ(page.my_builds_button().getX(), 24);
    EXPECT_EQ(page.open_button().getX(), 24 + 140 + 12);

    int opens = 0;
    page.on_open_app = [&] {
        ++opens;
        page.set_busy(true);
    };
    page.open_button().onClick();
    page.open_button().onClick();  // busy: the second click sends nothing
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(page.open_button().getButtonText(), from_utf8("Opening Veltrix Native\xe2\x80\xa6"));
    page.complete(CompanionOpenResult::AlreadyOpening);
    EXPECT_EQ(page.status_text(), "Veltrix Native is already opening for another request. Try again after it opens.");

    DesktopTheme theme;
    page.setLookAndFeel(&theme);
    juce::Image image(juce::Image::ARGB, 900, 620, true);
    juce::Graphics g(image);
    page.paintEntireComponent(g, true);
    page.setLookAndFeel(nullptr);
    auto const out = juce::File::getCurrentWorkingDirectory().getChildFile("companion-screenshots");
    out.createDirectory();
    auto const file = out.getChildFile("hand-off-fx-builder.png");
    file.deleteFile();
    juce::FileOutputStream stream(file);
    EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
}

TEST_F(CompanionChoices, a_preset_import_asks_once_and_shows_each_result) {
    open_plugin();
    auto& browser = editor->presets();
    struct Case {
        CompanionOpenResult result;
        char const* shown;
        bool guidance;
    } const cases[] = {
        {CompanionOpenResult::Opened, "Veltrix Native shows the results of this import.", true},
        {CompanionOpenResult::AlreadyOpening, "Veltrix Native is opening. Try again in a moment.", false},
        {CompanionOpenResult::NotInstalled, "Could not open Veltrix Native. Import the file from My Presets in the app.",
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shown);
        opener.targets.clear();
        opener.completions.clear();
        editor->choose_preset_in_companion();
        editor->choose_preset_in_companion();  // one import at a time
        ASSERT_EQ(opener.targets.size(), 1u);
        EXPECT_EQ(opener.targets[0], CompanionCommerce::ImportPreset);
        EXPECT_TRUE(editor->companion_preset_import_pending());
        EXPECT_EQ(browser.transfer_line.getText(), from_utf8("Opening the Mac file picker\xe2\x80\xa6"));
        opener.completions[0](c.result);
        opener.completions[0](c.result);  // a second delivery finds nothing pending
        editor_test::settle();
        EXPECT_FALSE(editor->companion_preset_import_pending());
        EXPECT_EQ(browser.transfer_line.getText(), c.shown);
        EXPECT_EQ(browser.guidance_shown, c.guidance);
        browser.clear_transfer_guidance();
    }
    opener.throws = true;
    editor->choose_preset_in_companion();
    editor_test::settle();
    EXPECT_FALSE(editor->companion_preset_import_pending());
    EXPECT_EQ(browser.transfer_line.getText(), "Could not open Veltrix Native. Import the file from My Presets in the app.");
}

TEST_F(CompanionChoices, a_model_repair_takes_each_file_once_and_follows_the_board) {
    open_plugin();
    appliance::AssetReference const ir{0, std::string(64, 'c'), "ir", 4096};
    set_board({ir_node("cab1", ir), effect_node("drive", 'd'), ir_node("cab2", ir), model_node("amp", 'e')});

    // A board edited since the repair was offered.
    editor->choose_model_in_companion(revision() + 1, false);
    EXPECT_EQ(editor->notice(), "The Pedalboard changed. Open repair again.");
    EXPECT_TRUE(opener.targets.empty());
    // No model file of that kind on the board: nothing is asked.
    set_board({effect_node("drive", 'd')});
    editor->choose_model_in_companion(revision(), true);
    EXPECT_TRUE(opener.targets.empty());
    EXPECT_EQ(editor->companion_model_repair(), nullptr);

    set_board({ir_node("cab1", ir), effect_node("drive", 'd'), ir_node("cab2", ir), model_node("amp", 'e')});
    editor->choose_model_in_companion(revision(), false);
    ASSERT_EQ(opener.targets.size(), 1u);
    EXPECT_EQ(opener.targets[0], CompanionCommerce::ImportModel);
    auto const repair = editor->companion_model_repair();
    ASSERT_NE(repair, nullptr);
    EXPECT_EQ(repair->assets, (std::vector<appliance::AssetReference>{ir}));  // the same IR twice is one
    EXPECT_EQ(repair->state, 0);
    EXPECT_EQ(editor->stage_notice_text(), "Opening the Mac file picker...");
    opener.completions[0](CompanionOpenResult::Opened);
    editor_test::settle();
    EXPECT_EQ(repair->state, 1);
    EXPECT_EQ(editor->stage_notice_text(), "Choose the original file in Veltrix Native.");

    // The model flag takes the NAM renderer's files; busy and other failures drop the repair.
    struct Failure {
        CompanionOpenResult result;
        char const* notice;
    } const failures[] = {
        {CompanionOpenResult::AlreadyOpening, "Veltrix Native is opening. Try again in a moment."},
        {CompanionOpenResult::Unverified, "Could not open the Mac file picker. Update Veltrix Native or choose a file here."},
    };
    for (auto const& f : failures) {
        editor->choose_model_in_companion(revision(), true);
        ASSERT_NE(editor->companion_model_repair(), nullptr);
        EXPECT_EQ(editor->companion_model_repair()->assets.at(0).kind, "nam");
        opener.completions.back()(f.result);
        editor_test::settle();
        EXPECT_EQ(editor->companion_model_repair(), nullptr);
        EXPECT_EQ(editor->notice(), f.notice);
    }
    // A result that arrives after the board changed is dropped without a word.
    editor->choose_model_in_companion(revision(), false);
    auto const stale = editor->companion_model_repair();
    set_board({ir_node("cab1", ir)});
    auto const before = editor->notice();
    opener.completions.back()(CompanionOpenResult::Opened);
    editor_test::settle();
    EXPECT_EQ(stale->state, 0);
    EXPECT_EQ(editor->notice(), before);
}

TEST_F(CompanionChoices, the_repair_check_resolves_the_files_in_the_asset_store) {
    open_plugin();
    appliance::AssetReference const missing{0, std::string(64, 'c'), "ir", 4096};
    for (bool present : {false, true}) {
        SCOPED_TRACE(present);
        auto const ref = present ? stored_ir() : missing;
        set_board({ir_node("cab", ref)});
        editor->check_companion_model_repair();  // nothing pending: nothing happens
        editor->choose_model_in_companion(revision(), false);
        opener.completions.back()(CompanionOpenResult::Opened);
        editor_test::settle();
        auto const repair = editor->companion_model_repair();
        ASSERT_NE(repair, nullptr);
        editor->check_companion_model_repair();
        EXPECT_EQ(repair->state, 2);
        ASSERT_TRUE(settle_until([&] { return editor->companion_model_repair() == nullptr; }));
        EXPECT_EQ(editor->notice(), present ? "Original file restored on this Pedalboard."
                                            : "The original file is still missing or unreadable. Import the exact file "
                                              "to repair this Pedalboard.");
    }
}

TEST_F(CompanionChoices, a_repair_check_is_refused_while_eight_checks_wait) {
    open_plugin();
    appliance::AssetReference const missing{0, std::string(64, 'c'), "ir", 4096};
    set_board({ir_node("cab", missing)});
    editor->choose_model_in_companion(revision(), false);
    opener.completions.back()(CompanionOpenResult::Opened);
    editor_test::settle();
    auto const repair = editor->companion_model_repair();
    ASSERT_NE(repair, nullptr);
    // Eight checks queued on the one-thread pool (one of them running) hold it full.
    std::atomic<bool> release{false};
    auto& pool = Editor::companion_repair_checks();
    for (int i = 0; i < 8; ++i)
        pool.addJob([&release] {
            while (!release.load()) std::this_thread::yield();
        });
    editor->check_companion_model_repair();
    EXPECT_EQ(editor->notice(), "File checks are busy. Try again shortly.");
    EXPECT_EQ(repair->state, 1);  // still waiting for the file: the check can be asked again
    release = true;
    ASSERT_TRUE(settle_until([&] { return pool.getNumJobs() == 0; }));
    editor->check_companion_model_repair();
    EXPECT_EQ(repair->state, 2);
    ASSERT_TRUE(settle_until([&] { return editor->companion_model_repair() == nullptr; }));
}

}  // namespace
}  // namespace orvex::plugin
