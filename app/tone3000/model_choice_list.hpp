#pragma once
// A searchable list of models or impulse responses: a search field, a count line and a
// list of rows with artwork tiles. Used by the model picker of a pedal slot and the
// TONE3000 pages. Message thread only.

#include <functional>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/library/model_thumbnails.hpp"

namespace orvex::plugin {

// Draws a row's cover clipped to a rounded tile (or the glyph when it is null) and the
// avatar as a small round badge when it is valid.
void draw_model_row_artwork(juce::Graphics& g, juce::Rectangle<float> tile, ModelThumbnails const* thumbnails,
                            bool impulse_response);

class ModelChoiceList : public juce::Component, private juce::ListBoxModel {
public:
    struct Choice {
        std::string key;
        juce::String title;
        juce::String detail;
        bool is_default = false;
        bool is_impulse_response = false;
        bool from_tone3000 = false;
    };

    ModelChoiceList();
    ~ModelChoiceList() override;

    // Replaces the rows (kept in the given order), empties the search field without
    // notification and refilters; the row with `selected_key` becomes selected.
    void set_choices(std::vector<Choice> rows, std::string selected_key);
    void filter();
    // Keys of the rows now in view, top to bottom, among those that pass the search.
    std::vector<std::string> visible_keys() const;
    void resized() override;

    std::string selected_key;
    std::function<void()> on_selection_changed;
    std::function<void()> on_return;
    std::function<ModelThumbnails const*(std::string const& key)> artwork;
    juce::ListBox& rows() noexcept { return list; }
    juce::TextEditor& search_field() noexcept { return search; }
    std::vector<Choice> const& shown() const noexcept { return filtered; }

private:
    int getNumRows() override { return static_cast<int>(filtered.size()); }
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    void selectedRowsChanged(int last_row) override;
    void returnKeyPressed(int last_row) override;

    std::vector<Choice> choices;
    std::vector<Choice> filtered;
    juce::TextEditor search;
    juce::Label count;
    juce::ListBox list;
    bool refiltering = false;
};

}  // namespace orvex::plugin
