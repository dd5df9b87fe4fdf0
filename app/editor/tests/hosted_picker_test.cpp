// The hosted file picker on real folders: what is listed and in which order, the bounds of
// one read, typed paths (links refused), the Replace flow, Up at the root, cancelling, and
// the background pool that runs folder reads and the caller's check.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/editor/hosted_file_picker.hpp"
#include "app/shell/desktop_theme.hpp"

namespace juce {
// Declared here so that the tests can deliver messages themselves. With true it returns false as
// soon as nothing is pending instead of waiting for a message.
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;
using Picker = HostedFilePicker;

// Messages posted by the handlers it runs are delivered in the same call, because the loop ends
// only when the queue is empty.
void pump() {
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}

// Alternates between delivering messages and sleeping: the pool threads get time to work, and what
// they post back is handled on this thread. 6000 rounds of 5 ms give a limit of at least 30
// seconds, so a stuck job becomes a failed assertion and not a hang.
bool pump_picker_until(std::function<bool()> const& done) {
    for (int i = 0; i < 6000; ++i) {
        pump();
        if (done()) return true;
        juce::Thread::sleep(5);
    }
    return done();
}

juce::File as_juce(fs::path const& p) { return juce::File(juce::String(p.string())); }

// The test thread plays the message thread: callbacks from the picker arrive only while a test
// pumps. Every test gets its own folder tree in `root`, and everything the choice callback
// receives is collected in `chosen`.
class HostedPicker : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before JUCE starts, which looks up the display then. The final 0 leaves a
        // DISPLAY that is already set untouched.
        if (std::getenv("DISPLAY") == nullptr) ::setenv("DISPLAY", ":65535", 0);
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        // Static, so the number goes on rising over all tests of the process: the folders end in
        // pid-0, pid-1 and so on and never collide within one run.
        static std::atomic<int> counter{0};
        root = fs::temp_directory_path() /
               ("orvex-picker-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A former process with the same pid may have left a folder of this name; its files would
        // show up in the listings.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    // The order matters: the picker goes first, then the pool runs dry, then the last messages are
    // delivered, and only then is JUCE shut down. A job or message that outlived `gui` would run
    // without the message system.
    void TearDown() override {
        picker.reset();
        pump_picker_until([] { return Picker::pool().getNumJobs() == 0; });
        pump();
        gui.reset();
        // With an error code remove_all reports a failure there and does not throw out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Creates missing parent folders and replaces old contents. The stream is a temporary, so the
    // file is written and closed when the statement ends.
    void touch(fs::path const& p, std::string const& bytes = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << bytes;
    }
    // A picker over `folder` whose first read has been applied.
    void open_picker(fs::path const& folder, juce::String const& pattern, bool save, juce::String const& name = {},
                     Picker::Check check = {}, std::function<void()> mac = {}) {
        // On a second call the new picker is built before the old one is destroyed. `chosen` is
        // kept, so a test that counts choices for the new picker has to clear it.
        picker = std::make_unique<Picker>("Open preset", as_juce(folder), name, pattern, save,
                                          [this](juce::File f) { chosen.push_back(f); }, std::move(check), std::move(mac));
        // The three bytes are the UTF-8 form of the ellipsis. A status that ends with it means
        // that work is still running, so the wait ends at the first status that is a result or an
        // error.
        ASSERT_TRUE(pump_picker_until([&] { return !status().endsWith(juce::String::fromUTF8("\xe2\x80\xa6")); }));
    }
    juce::String status() const { return picker->status_label.getText(); }
    std::vector<juce::String> names() const {
        std::vector<juce::String> out;
        for (auto const& r : picker->rows) out.push_back(r.name);
        return out;
    }
    // Types `text` into the path field and submits it; waits for the check's answer.
    void submit(juce::String const& text) {
        // The false suppresses the change notification, so this does not count as typing. Typing
        // withdraws a pending Replace, and the Replace test needs two equal submits in a row to
        // count as a confirmation.
        picker->path_field.setText(text, false);
        auto const before = chosen.size();
        picker->submit();
        // Two ways to finish: a choice was made, which need not change the status, or the status
        // has settled on a message. Looking at the status alone could wait forever after a
        // successful choice.
        ASSERT_TRUE(pump_picker_until([&] {
            return chosen.size() != before || !status().endsWith(juce::String::fromUTF8("\xe2\x80\xa6"));
        }));
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    fs::path root;
    std::unique_ptr<Picker> picker;
    // One entry for each call of the choice callback, with an empty File for a cancel. The size
    // therefore shows how often the picker answered, not only what it answered.
    std::vector<juce::File> chosen;
};

TEST_F(HostedPicker, lists_folders_first_in_natural_case_blind_order_and_never_hidden_entries_or_links) {
    for (char const* n : {"name10.json", "name2.json", "Charlie.json", "bravo.json", ".hidden.json", "notes.txt"})
        touch(root / n);
    fs::create_directories(root / "Zeta");
    fs::create_directories(root / "alpha");
    fs::create_directories(root / ".secret");
    fs::create_symlink(root / "bravo.json", root / "linked.json");
    fs::create_directory_symlink(root / "Zeta", root / "linked-folder");
    // A named pipe matches *.json by name but is not a regular file, so it must be missing from
    // the rows below.
    ASSERT_EQ(::mkfifo((root / "pipe.json").c_str(), 0600), 0);

    open_picker(root, "*.json", false);
    // Case-blind order puts bravo before Charlie, and natural order puts name2 before name10. The
    // extra parentheses keep the commas of the braced list from splitting the macro's arguments.
    EXPECT_EQ(names(), (std::vector<juce::String>{"alpha", "Zeta", "bravo.json", "Charlie.json", "name2.json",
                                                 "name10.json"}));
    EXPECT_TRUE(picker->rows[0].folder);
    EXPECT_FALSE(picker->rows[2].folder);
    EXPECT_EQ(status(), "Press Return or double-click to choose the selected item.");
    EXPECT_EQ(picker->folder_label.getText(), as_juce(root).getFullPathName());
    EXPECT_EQ(picker->getNameForRow(0), "alpha, folder");
    EXPECT_EQ(picker->getNameForRow(2), "bravo.json");
    EXPECT_TRUE(picker->up_button.isEnabled());
    EXPECT_FALSE(picker->mac_button.isVisible());  // no hand-off given
    EXPECT_EQ(picker->accept_button.getButtonText(), "Open");
    EXPECT_EQ(picker->getComponentID(), "embedded-file-picker");
    EXPECT_EQ(picker->getWidth(), 740);
    EXPECT_EQ(picker->getHeight(), 550);
}

TEST_F(HostedPicker, typed_paths_choose_regular_files_and_refuse_links_and_other_objects) {
    touch(root / "board.json");
    fs::create_directories(root / "sub");
    touch(root / "sub" / "inner.json");
    fs::create_symlink(root / "board.json", root / "link.json");
    fs::create_directory_symlink(root / "sub", root / "folder.json");
    open_picker(root, "*.json", false);

    struct Case {
        juce::String typed;
        juce::String message;
    };
    // Both links have existing targets and names that fit the pattern, yet they get the same
    // answer as a missing file. notes.txt does not exist here either, but the message is about its
    // type: the pattern is tested before existence.
    for (auto const& c : {Case{"link.json", "Choose an existing regular file."},
                          Case{"folder.json", "Choose an existing regular file."},
                          Case{"missing.json", "Choose an existing regular file."},
                          Case{"notes.txt", "Choose a supported file."}}) {
        submit(c.typed);
        EXPECT_EQ(status(), c.message) << c.typed;
        EXPECT_TRUE(chosen.empty());
    }
    // Blanks alone count as an empty field.
    submit("   ");
    EXPECT_EQ(status(), "Choose a file or enter its path.");
    submit("sub");  // a folder: the picker moves into it and the field is reset
    EXPECT_EQ(picker->current_folder, as_juce(root / "sub"));
    EXPECT_EQ(names(), std::vector<juce::String>{"inner.json"});
    EXPECT_EQ(picker->path_field.getText(), "");
    // The picker now stands in `sub`, so a bare "board.json" would be looked up there; the full
    // path reaches the file one level up.
    submit(as_juce(root / "board.json").getFullPathName());  // absolute
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], as_juce(root / "board.json"));
    // A picker answers once. This second finish must not add an entry to `chosen`.
    picker->finish({});  // the choice was the one call
    EXPECT_EQ(chosen.size(), 1u);
}

TEST_F(HostedPicker, saving_over_a_file_asks_for_replace_and_any_change_withdraws_it) {
    touch(root / "Presets.json");
    fs::create_symlink(root / "Presets.json", root / "alias.json");
    open_picker(root, "*.json", true, "Presets.json");
    EXPECT_EQ(picker->accept_button.getButtonText(), "Save");
    EXPECT_EQ(picker->path_field.getText(), "Presets.json");
    submit("Presets.json");
    EXPECT_EQ(status(), "This file already exists. Choose Replace to overwrite it.");
    EXPECT_EQ(picker->accept_button.getButtonText(), "Replace");
    // Unlike the silent setText in submit, this notifies like a key press. The notification is
    // posted, so the pump that follows is needed before the button can change back.
    picker->path_field.insertTextAtCaret("x");  // typing withdraws it
    pump();
    EXPECT_EQ(picker->accept_button.getButtonText(), "Save");
    EXPECT_EQ(status(), "");
    // The typing cancelled the first warning, so this submit only warns again; the next one, with
    // the path unchanged, is the confirmation.
    submit("Presets.json");
    submit("Presets.json");  // the warned path again: chosen
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], as_juce(root / "Presets.json"));

    chosen.clear();
    // The first picker has given its one answer, so the refusals need a new one.
    open_picker(root, "*.json", true);
    for (auto const& [typed, message] :
         std::vector<std::pair<juce::String, juce::String>>{{"alias.json", "Choose a regular file or a new name."},
                                                            {"other.txt", "Use the required file extension."},
                                                            {"nowhere/new.json", "Choose an existing folder for your export."}}) {
        submit(typed);
        EXPECT_EQ(status(), message) << typed;
    }
    // No file of this name exists, so there is nothing to replace and one submit is enough.
    submit("New.json");
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], as_juce(root / "New.json"));
}

