// Loading saved boards and the actions of My Presets, over a real processor and a real
// preset library in the test's own data folder: when a load asks, what it says, every way
// it stops, the five actions with their confirmations and texts, and the refresh that
// saves a copy first.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/backend/platform/named_lock.hpp"
#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/library/tests/full_disk.hpp"
#include "catalog/sha256.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using board_test::model_node;
using editor_test::board_preset;
using editor_test::EditorBehaviour;
using editor_test::settle_until;

// Starts with two line feeds, so it can be appended directly to a question and forms its own
// paragraph at the end.
constexpr char const* kAutomation = "\n\nExisting DAW automation lanes keep their assignments and may control different pedals.";

// One question as the editor put it, with the callback that answers it. For a load, 1 is the first
// button, "Load preset", and 0 is "Cancel".
struct Asked {
    juce::MessageBoxOptions options;
    std::function<void(int)> reply;
};

// Questions are recorded and not answered, so a load that asks stops there until the test replies.
// This lets a test change the board, the file or the editor between question and answer.
class PresetLoads : public EditorBehaviour {
protected:
    void start(juce::AudioProcessor::WrapperType type) {
        open(type, {}, [this](juce::MessageBoxOptions o, std::function<void(int)> r) {
            asked.push_back({std::move(o), std::move(r)});
        });
        // The first library refresh has answered: the editor's scan is current.
        ASSERT_TRUE(settle_until([&] { return !editor->picker_feeds().library_busy; }));
    }
    // A question waiting for its answer does not count as busy. This therefore returns true both
    // when a load has finished and when it has stopped to ask.
    bool idle() { return settle_until([&] { return !editor->preset_busy_now(); }); }
    // A changed board or a saved file starts a library scan; the missing count waits for its report.
    bool scan_current() {
        // Both conditions are needed: the library may be at rest while its report still belongs to
        // an earlier board, and then the question would lack its missing count.
        return settle_until([&] { return !editor->picker_feeds().library_busy && editor->picker_feeds().report_current; });
    }
    // Returns once the file has been read, possibly with a question still open in asked. A failed
    // ASSERT here leaves only this helper, and the test body carries on.
    void load(juce::File const& file) {
        ASSERT_TRUE(scan_current());
        editor->request_preset_load(file);
        ASSERT_TRUE(idle());
    }
    // Parses the processor's own board and not the editor's record of it, so it shows what was
    // really committed.
    std::string board_name() const { return pedalboard::Preset::from_json(processor->pedalboard_preset_json()).name(); }
    // Unlike save_board, the path follows from the name: "Alpha" gives Alpha.orvexboard.json.
    // Tests use it when they need to save over a known file.
    juce::File write_board(std::string const& name, std::vector<pedalboard::Node> nodes) {
        auto const file = presets_folder().getChildFile(juce::String(name) + ".orvexboard.json");
        presets_folder().createDirectory();
        LocalEffectLibrary::save_preset(file, board_preset(name, std::move(nodes)));
        return file;
    }
    void answer(int result) {
        ASSERT_FALSE(asked.empty());
        // The callback is moved to a local first, since replying could add another question and
        // reallocate the vector it lives in. The entry itself stays, so sizes still count it, but
        // it can't be answered a second time.
        auto reply = std::move(asked.back().reply);
        reply(result);
        ASSERT_TRUE(idle());
    }
    std::vector<Asked> asked;
};

TEST_F(PresetLoads, a_load_onto_an_empty_board_commits_without_asking) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const a = save_board("Alpha", {effect_node("a1", '1'), effect_node("a2", '2')});
    editor->request_preset_load(a);
    // Checked before any message is processed: the request only starts the read, and the board
    // changes later.
    EXPECT_EQ(editor->notice(), "Opening preset...");
    EXPECT_TRUE(editor->presets().busy);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(board_name(), "Alpha");
    EXPECT_EQ(editor->current_preset(), a);
    // The loaded text equals the processor's board text right after a commit, so the board counts
    // as having no unsaved changes.
    EXPECT_EQ(editor->loaded_json(), processor->pedalboard_preset_json());
    EXPECT_EQ(editor->page(), EditorPage::board);
    EXPECT_EQ(editor->notice(), "");
    // A load is not an edit, so it leaves no undo step.
    EXPECT_FALSE(editor->board_editing().can_undo());
    EXPECT_EQ(editor->cards().size(), 2u);
}

