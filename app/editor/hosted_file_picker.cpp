// The hosted file picker: folder reads and path checks on the shared pool, and the
// picker's message-thread side (results, typing, rows, layout).

#include "app/editor/hosted_file_picker.hpp"

#include <cxxabi.h>
#include <sys/stat.h>

#include "app/juce/module_pools.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

namespace {

// A user action goes through start(), which hands copies of the picker's state to a pool job; the
// job runs inspect(), and apply() takes the Result back on the message thread. A chosen file ends
// the picker through finish(), while a file awaiting confirmation, a folder listing or a plain
// message leaves it open. inspect() and read_folder() work from their arguments and touch no
// component. One cancel flag per job links the two sides: a newer start(), finish() or the
// destructor raises it, and a result whose flag is up is dropped.
constexpr juce::uint32 kPickerMuted = 0xffa9a3cc;
constexpr juce::uint32 kPickerText = 0xfff5f5f5;
// Counts running and waiting jobs together, across all the pickers that share the pool.
constexpr int kPickerBusyJobs = 8;

// The kind of a path without following a final link: 'd' folder, 'f' regular file,
// 'n' nothing there, 'o' anything else (a link, a device, a FIFO…).
char picker_kind(juce::File const& file) {
    struct stat info {};
    // Only a missing path counts as 'n', because inspect() lets a save create a file there.
    // Another failure, such as a denied permission, gives 'o' and is refused rather than taken for
    // a free name. ENOTDIR covers a path like "a.wav/b.wav" where a.wav is a file.
    if (::lstat(file.getFullPathName().toRawUTF8(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? 'n' : 'o';
    if (S_ISDIR(info.st_mode)) return 'd';
    if (S_ISREG(info.st_mode)) return 'f';
    return 'o';
}

// A null flag reads as not raised.
bool picker_raised(HostedFilePicker::CancelFlag const& flag) { return flag && flag->load(std::memory_order_acquire); }

// Texts with bytes beyond ASCII, such as the ellipsis, must come through here, since
// juce::String's plain char constructor expects ASCII.
juce::String picker_utf8(char const* text) { return juce::String::fromUTF8(text); }

}  // namespace

juce::ThreadPool& HostedFilePicker::pool() {
    static orvex::ModulePool shared(2);
    return shared.get();
}

HostedFilePicker::HostedFilePicker(juce::String const& title, juce::File const& start_folder,
                                   juce::String const& initial, juce::String const& patterns, bool saving,
                                   std::function<void(juce::File)> chosen, Check checker,
                                   std::function<void()> on_mac)
    : current_folder(start_folder),
      initial_name(initial),
      pattern(patterns),
      save(saving),
      check(std::move(checker)),
      on_choose(std::move(chosen)),
      choose_on_mac(std::move(on_mac)),
      cancel_flag(std::make_shared<std::atomic<bool>>(false)) {
    setComponentID("embedded-file-picker");
    setTitle(title);
    title_label.setText(title, juce::dontSendNotification);
    title_label.setFont(DesktopTheme::font(22, true));
    title_label.setColour(juce::Label::textColourId, juce::Colour(kPickerText));
    folder_label.setFont(DesktopTheme::font(14, false));
    folder_label.setColour(juce::Label::textColourId, juce::Colour(kPickerMuted));
    // Keeps the letters at full width, so a long path is cut short instead of squeezed; apply()
    // puts the whole path in the tooltip.
    folder_label.setMinimumHorizontalScale(1.0f);
    status_label.setComponentID("embedded-file-status");
    status_label.setFont(DesktopTheme::font(14, false));
    status_label.setColour(juce::Label::textColourId, juce::Colour(kPickerMuted));
    status_label.setJustificationType(juce::Justification::centredLeft);

    path_field.setComponentID("embedded-file-path");
    path_field.setTitle("File or folder path");
    path_field.setFont(DesktopTheme::font(15, false));
    path_field.setInputRestrictions(4096);
    path_field.setTextToShowWhenEmpty("Enter a file or folder path", juce::Colour(0xff7f7c7e));
    path_field.setExplicitFocusOrder(1);
    path_field.setJustification(juce::Justification::centredLeft);
    path_field.setIndents(12, 0);
    path_field.setText(initial_name, false);
    path_field.onTextChange = [this] {
        forget_replacement();
        // apply() drops a check once the field's text has changed, so its progress message has to
        // be cleared here or it would stay up. The string must match the one start() shows; other
        // messages are left alone.
        if (status_label.getText() == picker_utf8("Checking path\xe2\x80\xa6"))
            status_label.setText({}, juce::dontSendNotification);
    };
    path_field.onReturnKey = [this] { submit(); };
    path_field.onEscapeKey = [this] { finish({}); };

    list.setComponentID("embedded-file-browser");
    list.setName("Files and folders");
    list.setTitle("Files and folders");
    list.setRowHeight(32);
    list.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    list.setExplicitFocusOrder(2);
    list.setModel(this);

    up_button.setComponentID("embedded-file-up");
    up_button.setTitle("Go to parent folder");
    // No parent is known until apply() has delivered the first folder.
    up_button.setEnabled(false);
    up_button.setExplicitFocusOrder(3);
    up_button.onClick = [this] {
        if (parent_folder == juce::File()) return;
        forget_replacement();
        start(parent_folder, {}, Mode::open_folder);
    };
    mac_button.setButtonText(picker_utf8("Choose on Mac\xe2\x80\xa6"));
    mac_button.setComponentID("embedded-file-choose-on-mac");
    mac_button.setTooltip("Use the Mac file picker in Veltrix Native to open a file outside this library.");
    mac_button.setExplicitFocusOrder(4);
    mac_button.onClick = [this] {
        if (choose_on_mac) choose_on_mac();
    };
    cancel_button.setComponentID("embedded-file-cancel");
    cancel_button.setExplicitFocusOrder(5);
    cancel_button.onClick = [this] { finish({}); };
    accept_button.setComponentID("embedded-file-accept");
    accept_button.setButtonText(accept_text());
    accept_button.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5));
    accept_button.setExplicitFocusOrder(6);
    accept_button.onClick = [this] { submit(); };

    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &title_label, &folder_label, &status_label, &path_field, &list, &up_button, &cancel_button, &accept_button})
        addAndMakeVisible(c);
    addChildComponent(mac_button);
    mac_button.setVisible(static_cast<bool>(choose_on_mac));
    setSize(740, 550);
    // Comes last because start() writes to the status label and reads the path field, both of
    // which must be set up by then.
    start(start_folder, {}, Mode::first_read);
}

