// Boards into My Presets from files and out of the editor to files, over a real processor,
// preset library and local library, with the real customer account signed in to the TLS
// cloud stand-in: the preset import of board files and mobile collections (skips, busy,
// cancel, the restore reaching the pickers), the Mac Pedalboard and mobile exports (names,
// progress, busy pool, the transfer generation and the saved baseline), and, run as an
// ordinary user, the texts of a file that cannot be read.

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "mobile_cloud.hpp"

#include "app/editor/hosted_file_picker.hpp"
#include "app/editor/tests/editor_behaviour_fixture.hpp"

namespace orvex::mobile_test {
namespace {

using plugin::Editor;
namespace EditorPage = plugin::EditorPage;
using plugin::editor_test::settle_until;
using Purpose = Editor::FilePurpose;

// The editor's progress line, character for character: imported() takes any other text as the end
// of the import. The ellipsis is UTF-8 bytes, hence fromUTF8.
const juce::String importing = juce::String::fromUTF8("Importing presets\xe2\x80\xa6");
const std::string dash = " \xE2\x80\x94 ";

// Holds a one-thread pool's worker until released.
struct PoolBlock {
    // On a one-thread pool the first job occupies the worker and the others stay queued, so jobs
    // is also the number the pool counts as pending. Each lambda copies the shared pointer, so a
    // job that is still polling can outlive this object.
    explicit PoolBlock(juce::ThreadPool& pool, int jobs = 1) {
        for (int i = 0; i < jobs; ++i)
            pool.addJob([go = go] {
                while (!go->load()) juce::Thread::sleep(1);
            });
    }
    // Leaving the scope lets the queued work run, also when a failed ASSERT returns early. A
    // second release after an explicit one changes nothing.
    ~PoolBlock() { release(); }
    void release() { go->store(true); }
    std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
};

class EditorTransfers : public MobileCloud {
protected:
    void SetUp() override {
        MobileCloud::SetUp();
        plugin::editor_test::without_display();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    // The editor goes before the processor it was built on. Messages still pending are then
    // delivered while JUCE is up, and only after that do the GUI and the cloud go down.
    void TearDown() override {
        editor.reset();
        processor.reset();
        plugin::editor_test::settle();
        gui.reset();
        MobileCloud::TearDown();
    }
    // The preset folder is redirected before the editor exists, so the editor's first scan already
    // reads the test's data root. Only the standalone type gets the account; a plugin type gets
    // nullptr. The final wait lets the initial library and preset reads finish, so a test does not
    // start its own transfer while they are busy.
    void open(juce::AudioProcessor::WrapperType type) {
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
        processor = std::make_unique<plugin::Processor>(plugin::ProcessingMode::Fixed);
        processor->set_preset_folder_for_testing(presets_folder());
        editor = std::make_unique<Editor>(*processor, library, Editor::MessageBoxPresenter{},
                                          type == juce::AudioProcessor::wrapperType_Standalone ? account : nullptr,
                                          Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        ASSERT_TRUE(settle_until([&] { return !editor->picker_feeds().library_busy && !editor->preset_busy_now(); }));
    }
    juce::File presets_folder() const { return plugin::as_file(data.data_root() / "Presets"); }
    // Reads the folder afresh through its own PresetLibrary, so it shows what is on disk and not
    // what the editor last scanned.
    std::vector<plugin::SavedBoard> saved() const { return plugin::PresetLibrary(presets_folder()).scan().boards; }
    // Nodes without an id get one from their position, so two nodes of the same effect become
    // pedal-0 and pedal-1. The editor is refreshed directly instead of waiting for its polling
    // timer.
    void set_board(std::vector<Node> nodes) {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].id.empty()) nodes[i].id = "pedal-" + std::to_string(i);
        ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create(std::move(nodes), 1, 256), false));
        editor->refresh_board();
    }
    juce::String transfer_line() const { return editor->presets().transfer_line.getText(); }
    juce::String report() const { return editor->presets().report; }
    // Both conditions are needed: the busy flag must drop and the result must have replaced the
    // progress text. It can be called right after starting an import, since that sets the flag and
    // the text before returning.
    bool imported() { return settle_until([&] { return !editor->preset_busy_now() && transfer_line() != importing; }); }
    // Looks in the editor's own list, the one the pickers use, and not on disk. A list that is
    // still being read counts as not there yet.
    bool library_has(std::string const& id) {
        return settle_until([&] {
            if (editor->picker_feeds().library_busy) return false;
            for (auto const& e : editor->presets().library.effects)
                if (e.id == id) return true;
            return false;
        });
    }
    // Deletes each item in the library root whose file name starts with the entry's id, which
    // makes the effect uninstalled while boards still refer to it.
    void remove_entry(const LibraryEffect& entry) {
        for (const auto& item : fs::directory_iterator(library.root))
            if (item.path().filename().string().rfind(entry.id, 0) == 0) fs::remove(item.path());
    }
    // Writes the collection with the real exporter. Tests call it while the effects are installed
    // and remove them afterwards to get a file with missing effects.
    juce::File mobile_file(const std::string& name, const std::vector<Preset>& boards) {
        const juce::File target = file(name);
        plugin::write_mobile_presets(target, boards, library, account);
        return target;
    }
    Editor::ImportTarget now() const { return {processor->pedalboard_selection().revision, {}}; }
    // Goes straight to accept_file, as if a file had been chosen, with the board's current
    // revision as the target. The source stays null for a Mac Pedalboard.
    void export_to(juce::File const& target, Purpose purpose, std::shared_ptr<Editor::MobileExportSource const> source = nullptr) {
        editor->accept_file(target, purpose, now(), std::move(source));
    }
    // Waits only for the progress text to go away, so it says the export ended, not that it
    // succeeded; callers check the text that follows. An export refused at once would also pass.
    bool exported(juce::String const& progress) {
        return settle_until([&] { return transfer_line() != progress; });
    }

