// Files into the editor over a real processor and library: the drag test, routing by name
// with real effect, model, impulse-response and descriptor imports, the dialogs of every
// purpose in both hosts, the mobile export name check, the hand-off replies from another
// thread and the model repair check.

#include <thread>

#include <unistd.h>

#include "app/backend/artwork_cache.hpp"
#include "app/editor/hosted_file_picker.hpp"
#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/library/tests/library_fixtures.hpp"
#include "app/model/artwork_address.hpp"
#include "catalog/asset_catalog.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using board_test::model_node;
using editor_test::EditorBehaviour;
using editor_test::settle_until;
using Purpose = Editor::FilePurpose;
using Use = Editor::ModelFileUse;

// Two tests wait for this text after importing a file that holds just an empty JSON array, so it
// also marks the end of that import.
constexpr char const* kNoPresetsInFile = "A mobile preset file must contain between 1 and 128 presets.";

// Takes the place of opening the standalone application. It records each request and answers none,
// so a test decides when, and on which thread, the reply comes. Entry i of targets and entry i of
// replies belong to the same request.
struct Opener {
    std::vector<CompanionCommerce> targets;
    std::vector<std::function<void(CompanionOpenResult)>> replies;
    // The returned function holds a pointer to this object, so the Opener must stay at the same
    // address for as long as an editor may call it.
    Editor::CompanionOpener function() {
        return [this](CompanionCommerce t, std::function<void(CompanionOpenResult)> r) {
            targets.push_back(t);
            replies.push_back(std::move(r));
        };
    }
};

class EditorFiles : public EditorBehaviour {
protected:
    // Waits for the library scan that runs on opening, so a test starts from an idle library.
    // Anything the scan should find must be on disk before this call. A failed ASSERT in a helper
    // like this leaves the helper, not the test that called it.
    void start(juce::AudioProcessor::WrapperType type) {
        open(type, opener.function());
        ASSERT_TRUE(settle_until([&] { return !editor->picker_feeds().library_busy; }));
    }
    // The files land in a folder of their own under the test home, so a later import has to bring
    // them into the library itself.
    juce::File write(std::string const& name, std::string const& bytes) {
        auto const path = home.home / "files" / name;
        library_test::write_file(path, bytes);
        return juce::File(juce::String::fromUTF8(path.c_str()));
    }
    // Gives a readable placeholder when the line is absent, so a comparison fails with a clear
    // text instead of a null pointer crash.
    juce::String transfer_text() {
        auto* line = dynamic_cast<juce::Label*>(id("preset-transfer-status"));
        return line != nullptr ? line->getText() : juce::String("(no transfer line)");
    }
    // The target is a snapshot of the board revision and the insertion place. Taken before
    // set_board and used after it, it stands for an import whose board changed in the meantime.
    Editor::ImportTarget now() const {
        return {processor->pedalboard_selection().revision, editor->pending_insert_before()};
    }
    // Returns when the import is over, so the caller can check the notice at once. The busy flag
    // can drop before the last queued messages have been handled, hence the extra settle.
    void import(juce::File const& file, Editor::ImportTarget target, Use use = Use::import) {
        editor->open_file(file, std::move(target), use);
        ASSERT_TRUE(settle_until([&] { return !editor->effect_import_busy(); }));
        editor_test::settle();
    }
    // Null both when no overlay is up and when the overlay holds no picker. Ask again after each
    // dialog, because a finished picker goes away with its overlay.
    HostedFilePicker* picker() const {
        auto* overlay = editor->current_overlay();
        return overlay == nullptr ? nullptr : dynamic_cast<HostedFilePicker*>(editor_test::find_id(*overlay, "embedded-file-picker"));
    }
    // A WAV impulse response in the asset store, and its reference.
    appliance::AssetReference stored_ir(juce::File const& wav) {
        // This is the store the repair check reads, so the file counts as present for the editor.
        // The reference takes its hash and size from the import result, which ties a node to the
        // content of the WAV and not to its name.
        auto const assets = home.data() / "Assets";
        std::filesystem::create_directories(assets);
        auto const resolved = appliance::ContentAddressedAssetCatalog(assets).import_asset(
            as_path(wav), "ir", 0, appliance::ExistingAsset::intact, {});
        return {0, resolved.sha256, "ir", resolved.size_bytes};
    }
    // One Opener serves all editors a test opens in turn. Replies meant for a closed editor stay
    // in the list, which is why later code takes the newest with back().
    Opener opener;
};