// Does not wait for a running job: the job holds copies and a SafePointer, so it can outlive the
// picker. The list is detached from its model because the model is this object.
HostedFilePicker::~HostedFilePicker() {
    cancel_flag->store(true, std::memory_order_release);
    list.setModel(nullptr);
}

juce::String HostedFilePicker::accept_text() const {
    // A pending replacement wins over the save or open wording, so the button names the overwrite
    // it would confirm.
    if (replacement != juce::File()) return "Replace";
    return save ? "Save" : "Open";
}

// ---- background work -----------------------------------------------------------------------------

void HostedFilePicker::start(juce::File const& folder, juce::String const& text, Mode mode) {
    auto& jobs = pool();
    // Raised before the busy test, so the previous request is given up even when the new one is
    // turned away.
    cancel_flag->store(true, std::memory_order_release);
    if (jobs.getNumJobs() >= kPickerBusyJobs) {
        status_label.setText("The file picker is busy. Try again shortly.", juce::dontSendNotification);
        return;
    }
    // Each job gets a flag of its own. Lowering the old one for reuse would bring a superseded job
    // back to life.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    cancel_flag = flag;
    status_label.setText(mode == Mode::check_path ? picker_utf8("Checking path\xe2\x80\xa6")
                                                  : picker_utf8("Reading folder\xe2\x80\xa6"),
                         juce::dontSendNotification);
    juce::Component::SafePointer<HostedFilePicker> self(this);
    // The captures are evaluated here on the message thread, so the job never reads a member that
    // is changing. The checker is copied too and runs on a pool thread, so it must not rely on the
    // message thread.
    jobs.addJob([self, flag, folder, text, typed = path_field.getText(), mode, saving = save, patterns = pattern,
                 replacing = replacement, checker = check] {
        // Superseded jobs stay in the queue and still count towards the busy limit; this lets them
        // leave without touching the disk.
        if (picker_raised(flag)) return;
        Result result;
        try {
            result = inspect(folder, text, replacing, patterns, checker, saving, mode, flag);
        } catch (abi::__forced_unwind&) {
            throw;  // a thread's cancellation unwinds on
        } catch (...) {
            result = {};
            result.message = "This path could not be opened.";
        }
        if (picker_raised(flag)) return;
        juce::MessageManager::callAsync([self, flag, result = std::move(result), mode, typed]() mutable {
            // Tested again because a newer start(), finish() or the destructor may have run
            // between posting and delivery. The SafePointer is only followed here, on the message
            // thread where components are destroyed.
            if (self == nullptr || picker_raised(flag)) return;
            self->apply(std::move(result), mode, typed);
        });
    });
}