    // Declared first so that it is destroyed last, after the editor and processor.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    std::unique_ptr<plugin::Processor> processor;
    std::unique_ptr<Editor> editor;
};

// ---- the preset import -------------------------------------------------------------------------------

TEST_F(EditorTransfers, a_board_file_gives_one_board_and_a_collection_names_its_skips) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    const LibraryEffect kept = install(record(42), effect_binary(1));
    const LibraryEffect lost = install(record(43), effect_binary(2));
    const juce::File board_file = file("Live.orvexboard.json");
    plugin::LocalEffectLibrary::save_preset(board_file, board("Live", {effect_node(kept, {0.5f, 0.5f}, {1})}));
    const juce::File three = mobile_file("three.json", {board("Kept", {effect_node(kept, {0.5f, 0.5f}, {1})}),
                                                        board("Lost A", {effect_node(lost, {0.5f, 0.5f}, {1})}),
                                                        board("Lost B", {effect_node(lost, {0.25f, 0.5f}, {0})})});
    const juce::File none = mobile_file("none.json", {board("Lost C", {effect_node(lost, {0.5f, 0.5f}, {1})})});
    remove_entry(lost);  // not installed, and the account does not list it

    // Leftover text in the status line, so that the empty notice below proves the import clears
    // it.
    editor->status_line().setText("Old news", juce::dontSendNotification);
    editor->import_presets_to_library(board_file);
    EXPECT_EQ(editor->page(), EditorPage::my_presets);
    EXPECT_TRUE(editor->presets().busy);
    EXPECT_EQ(editor->notice(), "");
    EXPECT_EQ(transfer_line(), importing);
    ASSERT_TRUE(imported());
    EXPECT_EQ(transfer_line(), "1 preset added to My Presets.");
    EXPECT_EQ(report(), "");
    // The editor's own scan must list the new board too before the next import starts, so that the
    // two do not overlap.
    ASSERT_TRUE(settle_until([&] { return !editor->preset_busy_now() && editor->presets().scan.boards.size() == 1; }));

    const std::string not_listed = "Your account's library didn't list Drive 43 1.0.0. Check My effects for the exact version.";
    editor->import_presets_to_library(three);
    ASSERT_TRUE(imported());
    EXPECT_EQ(transfer_line(), "1 preset added to My Presets. 2 skipped.");
    // Skips are numbered by position in the file, from 1. Kept is preset 1 and was imported, so
    // the two lost boards are reported as 2 and 3.
    EXPECT_EQ(report(), juce::String::fromUTF8(("Preset 2" + dash + not_listed + "\nPreset 3" + dash + not_listed).c_str()));
    editor->import_presets_to_library(none);
    ASSERT_TRUE(imported());
    EXPECT_EQ(transfer_line(), "No presets imported. 1 skipped.");
    // One board from the board file and one from the collection; the file with only a lost board
    // added nothing.
    EXPECT_EQ(saved().size(), 2u);
    std::set<std::string> names;
    for (auto const& b : saved()) names.insert(b.name.toStdString());
    EXPECT_EQ(names, (std::set<std::string>{"Live", "Kept"}));
    // The file's own refusal is the message.
    editor->import_presets_to_library(write("broken.json", "{"));
    ASSERT_TRUE(imported());
    EXPECT_EQ(transfer_line(), "This mobile preset file contains invalid JSON. Export it again from Orvex Audio, then retry.");
}

