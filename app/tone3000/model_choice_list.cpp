#include "app/tone3000/model_choice_list.hpp"

#include "app/library/platform/text_search.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {
constexpr juce::uint32 muted_argb = 0xffa9a3cc;
constexpr juce::uint32 detail_argb = 0xffb0aaca;
}  // namespace

void draw_model_row_artwork(juce::Graphics& g, juce::Rectangle<float> r, const ModelThumbnails* thumbnails, bool ir) {
    constexpr float corner = 9.0f;
    g.setColour(juce::Colour(0xff6976f5).withAlpha(0.18f));
    g.fillRoundedRectangle(r, corner);
    {
        juce::Graphics::ScopedSaveState saved(g);
        juce::Path tile;
        tile.addRoundedRectangle(r, corner);
        g.reduceClipRegion(tile);
        if (thumbnails != nullptr && thumbnails->cover.isValid()) {
            g.setOpacity(1.0f);
            g.drawImage(thumbnails->cover, r, juce::RectanglePlacement::stretchToFit);
        } else {
            g.setColour(juce::Colour(muted_argb));
            const float inset = std::min(15.0f, std::min(r.getWidth(), r.getHeight()) / 2.0f);
            DesktopTheme::draw_glyph(g, ir ? "wave" : "amp", r.reduced(inset), 1.8f);
        }
    }
    if (thumbnails != nullptr && thumbnails->avatar.isValid()) {
        const float ax = r.getX() + r.getWidth() - 19.0f;
        const float ay = r.getY() + r.getHeight() - 19.0f;
        g.setColour(juce::Colour(0xff232021));
        g.fillEllipse(ax - 1.5f, ay - 1.5f, 25.0f, 25.0f);
        const juce::Rectangle<float> face(ax, ay, 22.0f, 22.0f);
        juce::Graphics::ScopedSaveState saved(g);
        juce::Path round;
        round.addEllipse(face);
        g.reduceClipRegion(round);
        g.drawImage(thumbnails->avatar, face, juce::RectanglePlacement::stretchToFit);
    }
}

ModelChoiceList::ModelChoiceList() : list("Model variants", this) {
    search_editor.setComponentID("model-choice-search");
    search_editor.setTitle("Search models");
    search_editor.setTextToShowWhenEmpty("Search models", juce::Colour(muted_argb));
    search_editor.setInputRestrictions(128);
    search_editor.onTextChange = [this] { filter(); };
    count_label.setFont(DesktopTheme::font(12.0f, false));
    empty_label.setFont(DesktopTheme::font(14.0f, false));
    empty_label.setJustificationType(juce::Justification::centred);
    empty_label.setInterceptsMouseClicks(false, false);
    list.setComponentID("model-choice-rows");
    list.setRowHeight(78);
    list.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    addAndMakeVisible(search_editor);
    addAndMakeVisible(count_label);
    addAndMakeVisible(list);
    addAndMakeVisible(empty_label);
    search_editor.addKeyListener(this);
    list.addKeyListener(this);
    filter();
}

ModelChoiceList::~ModelChoiceList() {
    search_editor.removeKeyListener(this);
    list.removeKeyListener(this);
    list.setModel(nullptr);
}

const ModelChoiceList::Choice* ModelChoiceList::shown(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return nullptr;
    return &choices[rows[static_cast<std::size_t>(row)]];
}

void ModelChoiceList::set_choices(std::vector<Choice> next, std::string selected_key) {
    choices = std::move(next);
    selected = std::move(selected_key);
    search_editor.setText({}, juce::dontSendNotification);
    filter();
}

void ModelChoiceList::filter() {
    const std::string remembered = selected;
    rows.clear();
    const juce::String query = search_editor.getText().trim();
    juce::String folded_query;
    const bool fold = !query.isEmpty() && platform::canonical_fold(query, folded_query);
    folded_.resize(choices.size());
    for (std::size_t i = 0; i < choices.size(); ++i) {
        const juce::String text = choices[i].name + " " + choices[i].detail;
        bool pass = query.isEmpty() || text.containsIgnoreCase(query);
        if (!pass && fold) {
            Folded& f = folded_[i];
            if (f.text != text) {
                f.text = text;
                f.ok = platform::canonical_fold(text, f.folded);
            }
            pass = f.ok && f.folded.contains(folded_query);
        }
        if (pass) rows.push_back(i);
    }
    filtering = true;
    list.deselectAllRows();
    list.updateContent();
    selected.clear();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (choices[rows[row]].key == remembered) {
            selected = remembered;
            list.selectRow(static_cast<int>(row), false, true);
            break;
        }
    }
    filtering = false;
    count_label.setText(juce::String(rows.size()) + " of " + juce::String(choices.size()) + " models",
                        juce::dontSendNotification);
    empty_label.setText(choices.empty() ? "Select a pack to see its models."
                                        : "No matching models. Clear the search to see all variants.",
                        juce::dontSendNotification);
    empty_label.setVisible(rows.empty());
    list.repaint();
    if (selected != remembered && on_selection_changed) on_selection_changed();
    if (on_rows_changed) on_rows_changed();
}