TEST_F(PresetLoads, the_standalone_application_asks_only_for_unsaved_changes) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const a = save_board("Alpha", {effect_node("a1", '1')});
    auto const b = save_board("Bravo", {effect_node("b1", '2'), effect_node("b2", '3')});
    // The board is still empty here, so this first load does not ask either.
    load(a);
    load(b);  // the board is the one loaded: no question, whatever its nodes
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(board_name(), "Bravo");

    set_board({effect_node("x1", '4')});  // unsaved changes
    // The new board has started another scan. Without this wait the message below could come
    // without its last paragraph.
    ASSERT_TRUE(scan_current());
    editor->request_preset_load(a);
    ASSERT_TRUE(idle());
    // Exactly one question shows that the two earlier loads added none.
    ASSERT_EQ(asked.size(), 1u);
    auto const& o = asked[0].options;
    EXPECT_EQ(o.getTitle(), "Load preset?");
    // Nothing is installed and the scan is current: the missing count is in the question.
    EXPECT_EQ(o.getMessage(), "Load Alpha and replace the unsaved changes on this Pedalboard?\n\n1 effect is missing.");
    EXPECT_EQ(o.getNumButtons(), 2);
    EXPECT_EQ(o.getButtonText(0), "Load preset");
    EXPECT_EQ(o.getButtonText(1), "Cancel");
    EXPECT_EQ(o.getIconType(), juce::MessageBoxIconType::QuestionIcon);
    answer(1);  // the file is read again and is unchanged
    EXPECT_EQ(board_name(), "Alpha");
    EXPECT_EQ(editor->current_preset(), a);
}

TEST_F(PresetLoads, a_cancelled_question_changes_nothing) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const a = save_board("Alpha", {effect_node("a1", '1')});
    set_board({effect_node("x1", '4')});
    // Does not wait for the scan as load() does, because the message text is not checked here.
    editor->request_preset_load(a);
    ASSERT_TRUE(idle());
    answer(0);
    // This is the name of a board made by set_board. A load that had gone through would have shown
    // "Alpha".
    EXPECT_EQ(board_name(), "Untitled Pedalboard");
    EXPECT_EQ(editor->notice(), "");
}

TEST_F(PresetLoads, in_a_daw_control_values_pass_and_automation_changes_ask_with_its_sentence) {
    start(juce::AudioProcessor::wrapperType_VST3);
    auto const a = save_board("Alpha", {effect_node("a1", '1'), effect_node("a2", '2')});
    // Same node ids and effects as Alpha; only a knob value and the bypass state differ.
    // Automation lanes still reach the same pedals, so the load passes without a question.
    auto knobs = effect_node("a1", '1');
    knobs.knobs[0] = 0.9f;
    knobs.bypass = true;
    auto const same_ids = save_board("Alpha knobs", {knobs, effect_node("a2", '2')});
    auto const other = save_board("Other", {effect_node("o1", '1')});
    load(a);
    load(same_ids);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(board_name(), "Alpha knobs");

    // The missing text covers both the singular and the plural form: one node gives "1 effect is
    // missing.", two give "2 effects are missing."
    struct Case {
        std::vector<pedalboard::Node> nodes;
        std::string name, missing;
    };
    // The ids match the loaded board again, but the first node's abi differs. That alone is enough
    // to make the load ask.
    auto abi = effect_node("a1", '1');
    abi.abi = "legacy";
    for (auto const& c : {Case{{effect_node("a1", '1')}, "Fewer", "1 effect is missing."},
                          Case{{abi, effect_node("a2", '2')}, "Abi", "2 effects are missing."}}) {
        SCOPED_TRACE(c.name);
        asked.clear();
        // The board still equals the loaded preset, so the question has no "unsaved changes"
        // wording and is caused by the automation change alone.
        load(save_board(c.name, c.nodes));
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].options.getMessage(),
                  juce::String("Load " + c.name + " on this Pedalboard?\n\n" + c.missing) + kAutomation);
        // Dropped without a reply, so the board stays "Alpha knobs" and the next case starts from
        // the same state.
        asked.clear();
    }
    load(other);  // another pedal's id in slot 1
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].options.getMessage().endsWith(kAutomation));
    answer(1);
    EXPECT_EQ(board_name(), "Other");

    // Only unsaved changes: the sentence is there all the same.
    asked.clear();
    // Slot order is kept and o1 stays first, but the board no longer matches the loaded file,
    // which brings the "unsaved changes" wording back.
    set_board({effect_node("o1", '1'), effect_node("o2", '2')});
    load(other);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].options.getMessage(),
              juce::String("Load Other and replace the unsaved changes on this Pedalboard?\n\n1 effect is missing.") +
                  kAutomation);
}

TEST_F(PresetLoads, of_two_quick_loads_only_the_second_is_offered) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const a = save_board("Alpha", {effect_node("a1", '1')});
    auto const b = save_board("Bravo", {effect_node("b1", '2')});
    set_board({effect_node("x1", '4')});
    // Called directly and not through load(), which would wait for the first read to finish and so
    // never let the two overlap.
    editor->request_preset_load(a);
    editor->request_preset_load(b);  // a load that is still reading does not block a new one
    ASSERT_TRUE(idle());
    // Gives the first read a chance to deliver late. If its result were still accepted, a second
    // question or one naming Alpha would appear.
    editor_test::settle();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].options.getMessage().startsWith("Load Bravo "));
    answer(1);
    EXPECT_EQ(board_name(), "Bravo");
}