// An installed catalog effect whose card is in the artwork cache: the library scan gives
// "My effects" that card under the effect's catalog record, without asking the network.
TEST_F(EditorFiles, the_library_scan_gives_my_effects_the_cached_card_of_an_installed_catalog_effect) {
    // Everything up to start() prepares the disk, since the scan that should find the effect and
    // its card runs when the editor opens.
    LocalEffectLibrary library{home.data() / "Effects"};
    auto const source = home.data() / "gain.so";
    std::filesystem::create_directories(home.data());
    library_test::write_file(source, library_test::gain_effect_bytes());
    auto const installed = library.import_effect(as_file(source));
    auto binding = library_test::binding_for(installed.id, 7, "1.0");
    // With the thumbnail address empty, the pedal image is the one picture address this record
    // carries. Its 256 and 224 equal the size of the card drawn below.
    binding.effect.thumbnail_url.clear();
    binding.effect.pedal_image = catalog::Element{0, 0, 256, 224,
        "https://" + catalog::public_artwork_hosts()[0] + "/orvex-audio-pedal-images/gain-card-0007.png"};
    // Bound after the picture fields are set, because the cache entry and the lookup key below are
    // made from this same record. A difference between them would make the lookup miss.
    library.bind_catalog(binding);
    // The card, 256 x 224 (nearly square), put in the cache as a download would.
    juce::Image card(juce::Image::ARGB, 256, 224, true);
    // One flat colour lets a single pixel stand for the whole picture later on.
    card.clear(card.getBounds(), juce::Colour(0xff20c0a0));
    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream(card, png);
    std::vector<std::uint8_t> const bytes(static_cast<std::uint8_t const*>(png.getData()),
                                          static_cast<std::uint8_t const*>(png.getData()) + png.getDataSize());
    // Must be the folder the editor reads its artwork from, or the scan would find no card.
    backend::ArtworkCache const cache(juce::File(juce::String((home.data() / "Catalog" / "Artwork").string())));
    int fetched = 0;
    // The callback hands over the PNG bytes where a download would, and counts its calls. A count
    // of 1 shows that the cache was empty before and was filled through its normal path.
    ASSERT_TRUE(cache.thumbnail(binding.effect, true, [&](backend::Request const&) { ++fetched; return bytes; }, nullptr)
                    .isValid());
    ASSERT_EQ(fetched, 1);

    start(juce::AudioProcessor::wrapperType_Standalone);
    // start() has already waited for the scan to go idle. The thumbnails are read only once the
    // report is current as well.
    ASSERT_TRUE(settle_until([&] { return !editor->picker_feeds().library_busy && editor->picker_feeds().report_current; }));
    auto const& shown = editor->account_page().owned.thumbnails;
    auto const found = shown.find(thumbnail_key(binding.effect));
    ASSERT_NE(found, shown.end());
    // Equal bounds show that the card was neither cropped nor scaled. The pixel tested next is its
    // centre, 256 / 2 = 128 and 224 / 2 = 112.
    EXPECT_EQ(found->second.getBounds(), card.getBounds());
    EXPECT_EQ(found->second.getPixelAt(128, 112), juce::Colour(0xff20c0a0));
}

TEST_F(EditorFiles, the_drag_test_takes_one_file_of_the_known_kinds_and_nothing_over_an_overlay) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    struct Case {
        juce::StringArray files;
        bool wanted;
    };
    // The test creates none of these paths, so the answer has to come from the names. Upper-case
    // endings count, two files are refused even though each would be accepted alone, and so is an
    // empty list.
    for (auto const& c : {Case{{"/x/fx.so"}, true}, Case{{"/x/Room.WAV"}, true}, Case{{"/x/amp.nam"}, true},
                          Case{{"/x/amp.namb"}, true}, Case{{"/x/Board.ORVEXBOARD.JSON"}, true},
                          Case{{"/x/notes.txt"}, false}, Case{{"/x/a.so", "/x/b.so"}, false}, Case{{}, false}})
        EXPECT_EQ(editor->isInterestedInFileDrag(c.files), c.wanted) << c.files.joinIntoString(",");
    // An empty component is enough: the rule is that some overlay is shown, whatever it contains.
    // The drop has to check this for itself, as the call below comes without a drag test before
    // it.
    editor->present_overlay(std::make_unique<juce::Component>(), {});
    EXPECT_FALSE(editor->isInterestedInFileDrag({"/x/fx.so"}));
    editor->filesDropped({"/x/fx.so"}, 0, 0);  // refused: nothing starts
    EXPECT_FALSE(editor->effect_import_busy());
}