TEST_F(HostedPicker, a_check_runs_on_a_pool_thread_and_filters_rows_and_typed_names) {
    touch(root / "Presets.json");
    touch(root / "board.orvexboard.json");
    auto const message_thread = std::this_thread::get_id();
    // Shared and atomic: copies of the check run on pool threads and all have to raise the same
    // count.
    auto other_thread = std::make_shared<std::atomic<int>>(0);
    // An empty answer accepts the file; other text rejects it. Rejected files are left out of the
    // rows, and for a typed name the text becomes the status.
    auto check = [message_thread, other_thread](juce::File const& f) -> juce::String {
        if (std::this_thread::get_id() != message_thread) other_thread->fetch_add(1);
        return f.getFileName().endsWithIgnoreCase(".orvexboard.json") ? "Reserved name." : "";
    };
    // Both files end in .json and pass the pattern, so only the check can keep
    // board.orvexboard.json out of the rows.
    open_picker(root, "*.json", true, {}, check);
    EXPECT_EQ(names(), std::vector<juce::String>{"Presets.json"});
    submit("again.orvexboard.json");
    EXPECT_EQ(status(), "Reserved name.");
    // One call for each of the two files in the folder and one for the typed name make three.
    EXPECT_GE(other_thread->load(), 3);
}

TEST_F(HostedPicker, one_read_visits_at_most_512_entries_and_keeps_at_most_180_rows) {
    // 200 matching files exceed the limit of 180 rows, while 600 files that do not match exceed
    // the limit of 512 visited entries. Each folder trips just one of the two limits.
    for (int i = 0; i < 200; ++i) touch(root / "many" / ("p" + std::to_string(i) + ".json"));
    for (int i = 0; i < 600; ++i) touch(root / "noise" / ("n" + std::to_string(i) + ".txt"));
    juce::WildcardFileFilter const filter("*.json", "*", {});
    auto const flag = std::make_shared<std::atomic<bool>>(false);
    Picker::Result many, noise, small;
    // Called directly on the test thread, without picker or pool, so the result is complete on
    // return. The empty braces stand for no check, and the flag is the signal to stop.
    Picker::read_folder(many, as_juce(root / "many"), filter, {}, flag);
    EXPECT_EQ(many.rows.size(), 180u);
    EXPECT_EQ(many.message, "Showing part of this folder. Enter a path to find more items.");
    Picker::read_folder(noise, as_juce(root / "noise"), filter, {}, flag);
    // No rows, yet the message speaks of a partial view: the walk ended at 512 of 600 entries and
    // cannot claim that nothing matches.
    EXPECT_TRUE(noise.rows.empty());
    EXPECT_EQ(noise.message, "Showing part of this folder. Enter a path to find more items.");
    fs::create_directories(root / "empty");
    Picker::read_folder(small, as_juce(root / "empty"), filter, {}, flag);
    EXPECT_EQ(small.message, "No folders or matching files here.");
    EXPECT_EQ(small.parent, as_juce(root));
    Picker::Result gone;
    Picker::read_folder(gone, as_juce(root / "gone"), filter, {}, flag);
    EXPECT_EQ(gone.message, "This folder is unavailable. Choose Up or enter another path.");
    // The result keeps the folder that was asked for even though it could not be read.
    EXPECT_EQ(gone.folder, as_juce(root / "gone"));
    // A raised flag stops the walk at once.
    flag->store(true);
    Picker::Result stopped;
    // The same folder gave 180 rows above, so the empty result comes from the flag alone.
    Picker::read_folder(stopped, as_juce(root / "many"), filter, {}, flag);
    EXPECT_TRUE(stopped.rows.empty());
}

