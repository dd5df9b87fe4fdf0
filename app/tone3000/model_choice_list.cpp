#include "app/tone3000/model_choice_list.hpp"

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

void draw_model_row_artwork(juce::Graphics& g, juce::Rectangle<float> area, const ModelThumbnails* thumbnails, bool ir) {
    constexpr float corner = 9.0f;
    g.setColour(juce::Colour(DesktopTheme::accent_argb).withAlpha(0.18f));
    g.fillRoundedRectangle(area, corner);
    if (thumbnails != nullptr && thumbnails->cover.isValid()) {
        juce::Graphics::ScopedSaveState saved(g);
        juce::Path tile;
        tile.addRoundedRectangle(area, corner);
        g.reduceClipRegion(tile);
        g.drawImage(thumbnails->cover, area, juce::RectanglePlacement::fillDestination);
    } else {
        g.setColour(juce::Colour(0xffa9a3cc));
        DesktopTheme::draw_glyph(g, ir ? "wave" : "amp", area.reduced(area.getWidth() * 0.25f), 1.6f);
    }
    if (thumbnails != nullptr && thumbnails->avatar.isValid()) {
        const juce::Rectangle<float> disc(area.getRight() - 24.0f, area.getBottom() - 24.0f, 24.0f, 24.0f);
        g.setColour(juce::Colour(0xff1c191a));
        g.fillEllipse(disc);
        const juce::Rectangle<float> face = disc.withSizeKeepingCentre(22.0f, 22.0f);
        juce::Graphics::ScopedSaveState saved(g);
        juce::Path round;
        round.addEllipse(face);
        g.reduceClipRegion(round);
        g.drawImage(thumbnails->avatar, face, juce::RectanglePlacement::fillDestination);
    }
}

ModelChoiceList::ModelChoiceList() {
    search_.setTextToShowWhenEmpty("Search variants", juce::Colour(0xffa9a3cc));
    search_.setTitle("Search variants");
    search_.setInputRestrictions(128);
    search_.onTextChange = [this] { refilter(); };
    list_.setModel(this);
    list_.setRowHeight(52);
    list_.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    list_.setTitle("Variants");
    addAndMakeVisible(search_);
    addAndMakeVisible(list_);
}

ModelChoiceList::~ModelChoiceList() { list_.setModel(nullptr); }

void ModelChoiceList::set_choices(std::vector<Choice> choices, std::string chosen) {
    choices_ = std::move(choices);
    chosen_ = std::move(chosen);
    updating_ = true;
    search_.clear();
    updating_ = false;
    refilter();
}

void ModelChoiceList::refilter() {
    const juce::String query = search_.getText().trim();
    shown_.clear();
    for (std::size_t i = 0; i < choices_.size(); ++i) {
        if (query.isEmpty() || choices_[i].title.containsIgnoreCase(query) || choices_[i].detail.containsIgnoreCase(query)) {
            shown_.push_back(i);
        }
    }
    updating_ = true;
    list_.updateContent();
    list_.deselectAllRows();
    for (std::size_t row = 0; row < shown_.size(); ++row) {
        if (choices_[shown_[row]].key == chosen_) list_.selectRow(static_cast<int>(row), true, true);
    }
    updating_ = false;
    list_.repaint();
}

std::vector<std::string> ModelChoiceList::visible_keys() const {
    std::vector<std::string> keys;
    const int height = list_.getRowHeight();
    const auto* viewport = list_.getViewport();
    if (height <= 0 || viewport == nullptr) return keys;
    const int top = viewport->getViewPositionY();
    const int view_height = viewport->getViewHeight();
    if (view_height <= 0) return keys;
    const int first = std::min<int>(top / height, static_cast<int>(shown_.size()));
    const int last = std::min<int>((view_height + height + top - 1) / height, static_cast<int>(shown_.size()));
    for (int row = first; row < last; ++row) keys.push_back(choices_[shown_[static_cast<std::size_t>(row)]].key);
    return keys;
}

void ModelChoiceList::choose(const std::string& key) {
    for (std::size_t row = 0; row < shown_.size(); ++row) {
        if (choices_[shown_[row]].key == key) list_.selectRow(static_cast<int>(row));
    }
}

void ModelChoiceList::resized() {
    auto area = getLocalBounds();
    search_.setBounds(area.removeFromTop(std::min(area.getHeight(), 32)).reduced(0, 2));
    list_.setBounds(area.withTrimmedTop(4));
}

juce::String ModelChoiceList::detail_line(const Choice& choice) {
    return choice.default_variant ? "Default / " + choice.detail : choice.detail;
}

int ModelChoiceList::getNumRows() { return static_cast<int>(shown_.size()); }

void ModelChoiceList::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
    if (row < 0 || static_cast<std::size_t>(row) >= shown_.size()) return;
    const Choice& choice = choices_[shown_[static_cast<std::size_t>(row)]];
    DesktopTheme::draw_row(g, juce::Rectangle<float>(2, 2, width - 4.0f, height - 4.0f), selected, 10.0f);
    const ModelThumbnails* thumbnails = thumbnail_source ? thumbnail_source(choice.key) : nullptr;
    draw_model_row_artwork(g, {8.0f, 6.0f, height - 12.0f, height - 12.0f}, thumbnails, choice.impulse_response);
    const int text_x = height + 2;
    int right = width - 10;
    if (choice.tone3000 && width >= 220) {
        DesktopTheme::draw_tone3000_mark(g, {static_cast<float>(width - 52), 8.0f, 40.0f, 16.0f});
        right -= 48;
    }
    g.setColour(juce::Colours::white);
    g.setFont(DesktopTheme::font(14.0f, true));
    g.drawFittedText(choice.title, {text_x, 6, std::max(0, right - text_x), 20}, juce::Justification::centredLeft, 1, 1.0f);
    g.setColour(juce::Colour(0xffa9a3cc));
    g.setFont(DesktopTheme::font(12.0f, false));
    g.drawFittedText(detail_line(choice), {text_x, 27, std::max(0, width - 10 - text_x), 18}, juce::Justification::centredLeft,
                     1, 1.0f);
}

void ModelChoiceList::selectedRowsChanged(int row) {
    if (updating_) return;
    if (row < 0 || static_cast<std::size_t>(row) >= shown_.size()) return;
    const std::string& key = choices_[shown_[static_cast<std::size_t>(row)]].key;
    if (key == chosen_) return;
    chosen_ = key;
    if (on_selection_changed) on_selection_changed();
}

}  // namespace orvex::plugin
