// A searchable list of model variants with their row artwork: a search box above a list
// of rows (cover tile, title, detail, default and TONE3000 marks); one row is the chosen one.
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

class ModelChoiceList : public juce::Component, private juce::ListBoxModel {
public:
    struct Choice {
        std::string key;
        juce::String title;
        juce::String detail;
        bool default_variant = false;
        bool impulse_response = false;
        bool tone3000 = false;
    };
    // The row's second line: the detail, after "Default / " for the default variant.
    static juce::String detail_line(const Choice& choice);

    ModelChoiceList();
    ~ModelChoiceList() override;

    // Replaces the rows, sets the chosen key, clears the search text and filters again.
    void set_choices(std::vector<Choice> choices, std::string chosen);
    // Keys of the rows visible in the list's viewport, in display order.
    std::vector<std::string> visible_keys() const;
    const std::string& chosen_key() const noexcept { return chosen_; }
    const std::vector<Choice>& choices() const noexcept { return choices_; }
    // Chooses a listed key as a click would (tests and keyboard use).
    void choose(const std::string& key);

    std::function<const ModelThumbnails*(const std::string&)> thumbnail_source;
    std::function<void()> on_selection_changed;

    void resized() override;

private:
    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    void selectedRowsChanged(int row) override;
    void refilter();

    juce::TextEditor search_;
    juce::ListBox list_;
    std::vector<Choice> choices_;
    std::vector<std::size_t> shown_;
    std::string chosen_;
    bool updating_ = false;
};

}  // namespace orvex::plugin