TEST_F(PresetLoads, a_question_answered_after_a_newer_request_does_nothing) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const a = save_board("Alpha", {effect_node("a1", '1')});
    auto const b = save_board("Bravo", {effect_node("b1", '2')});
    set_board({effect_node("x1", '4')});
    load(a);
    ASSERT_EQ(asked.size(), 1u);
    // Taken out before the next load so that it can be called later, when the question it belongs
    // to has been overtaken.
    auto first = std::move(asked[0].reply);
    load(b);
    ASSERT_EQ(asked.size(), 2u);
    // The answer is "Load preset", yet Alpha must not be committed, because Bravo was requested
    // after it.
    first(1);
    ASSERT_TRUE(idle());
    EXPECT_EQ(board_name(), "Untitled Pedalboard");
    // The stale answer has not used up the newer question, which can still be accepted.
    answer(1);
    EXPECT_EQ(board_name(), "Bravo");
}

TEST_F(PresetLoads, a_board_edited_or_a_file_saved_over_while_asking_refuses_the_answer) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    // A known path is needed because the same file is saved over further down.
    auto const file = write_board("Alpha", {effect_node("a1", '1')});
    set_board({effect_node("x1", '4')});
    load(file);
    // The edit happens while the question is open, so the board is no longer the one the question
    // was about.
    set_board({effect_node("x1", '4'), effect_node("x2", '5')});
    answer(1);
    EXPECT_EQ(editor->notice(), "Your Pedalboard changed. Choose the preset again.");
    // Two nodes means the edited board was kept; Alpha has only one.
    EXPECT_EQ(processor->pedalboard_selection().snapshot->nodes().size(), 2u);

    asked.clear();
    load(file);
    // Name, path and node id stay the same and only the effect differs, so the refusal has to come
    // from the file's content.
    LocalEffectLibrary::save_preset(file, board_preset("Alpha", {effect_node("a1", '6')}));
    answer(1);
    EXPECT_EQ(editor->notice(), "This preset changed. Refresh My Presets and choose it again.");
    EXPECT_FALSE(editor->preset_busy_now());
    EXPECT_EQ(processor->pedalboard_selection().snapshot->nodes().size(), 2u);
}

TEST_F(PresetLoads, reads_that_fail_say_what_to_do_next) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    // A file that is not there.
    load(presets_folder().getChildFile("gone.orvexboard.json"));
    EXPECT_EQ(editor->notice(), "Couldn't open this preset file. Choose another .orvexboard.json file or export it again.");
    EXPECT_FALSE(editor->presets().busy);

    // A My Presets entry that changed after the scan that listed it.
    auto const a = save_board("Alpha", {effect_node("a1", '1')});
    editor->show_page(EditorPage::my_presets);
    editor->refresh_presets(false);
    // Waits until the list holds Alpha as it is now, because the point is a file that differs from
    // what was listed.
    ASSERT_TRUE(settle_until([&] { return !editor->preset_busy_now() && editor->presets().getNumRows() == 1; }));
    editor->presets().list.selectRow(0);
    // Saved over after the listing without another refresh. The file is still a valid preset, but
    // no longer the one the page shows, and it gets a different text from the missing file above.
    LocalEffectLibrary::save_preset(a, board_preset("Alpha", {effect_node("a1", '2')}));
    load(a);
    EXPECT_EQ(editor->notice(), "Couldn't read this preset or it has changed. Refresh My Presets and try again.");

    // A model file of the wrong kind for its renderer: the renderer's own text.
    auto text = board_preset("Amp", {model_node("amp", 'c', "nam")}).to_json();
    auto const at = text.find("\"nam\"");
    ASSERT_NE(at, std::string::npos);
    // The 5 characters replaced are nam with its two quotes. Only the first occurrence changes.
    text.replace(at, 5, "\"ir\"");
    auto const wrong = presets_folder().getChildFile("Amp.orvexboard.json");
    ASSERT_TRUE(wrong.replaceWithText(juce::String::fromUTF8(text.c_str())));
    // The expected text is taken from a direct read of the same file, so the test follows the
    // renderer's wording. Any other exception, or none, leaves it empty and the ASSERT below stops
    // the test.
    std::string expected;
    try {
        LocalEffectLibrary::read_preset(wrong);
    } catch (pedalboard::IncompatibleModelAsset const& e) {
        expected = e.what();
    } catch (std::exception const&) {
    }
    ASSERT_FALSE(expected.empty());
    load(wrong);
    EXPECT_EQ(editor->notice().toStdString(), expected);
}

