// The searchable model list.

#include "app/tone3000/model_choice_list.hpp"

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

void draw_model_row_artwork(juce::Graphics& g, juce::Rectangle<float> tile, ModelThumbnails const* thumbnails,
                            bool impulse_response) {
    float const radius = tile.getWidth() * 0.22f;
    if (thumbnails != nullptr && thumbnails->cover.isValid()) {
        juce::Graphics::ScopedSaveState save(g);
        juce::Path clip;
        clip.addRoundedRectangle(tile, radius);
        g.reduceClipRegion(clip);
        g.drawImage(thumbnails->cover, tile, juce::RectanglePlacement::fillDestination);
    } else {
        g.setColour(juce::Colour(DesktopTheme::surface_argb));
        g.fillRoundedRectangle(tile, radius);
        g.setColour(juce::Colour(DesktopTheme::lavender_argb));
        DesktopTheme::draw_glyph(g, impulse_response ? "wave" : "amp", tile.reduced(tile.getWidth() * 0.25f), 1.8f);
    }
    if (thumbnails != nullptr && thumbnails->avatar.isValid()) {
        auto const badge = juce::Rectangle<float>(tile.getWidth() * 0.4f, tile.getHeight() * 0.4f)
                               .withPosition(tile.getRight() - tile.getWidth() * 0.4f, tile.getBottom() - tile.getHeight() * 0.4f);
        juce::Graphics::ScopedSaveState save(g);
        juce::Path clip;
        clip.addEllipse(badge);
        g.reduceClipRegion(clip);
        g.drawImage(thumbnails->avatar, badge, juce::RectanglePlacement::fillDestination);
    }
}

ModelChoiceList::ModelChoiceList() {
    search.setTitle("Search models");
    search.setTextToShowWhenEmpty("Search", juce::Colour(DesktopTheme::lavender_argb));
    search.onTextChange = [this] { filter(); };
    search.onReturnKey = [this] {
        if (on_return && isEnabled() && !selected_key.empty()) on_return();
    };
    count.setFont(DesktopTheme::font(12.0f, false));
    count.setColour(juce::Label::textColourId, juce::Colour(DesktopTheme::lavender_argb));
    list.setModel(this);
    list.setRowHeight(64);
    list.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    addAndMakeVisible(search);
    addAndMakeVisible(count);
    addAndMakeVisible(list);
}

ModelChoiceList::~ModelChoiceList() { list.setModel(nullptr); }

void ModelChoiceList::set_choices(std::vector<Choice> rows, std::string key) {
    choices = std::move(rows);
    selected_key = std::move(key);
    search.setText({}, juce::dontSendNotification);
    filter();
}

void ModelChoiceList::filter() {
    auto const needle = search.getText().trim();
    filtered.clear();
    for (auto const& c : choices) {
        auto const hay = c.title + " " + c.detail;
        if (needle.isEmpty() || hay.containsIgnoreCase(needle) ||
            hay.toLowerCase().contains(needle.toLowerCase()))
            filtered.push_back(c);
    }
    refiltering = true;
    list.updateContent();
    int row = -1;
    for (std::size_t i = 0; i < filtered.size(); ++i)
        if (!selected_key.empty() && filtered[i].key == selected_key) row = static_cast<int>(i);
    if (row >= 0)
        list.selectRow(row);
    else
        list.deselectAllRows();
    refiltering = false;
    auto const n = static_cast<int>(filtered.size());
    count.setText(choices.empty()       ? juce::String("No models installed.")
                  : n == 0              ? juce::String("No models match this search.")
                  : n == 1              ? juce::String("1 model")
                                        : juce::String(n) + " models",
                  juce::dontSendNotification);
    list.repaint();
}

std::vector<std::string> ModelChoiceList::visible_keys() const {
    std::vector<std::string> out;
    auto* viewport = list.getViewport();
    if (viewport == nullptr || viewport->getViewHeight() <= 0) return out;
    int const h = list.getRowHeight();
    if (h <= 0) return out;
    int const top = viewport->getViewPositionY();
    int const bottom = top + viewport->getViewHeight();
    int const first = (top + h - 1) / h;
    for (int row = first; row < static_cast<int>(filtered.size()) && row * h < bottom; ++row)
        out.push_back(filtered[static_cast<std::size_t>(row)].key);
    return out;
}

void ModelChoiceList::resized() {
    auto area = getLocalBounds();
    search.setBounds(area.removeFromTop(34));
    area.removeFromTop(4);
    count.setBounds(area.removeFromTop(20));
    area.removeFromTop(4);
    list.setBounds(area);
}

void ModelChoiceList::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
    if (row < 0 || row >= static_cast<int>(filtered.size())) return;
    auto const& c = filtered[static_cast<std::size_t>(row)];
    auto area = juce::Rectangle<int>(0, 0, width, height).reduced(2).toFloat();
    DesktopTheme::draw_row(g, area, selected, 12.0f);
    auto inner = area.reduced(6.0f);
    if (artwork) {
        auto tile = inner.removeFromLeft(56.0f).withSizeKeepingCentre(56.0f, 56.0f);
        draw_model_row_artwork(g, tile, artwork(c.key), c.is_impulse_response);
        inner.removeFromLeft(10.0f);
    }
    if (c.from_tone3000 && width > 219) {
        DesktopTheme::draw_tone3000_mark(g, inner.removeFromRight(28.0f).withSizeKeepingCentre(20.0f, 20.0f));
        inner.removeFromRight(6.0f);
    }
    g.setColour(juce::Colour(DesktopTheme::text_argb));
    g.setFont(DesktopTheme::font(15.0f, true));
    g.drawFittedText(c.title, inner.removeFromTop(inner.getHeight() / 2).toNearestInt(), juce::Justification::bottomLeft, 1);
    g.setColour(juce::Colour(DesktopTheme::lavender_argb));
    g.setFont(DesktopTheme::font(12.0f, false));
    g.drawFittedText(c.is_default ? "Default / " + c.detail : c.detail, inner.toNearestInt(), juce::Justification::topLeft, 1);
}

void ModelChoiceList::selectedRowsChanged(int last_row) {
    if (refiltering) return;
    std::string key;
    if (last_row >= 0 && last_row < static_cast<int>(filtered.size())) key = filtered[static_cast<std::size_t>(last_row)].key;
    if (key == selected_key) return;
    selected_key = std::move(key);
    if (on_selection_changed) on_selection_changed();
}

void ModelChoiceList::returnKeyPressed(int) {
    if (on_return && isEnabled() && !selected_key.empty()) on_return();
}

}  // namespace orvex::plugin
