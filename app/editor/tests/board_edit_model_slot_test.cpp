// Giving a model pedal another installed model file: the picker's candidates, the
// confirmation, the background file check against the real content-addressed store, the
// replacement as one undo step, and the texts of every stale or failed stage.

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <memory>

#include "app/editor/board/local_model_picker.hpp"
#include "app/editor/editor.hpp"
#include "app/editor/tests/message_queue.hpp"
#include "app/plugin/processor.hpp"
#include "catalog/asset_catalog.hpp"
#include "pedalboard/model_renderers.hpp"
#include "app/backend/files.hpp"
#include "app/library/model_images.hpp"
#include "platform/testing/safe_test_folder.hpp"

namespace orvex::plugin {
namespace {


// Replaces the model file of a pedal through a real editor, processor and asset store kept in a
// test folder. A test goes through the helpers in the order a user would: choose() picks a row and
// presses the button, confirm() answers the box this opens, and wait_for_check() waits for the
// background result. Each helper needs the overlay or status text left by the one before it. The
// outcome is read from the processor's board with amp_file() and from the editor's notice and undo
// history. The last test works on a picker alone, without an editor, and covers its thumbnails.
class BoardEditModelSlot : public ::testing::Test {
protected:
    void SetUp() override {
        // JUCE applies this type to the next processor constructed, so it has to come before the
        // Processor is made.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        library.root = folder.path() / "Effects";
        std::filesystem::create_directories(library.root);
        lead = install_file("Lead", "first model bytes");
        clean = install_file("Clean", "second model bytes");
        // A copy of the first entry under a hash that no import produced: the library lists it,
        // but the store holds no such file.
        gone = lead;
        gone.name = "Gone";
        gone.asset->sha256 = std::string(64, 'e');
        pedalboard::Node amp;
        amp.id = "amp";
        amp.effectSha256 = std::string(appliance::model_renderers::nam_renderer_identity());
        amp.abi = "direct-v2";
        // The amp starts on the Lead file, which is therefore the one the picker must leave out.
        amp.assets = {*lead.asset};
        pedalboard::Node fuzz;
        fuzz.id = "fuzz";
        fuzz.effectSha256 = std::string(64, '1');
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({fuzz, amp}, 1, 256), false));
        editor = std::make_unique<Editor>(*processor, library, Editor::MessageBoxPresenter{}, nullptr,
                                          Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        editor->set_library_effects({lead, clean, gone}, true);
        editor->open_node("amp");
        board_test::settle();
    }
    void TearDown() override {
        // The editor was built on *processor, so it goes first. The messages still queued are then
        // run while JUCE is still up.
        editor.reset();
        processor.reset();
        board_test::settle();
    }
    // Imports the bytes into the store and builds the library entry from what the store returned,
    // so the hash matches the stored file. Different bytes give different hashes, while the shared
    // renderer id makes the entries candidates for the same slot.
    LibraryEffect install_file(juce::String name, std::string const& bytes) {
        auto const source = folder.path() / (name.toStdString() + ".nam");
        std::ofstream(source, std::ios::binary) << bytes;
        appliance::ContentAddressedAssetCatalog store(library.assets_root());
        auto const resolved = store.import_asset(source, "nam", 0, appliance::ExistingAsset::intact, {});
        LibraryEffect e;
        e.id = std::string(appliance::model_renderers::nam_renderer_identity());
        e.name = std::move(name);
        e.asset = appliance::AssetReference{resolved.slot, resolved.sha256, resolved.kind, resolved.size_bytes};
        return e;
    }
    // Null when no overlay is open and also when the overlay shows something else, such as the
    // confirmation.
    LocalModelPicker* picker() const {
        auto* overlay = editor->current_overlay();
        return overlay == nullptr ? nullptr : dynamic_cast<LocalModelPicker*>(overlay->content());
    }
    // Opens the picker and chooses the row with that title; the confirmation then shows.
    void choose(juce::String const& title) {
        // A failed ASSERT here returns only from this helper; the calling test goes on.
        editor->choose_local_model();
        auto* p = picker();
        ASSERT_NE(p, nullptr);
        auto const& rows = p->choices().choices;
        auto it = std::find_if(rows.begin(), rows.end(), [&](auto const& r) { return r.name == title; });
        ASSERT_NE(it, rows.end());
        p->choices().choose(it->key);
        ASSERT_TRUE(p->choose().isEnabled());
        p->choose().onClick();
        // Read before settle(), because the messages run there may replace the overlay that p
        // belongs to.
        EXPECT_FALSE(p->choose().isEnabled());
        board_test::settle();
    }
    void confirm(bool accept) {
        auto* overlay = editor->current_overlay();
        ASSERT_NE(overlay, nullptr);
        auto* box = dynamic_cast<EditorConfirmation*>(overlay->content());
        ASSERT_NE(box, nullptr);
        (accept ? box->accept_button() : box->cancel_button()).onClick();
        board_test::settle();
    }
    // Waits, bounded, until the background file check has reported.
    void wait_for_check() {
        // At least 60 s (12000 x 5 ms) before it gives up, and giving up is not itself a failure:
        // the caller's expectations show it. The loop compares the exact status text, so if the
        // editor's wording changes it ends at once and the tests look too early.
        for (int i = 0; i < 12000 && editor->notice() == "Checking the selected model file..."; ++i) {
            juce::Thread::sleep(5);
            board_test::settle();
        }
    }
    // Finds the node by its id, since the amp is second on the board behind the fuzz. Empty if the
    // board has no amp.
    std::string amp_file() const {
        for (auto const& n : processor->pedalboard_selection().snapshot->nodes())
            if (n.id == "amp") return n.assets.at(0).sha256;
        return {};
    }