TEST_F(HostedPicker, up_is_disabled_at_the_root_and_a_missing_start_folder_says_so) {
    open_picker("/", "*.json", false);
    EXPECT_FALSE(picker->up_button.isEnabled());
    EXPECT_EQ(picker->parent_folder, juce::File());
    open_picker(root / "absent", "*.json", false);
    EXPECT_EQ(status(), "This folder is unavailable. Choose Up or enter another path.");
    EXPECT_TRUE(picker->rows.empty());
    // The parent follows from the path, so Up offers a way out of a folder that does not exist.
    EXPECT_TRUE(picker->up_button.isEnabled());
    picker->up_button.onClick();
    ASSERT_TRUE(pump_picker_until([&] { return picker->current_folder == as_juce(root); }));
}

TEST_F(HostedPicker, escape_and_cancel_call_the_choice_once_with_no_file) {
    int mac = 0;
    open_picker(root, "*.json", false, {}, {}, [&] { ++mac; });
    EXPECT_TRUE(picker->mac_button.isVisible());
    EXPECT_EQ(picker->mac_button.getButtonText(), juce::String::fromUTF8("Choose on Mac\xe2\x80\xa6"));
    // The hand-off calls its own callback and leaves the picker open: the escape below still
    // produces the single choice.
    picker->mac_button.onClick();
    EXPECT_EQ(mac, 1);
    picker->path_field.onEscapeKey();
    picker->cancel_button.onClick();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], juce::File());
    open_picker(root, "*.json", false);
    // Cleared only after the new picker is open, so the count below belongs to its two clicks
    // alone.
    chosen.clear();
    picker->cancel_button.onClick();
    picker->cancel_button.onClick();
    EXPECT_EQ(chosen.size(), 1u);
}

