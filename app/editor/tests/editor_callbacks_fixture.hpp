// The editor's panel callbacks fired as each panel fires them, one table per panel: every row
// opens a fresh editor on a page, fires one slot (or clicks one control by its component ID)
// and checks the page it ends on and the state the slot leaves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/editor/tests/editor_behaviour_fixture.hpp"

namespace orvex::plugin::editor_test {

// The questions the editor asked, answered by the test.
struct AskedQuestions {
    struct Question {
        juce::MessageBoxOptions options;
        std::function<void(int)> answer;
    };
    std::vector<Question> asked;
    Editor::MessageBoxPresenter presenter() {
        return [this](juce::MessageBoxOptions o, std::function<void(int)> a) { asked.push_back({std::move(o), std::move(a)}); };
    }
};

class EditorCallbacks : public EditorBehaviour {
public:
    struct Row {
        char const* slot;
        std::function<void(Editor&)> before;  // the page and state the slot is fired on
        std::function<void(Editor&)> fire;
        int page;                             // where the editor ends
        std::function<void(Editor&)> check;   // what else the slot leaves (may be empty)
    };

protected:
    // Each row on a fresh editor of the wrapper type.
    void run(std::vector<Row> const& rows,
             juce::AudioProcessor::WrapperType type = juce::AudioProcessor::wrapperType_Standalone) {
        for (auto const& row : rows) {
            SCOPED_TRACE(row.slot);
            start(type);
            if (row.before) row.before(*editor);
            settle();
            library_refreshes = editor->library_refreshes;
            presets_rescans = editor->presets_rescans;
            row.fire(*editor);
            settle();
            EXPECT_EQ(editor->page(), row.page);
            if (row.check) row.check(*editor);
            stop();
        }
    }
    void start(juce::AudioProcessor::WrapperType type) {
        questions.asked.clear();
        dialogs.clear();
        opened.clear();
        open(type, [this](CompanionCommerce target, std::function<void(CompanionOpenResult)>) { opened.push_back(target); },
             questions.presenter());
        editor->native_file_dialog = [this](Editor::FileDialogPlan const& plan, Editor::FilePurpose) {
            dialogs.push_back((plan.title + " " + plan.filter).toStdString());
        };
    }
    void stop() {
        editor.reset();
        processor.reset();
        settle();
    }
    // The local effect a picker offers, and one already on the board.
    static LibraryEffect local(char const* name, char hex) {
        LibraryEffect e;
        e.id = std::string(64, hex);
        e.name = name;
        return e;
    }
    std::size_t pedals() const {
        auto const selection = processor->pedalboard_selection();
        return selection.snapshot ? selection.snapshot->nodes().size() : 0;
    }
    void click(juce::String const& component_id) {
        auto* b = button(component_id);
        ASSERT_NE(b, nullptr) << component_id;
        b->triggerClick();
        settle();
    }
    std::string last_question() const {
        return questions.asked.empty() ? std::string() : questions.asked.back().options.getTitle().toStdString();
    }

    bool rescanned_library() const { return editor->library_refreshes > library_refreshes; }
    bool rescanned_presets() const { return editor->presets_rescans > presets_rescans; }

    AskedQuestions questions;
    int library_refreshes = 0, presets_rescans = 0;  // the editor's counts before the slot fired
    std::vector<std::string> dialogs;  // title and filter of each file dialog asked for
    std::vector<CompanionCommerce> opened;
};

}  // namespace orvex::plugin::editor_test