    // Members are destroyed in reverse order, so JUCE outlives everything below it and the folder
    // outlives the editor and processor.
    juce::ScopedJuceInitialiser_GUI gui;
    orvex::platform::testing::SafeTestFolder folder{"orvex-board-edit"};
    LocalEffectLibrary library;
    LibraryEffect lead, clean, gone;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
};

TEST_F(BoardEditModelSlot, a_verified_file_replaces_the_slot_file_as_one_undo_step) {
    choose("Clean");
    confirm(true);
    wait_for_check();
    EXPECT_EQ(editor->notice(), "");
    EXPECT_EQ(amp_file(), clean.asset->sha256);
    EXPECT_EQ(editor->board_editing().undo_history().size(), 1u);
    editor->command([this] { return editor->board_editing().undo(); });
    EXPECT_EQ(amp_file(), lead.asset->sha256);
}

TEST_F(BoardEditModelSlot, the_picker_offers_only_other_files_of_the_slot_renderer) {
    editor->choose_local_model();
    auto* p = picker();
    ASSERT_NE(p, nullptr);
    std::vector<juce::String> titles;
    for (auto const& r : p->choices().choices) titles.push_back(r.name);
    // Gone is offered although its file is absent: the listing does not look in the store, only
    // the check after the confirmation does.
    EXPECT_EQ(titles, (std::vector<juce::String>{"Clean", "Gone"}));
    // Cancel leaves status, board and generation alone.
    auto const generation = editor->replacement_generation();
    p->cancel().onClick();
    board_test::settle();
    EXPECT_EQ(editor->current_overlay(), nullptr);
    EXPECT_EQ(editor->replacement_generation(), generation);
    EXPECT_EQ(editor->notice(), "");

    // With only the file already in the slot left, there is nothing to offer, so a notice appears
    // in place of the picker.
    editor->set_library_effects({lead}, true);
    editor->choose_local_model();
    EXPECT_EQ(picker(), nullptr);
    EXPECT_EQ(editor->notice(),
              "Download or import another model of the same type first. The current model is unchanged.");
}

TEST_F(BoardEditModelSlot, a_file_missing_from_the_store_replaces_nothing) {
    choose("Gone");
    confirm(true);
    wait_for_check();
    EXPECT_EQ(editor->notice(),
              "Model file missing or changed. Nothing replaced. Import it again or choose another model.");
    EXPECT_EQ(amp_file(), lead.asset->sha256);
    // A failed check must not leave an empty undo step behind.
    EXPECT_TRUE(editor->board_editing().undo_history().empty());
}

TEST_F(BoardEditModelSlot, a_board_change_at_any_stage_is_reported_and_replaces_nothing) {
    // Installs the very same snapshot again. It still counts as a board change, so an equal board
    // is not enough for a pending choice to stay valid.
    auto const reinstall = [this] {
        auto const board = processor->pedalboard_selection().snapshot;
        ASSERT_TRUE(processor->set_pedalboard(board, false));
    };
    // While the picker is open.
    editor->choose_local_model();
    reinstall();
    auto* p = picker();
    ASSERT_NE(p, nullptr);
    // Works on the picker already open; choose() would open a new one after the board change and
    // miss the case.
    p->choices().choose(p->choices().choices.at(0).key);
    p->choose().onClick();
    board_test::settle();
    EXPECT_EQ(editor->notice(), "Board changed. Choose the model again.");
    // While the confirmation is open.
    choose("Clean");
    reinstall();
    confirm(true);
    EXPECT_EQ(editor->notice(), "Board changed during confirmation. Nothing replaced.");
    // A declined confirmation changes nothing, not even the status line.
    choose("Clean");
    confirm(false);
    // This is still the text of the previous stage, which shows that neither choosing nor
    // declining touched it.
    EXPECT_EQ(editor->notice(), "Board changed during confirmation. Nothing replaced.");
    EXPECT_EQ(amp_file(), lead.asset->sha256);
    // Reopening the picker while a check runs drops the first check silently and clears
    // its status text.
    choose("Clean");
    {
        // The check waits behind a job of ours on the checking thread, so it is still
        // running when the picker opens again.
        std::atomic<bool> release{false};
        // The job holds a reference to release, so the wait for an empty queue below must end
        // before this block does.
        Editor::model_file_checks().addJob([&release] {
            while (!release) juce::Thread::sleep(1);
        });
        confirm(true);
        EXPECT_EQ(editor->notice(), "Checking the selected model file...");
        editor->choose_local_model();
        EXPECT_NE(editor->notice(), "Checking the selected model file...");
        release = true;
        for (int i = 0; i < 12000 && Editor::model_file_checks().getNumJobs() > 0; ++i) {
            juce::Thread::sleep(5);
            board_test::settle();
        }
        // Delivers whatever the dropped check may still have posted, so that a late replacement
        // would show in the hash compared next.
        board_test::settle();
    }
    EXPECT_EQ(amp_file(), lead.asset->sha256);
}

}  // namespace
}  // namespace orvex::plugin