TEST_F(EditorTransfers, a_second_import_while_one_waits_is_refused_where_the_user_is) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    const juce::File board_file = file("One.orvexboard.json");
    plugin::LocalEffectLibrary::save_preset(board_file, board("One", {}));
    {
        // With the worker held, the first import stays queued and the editor stays busy for as
        // long as the block lives.
        PoolBlock block(Editor::preset_import_jobs());
        editor->import_presets_to_library(board_file);
        EXPECT_TRUE(editor->preset_busy_now());
        // An accepted import switches to My Presets. Moving back to the board first shows that a
        // refused one leaves the page alone and puts its message in the status line.
        editor->show_page(EditorPage::board);
        editor->import_presets_to_library(board_file);
        EXPECT_EQ(editor->notice(), "Preset library is busy. Try again shortly.");
        EXPECT_EQ(editor->page(), EditorPage::board);
    }
    ASSERT_TRUE(imported());
    EXPECT_EQ(transfer_line(), "1 preset added to My Presets.");
    // One board, not two: the refused import was dropped, not queued for later.
    EXPECT_EQ(saved().size(), 1u);
}

TEST_F(EditorTransfers, a_cancel_after_saved_boards_reports_them_and_their_restored_effects_reach_the_pickers) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    const catalog::Effect drive = record(44);
    const std::string binary = effect_binary(3);
    // The cloud has to offer the effect, since the import must download it again once the local
    // entry is removed.
    offer(drive, binary);
    const LibraryEffect restored = install(drive, binary);
    std::vector<Preset> boards;
    for (int i = 0; i < 3; ++i) boards.push_back(board("Set " + std::to_string(i), {effect_node(restored, {0.5f, 0.5f}, {1})}));
    const juce::File three = mobile_file("three.json", boards);
    remove_entry(restored);
    editor->refresh_library();
    ASSERT_TRUE(settle_until([&] { return !editor->picker_feeds().library_busy; }));
    // Proves the pickers have lost the effect, so finding it at the end can only come from the
    // restore.
    for (auto const& e : editor->presets().library.effects) ASSERT_NE(e.id, restored.id);

    std::atomic<bool> waiting{false}, go{false};
    // The hook runs on the import's worker with the number of boards saved so far. At 2 it signals
    // the test and holds the worker, so the cancel falls exactly between the second and third
    // board.
    editor->preset_import_saved_for_testing = [&](std::size_t n) {
        if (n != 2) return;
        waiting = true;
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    editor->import_presets_to_library(three);
    ASSERT_TRUE(settle_until([&] { return waiting.load(); }));
    editor->cancel_preset_import();  // as an account change does
    // Let go only after the cancel is set; the other way round, the third board could be saved
    // first.
    go = true;
    ASSERT_TRUE(imported());
    // The cancel message comes first, then the count of boards already saved, which are kept.
    EXPECT_EQ(transfer_line(), "Preset import was canceled. Try again. 2 presets added to My Presets.");
    EXPECT_EQ(saved().size(), 2u);
    EXPECT_TRUE(library.contains(restored.id));
    EXPECT_TRUE(library_has(restored.id));
    // The next import has a fresh flag.
    editor->preset_import_saved_for_testing = {};
    editor->import_presets_to_library(three);
    ASSERT_TRUE(imported());
    // All three are added although two of them were saved by the canceled run: an existing board
    // with the same name is no reason to skip.
    EXPECT_EQ(transfer_line(), "3 presets added to My Presets.");
}