TEST_F(PresetLoads, busy_my_presets_refuses_loads_and_answers) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const a = save_board("Alpha", {effect_node("a1", '1')});
    // A refresh blocks loads, whereas a load that is still reading gives way to a newer one. The
    // refusal is immediate, before anything is read.
    editor->refresh_presets(false);  // a refresh runs: loads are refused
    editor->request_preset_load(a);
    EXPECT_EQ(editor->notice(), "Preset library busy; try loading again shortly.");
    ASSERT_TRUE(idle());

    set_board({effect_node("x1", '4')});
    load(a);
    ASSERT_EQ(asked.size(), 1u);
    // The question was put while the page was idle; the refresh begins only afterwards, so the
    // check has to be made again at the answer.
    editor->refresh_presets(false);
    // Replies directly, because answer() would first wait for the refresh to end, and the notice
    // has to be read while it is still running.
    asked[0].reply(1);
    EXPECT_EQ(editor->notice(), "My Presets is still working. Choose the preset again shortly.");
    ASSERT_TRUE(idle());
    EXPECT_EQ(board_name(), "Untitled Pedalboard");
}

// Jobs that hold the library thread (and its queue) until released.
class LibraryQueueHold {
public:
    // Each job holds its own reference to the gate, so the flag stays valid even if a job is still
    // polling when this object has gone.
    explicit LibraryQueueHold(int jobs) {
        for (int i = 0; i < jobs; ++i)
            picker_pool(PickerPool::library).addJob([gate = gate] {
                while (!gate->load(std::memory_order_acquire)) juce::Thread::sleep(2);
            });
    }
    // Calling release() again after an explicit one is harmless: the gate is already open and the
    // wait ends once the pool is empty.
    ~LibraryQueueHold() { release(); }
    // Opens the gate and then waits for the pool to empty, which includes jobs the editor queued
    // behind the held ones. The release store pairs with the acquire load in the jobs.
    void release() {
        gate->store(true, std::memory_order_release);
        settle_until([] { return picker_pool(PickerPool::library).getNumJobs() == 0; });
    }

private:
    // Initialised here so that the gate exists before the constructor body hands it to the jobs.
    std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
};

// My Presets marks what the library lacks only from a finished scan: a library refresh that
// starts takes the mark back until its result arrives, and a refresh refused because the
// library queue is full counts as finished, over the scan the editor already had.
TEST_F(PresetLoads, my_presets_follows_the_library_scans_start_and_a_refused_refresh) {
    // The ellipsis is given as its three UTF-8 bytes, so the text has to go through fromUTF8 to
    // match what the page shows.
    auto const checking = juce::String::fromUTF8("Checking installed effects\xe2\x80\xa6");
    // Reads the description anew on each call, since it is expected to change as scans start and
    // finish.
    auto const preview = [&] { return editor->presets().preview_box.getDescription(); };
    // Saves, lists and selects Alpha so that the preview has a board to describe. The wait is for
    // the My Presets listing, not for the library scan, so it works while the library queue is
    // held.
    auto const list_alpha = [&] {
        save_board("Alpha", {effect_node("a1", '1')});  // an effect this library lacks
        editor->show_page(EditorPage::my_presets);
        editor->refresh_presets(false);
        ASSERT_TRUE(settle_until([&] { return !editor->preset_busy_now() && editor->presets().getNumRows() == 1; }));
        editor->presets().list.selectRow(0);
    };
    {
        // The editor opens while the library queue is full: its first refresh is refused.
        LibraryQueueHold full(16);
        // The wait in start() still succeeds although no scan runs, because a refused refresh does
        // not leave the library marked busy.
        start(juce::AudioProcessor::wrapperType_Standalone);
        EXPECT_EQ(editor->local_effects().status.getText(), "Refresh queue is full. Try again shortly.");
        EXPECT_TRUE(editor->picker_feeds().report_current);
        EXPECT_TRUE(editor->presets().library_current);
        EXPECT_EQ(editor->presets().library.note, "Refresh queue is full. Try again shortly.");
        list_alpha();
        EXPECT_FALSE(preview().contains(checking)) << preview();
        // With no scan result to go by, the preview says the effects could not be verified, not
        // that a check is under way.
        EXPECT_TRUE(preview().contains("Some effects could not be verified.")) << preview();
    }
    // Needs the queue to be free again, which the end of the block above has seen to.
    ASSERT_TRUE(scan_current());
    EXPECT_FALSE(preview().contains(checking)) << preview();

    // A refresh that has started, held on the library thread.
    LibraryQueueHold held(1);
    editor->refresh_library();
    ASSERT_TRUE(editor->picker_feeds().library_busy);
    EXPECT_FALSE(editor->presets().library_current);
    EXPECT_TRUE(preview().contains(checking)) << preview();
    // Released by hand, because the scan awaited next cannot run while the gate is closed.
    held.release();
    ASSERT_TRUE(scan_current());
    EXPECT_TRUE(editor->presets().library_current);
    EXPECT_FALSE(preview().contains(checking)) << preview();
}