// Runs on the pool and decides what a path means. The two folder modes just list the given folder;
// check_path resolves the text, lists it if it is a folder, and otherwise puts it through the
// checker, the pattern and the open or save rules, in that order. The first refusal sets the
// message and ends the check.
HostedFilePicker::Result HostedFilePicker::inspect(juce::File const& folder, juce::String const& text,
                                                   juce::File const& replacing, juce::String const& patterns,
                                                   Check const& checker, bool saving, Mode mode,
                                                   CancelFlag const& cancel) {
    juce::WildcardFileFilter const filter(patterns, "*", {});
    Result result;
    if (mode != Mode::check_path) {
        read_folder(result, folder, filter, checker, cancel);
        return result;
    }
    // A relative text is resolved against the folder shown, while an absolute path replaces it:
    // with "/a" open, "b.wav" gives "/a/b.wav" and "/c/d.wav" stays as it is.
    juce::File const target = folder.getChildFile(text);
    char const kind = picker_kind(target);
    if (kind == 'd') {
        read_folder(result, target, filter, checker, cancel);
        return result;
    }
    if (checker) {
        // The checker answers with the reason for refusing; an empty string means the file is
        // accepted.
        if (auto const refusal = checker(target); refusal.isNotEmpty()) {
            result.message = refusal;
            return result;
        }
    }
    if (!filter.isFileSuitable(target)) {
        result.message = saving ? "Use the required file extension." : "Choose a supported file.";
        return result;
    }
    // Saving over an existing file takes two passes. The first finds target different from
    // replacing, so it returns the file in result.replace and the button turns to "Replace". The
    // second submit passes that same file as replacing, and it becomes chosen. A link or device
    // has kind 'o' and reaches the final refusal in either mode.
    if (kind == 'f' && !saving) {
        result.chosen = target;
    } else if (kind == 'f' && target != replacing) {
        result.replace = target;
        result.message = "This file already exists. Choose Replace to overwrite it.";
    } else if (kind == 'f') {
        result.chosen = target;
    } else if (kind == 'n' && saving) {
        // The file is not created here, but its folder must exist already and must not itself be a
        // link.
        if (picker_kind(target.getParentDirectory()) == 'd')
            result.chosen = target;
        else
            result.message = "Choose an existing folder for your export.";
    } else {
        result.message = saving ? "Choose a regular file or a new name." : "Choose an existing regular file.";
    }
    return result;
}