TEST_F(EditorTransfers, a_cancel_during_a_restore_saves_nothing_and_says_so_alone) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    const catalog::Effect drive = record(45);
    offer(drive, effect_binary(4));
    const LibraryEffect entry = install(drive, effect_binary(4));
    const juce::File two = mobile_file("two.json", {board("A", {effect_node(entry, {0.5f, 0.5f}, {1})}),
                                                    board("B", {effect_node(entry, {0.5f, 0.5f}, {1})})});
    remove_entry(entry);
    // Installed behind the editor's back: only a library refresh after the import shows it.
    const LibraryEffect aside = install(record(49), effect_binary(9));
    {
        // The server's threads read this flag too, so it is set under their mutex.
        std::lock_guard lock(mutex);
        stall_binary = true;
    }
    editor->import_presets_to_library(two);
    {
        // Waits until the server has received the request for the effect's binary, so the cancel
        // arrives in the middle of the download and not before it.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return binary_requested; });
    }
    editor->cancel_preset_import();
    // The stalled reply is released after the cancel, so the import finds the cancel set when its
    // download returns.
    server.release();
    ASSERT_TRUE(imported());
    // With nothing saved, the message stands without a count.
    EXPECT_EQ(transfer_line(), "Preset import was canceled. Try again.");
    EXPECT_TRUE(saved().empty());
    EXPECT_TRUE(library_has(aside.id));  // the reader ran, so the library was read again
}

// ---- exports ---------------------------------------------------------------------------------------

TEST_F(EditorTransfers, a_mac_pedalboard_checks_its_name_and_becomes_the_saved_baseline) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    const LibraryEffect drive = install(record(46), effect_binary(5));
    set_board({effect_node(drive, {0.5f, 0.5f}, {1})});
    // Taken before any export, as the text that the file and the baseline must both match.
    const std::string exported_json = processor->pedalboard_preset_json();

    // A plain .json ending is refused. On the board page the refusal shows in the status line; on
    // My Presets the same refusal shows in the transfer line.
    export_to(file("Live.json"), Purpose::export_board);
    EXPECT_EQ(editor->notice(), "Use .orvexboard.json for a Mac Pedalboard.");
    editor->show_page(EditorPage::my_presets);
    export_to(file("Live.txt"), Purpose::export_board);
    EXPECT_EQ(transfer_line(), "Use .orvexboard.json for a Mac Pedalboard.");
    editor->show_page(EditorPage::board);

    // The ending is matched without regard to case, so this name is accepted.
    const juce::File target = file("Live.ORVEXBOARD.json");
    export_to(target, Purpose::export_board);
    const juce::String progress = juce::String::fromUTF8("Exporting Pedalboard\xe2\x80\xa6");
    EXPECT_EQ(editor->notice(), progress);
    EXPECT_EQ(transfer_line(), progress);
    ASSERT_TRUE(exported(progress));
    EXPECT_EQ(editor->notice(), "Pedalboard exported. Effects and model files are stored separately.");
    EXPECT_EQ(plugin::LocalEffectLibrary::read_preset(target).to_json(), exported_json);
    EXPECT_EQ(editor->current_preset(), target);
    // A finished export makes the file the current preset and its JSON the loaded state.
    EXPECT_EQ(editor->loaded_json(), exported_json);

    // Edited while the export waits: the file holds the board as it was, which is not the
    // board now, so it does not become the saved baseline.
    const juce::File second = file("Second.orvexboard.json");
    {
        PoolBlock block(Editor::preset_export_jobs());
        export_to(second, Purpose::export_board);
        // The export took its JSON when it was accepted. This edit changes a knob and adds a
        // second pedal while the job is still queued, so file and board now differ.
        set_board({effect_node(drive, {0.25f, 0.5f}, {1}), effect_node(drive, {0.5f, 0.5f}, {1})});
    }
    ASSERT_TRUE(exported(progress));
    EXPECT_EQ(plugin::LocalEffectLibrary::read_preset(second).to_json(), exported_json);
    // Still the first file: the second was written correctly, but its content was no longer the
    // board on screen when it finished.
    EXPECT_EQ(editor->current_preset(), target);
    EXPECT_EQ(editor->loaded_json(), exported_json);
}