TEST_F(PresetLoads, board_json_from_another_page_commits_without_a_file) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const json = board_preset("Cloud", {effect_node("c1", '1')}).to_json();
    set_board({effect_node("x1", '4')});
    // Returns a callback that takes the board's JSON later. An empty one means the load was
    // refused.
    auto deliver = editor->begin_board_json_load();
    ASSERT_TRUE(deliver);
    deliver(json);
    // The question is there as soon as the callback returns, so no wait is needed before looking
    // at it.
    ASSERT_EQ(asked.size(), 1u);
    asked[0].reply(1);  // no file: committed at once, nothing is read again
    EXPECT_EQ(board_name(), "Cloud");
    EXPECT_EQ(editor->current_preset(), juce::File());
    // The loaded text is the delivered JSON itself, although there is no file to go with it. The
    // current preset above is therefore an empty File.
    EXPECT_EQ(editor->loaded_json(), json);

    // JSON that does not parse leaves the board as it is.
    editor->begin_board_json_load()("{not a board");
    EXPECT_EQ(editor->notice(), "Couldn't load the preset. Choose it again to retry.");
    EXPECT_EQ(board_name(), "Cloud");

    // While My Presets works, the entry refuses.
    editor->refresh_presets(false);
    EXPECT_FALSE(editor->begin_board_json_load());
    EXPECT_EQ(editor->notice(), "My Presets is still working. Try loading again shortly.");
    ASSERT_TRUE(idle());

    // A newer request makes a delivery stale.
    auto stale = editor->begin_board_json_load();
    // The returned callback is dropped on purpose: starting a newer request is enough to make the
    // earlier one stale.
    editor->begin_board_json_load();
    stale(board_preset("Late", {effect_node("l1", '1')}).to_json());
    EXPECT_EQ(board_name(), "Cloud");
}

TEST_F(PresetLoads, cancelling_a_read_drops_its_result) {
    start(juce::AudioProcessor::wrapperType_Standalone);
    auto const a = save_board("Alpha", {effect_node("a1", '1')});
    editor->request_preset_load(a);
    // Cancelling takes effect at once: the editor is idle and the "Opening preset..." notice is
    // gone before the read has necessarily ended.
    editor->cancel_preset_source_read();
    EXPECT_FALSE(editor->preset_busy_now());
    EXPECT_EQ(editor->notice(), "");
    // The read may still be running on its own thread. Waiting for the pool and then for the
    // messages makes sure a late result had its chance to arrive before the board is checked.
    settle_until([&] { return Editor::preset_load_jobs().getNumJobs() == 0; });
    editor_test::settle();
    EXPECT_EQ(board_name(), "Untitled Pedalboard");
}

// ---- the five actions ---------------------------------------------------------------------------

class PresetActions : public PresetLoads {
protected:
    void SetUp() override {
        // The base setup runs first, because start() opens the editor on what it prepares.
        PresetLoads::SetUp();
        start(juce::AudioProcessor::wrapperType_Standalone);
    }
    // My Presets shown and listed, with the board named `name` selected.
    void select(juce::String const& name) {
        editor->show_page(EditorPage::my_presets);
        editor->refresh_presets(false);
        ASSERT_TRUE(idle());
        auto& page = editor->presets();
        for (int r = 0; r < page.getNumRows(); ++r)
            if (page.board_of_row(r)->name == name) page.list.selectRow(r);
        ASSERT_TRUE(page.selected().has_value()) << name;
    }
    // Acts on the selected board, so select() must come first. For an action that asks, it returns
    // with the question open and the test goes on with answer().
    void act(PresetAction action, juce::String text = {}) {
        editor->preset_action(action, *editor->presets().selected(), text);
        ASSERT_TRUE(idle());
    }
    // Reads the folder through a separate library object, so results are checked on disk and not
    // in the editor's list. Archived boards are included.
    std::vector<SavedBoard> boards() { return PresetLibrary(presets_folder()).scan().boards; }
};

TEST_F(PresetActions, favourite_duplicate_and_restore_never_ask) {
    save_board("Alpha", {effect_node("a1", '1')});
    select("Alpha");
    act(PresetAction::favorite);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(editor->notice(), "Favorite preference saved. Audio is unchanged.");
    EXPECT_TRUE(editor->presets().scan.boards[0].favorite);  // rescanned
    EXPECT_EQ(editor->presets().favorite_button.getButtonText(), "Unfavorite");

    act(PresetAction::duplicate);
    EXPECT_EQ(editor->notice(), "Created a separate saved preset copy. Current board is unchanged.");
    EXPECT_EQ(editor->presets().scan.boards.size(), 2u);

    // Archived directly in the library, so that no archive question from the editor gets into this
    // test.
    PresetLibrary(presets_folder()).set_archived(boards()[0], true);
    // Archived boards are listed only with this toggle on; without it the select() below would not
    // find the row.
    editor->presets().archived_toggle.setToggleState(true, juce::sendNotificationSync);
    select(boards()[0].name);
    // The archive action works both ways: on a board that is already archived it restores, and
    // that direction does not ask.
    act(PresetAction::archive);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(editor->notice(), "Preset restored to the active library.");
}