TEST_F(EditorFiles, effects_are_placed_restored_or_only_added_as_the_board_allows) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const gain = write("gain.so", library_test::gain_effect_bytes());
    editor->filesDropped({gain.getFullPathName()}, 10, 10);
    EXPECT_EQ(editor->notice(), "Importing effect...");
    EXPECT_FALSE(button("import-effect")->isEnabled());
    // Dropped before the test waits for anything, so the first import is still running. The second
    // file is refused, not queued, as the single card below confirms.
    editor->filesDropped({write("second.so", library_test::arm_shared_object(300, 'q')).getFullPathName()}, 0, 0);
    EXPECT_EQ(editor->notice(), "An effect import is already running.");
    ASSERT_TRUE(settle_until([&] { return !editor->effect_import_busy(); }));
    editor_test::settle();
    EXPECT_TRUE(button("import-effect")->isEnabled());
    ASSERT_EQ(editor->cards().size(), 1u);  // placed on the unchanged board
    EXPECT_EQ(editor->page(), EditorPage::board);

    // The board changed while it was imported: only added to the library.
    auto const stale = now();
    set_board({effect_node("k1", '7')});
    import(write("other.so", library_test::arm_shared_object(320, 'r')), stale);
    EXPECT_EQ(editor->notice(), "Effect imported. Find it in Add effect to place it on this Pedalboard.");
    // This card is k1, since set_board replaced the gain pedal. Placing the import would have made
    // two.
    EXPECT_EQ(editor->cards().size(), 1u);

    // A pedal whose file was missing comes back; nodes with assets never count.
    auto const bytes = library_test::arm_shared_object(340, 's');
    // The node asks for an effect by the hash of bytes that have not been imported yet. Importing
    // exactly those bytes fills the gap, so the board keeps its two cards and gains no third.
    auto missing = effect_node("m1", 'a');
    missing.effectSha256 = library_test::sha256_of(bytes);
    set_board({missing, model_node("amp", 'c')});
    // Leaves the board page on purpose, so that the return to it after the restore can be seen.
    editor->show_page(EditorPage::settings);
    auto const asked = processor->graph_retry_asked().count;
    import(write("missing.so", bytes), now());
    EXPECT_EQ(editor->notice(), "Effect restored on this Pedalboard.");
    EXPECT_EQ(editor->page(), EditorPage::board);
    EXPECT_EQ(editor->cards().size(), 2u);
    // The board plays again: one retry of whatever board is current.
    EXPECT_EQ(processor->graph_retry_asked().count, asked + 1);
    EXPECT_EQ(processor->graph_retry_asked().revision, std::nullopt);

    // Refusals of the library reach the status line unchanged.
    import(write("text.so", "not an object"), now());
    // The wording belongs to the library and is not fixed here. What counts is that the progress
    // text was replaced by something and that the editor is ready for another import.
    EXPECT_FALSE(editor->notice().startsWith("Importing"));
    EXPECT_FALSE(editor->notice().isEmpty());
    EXPECT_FALSE(editor->effect_import_busy());
}

TEST_F(EditorFiles, models_and_impulse_responses_say_where_they_went) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    // The skip ends the test here, so on such a tree none of the import texts below are checked.
    if (!library_test::renderers_bundled()) GTEST_SKIP() << "this tree carries no model renderers";
    auto const wav = write("Room.wav", library_test::wav(32));
    auto const asked = processor->graph_retry_asked().count;
    import(wav, now(), Use::restore);
    // No node on the board refers to this WAV, so a request to restore can do no more than add the
    // file to the library.
    EXPECT_EQ(editor->notice(), "File added to your library. Choose the original file to restore this Pedalboard.");
    EXPECT_EQ(processor->graph_retry_asked().count, asked);  // no pedal plays it: no retry

    // The same WAV is now an asset of a node. The next import matches by content and is reported
    // as available on the board, though the call and the file are the same kind as before.
    auto cab = model_node("cab", 'a', "ir");
    cab.assets = {stored_ir(wav)};
    set_board({cab});
    auto const revision = processor->pedalboard_selection().revision;
    import(wav, now());
    EXPECT_EQ(editor->notice(), "Impulse response available on this Pedalboard.");
    // The board that was current when the user acted plays again.
    EXPECT_EQ(processor->graph_retry_asked().count, asked + 1);
    // The retry names the revision it was meant for, unlike the restored effect in the test above,
    // whose retry names none.
    EXPECT_EQ(processor->graph_retry_asked().revision, revision);
    import(wav, now(), Use::repair_for_plugin);  // the plug-in checks the repair itself
    EXPECT_EQ(editor->notice(), "File added to your library. Return to your DAW and choose Check repair.");
    // Still one retry in total: the repair for a plug-in must not restart the board here.
    EXPECT_EQ(processor->graph_retry_asked().count, asked + 1);

    import(write("amp.nam", library_test::nam_model()), now());
    EXPECT_EQ(editor->notice(), "Model imported. Find it in Add effect.");
    EXPECT_EQ(processor->graph_retry_asked().count, asked + 1);
}