TEST_F(EditorTransfers, mobile_exports_take_the_selection_on_my_presets_and_the_board_elsewhere) {
    if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
    open(juce::AudioProcessor::wrapperType_Standalone);
    const LibraryEffect drive = install(record(47), effect_binary(6));
    // The amp is a model owned by the account and downloaded from the cloud, so the selection
    // holds one board with only an effect and one that also needs a model.
    const OwnedModel amp = variant(71, 501, false);
    own_models({pack(71, {amp})});
    serve_variant(amp, lt::nam_model());
    const LibraryEffect nam = download(amp);
    plugin::PresetLibrary const presets(presets_folder());
    presets.save_copy(board("Plain", {effect_node(drive, {0.5f, 0.5f}, {1})}));
    presets.save_copy(board("With amp", {effect_node(drive, {0.5f, 0.5f}, {1}), effect_node(nam, {0.5f}, {})}));
    presets.save_copy(board("Other", {effect_node(drive, {0.5f, 0.5f}, {1})}));
    // Switch 0 is off here and on in each saved board, which is how the last check tells the
    // current board from a selected one.
    set_board({effect_node(drive, {0.75f, 0.5f}, {0})});
    editor->refresh_presets(false);
    ASSERT_TRUE(settle_until([&] { return !editor->preset_busy_now() && editor->presets().scan.boards.size() == 3; }));
    editor->show_page(EditorPage::my_presets);
    auto& list = editor->presets().list;
    // Rows are picked by name, so the test does not depend on the order of the list.
    std::vector<int> chosen;
    for (int row = 0; row < list.getModel()->getNumRows(); ++row)
        if (editor->presets().board_of_row(row)->name != "Other") chosen.push_back(row);
    ASSERT_EQ(chosen.size(), 2u);
    list.selectRow(chosen[0]);
    // The last argument keeps the earlier row selected; by default selectRow would replace it.
    list.selectRow(chosen[1], true, false);

    const juce::String progress = juce::String::fromUTF8("Exporting mobile presets\xe2\x80\xa6");
    auto selection = std::make_shared<Editor::MobileExportSource>();
    selection->boards = editor->presets().mobile_export_selection();
    const juce::File two = file("Two.json");
    editor->status_line().setText("Old news", juce::dontSendNotification);
    export_to(two, Purpose::export_mobile_presets, selection);
    // On My Presets the export clears the status line and reports only in the page's transfer
    // line.
    EXPECT_EQ(editor->notice(), "");
    EXPECT_EQ(transfer_line(), progress);
    ASSERT_TRUE(exported(progress));
    EXPECT_EQ(transfer_line(), "2 mobile presets exported. Import in Orvex Audio with this same account.");
    EXPECT_EQ(editor->notice(), "");
    const auto back = plugin::read_mobile_presets(two, library, account, nullptr, {});
    ASSERT_EQ(back.presets.size(), 2u);
    EXPECT_TRUE(back.skipped.empty());

    // A selected board that another window changed since the scan fails the whole export.
    auto stale = selection->boards;
    // Rewrites the file of the first selected board, while the selection still carries what the
    // scan saw. The other board is unchanged, yet no file is written.
    plugin::LocalEffectLibrary::save_preset(stale[0].file, board("Changed", {}));
    auto changed_source = std::make_shared<Editor::MobileExportSource>();
    changed_source->boards = stale;
    export_to(file("Stale.json"), Purpose::export_mobile_presets, changed_source);
    ASSERT_TRUE(exported(progress));
    EXPECT_TRUE(transfer_line().startsWith("Could not export \"" + stale[0].name + "\". ")) << transfer_line();
    EXPECT_FALSE(file("Stale.json").exists());

    // From the board page: the current board, reported in the status line.
    editor->show_page(EditorPage::board);
    auto current = std::make_shared<Editor::MobileExportSource>();
    // Board JSON instead of a list of boards selects the single-board export, which has its own
    // wording in the singular.
    current->board_json = processor->pedalboard_preset_json();
    const juce::File one = file("One.json");
    export_to(one, Purpose::export_mobile_presets, current);
    EXPECT_EQ(editor->notice(), progress);
    ASSERT_TRUE(exported(progress));
    EXPECT_EQ(editor->notice(), "Mobile preset exported.");
    const auto single = plugin::read_mobile_presets(one, library, account, nullptr, {});
    ASSERT_EQ(single.presets.size(), 1u);
    // 0 is the switch of the board set above; a saved board would give 1.
    EXPECT_EQ(single.presets[0].graph()->nodes()[0].switches[0], 0);
}