TEST_F(PresetActions, rename_update_and_archive_ask_first) {
    save_board("Alpha", {effect_node("a1", '1')});
    struct Case {
        PresetAction action;
        char const* text;
        juce::String message, button, status;
    };
    // The cases depend on their order. Rename turns Alpha into Night, and update and archive then
    // work on Night.
    for (auto const& c : {
             Case{PresetAction::rename, "Night", "Rename saved preset 'Alpha' to 'Night'? Its file identity and sound "
                  "are retained. The current board is not renamed.", "Rename",
                  "Saved preset renamed. Current board and file identity are unchanged."},
             Case{PresetAction::update, "", "Replace the saved sound in 'Night' with a snapshot of your current "
                  "board? The saved name is retained. A previous-version copy is kept in Presets/History; no other "
                  "preset or DAW instance changes.", "Update saved preset",
                  "Saved preset updated. To recover the previous version, choose Import presets and open its file in "
                  "Presets/History."},
             Case{PresetAction::archive, "", "Archive 'Night' from the active library? Its original file and effects "
                  "are retained. Use Archived > Restore preset to bring it back. This does not remove it from any DAW "
                  "project.", "Archive preset", "Preset archived. Original file retained; restore it from Archived."}}) {
        // The rename is the only case that still finds the board under its old name.
        select(c.action == PresetAction::rename ? "Alpha" : "Night");
        asked.clear();
        act(c.action, c.text);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].options.getTitle(), "Change saved preset?");
        EXPECT_EQ(asked[0].options.getMessage(), c.message);
        EXPECT_EQ(asked[0].options.getButtonText(0), c.button);
        EXPECT_EQ(asked[0].options.getButtonText(1), "Cancel");
        answer(1);
        EXPECT_EQ(editor->notice(), c.status);
    }
    auto const after = boards();
    // Still one entry, so neither the rename nor the update created another board in the list. The
    // previous version kept in History is not counted as one.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].name, "Night");
    EXPECT_TRUE(after[0].archived);
    EXPECT_EQ(pedalboard::Preset::from_json(after[0].json).graph()->nodes().size(), 0u);  // the empty board was saved
}

TEST_F(PresetActions, a_changed_selection_or_board_withdraws_the_confirmed_change) {
    save_board("Alpha", {effect_node("a1", '1')});
    save_board("Bravo", {effect_node("b1", '2')});
    select("Alpha");
    act(PresetAction::rename, "Night");
    // Moves the selection while the rename question for Alpha is open.
    select("Bravo");
    answer(1);
    EXPECT_EQ(editor->notice(), "Selection or current board changed. Review and retry; nothing was replaced.");
    EXPECT_EQ(boards()[0].name, "Alpha");

    asked.clear();
    select("Alpha");
    act(PresetAction::update);
    // The selection stays on Alpha this time; only the board that was to be saved changes.
    set_board({effect_node("x1", '4')});
    answer(1);
    EXPECT_EQ(editor->notice(), "Selection or current board changed. Review and retry; nothing was replaced.");
    // The question was asked over an empty board. Had that snapshot been saved, the file would now
    // have 0 nodes and not 1.
    EXPECT_EQ(pedalboard::Preset::from_json(boards()[0].json).graph()->nodes().size(), 1u);

    // Rename and archive do not care about the board.
    asked.clear();
    act(PresetAction::archive);
    // The same kind of edit as above, but archiving uses only the selected file, so the answer is
    // still accepted.
    set_board({effect_node("x1", '5')});
    answer(1);
    EXPECT_EQ(editor->notice(), "Preset archived. Original file retained; restore it from Archived.");
}

TEST_F(PresetActions, library_refusals_are_reported_and_the_list_is_read_again) {
    save_board("Alpha", {effect_node("a1", '1')});
    select("Alpha");
    // An empty name is not refused at once. The question still comes, and the failure shows only
    // after it is confirmed.
    act(PresetAction::rename, "");
    answer(1);
    EXPECT_TRUE(editor->notice().startsWith("Preset action failed: ")) << editor->notice();
    // The notice must be longer than its prefix, so that a failure is never reported without a
    // reason.
    EXPECT_GT(editor->notice().length(), juce::String("Preset action failed: ").length());
    EXPECT_EQ(editor->presets().scan.boards.size(), 1u);

    // Another process holds the library's lock.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // A real second process is used, since the case is a lock held by another application.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto const path = presets_folder().getFullPathName().toStdString();
        // The lock's name has to be the one the library uses for this folder: the prefix followed
        // by the hex SHA-256 of the full path. With another name the action below would not be
        // blocked.
        backend::platform::NamedLock lock("orvex-presets-" + appliance::detail::hex_lower(appliance::detail::sha256_bytes(path)));
        char const ok = lock.enter(1000) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // The child blocks in the read below and so keeps the lock. It then leaves through _exit,
        // which skips the exit handlers and static destructors it inherited from the test process.
        char done;
        (void)!::read(release[0], &done, 1);
        ::_exit(0);
    }
    char ok = 0;
    // Blocks until the child has reported, so the action cannot start before the lock is taken. An
    // 'n' stops the test.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    act(PresetAction::favorite);
    EXPECT_EQ(editor->notice(), "Preset action failed: Preset library is busy in another app. Refresh and retry.");
    (void)!::write(release[1], "x", 1);
    // Waits for the child to end, which also keeps it from remaining as a zombie process.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    // The refused action changed nothing: the list, read again, still shows Alpha as no favorite.
    EXPECT_FALSE(editor->presets().scan.boards[0].favorite);
}