TEST_F(EditorFiles, descriptors_import_labels_and_a_failure_names_the_file) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const bytes = library_test::gain_effect_bytes();
    import(write("gain.so", bytes), {0, "elsewhere"});
    // Labels find their effect by the SHA-256 of the .so file, not by file name, so the effect has
    // to be in the library before them.
    auto const labels = library_test::descriptor_for(library_test::sha256_of(bytes), "Gain").to_json();
    import(write("gain.orvexeffect.json", labels), now());
    EXPECT_EQ(editor->notice(), "Control labels imported.");
    // A hash of the right length, 64 characters, that belongs to no imported effect.
    auto const orphan = library_test::descriptor_for(std::string(64, 'b'), "Orphan").to_json();
    import(write("a\tb.orvexeffect.json", orphan), now());
    // The file name holds a tab, and the message shows a space in its place: "a\tb" becomes "a b".
    // A control character must not reach the status line.
    EXPECT_EQ(editor->notice(), "Couldn't import control labels from a b.orvexeffect.json. Import the matching .so "
                                "before its labels. Descriptor hashes must match exactly.");
}

TEST_F(EditorFiles, boards_load_and_other_json_goes_to_the_preset_import) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    // The upper-case ending checks that a board is recognised whatever the case. Without that it
    // would count as ordinary JSON and go to the preset import.
    auto const board = write("Live.ORVEXBOARD.JSON", editor_test::board_preset("Live", {effect_node("l1", '1')}).to_json());
    editor->filesDropped({board.getFullPathName()}, 0, 0);
    EXPECT_EQ(editor->notice(), "Opening preset...");
    // The current preset is the dropped file itself: a dropped board is opened where it lies, not
    // copied into My Presets.
    ASSERT_TRUE(settle_until([&] { return editor->current_preset() == board; }));
    // Any other JSON file is a preset collection, imported into My Presets.
    editor->filesDropped({write("Collection.json", "[]").getFullPathName()}, 0, 0);
    // Checked without waiting: the page and the progress line change as soon as the file is
    // dropped, before the import has a result. The preset import also leaves the effect import
    // flag alone.
    EXPECT_EQ(editor->page(), EditorPage::my_presets);
    EXPECT_EQ(editor->presets().transfer_line.getText(), juce::String::fromUTF8("Importing presets\xe2\x80\xa6"));
    EXPECT_FALSE(editor->effect_import_busy());
    ASSERT_TRUE(settle_until([&] { return editor->presets().transfer_line.getText() == kNoPresetsInFile; }));
}