void HostedFilePicker::read_folder(Result& result, juce::File const& folder, juce::WildcardFileFilter const& filter,
                                   Check const& checker, CancelFlag const& cancel) {
    // Set before the folder is tested, so apply() moves to an unavailable folder as well and the
    // Up button still leads out of it.
    result.folder = folder;
    auto const parent = folder.getParentDirectory();
    // The root is its own parent; an empty File stands for "no parent" and disables Up.
    result.parent = parent == folder ? juce::File() : parent;
    result.rows.clear();
    if (picker_kind(folder) != 'd') {
        result.message = "This folder is unavailable. Choose Up or enter another path.";
        return;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(fs::path(folder.getFullPathName().toStdString()), error);
    bool failed = static_cast<bool>(error), stopped = false;
    int visited = 0;
    for (fs::directory_iterator const end; !failed && it != end; it.increment(error)) {
        // Both limits are needed: rows bounds the list, while visited also counts hidden and
        // unsuitable entries, so a huge folder with few matches still ends. The flag is read once
        // per entry, so a superseded read stops early.
        if (visited >= maximum_entries || static_cast<int>(result.rows.size()) >= maximum_rows || picker_raised(cancel)) {
            stopped = true;
            break;
        }
        ++visited;
        auto const name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // Kept apart from the iterator's error, so one unreadable entry is skipped without marking
        // the whole listing as failed.
        std::error_code type_error;
        // The link itself is examined, not its target, so links appear neither as folders nor as
        // files, in line with picker_kind().
        auto const status = it->symlink_status(type_error);
        if (type_error) continue;
        juce::File const file(juce::String::fromUTF8(it->path().c_str()));
        if (fs::is_directory(status)) {
            // Folders are listed without asking the pattern or the checker, which apply to files
            // only.
            result.rows.push_back({file, file.getFileName(), true});
        } else if (fs::is_regular_file(status) && filter.isFileSuitable(file) &&
                   (!checker || checker(file).isEmpty())) {
            result.rows.push_back({file, file.getFileName(), false});
        }
        if (error) break;
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error is picked up here. Rows read before it are kept.
    if (error) failed = true;
    // Folders come first, then names in natural order without regard to case, so "take2" precedes
    // "take10".
    std::sort(result.rows.begin(), result.rows.end(), [](Row const& a, Row const& b) {
        if (a.folder != b.folder) return a.folder;
        return a.name.compareNatural(b.name, false) < 0;
    });
    result.message = failed                ? "Some items in this folder could not be listed."
                     : stopped             ? "Showing part of this folder. Enter a path to find more items."
                     : result.rows.empty() ? "No folders or matching files here."
                                           : "Press Return or double-click to choose the selected item.";
}

// ---- the message thread ----------------------------------------------------------------------------

void HostedFilePicker::apply(Result result, Mode mode, juce::String const& typed_text) {
    // The answer belongs to the text that was submitted. If the user has typed something else
    // since, acting on it could choose a file they no longer mean.
    if (mode == Mode::check_path && path_field.getText() != typed_text) return;
    if (result.chosen != juce::File()) {
        // finish() may lead the owner to delete this picker, so nothing may follow it here but the
        // return.
        finish(result.chosen);
        return;
    }
    // Also clears an earlier confirmation when this result carries none, so "Replace" stays only
    // while the latest answer asks for it.
    replacement = result.replace;
    accept_button.setButtonText(accept_text());
    if (result.folder != juce::File()) {
        current_folder = result.folder;
        parent_folder = result.parent;
        folder_label.setText(current_folder.getFullPathName(), juce::dontSendNotification);
        folder_label.setTooltip(current_folder.getFullPathName());
        up_button.setEnabled(parent_folder != juce::File());
        // Done while the old rows are still in place, so no selected index carries over to an
        // unrelated entry in the new folder.
        list.deselectAllRows();
        rows = std::move(result.rows);
        list.updateContent();
        list.repaint();
        // Puts the suggested name back after moving to a folder, but keeps whatever was typed
        // while it was being read. The first read skips this because the constructor has already
        // filled the field.
        if (mode != Mode::first_read && path_field.getText() == typed_text) path_field.setText(initial_name, false);
    }
    status_label.setText(result.message, juce::dontSendNotification);
}

void HostedFilePicker::submit() {
    auto const text = path_field.getText();
    // Trimming serves this test only; the text goes on to the check as typed.
    if (text.trim().isEmpty()) {
        status_label.setText("Choose a file or enter its path.", juce::dontSendNotification);
        return;
    }
    start(current_folder, text, Mode::check_path);
}

void HostedFilePicker::finish(juce::File const& file) {
    // Makes the answer one-time: Escape, Cancel and a late result can all arrive here, but only
    // the first call reports. An empty File means the picker was cancelled.
    if (!on_choose) return;
    cancel_flag->store(true, std::memory_order_release);
    // Moved to a local first, because the callback may destroy the picker and with it the member.
    // No member is used after the call.
    auto done = std::move(on_choose);
    on_choose = nullptr;
    done(file);
}

void HostedFilePicker::forget_replacement() {
    // A confirmation holds for one path only, so typing, selecting another row or changing folder
    // withdraws it. Without one, the status text is left as it is.
    if (replacement == juce::File()) return;
    replacement = juce::File();
    accept_button.setButtonText(accept_text());
    status_label.setText({}, juce::dontSendNotification);
}

void HostedFilePicker::open_row(int row) {
    if (row < 0 || row >= static_cast<int>(rows.size())) return;
    auto const entry = rows[static_cast<std::size_t>(row)];
    if (entry.folder) {
        forget_replacement();
        start(entry.file, {}, Mode::open_folder);
        return;
    }
    // When the field already names this file, a pending replacement survives, so double-clicking
    // an existing file again while saving confirms the overwrite. Dropping it regardless would ask
    // the same question each time.
    if (path_field.getText() != entry.file.getFullPathName()) {
        forget_replacement();
        path_field.setText(entry.file.getFullPathName(), false);
    }
    submit();
}

// ---- list and layout -----------------------------------------------------------------------------

void HostedFilePicker::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
    // JUCE may ask to paint rows beyond the end of the list.
    if (row < 0 || row >= static_cast<int>(rows.size())) return;
    auto const& entry = rows[static_cast<std::size_t>(row)];
    if (selected) {
        g.setColour(juce::Colour(0xff6976f5).withAlpha(0.22f));
        g.fillRoundedRectangle(juce::Rectangle<float>(0, 0, static_cast<float>(width), static_cast<float>(height)).reduced(1.0f),
                               6.0f);
    }
    g.setFont(DesktopTheme::font(14, false));
    g.setColour(juce::Colour(kPickerText));
    // The name stops short of the folder tag: in a row 696 wide it ends at 616 and the tag starts
    // at 620.
    g.drawText(entry.name, 10, 0, std::max(0, width - 90), height, juce::Justification::centredLeft, true);
    if (entry.folder) {
        g.setColour(juce::Colour(kPickerMuted));
        g.drawText(picker_utf8("Folder  \xe2\x80\xba"), std::max(0, width - 76), 0, 65, height,
                   juce::Justification::centredRight, false);
    }
}

juce::String HostedFilePicker::getNameForRow(int row) {
    if (row < 0 || row >= static_cast<int>(rows.size())) return {};
    auto const& entry = rows[static_cast<std::size_t>(row)];
    // This text is what accessibility clients get, so it says in words what the painted tag shows.
    return entry.folder ? entry.name + ", folder" : entry.name;
}

void HostedFilePicker::selectedRowsChanged(int last) {
    // Clearing the selection reports -1, which must leave the path field alone.
    if (last < 0 || last >= static_cast<int>(rows.size())) return;
    forget_replacement();
    // Set without a change notification, so onTextChange does not run; that is why the replacement
    // is withdrawn by hand above.
    path_field.setText(rows[static_cast<std::size_t>(last)].file.getFullPathName(), false);
}

void HostedFilePicker::returnKeyPressed(int last) { open_row(last); }
void HostedFilePicker::listBoxItemDoubleClicked(int row, juce::MouseEvent const&) { open_row(row); }

void HostedFilePicker::paint(juce::Graphics& g) {
    DesktopTheme::draw_card(g, getLocalBounds().toFloat(), false, 18.0f);
}

void HostedFilePicker::resized() {
    auto area = getLocalBounds().reduced(22);
    // Each band takes at most what is left, so a very small window yields empty bands, not
    // negative sizes. At 740 by 550 the inner area is 696 by 506; the three top bands use 116, the
    // buttons 40, the status 45 and the gaps 18, leaving 287 for the list.
    auto take = [&area](int h) { return area.removeFromTop(std::clamp(h, 0, area.getHeight())); };
    title_label.setBounds(take(38));
    auto folder_band = take(38);
    auto const up = folder_band.removeFromRight(std::min(66, folder_band.getWidth()));
    up_button.setBounds(up.reduced(0, std::min(3, up.getHeight() / 2)));
    folder_label.setBounds(folder_band.withWidth(std::max(0, area.getWidth() - 66 - 12)));
    auto const path = take(40);
    path_field.setBounds(path.reduced(0, std::min(4, path.getHeight() / 2)));
    // The bottom bands are cut from the edge upwards, so the buttons must be taken before the
    // status line to end up below it.
    auto buttons = area.removeFromBottom(std::clamp(40, 0, area.getHeight()));
    auto const status = area.removeFromBottom(std::clamp(45, 0, area.getHeight()));
    status_label.setBounds(status);
    buttons = buttons.reduced(0, std::min(2, buttons.getHeight() / 2));
    accept_button.setBounds(buttons.removeFromRight(std::min(112, buttons.getWidth())));
    buttons.removeFromRight(std::min(5, buttons.getWidth()));
    cancel_button.setBounds(buttons.removeFromRight(std::min(94, buttons.getWidth())));
    buttons.removeFromRight(std::min(5, buttons.getWidth()));
    mac_button.setBounds(buttons.removeFromLeft(std::min(158, buttons.getWidth())));
    area.removeFromTop(std::min(6, area.getHeight()));
    area.removeFromBottom(std::min(12, area.getHeight()));
    list.setBounds(area);
}

}  // namespace orvex::plugin