TEST_F(PresetActions, updating_the_loaded_preset_makes_the_board_count_as_saved) {
    auto const a = save_board("Alpha", {effect_node("a1", '1')});
    save_board("Bravo", {effect_node("b1", '2')});
    load(a);
    // The board now differs from loaded Alpha, so either update below writes something new.
    set_board({effect_node("a1", '1'), effect_node("a9", '3')});
    std::string const before = editor->loaded_json();

    select("Bravo");
    act(PresetAction::update);
    answer(1);
    EXPECT_EQ(editor->loaded_json(), before);  // another preset: the loaded one is unchanged

    asked.clear();
    select("Alpha");
    act(PresetAction::update);
    answer(1);
    auto const current = pedalboard::Preset::from_json(processor->pedalboard_preset_json());
    // The expected text is built from the current graph, automation slots and trims, but under the
    // name "Alpha", because an update keeps the saved name. Comparing with the processor's text
    // directly could fail on the name alone.
    auto const expected = pedalboard::Preset::create(current.graph(), current.automation_slots(), "Alpha",
                                                     current.input_trim_db(), current.output_trim_db())
                              .to_json();
    EXPECT_EQ(editor->loaded_json(), expected);
}

TEST_F(PresetActions, a_busy_editor_ignores_actions_and_refuses_to_start_one) {
    auto const a = save_board("Alpha", {effect_node("a1", '1')});
    select("Alpha");
    // Copied before the refresh starts, so the action has a board to work on whatever happens to
    // the listing.
    auto const board = *editor->presets().selected();
    editor->refresh_presets(false);
    // Clears the line, so the empty notice below proves that the ignored action wrote nothing.
    editor->status_line().setText({}, juce::dontSendNotification);
    editor->preset_action(PresetAction::favorite, board, {});
    EXPECT_EQ(editor->notice(), "");
    // The inner step refuses with a notice, whereas the entry point above returns silently.
    // Neither may touch the file, as the check on disk shows at the end.
    editor->run_preset_action(PresetAction::favorite, board, {}, {});
    EXPECT_EQ(editor->notice(), "Preset library busy; try again shortly.");
    ASSERT_TRUE(idle());
    EXPECT_FALSE(boards()[0].favorite);
    (void)a;
}

// ---- refresh and save copy ----------------------------------------------------------------------------

TEST_F(PresetActions, save_copy_makes_the_new_file_the_loaded_preset_unless_the_board_moved) {
    set_board({effect_node("s1", '1')});
    // The argument true saves the board as a new file before the list is read; elsewhere these
    // tests pass false for a plain refresh.
    editor->refresh_presets(true);
    ASSERT_TRUE(idle());
    EXPECT_EQ(editor->notice(), "Saved a new copy in My Presets.");
    ASSERT_EQ(editor->presets().scan.boards.size(), 1u);
    EXPECT_EQ(editor->current_preset(), editor->presets().scan.boards[0].file);
    EXPECT_EQ(editor->loaded_json(), processor->pedalboard_preset_json());

    // The board changes before the result arrives.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    Editor::preset_jobs().addJob([release, started] {
        started->store(true);
        while (!release->load()) juce::Thread::sleep(2);
    });
    // Waits until the job is really running, so that the save requested next has to queue behind
    // it.
    ASSERT_TRUE(settle_until([&] { return started->load(); }));
    auto const loaded = editor->current_preset();
    editor->refresh_presets(true);
    // The board changes after the save was requested and before its result can arrive.
    set_board({effect_node("s1", '1'), effect_node("s2", '2')});
    release->store(true);
    ASSERT_TRUE(idle());
    EXPECT_EQ(editor->notice(), "Saved a new copy in My Presets.");
    // The copy is still written and listed, so nothing the user asked to save is lost. Only the
    // link between board and file is left as it was.
    EXPECT_EQ(editor->presets().scan.boards.size(), 2u);
    EXPECT_EQ(editor->current_preset(), loaded);
}

TEST_F(PresetActions, a_failed_save_reports_through_the_page_and_keeps_the_board) {
    std::filesystem::create_directories(home.data());
    // An ordinary file stands where the folder should be, so creating or writing into it fails
    // whatever permissions the user running the test has.
    juce::File(juce::String((home.data() / "Presets").string())).replaceWithText("not a folder");
    set_board({effect_node("s1", '1')});
    editor->refresh_presets(true);
    ASSERT_TRUE(idle());
    EXPECT_EQ(editor->presets().scan_status.getText(),
              "Couldn't save to My Presets. Your Pedalboard is still open. Check folder access and free space, then "
              "try again.");
    // A failed save leaves no current preset, so the board does not pass for a saved one.
    EXPECT_EQ(editor->current_preset(), juce::File());
    EXPECT_EQ(processor->pedalboard_selection().snapshot->nodes().size(), 1u);
}