TEST_F(EditorFiles, every_purpose_has_its_title_filter_name_and_mode) {
    struct Case {
        Purpose purpose;
        char const* title;
        char const* filter;
        char const* suggested;
        bool save;
    };
    std::vector<Case> const cases{
        {Purpose::open_preset, "Open preset", "*.json", "", false},
        {Purpose::open_preset_for_plugin, "Open preset", "*.json", "", false},
        {Purpose::export_board, "Export Mac Pedalboard", "*.orvexboard.json", "My Pedalboard.orvexboard.json", true},
        {Purpose::export_mobile_presets, "Export mobile presets", "*.json", "Presets.json", true},
        {Purpose::import_effect_or_model, "Import effect or model", "*.so;*.wav;*.nam;*.namb", "", false},
        {Purpose::import_control_labels, "Import local control labels", "*.orvexeffect.json", "", false},
        {Purpose::reimport_impulse_response, "Re-import the original impulse response", "*.wav", "", false},
        {Purpose::reimport_nam_model, "Re-import the original NAM model", "*.nam;*.namb", "", false},
        {Purpose::import_model_for_plugin, "Import the original NAM model or impulse response", "*.nam;*.namb;*.wav",
         "", false}};
    for (auto const& c : cases) {
        // Needs no editor, so the plan for each purpose is checked before one is opened.
        auto const plan = Editor::file_dialog(c.purpose);
        EXPECT_EQ(plan.title, c.title);
        EXPECT_EQ(plan.filter, c.filter);
        EXPECT_EQ(plan.suggested, c.suggested);
        EXPECT_EQ(plan.save, c.save);
    }

    // Standalone: the native chooser, never while an overlay is shown.
    start(juce::AudioProcessor::wrapperType_Standalone);
    // With an overlay up every request below must be refused. This also keeps a real native dialog
    // from opening during the test run.
    editor->present_overlay(std::make_unique<juce::Component>(), {});
    for (auto const& c : cases) editor->choose_file(c.purpose);
    EXPECT_EQ(editor->native_chooser(), nullptr);
    // The editor must go before its processor, because a JUCE editor refers to the processor it
    // was made for.
    editor.reset();
    processor.reset();

    // In a DAW: the hosted picker, starting in the data folder or in My Presets.
    start(juce::AudioProcessor::wrapperType_VST3);
    auto const data = juce::File(juce::String((home.data()).string()));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        editor->choose_file(c.purpose);
        auto* p = picker();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getTitle(), c.title);
        EXPECT_EQ(p->pattern, c.filter);
        EXPECT_EQ(p->initial_name, c.suggested);
        EXPECT_EQ(p->save, c.save);
        EXPECT_EQ(p->accept_button.getButtonText(), c.save ? "Save" : "Open");
        // The checks below use the numeric values of FilePurpose, so reordering that enumeration
        // changes what they expect. Values 4 to 7 start in the data folder and the others in
        // Presets. The Mac button shows for 0, 6 and 7, and only 3 has a name check.
        int const n = static_cast<int>(c.purpose);
        EXPECT_EQ(p->current_folder, n >= 4 && n <= 7 ? data : data.getChildFile("Presets"));
        EXPECT_EQ(p->mac_button.isVisible(), n == 0 || n == 6 || n == 7);
        EXPECT_EQ(static_cast<bool>(p->check), n == 3);
        editor->choose_file(Purpose::open_preset);  // one dialog at a time
        EXPECT_EQ(picker(), p);
        // An empty file means cancel. The wait that follows matters for the loop: while this
        // overlay is up, the next choose_file would be refused. The pointer p must not be used
        // after it.
        p->finish({});  // cancelled: nothing happens
        ASSERT_TRUE(settle_until([&] { return editor->current_overlay() == nullptr; }));
        EXPECT_EQ(editor->notice(), "");
    }
}

TEST_F(EditorFiles, a_hosted_choice_reaches_the_import_and_choose_on_mac_hands_over) {
    start(juce::AudioProcessor::wrapperType_VST3);
    auto const gain = write("gain.so", library_test::gain_effect_bytes());
    editor->choose_file(Purpose::import_effect_or_model);
    ASSERT_NE(picker(), nullptr);
    picker()->finish(gain);
    // Waits for the card as well as the idle flag, because the flag alone could be read before the
    // import has begun.
    ASSERT_TRUE(settle_until([&] { return editor->cards().size() == 1 && !editor->effect_import_busy(); }));

    editor->choose_file(Purpose::open_preset);
    ASSERT_NE(picker(), nullptr);
    // Handing over closes the picker without a file, and the request goes to the Opener as a
    // preset import.
    picker()->mac_button.onClick();
    ASSERT_TRUE(settle_until([&] { return !opener.targets.empty(); }));
    EXPECT_EQ(opener.targets[0], CompanionCommerce::ImportPreset);
    EXPECT_EQ(editor->current_overlay(), nullptr);
}