std::vector<std::string> ModelChoiceList::visible_keys() const {
    std::vector<std::string> keys;
    const int h = list.getRowHeight();
    const auto* viewport = list.getViewport();
    if (viewport == nullptr || h <= 0) return keys;
    const int v = viewport->getViewHeight();
    if (v <= 0) return keys;
    const int y = viewport->getViewPositionY();
    const int count = static_cast<int>(rows.size());
    const int first = std::min(y / h, count);
    const int end = std::min((y + v + h - 1) / h, count);
    for (int row = first; row < end; ++row) keys.push_back(shown(row)->key);
    return keys;
}

void ModelChoiceList::focus_search() {
    if (search_editor.isShowing()) search_editor.grabKeyboardFocus();
}

void ModelChoiceList::choose(const std::string& key) {
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (choices[rows[row]].key == key) list.selectRow(static_cast<int>(row));
    }
}

void ModelChoiceList::resized() {
    auto area = getLocalBounds();
    search_editor.setBounds(area.removeFromTop(std::min(34, area.getHeight())));
    count_label.setBounds(area.removeFromBottom(std::min(22, area.getHeight())));
    area.removeFromTop(std::min(6, area.getHeight()));
    list.setBounds(area);
    const int inset_x = std::min(12, area.getWidth() / 2), inset_y = std::min(12, area.getHeight() / 2);
    empty_label.setBounds(area.reduced(inset_x, inset_y));
    if (on_rows_changed) on_rows_changed();
}

juce::String ModelChoiceList::detail_line(const Choice& choice) {
    return choice.pack_default ? "Default / " + choice.detail : choice.detail;
}

int ModelChoiceList::getNumRows() { return static_cast<int>(rows.size()); }

juce::String ModelChoiceList::getNameForRow(int row) {
    const Choice* c = shown(row);
    if (c == nullptr) return {};
    juce::String name = c->name + " / " + c->detail;
    if (c->pack_default) name << " / Pack default";
    if (c->tone3000) name << " / TONE3000";
    return name;
}

void ModelChoiceList::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool row_selected) {
    const Choice* c = shown(row);
    if (c == nullptr) return;
    DesktopTheme::draw_row(g, juce::Rectangle<float>(2.0f, 3.0f, width - 4.0f, height - 6.0f), row_selected, 12.0f);
    int x = 14;
    if (thumbnail) {
        draw_model_row_artwork(g, {13.0f, 11.0f, 56.0f, 56.0f}, thumbnail(c->key), c->ir);
        x = 78;
    }
    const bool mark = c->tone3000 && width >= 220;
    if (mark) DesktopTheme::draw_tone3000_mark(g, {static_cast<float>(width - 60), 15.0f, 44.0f, 17.0f});
    g.setColour(juce::Colours::white);
    g.setFont(DesktopTheme::font(15.0f, row_selected));
    g.drawFittedText(c->name, {x, 8, std::max(0, width - x - (mark ? 68 : 14)), 38}, juce::Justification::centredLeft, 2);
    g.setColour(juce::Colour(detail_argb));
    g.setFont(DesktopTheme::font(11.0f, false));
    g.drawFittedText(detail_line(*c),
                     {x, height - 29, std::max(0, width - x - 14), 20}, juce::Justification::centredLeft, 1);
}

void ModelChoiceList::selectedRowsChanged(int row) {
    if (filtering) return;
    const Choice* c = shown(row);
    selected = c != nullptr ? c->key : std::string();
    if (on_selection_changed) on_selection_changed();
}

void ModelChoiceList::returnKeyPressed(int row) {
    if (!on_activate || !isEnabled()) return;
    const Choice* c = shown(row);
    if (c != nullptr && c->key == selected) on_activate();
}

void ModelChoiceList::listWasScrolled() {
    if (on_rows_changed) on_rows_changed();
}

bool ModelChoiceList::keyPressed(const juce::KeyPress& key, juce::Component* origin) {
    if (!on_activate || !isEnabled() || !isVisible()) return false;
    const auto mods = key.getModifiers();
    if (mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown()) return false;
    if (key == juce::KeyPress::escapeKey && on_cancel) {
        if (search_editor.getText().isEmpty()) {
            on_cancel();
        } else {
            search_editor.setText({}, juce::dontSendNotification);
            filter();
            focus_search();
        }
        return true;
    }
    if (origin == &search_editor && (key == juce::KeyPress::downKey || key == juce::KeyPress::returnKey)) {
        if (!rows.empty()) {
            if (list.getSelectedRow() < 0) list.selectRow(0);
            if (list.isShowing()) list.grabKeyboardFocus();
        }
        return true;
    }
    if (origin == &list && key == juce::KeyPress::upKey && list.getSelectedRow() == 0) {
        focus_search();
        return true;
    }
    return false;
}

}  // namespace orvex::plugin
