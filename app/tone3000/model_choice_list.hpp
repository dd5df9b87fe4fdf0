// A searchable list of the variants of one model pack (NAM models or cabinet impulse
// responses) with their row artwork: a search field, the shown-of-all count, the rows and
// an empty-state message. The owner fills it with `set_choices`, reads `selected` and
// reacts to the four callbacks. Message thread only; `thumbnail` is called while painting
// and must not block.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/library/model_library_records.hpp"

namespace orvex::plugin {

// The rounded row tile: the cover when there is one, else the "wave" (impulse response)
// or "amp" glyph, and the author's round avatar at its bottom right.
void draw_model_row_artwork(juce::Graphics& g, juce::Rectangle<float> area, const ModelThumbnails* thumbnails, bool ir);

class ModelChoiceList : public juce::Component, public juce::ListBoxModel, public juce::KeyListener {
public:
    struct Choice {
        std::string key;
        juce::String name;
        juce::String detail;
        bool pack_default = false;
        bool ir = false;
        bool tone3000 = false;
    };
    // The row's second line: the detail, after "Default / " for the default variant.
    static juce::String detail_line(const Choice& choice);

    ModelChoiceList();
    ~ModelChoiceList() override;

    // Replaces the rows and the selected key, clears the search without notification and filters.
    void set_choices(std::vector<Choice> next, std::string selected_key);
    // Rebuilds the shown rows from the search text.
    void filter();
    // Keys of the shown rows scrolled into view, top to bottom.
    std::vector<std::string> visible_keys() const;
    void focus_search();
    // Selects a shown key as a click would.
    void choose(const std::string& key);

    std::function<void()> on_selection_changed;
    std::function<void()> on_activate;
    std::function<void()> on_cancel;
    std::function<void()> on_rows_changed;

    juce::TextEditor search_editor;
    juce::Label count_label;
    juce::Label empty_label;
    juce::ListBox list;
    std::vector<Choice> choices;
    std::vector<std::size_t> rows;
    std::string selected;
    bool filtering = false;
    std::function<const ModelThumbnails*(const std::string&)> thumbnail;

    void resized() override;
    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool row_selected) override;
    juce::String getNameForRow(int row) override;
    void selectedRowsChanged(int row) override;
    void returnKeyPressed(int row) override;
    void listWasScrolled() override;
    using juce::Component::keyPressed;
    bool keyPressed(const juce::KeyPress& key, juce::Component* origin) override;

private:
    const Choice* shown(int row) const;

    // Each choice's search text and its canonical fold, refreshed when the text changes.
    struct Folded {
        juce::String text;
        juce::String folded;
        bool ok = false;
    };
    std::vector<Folded> folded_;
};

}  // namespace orvex::plugin