// "Save as new preset" from the Pedalboard actions on a full disk: the page that shows the
// note is not in sight, so the failure is said where the save was asked for.
TEST_F(PresetActions, a_save_from_the_board_actions_on_a_full_disk_says_it_failed) {
    library_test::FullDisk disk(home.data() / "Presets", 64 * 1024);
    // Skips with the reason when the small disk can't be mounted here, since the test means
    // nothing without it.
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    set_board({effect_node("s1", '1')});
    ASSERT_TRUE(disk.full());
    editor->open_board_actions();
    // The cast gives null both when the id is not found and when it is not a button, and the
    // ASSERT below catches either case.
    auto* save = dynamic_cast<juce::Button*>(editor_test::find_id(*editor->current_overlay()->content(), "board-action-save"));
    ASSERT_NE(save, nullptr);
    save->onClick();
    // The overlay closes as part of the save action, so the notice is then visible on the board
    // page.
    ASSERT_TRUE(settle_until([&] { return editor->current_overlay() == nullptr; }));
    ASSERT_TRUE(idle());
    constexpr char const* failed =
        "Couldn't save to My Presets. Your Pedalboard is still open. Check folder access and free space, then try again.";
    EXPECT_EQ(editor->page(), EditorPage::board);
    EXPECT_EQ(editor->notice(), failed);
    EXPECT_EQ(editor->presets().scan_status.getText(), failed);
    EXPECT_EQ(editor->current_preset(), juce::File());
    // A failed save may leave a file behind, but nothing that the library would list as a board.
    EXPECT_TRUE(disk.names().empty() || PresetLibrary(presets_folder()).scan().boards.empty());
    EXPECT_EQ(processor->pedalboard_selection().snapshot->nodes().size(), 1u);
}

TEST_F(PresetActions, a_step_before_the_first_listing_waits_for_it) {
    auto const a = save_board("Alpha", {effect_node("a1", '1')});
    save_board("Bravo", {effect_node("b1", '2')});
    // Nothing has been listed yet, so the editor can't know which preset comes before. It keeps
    // the direction and takes the step when the listing arrives.
    editor->step_preset(-1);
    EXPECT_EQ(editor->pending_step(), -1);
    editor->step_preset(1);  // one pending step at a time
    EXPECT_EQ(editor->pending_step(), -1);
    // The board is empty, so the delayed load commits without a question and the current file can
    // be awaited directly.
    ASSERT_TRUE(settle_until([&] { return editor->current_preset() != juce::File(); }));
    EXPECT_EQ(editor->pending_step(), 0);
    EXPECT_EQ(board_name(), "Bravo");  // back from nowhere: the last
    (void)a;
}

TEST_F(PresetLoads, the_favorites_only_choice_is_kept_in_its_settings_file) {
    auto const settings = home.data() / "Interface" / "preset-favorites-only-v1.json";
    // Binary mode keeps the line endings exactly as given, and truncation removes what the
    // previous case wrote.
    auto write = [&](std::string const& bytes) {
        std::filesystem::create_directories(settings.parent_path());
        std::ofstream(settings, std::ios::binary | std::ios::trunc) << bytes;
    };
    // Returns the raw bytes, so the line feed is compared too. A missing file gives an empty
    // string.
    auto read = [&] {
        std::ifstream in(settings, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Only exactly "true" and a line feed restores the filter.
    struct Case {
        char const* bytes;
        bool restored;
    };
    for (auto const& c : {Case{"true\n", true}, Case{"true", false}, Case{"false\n", false}, Case{"TRUE\n", false},
                          Case{"true\r\n", false}, Case{"true\n\n", false}}) {
        // Written before the editor opens, because the choice is read while it is being set up.
        write(c.bytes);
        start(juce::AudioProcessor::wrapperType_Standalone);
        EXPECT_EQ(editor->presets().favorites_toggle.getToggleState(), c.restored) << c.bytes;
        // The editor is destroyed before the processor it works on. The next case then opens a new
        // pair that has to read the file again.
        editor.reset();
        processor.reset();
    }
    // The page's toggle writes the file; with no file the filter starts off.
    std::filesystem::remove(settings);
    start(juce::AudioProcessor::wrapperType_VST3);
    auto& toggle = editor->presets().favorites_toggle;
    EXPECT_FALSE(toggle.getToggleState());
    // triggerClick only posts the click, so messages have to be processed before the state and the
    // file are checked.
    toggle.triggerClick();
    editor_test::settle();
    ASSERT_TRUE(toggle.getToggleState());
    EXPECT_EQ(read(), "true\n");
    toggle.triggerClick();
    editor_test::settle();
    // Switching off writes "false" and a line feed; the file is not removed.
    EXPECT_EQ(read(), "false\n");
}

}  // namespace
}  // namespace orvex::plugin