TEST_F(EditorFiles, accepted_files_of_the_wrong_kind_do_nothing) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const text = write("notes.txt", "hello");
    auto const nam = write("amp.nam", "{}");
    // The .nam file is a kind the editor knows but not one this purpose accepts, so the purpose
    // decides as well as the ending. The last row, an empty file, stands for a cancelled choice.
    for (auto const& [file, purpose] : std::vector<std::pair<juce::File, Purpose>>{
             {text, Purpose::reimport_impulse_response}, {nam, Purpose::reimport_impulse_response},
             {text, Purpose::reimport_nam_model}, {text, Purpose::import_model_for_plugin}, {{}, Purpose::open_preset}}) {
        editor->accept_file(file, purpose, now(), nullptr);
        EXPECT_FALSE(editor->effect_import_busy());
        EXPECT_EQ(editor->notice(), "");
    }
    // A plug-in's preset import goes to My Presets; the exports check their names first.
    editor->accept_file(write("Presets.json", "[]"), Purpose::open_preset_for_plugin, now(), nullptr);
    EXPECT_EQ(editor->page(), EditorPage::my_presets);
    // Lets this import finish first, so its messages cannot mix with the notices checked below.
    ASSERT_TRUE(settle_until([&] { return editor->presets().transfer_line.getText() == kNoPresetsInFile; }));
    editor->show_page(EditorPage::board);
    // A plain .json ending is not enough for a board export, while the mobile export below accepts
    // it.
    editor->accept_file(write("Board.json", "[]"), Purpose::export_board, now(), nullptr);
    EXPECT_EQ(editor->notice(), "Use .orvexboard.json for a Mac Pedalboard.");
    editor->accept_file(write("Presets.txt", "[]"), Purpose::export_mobile_presets, now(), nullptr);
    EXPECT_EQ(editor->notice(), "Save the mobile preset with a .json filename, such as Presets.json.");
}

TEST_F(EditorFiles, a_board_file_chosen_for_a_plugin_is_copied_into_my_presets) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const board = write("Live.orvexboard.json", editor_test::board_preset("Live", {effect_node("l1", '1')}).to_json());
    editor->accept_file(board, Purpose::open_preset_for_plugin, now(), nullptr);
    // Idle alone is not enough: the copy shows up in the page only after My Presets has been
    // scanned again.
    ASSERT_TRUE(settle_until([&] { return !editor->preset_busy_now() && editor->presets().scan.boards.size() == 1; }));
    EXPECT_EQ(transfer_text(), "1 preset added to My Presets.");
    // A second import while one runs is refused and keeps the page.
    editor->show_page(EditorPage::settings);
    // Two calls in a row with no wait between them. The first takes the preset library and moves
    // to My Presets, and the second finds it busy.
    editor->accept_file(board, Purpose::open_preset_for_plugin, now(), nullptr);
    editor->accept_file(board, Purpose::open_preset_for_plugin, now(), nullptr);
    EXPECT_EQ(editor->notice(), "Preset library is busy. Try again shortly.");
    EXPECT_EQ(editor->page(), EditorPage::my_presets);
    // Lets the accepted import end before the fixture is taken down.
    ASSERT_TRUE(settle_until([&] { return !editor->preset_busy_now(); }));
}

TEST(MobileExportNames, reserved_and_other_endings_are_refused) {
    struct Case {
        char const* name;
        char const* error;
    };
    // An empty error means the name is accepted. The reserved endings also end in .json, so they
    // have to be tested before the plain ending, or "My.orvexboard.json" would pass. Case makes no
    // difference in either test.
    for (auto const& c :
         {Case{"Presets.json", ""}, Case{"live.JSON", ""},
          Case{"My.orvexboard.json", "Save as Presets.json. The .orvexboard.json and .orvexeffect.json endings are reserved."},
          Case{"x.OrvexEffect.JSON", "Save as Presets.json. The .orvexboard.json and .orvexeffect.json endings are reserved."},
          Case{"Presets.txt", "Save the mobile preset with a .json filename, such as Presets.json."},
          Case{"Presets", "Save the mobile preset with a .json filename, such as Presets.json."}})
        EXPECT_EQ(mobile_export_filename_error(juce::File("/exports").getChildFile(c.name)), c.error) << c.name;
}

// ---- hand-offs to the standalone application ---------------------------------------------------------