TEST_F(EditorTransfers, exports_are_refused_while_eight_wait) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    const juce::String busy = "Preset exports are busy. Try again shortly.";
    // One job runs and seven wait, which makes eight in the pool, so the next export is turned
    // away.
    PoolBlock block(Editor::preset_export_jobs(), 8);
    export_to(file("Board.orvexboard.json"), Purpose::export_board);
    // On the board page the refusal appears in both places; on My Presets, below, only in the
    // transfer line.
    EXPECT_EQ(editor->notice(), busy);
    EXPECT_EQ(transfer_line(), busy);
    editor->show_page(EditorPage::my_presets);
    // Cleared by hand, so that the empty notice below shows the second refusal did not write
    // there.
    editor->status_line().setText({}, juce::dontSendNotification);
    export_to(file("Presets.json"), Purpose::export_mobile_presets);
    EXPECT_EQ(editor->notice(), "");
    EXPECT_EQ(transfer_line(), busy);
    block.release();
    // The pool must be empty before looking for the files; otherwise an export that had been
    // queued after all might simply not have run yet.
    ASSERT_TRUE(settle_until([] { return Editor::preset_export_jobs().getNumJobs() == 0; }));
    EXPECT_FALSE(file("Board.orvexboard.json").exists());
    EXPECT_FALSE(file("Presets.json").exists());
}

TEST_F(EditorTransfers, a_newer_transfer_keeps_the_page_line_and_the_baseline_still_follows_the_export) {
    open(juce::AudioProcessor::wrapperType_Standalone);
    const juce::File board_file = file("In.orvexboard.json");
    plugin::LocalEffectLibrary::save_preset(board_file, board("In", {}));
    const juce::File target = file("Out.orvexboard.json");
    set_board({plugin::board_test::effect_node("out", '1')});
    const std::string exported_json = processor->pedalboard_preset_json();
    {
        PoolBlock block(Editor::preset_export_jobs());
        export_to(target, Purpose::export_board);
        // Imports run on another pool, so this one starts and finishes while the export is held.
        // As the newer transfer it now owns the transfer line.
        editor->import_presets_to_library(board_file);
        ASSERT_TRUE(imported());
        EXPECT_EQ(transfer_line(), "1 preset added to My Presets.");
    }
    // exported() is no use here, because the line no longer shows the export's progress. The
    // baseline changing is the sign that it finished.
    ASSERT_TRUE(settle_until([&] { return editor->current_preset() == target; }));
    EXPECT_EQ(editor->loaded_json(), exported_json);
    EXPECT_EQ(transfer_line(), "1 preset added to My Presets.");

    // A refused export also takes the line from an import still running.
    {
        PoolBlock block(Editor::preset_import_jobs());
        editor->import_presets_to_library(board_file);
        // Refused at once for its name, while the import is still queued. The refusal counts as a
        // newer transfer, so the import's later result must not overwrite it.
        export_to(file("Wrong.json"), Purpose::export_board);
        EXPECT_EQ(transfer_line(), "Use .orvexboard.json for a Mac Pedalboard.");
    }
    ASSERT_TRUE(settle_until([&] { return !editor->preset_busy_now() && saved().size() == 2; }));
    // Delivers messages still pending after the second copy is saved, so a late write to the line
    // would show up in the check below.
    plugin::editor_test::settle();
    EXPECT_EQ(transfer_line(), "Use .orvexboard.json for a Mac Pedalboard.");
}