namespace orvex::plugin {
namespace {

// Encodes a plain image in memory. The length is passed explicitly because PNG data contains zero
// bytes.
std::string png_bytes(juce::Colour colour, int w, int h) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    image.clear(image.getBounds(), colour);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return std::string(static_cast<char const*>(out.getData()), out.getDataSize());
}

TEST(BoardEditModelImages, the_picker_loads_thumbnails_of_the_rows_in_view) {
    juce::ScopedJuceInitialiser_GUI gui;
    orvex::platform::testing::SafeTestFolder folder{"orvex-board-thumbs"};
    auto const dir = folder.path() / "ModelImages";
    std::filesystem::create_directories(dir);
    auto const png = png_bytes(juce::Colours::green, 64, 48);
    auto const cover = backend::ModelImageStore(backend::files::file(dir)).import_image(std::vector<std::uint8_t>(png.begin(), png.end()));
    std::vector<LibraryEffect> entries;
    for (int i = 0; i < 3; ++i) {
        LibraryEffect e;
        e.id = std::string(appliance::model_renderers::nam_renderer_identity());
        e.name = "Amp " + juce::String(i);
        e.asset = appliance::AssetReference{0, std::string(64, static_cast<char>('a' + i)), "nam", 100};
        auto p = std::make_shared<ModelPresentation>();
        // Rows 0 and 1 share one image and row 2 names none. The expected count of 2 is thus per
        // row, not per distinct image.
        p->cover = i < 2 ? cover : "";
        p->tone3000 = i == 0;
        e.presentation = p;
        entries.push_back(std::move(e));
    }
    LocalModelPicker picker(std::move(entries), {}, {}, backend::files::file(dir));
    picker.setVisible(true);
    EXPECT_TRUE(picker.shows_tone3000_logo());
    // The left edge is 24 + 572 - 104 + 4 = 496 and the top 30. At 96 wide the logo ends at 592, 4
    // short of the right edge at 596.
    EXPECT_EQ(picker.logo_area(), juce::Rectangle<float>(24 + 572 - 104 + 4, 24 + 6, 96, 20));
    // All three rows are in view, so a row without a thumbnail lacks it for want of an image and
    // not because it is scrolled away.
    ASSERT_EQ(picker.choices().visible_keys().size(), 3u);
    picker.load_visible_thumbnails();
    // The two images load one by one in the background: wait (bounded) for both, then let
    // anything still queued arrive before counting.
    for (int i = 0; i < 12000 && picker.cached_thumbnails() < 2; ++i) {
        juce::Thread::sleep(5);
        for (int k = 0; k < 8; ++k) juce::dispatchNextMessageOnSystemQueue(true);
    }
    for (int k = 0; k < 64; ++k) juce::dispatchNextMessageOnSystemQueue(true);
    // Only the rows whose presentation names an image are loaded.
    EXPECT_EQ(picker.cached_thumbnails(), 2u);
}

}  // namespace
}  // namespace orvex::plugin