TEST_F(EditorFiles, hand_off_replies_from_another_thread_reach_the_editor) {
    start(juce::AudioProcessor::wrapperType_VST3);
    editor->choose_preset_in_companion();
    // Checked without waiting: the opener is called during the request itself.
    ASSERT_EQ(opener.replies.size(), 1u);
    // The reply runs entirely on the other thread, and join makes sure it has returned. The text
    // can still change later, when the message loop handles the result, so the test waits for it.
    std::thread([reply = opener.replies[0]] { reply(CompanionOpenResult::Opened); }).join();
    ASSERT_TRUE(settle_until([&] {
        return editor->presets().transfer_line.getText() == "Veltrix Native shows the results of this import.";
    }));
    EXPECT_FALSE(editor->companion_preset_import_pending());

    set_board({model_node("cab", 'a', "ir")});
    editor->choose_model_in_companion(processor->pedalboard_selection().revision, false);
    ASSERT_EQ(opener.replies.size(), 2u);
    EXPECT_EQ(opener.targets[1], CompanionCommerce::ImportModel);
    std::thread([reply = opener.replies[1]] { reply(CompanionOpenResult::Opened); }).join();
    ASSERT_TRUE(settle_until([&] {
        // In these tests the state is 0 right after the hand-off, 1 once the application has
        // opened and 2 while the check runs. A null pointer means no repair is under way.
        auto const& r = editor->companion_model_repair();
        return r != nullptr && r->state == 1;
    }));

    // A reply after the editor closed reaches nothing: not the closed editor, and not the
    // editor the host opens next on the same processor, whose own request stays pending.
    editor->choose_preset_in_companion();
    // A copy is needed, because back() will mean the next editor's reply after the second request.
    auto late = opener.replies.back();
    editor.reset();
    start(juce::AudioProcessor::wrapperType_VST3);
    editor->choose_preset_in_companion();
    auto const opening = transfer_text();
    EXPECT_EQ(opening, juce::String::fromUTF8("Opening the Mac file picker\xe2\x80\xa6"));
    std::thread([late] { late(CompanionOpenResult::Opened); }).join();
    // Nothing is expected to happen, so there is no condition to wait for. Settling gives a
    // misdirected reply the chance to show itself before the checks.
    editor_test::settle();
    EXPECT_TRUE(editor->companion_preset_import_pending());
    EXPECT_EQ(transfer_text(), opening);
    // Its own reply still completes it.
    std::thread([reply = opener.replies.back()] { reply(CompanionOpenResult::Opened); }).join();
    ASSERT_TRUE(settle_until([&] { return !editor->companion_preset_import_pending(); }));
    EXPECT_EQ(transfer_text(), "Veltrix Native shows the results of this import.");
}