TEST_F(EditorTransfers, inside_a_daw_boards_without_models_export_without_the_standalone_application) {
    // The VST3 type opens the editor without an account, so the export has to manage without one.
    open(juce::AudioProcessor::wrapperType_VST3);
    const LibraryEffect drive = install(record(48), effect_binary(7));
    plugin::PresetLibrary(presets_folder()).save_copy(board("Saved", {effect_node(drive, {0.5f, 0.5f}, {1})}));
    set_board({effect_node(drive, {0.25f, 0.5f}, {1})});
    editor->refresh_presets(false);
    ASSERT_TRUE(settle_until([&] { return !editor->preset_busy_now() && editor->presets().scan.boards.size() == 1; }));
    editor->show_page(EditorPage::my_presets);
    // The selected board has its first knob at 0.5 and the current board at 0.25; the value read
    // back at the end tells which one was exported.
    editor->presets().list.selectRow(0);
    // Opened from the board page, the export takes the current board despite the selection.
    editor->show_page(EditorPage::board);
    // Unlike the other exports, this goes through choose_file, which builds the source itself and
    // shows a picker inside the editor as an overlay.
    editor->choose_file(Purpose::export_mobile_presets);
    auto* overlay = editor->current_overlay();
    ASSERT_NE(overlay, nullptr);
    auto* picker = dynamic_cast<plugin::HostedFilePicker*>(plugin::editor_test::find_id(*overlay, "embedded-file-picker"));
    ASSERT_NE(picker, nullptr);
    const juce::File target = file("Daw.json");
    // Stands in for the user confirming a file; the picker passes it on to the editor.
    picker->finish(target);
    ASSERT_TRUE(settle_until([&] { return editor->notice() == "Mobile preset exported."; })) << editor->notice();
    // Read back with no account either, which works because the board holds no model.
    const auto back = plugin::read_mobile_presets(target, library, nullptr, nullptr, {});
    ASSERT_EQ(back.presets.size(), 1u);
    EXPECT_EQ(back.presets[0].graph()->nodes()[0].knobs[0], 0.25f);
}

// ---- a file the editor may not read (as an ordinary user: root reads a mode-000 file) -----------

TEST_F(EditorTransfers, AsUser_an_unreadable_collection_says_how_to_import_it_inside_a_daw) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file; orvex_editor_transfers_user_tests runs this as a user";
    const juce::File locked = write("Locked.json", "[]");
    // Mode 0 takes every permission away, from the owner too, so opening the file fails for an
    // ordinary user.
    ASSERT_EQ(::chmod(plugin::as_path(locked).c_str(), 0), 0);
    // The same file gives two texts: inside a DAW the user is told how to pick it another way,
    // while the standalone application shows the read error itself.
    for (auto type : {juce::AudioProcessor::wrapperType_VST3, juce::AudioProcessor::wrapperType_Standalone}) {
        open(type);
        editor->import_presets_to_library(locked);
        ASSERT_TRUE(imported());
        EXPECT_EQ(transfer_line(), type == juce::AudioProcessor::wrapperType_VST3
                                       ? "This DAW cannot open the file. Choose Import presets, then Choose on Mac."
                                       : "Could not read bounded cache file");
        // open() assigns a new processor before a new editor, so without this the old processor
        // would be destroyed while the old editor is still attached to it.
        editor.reset();
        processor.reset();
    }
}

}  // namespace
}  // namespace orvex::mobile_test
