#pragma once
// The editor's own file browser inside a DAW, drawn as an overlay: opens or saves one file
// below a start folder, lists only folders and files that match a pattern (never hidden
// entries or links), takes a typed path, asks before replacing a file, and may offer the
// standalone application's file picker. Folder reads and path checks run on a shared
// two-thread pool; their results come back to the message thread and are dropped when the
// picker is gone or a newer job started.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin {

class HostedFilePicker : public juce::Component, public juce::ListBoxModel {
public:
    struct Row {
        juce::File file;
        juce::String name;
        bool folder = false;
    };
    struct Result {
        juce::File folder, parent, chosen, replace;
        std::vector<Row> rows;
        juce::String message;
    };
    enum class Mode : int { first_read = 0, open_folder = 1, check_path = 2 };
    using Check = std::function<juce::String(juce::File const&)>;
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    // Entries visited and rows kept by one folder read.
    static constexpr int maximum_entries = 512;
    static constexpr int maximum_rows = 180;

    HostedFilePicker(juce::String const& title, juce::File const& start_folder, juce::String const& initial_name,
                     juce::String const& pattern, bool save, std::function<void(juce::File)> on_choose, Check check,
                     std::function<void()> choose_on_mac);
    ~HostedFilePicker() override;

    void start(juce::File const& folder, juce::String const& text, Mode mode);
    static Result inspect(juce::File const& folder, juce::String const& text, juce::File const& replacement,
                          juce::String const& pattern, Check const& check, bool save, Mode mode,
                          CancelFlag const& cancel);
    static void read_folder(Result& result, juce::File const& folder, juce::WildcardFileFilter const& filter,
                            Check const& check, CancelFlag const& cancel);
    void apply(Result result, Mode mode, juce::String const& typed_text);
    void submit();
    void finish(juce::File const& file);
    void forget_replacement();
    // The shared pool of folder reads and path checks.
    static juce::ThreadPool& pool();

    int getNumRows() override { return static_cast<int>(rows.size()); }
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    juce::String getNameForRow(int row) override;
    void selectedRowsChanged(int last) override;
    void returnKeyPressed(int last) override;
    void listBoxItemDoubleClicked(int row, juce::MouseEvent const&) override;
    void resized() override;
    void paint(juce::Graphics& g) override;

    juce::File current_folder, parent_folder, replacement;
    juce::String initial_name, pattern;
    bool save = false;
    Check check;
    std::function<void(juce::File)> on_choose;
    std::function<void()> choose_on_mac;
    CancelFlag cancel_flag;
    std::vector<Row> rows;
    juce::Label title_label, folder_label, status_label;
    juce::TextEditor path_field;
    juce::ListBox list;
    juce::TextButton up_button{"Up"}, accept_button, cancel_button{"Cancel"}, mac_button;

private:
    void open_row(int row);
    juce::String accept_text() const;
};

}  // namespace orvex::plugin