TEST_F(EditorFiles, the_repair_check_restores_reports_missing_files_and_leaves_a_changed_board_alone) {
    start(juce::AudioProcessor::wrapperType_VST3);
    auto const present = stored_ir(write("room.wav", library_test::wav(16)));
    auto cab = model_node("cab", 'a', "ir");
    cab.assets = {present};
    // Refers to an asset that was never put in the store, so a board with this node cannot be
    // fully repaired.
    auto lost = model_node("lost", 'f', "ir");
    auto const missing = "The original file is still missing or unreadable. Import the exact file to repair this Pedalboard.";
    auto const assets = home.data() / "Assets";
    // The real store is moved here while a case puts something else in its place, and moved back
    // afterwards. Since rename does the moving, both paths have to be on one file system.
    auto const kept = home.home / "kept-assets";
    auto const stranger = home.home / "stranger-assets";
    struct Case {
        char const* what;
        std::vector<pedalboard::Node> nodes;
        std::function<void()> store;  // how the asset store stands when the check runs
        char const* text;
        bool retried;
        bool other_user = false;  // the store must belong to another user: only root can make it
    };
    std::vector<Case> const cases = {
        {"all present", {cab}, {}, "Original file restored on this Pedalboard.", true},
        {"one of two missing", {cab, lost}, {}, missing, false},
        // A store that cannot be opened counts as not restored, and the check still ends.
        {"Assets is a file",
         {cab},
         [&] {
             std::filesystem::rename(assets, kept);
             library_test::write_file(assets, "not a folder");
         },
         missing, false},
        {"Assets is a link",
         {cab},
         [&] {
             // The link leads to the complete store, so the file could be read through it. The
             // case shows that a link in place of the folder is refused all the same.
             std::filesystem::rename(assets, kept);
             std::filesystem::create_directory_symlink(kept, assets);
         },
         missing, false},
        {"Assets belongs to another user",
         {cab},
         [&] {
             // The copy changes owner, not the original, so the store can be put back untouched.
             // The change covers the folder alone and not the files in it, so the folder's owner
             // is what decides.
             std::filesystem::copy(assets, stranger, std::filesystem::copy_options::recursive);
             ASSERT_EQ(::chown(stranger.c_str(), 65534, 65534), 0);
             std::filesystem::rename(assets, kept);
             std::filesystem::rename(stranger, assets);
         },
         missing, false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_user && ::geteuid() != 0) {
            GTEST_LOG_(INFO) << "skipped \"" << c.what << "\": only root can give a file to another user";
            continue;
        }
        set_board(c.nodes);
        auto const revision = processor->pedalboard_selection().revision;
        // The hand-off is completed first and the store altered after it, so the check is the step
        // that meets the altered store.
        editor->choose_model_in_companion(revision, false);
        opener.replies.back()(CompanionOpenResult::Opened);
        ASSERT_TRUE(settle_until([&] { return editor->companion_model_repair() && editor->companion_model_repair()->state == 1; }));
        // Cases without a store step hold an empty function, and calling that would throw.
        if (c.store) c.store();
        auto const asked = processor->graph_retry_asked().count;
        // The stage notice's "Check repair" runs the check.
        editor->timerCallback();
        ASSERT_EQ(editor->stage_notice_text(), "Choose the original file in Veltrix Native.");
        editor->stage_notice_button().triggerClick();
        // The repair is cleared after success and failure alike, so the notice and the retry count
        // tell the two apart.
        ASSERT_TRUE(settle_until([&] { return editor->companion_model_repair() == nullptr; }));
        EXPECT_EQ(editor->notice(), c.text);
        EXPECT_EQ(processor->graph_retry_asked().count, asked + (c.retried ? 1 : 0));
        // Without a retry the recorded revision would be left over from an earlier case.
        if (c.retried) {
            EXPECT_EQ(processor->graph_retry_asked().revision, revision);
        }
        // The kept folder exists only if this case moved the store away. In the link case
        // remove_all deletes the link and not the folder it leads to, so the real store survives
        // to be moved back.
        if (std::filesystem::exists(kept)) {
            std::filesystem::remove_all(assets);
            std::filesystem::rename(kept, assets);
        }
    }

    // The board changes while the check runs: nothing happens, silently. The repair stays
    // where it was and the stage notice no longer speaks for it.
    set_board({cab});
    editor->choose_model_in_companion(processor->pedalboard_selection().revision, false);
    opener.replies.back()(CompanionOpenResult::Opened);
    ASSERT_TRUE(settle_until([&] { return editor->companion_model_repair() && editor->companion_model_repair()->state == 1; }));
    // Shared with the job, so the flag stays valid for as long as the job reads it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Holds the pool so that the check started below cannot finish before the board has changed.
    // This relies on the pool running one job at a time.
    Editor::companion_repair_checks().addJob([release] {
        while (!release->load()) juce::Thread::sleep(2);
    });
    editor->check_companion_model_repair();
    // Keeping this pointer also keeps the object alive, so a later repair cannot reuse its address
    // and the comparisons below mean what they say.
    auto const pending = editor->companion_model_repair();
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->state, 2);
    // Cleared so that an empty notice at the end proves the check wrote nothing.
    editor->status_line().setText("", juce::dontSendNotification);
    auto const asked = processor->graph_retry_asked().count;
    set_board({cab, effect_node("x", '1')});
    release->store(true);
    // An empty pool means the check has run, but its result may still be queued for the editor, so
    // the test settles before looking.
    ASSERT_TRUE(settle_until([&] { return Editor::companion_repair_checks().getNumJobs() == 0; }));
    editor_test::settle();
    EXPECT_EQ(editor->companion_model_repair(), pending);
    EXPECT_EQ(pending->state, 2);
    EXPECT_EQ(editor->notice(), "");
    EXPECT_EQ(processor->graph_retry_asked().count, asked);
    editor->timerCallback();
    EXPECT_NE(editor->stage_notice_text(), "Checking the original file...");
    // A later hand-off starts afresh.
    editor->choose_model_in_companion(processor->pedalboard_selection().revision, false);
    ASSERT_NE(editor->companion_model_repair(), nullptr);
    // The abandoned repair in state 2 must not block a new one: the hand-off makes a fresh object
    // that starts at 0.
    EXPECT_NE(editor->companion_model_repair(), pending);
    EXPECT_EQ(editor->companion_model_repair()->state, 0);
}

}  // namespace
}  // namespace orvex::plugin