TEST_F(HostedPicker, rows_fill_the_path_and_a_file_row_is_chosen_on_return) {
    touch(root / "a.json");
    fs::create_directories(root / "inner");
    open_picker(root, "*.json", false);
    ASSERT_EQ(names(), (std::vector<juce::String>{"inner", "a.json"}));
    picker->list.selectRow(1);
    EXPECT_EQ(picker->path_field.getText(), as_juce(root / "a.json").getFullPathName());
    picker->returnKeyPressed(0);  // a folder row opens it
    ASSERT_TRUE(pump_picker_until([&] { return picker->current_folder == as_juce(root / "inner"); }));
    picker->up_button.onClick();
    // Waits for both rows as well as for the folder, because the next line opens row 1.
    ASSERT_TRUE(pump_picker_until([&] { return picker->current_folder == as_juce(root) && picker->rows.size() == 2; }));
    picker->returnKeyPressed(1);
    ASSERT_TRUE(pump_picker_until([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen[0], as_juce(root / "a.json"));
}

TEST_F(HostedPicker, a_full_pool_is_refused_with_its_text) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Eight waiting jobs fill the pool until `release` is raised. They share ownership of the
    // flag, so it stays valid for as long as a job polls it.
    for (int i = 0; i < 8; ++i)
        Picker::pool().addJob([release] {
            while (!release->load()) juce::Thread::sleep(2);
        });
    picker = std::make_unique<Picker>("Open preset", as_juce(root), "", "*.json", false, [](juce::File) {},
                                      Picker::Check{}, std::function<void()>{});
    // No pumping before this check: the refusal is already shown when the constructor returns.
    EXPECT_EQ(status(), "The file picker is busy. Try again shortly.");
    release->store(true);
    ASSERT_TRUE(pump_picker_until([] { return Picker::pool().getNumJobs() == 0; }));
    // An empty field is answered at once without a pool job, so the plain submit needs no waiting.
    picker->submit();  // an empty field
    EXPECT_EQ(status(), "Choose a file or enter its path.");
}

TEST_F(HostedPicker, a_picture_of_the_picker_in_save_mode) {
    for (char const* n : {"Live set.json", "Rehearsal 2.json", "Rehearsal 10.json"}) touch(root / "Exports" / n);
    fs::create_directories(root / "Exports" / "Archive");
    DesktopTheme theme;
    open_picker(root / "Exports", "*.json", true, "Presets.json", {}, [] {});
    picker->setLookAndFeel(&theme);
    // Row 0 is the folder Archive and row 1 is Live set.json.
    picker->list.selectRow(1);
    picker->path_field.setText("Presets.json", false);
    submit("Live set.json");
    EXPECT_EQ(picker->accept_button.getButtonText(), "Replace");
    // Over the editor's dark page, as its overlay shows it.
    struct Backdrop : juce::Component {
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff1c191a)); }
    } backdrop;
    // A margin of 20 on each side: 740 by 550 becomes 780 by 590, and the reduced(20) below cuts
    // the picture back to the picker's own size.
    backdrop.setSize(picker->getWidth() + 40, picker->getHeight() + 40);
    backdrop.addAndMakeVisible(*picker);
    picker->setTopLeftPosition(20, 20);
    auto const whole = backdrop.createComponentSnapshot(backdrop.getLocalBounds(), true, 1.0f);
    // The fixture owns the picker, so it is detached before the local backdrop goes out of scope.
    backdrop.removeChildComponent(picker.get());
    auto const image = whole.getClippedImage(whole.getBounds().reduced(20));
    // The theme is a local of this test and the picker lives until TearDown, so the picker must
    // not keep pointing to it.
    picker->setLookAndFeel(nullptr);
    auto const folder = fs::current_path() / "hosted-picker";
    fs::create_directories(folder);
    juce::File const out(juce::String((folder / "save-replace.png").string()));
    // FileOutputStream appends to an existing file; without this a second run would write its
    // picture behind the old one.
    out.deleteFile();
    juce::FileOutputStream stream(out);
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
    // The selected row's highlight sits inside the list.
    auto const list = picker->list.getBounds();
    // The first point lies in the middle of row 1, 32 for the row above plus 16 for half a row;
    // the second lies just above the list's lower edge, away from the selection.
    EXPECT_NE(image.getPixelAt(list.getX() + 4, list.getY() + 32 + 16), image.getPixelAt(list.getX() + 4, list.getBottom() - 4));
}

}  // namespace
}  // namespace orvex::plugin
