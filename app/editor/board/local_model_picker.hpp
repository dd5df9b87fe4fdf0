#pragma once
// The model picker of a pedal slot: the installed models or impulse responses of the
// slot's renderer, with search and lazily loaded artwork, shown in the editor's overlay.
// Choosing one hands a copy of the entry to `on_choose`; the editor confirms, checks the
// file and replaces the slot's file (the slot keeps its controls and automation).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/library/local_effect_library.hpp"
#include "app/library/model_library_records.hpp"
#include "app/shell/desktop_theme.hpp"
#include "app/tone3000/model_choice_list.hpp"

namespace orvex::plugin {

class LocalModelPicker : public juce::Component, private juce::Timer {
public:
    static constexpr std::size_t thumbnail_cache_limit = 64;
    static constexpr std::size_t batch_limit = 8;

    LocalModelPicker(std::vector<LibraryEffect> candidates, std::function<void(LibraryEffect)> on_choose,
                     std::function<void()> cancel, juce::File images_directory);
    ~LocalModelPicker() override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    // The detail line of one row: kind label, optional author, optional short hash.
    static juce::String row_detail(LibraryEffect const& entry, bool share_name);

    std::vector<LibraryEffect> const& sorted_entries() const noexcept { return entries; }
    ModelChoiceList& choices() noexcept { return choice_list; }
    juce::TextButton& choose() noexcept { return choose_button; }
    juce::TextButton& cancel() noexcept { return cancel_button; }
    bool shows_tone3000_logo() const noexcept { return any_tone3000; }
    juce::Rectangle<float> logo_area() const noexcept { return logo_bounds; }
    juce::Label& title() noexcept { return title_label; }
    std::size_t cached_thumbnails() const noexcept { return thumbnail_cache.size(); }
    void load_visible_thumbnails() { timerCallback(); }

private:
    void timerCallback() override;
    void choose_selected();

    bool any_tone3000 = false;
    juce::Rectangle<float> logo_bounds;
    DesktopTheme theme;
    std::vector<LibraryEffect> entries;
    std::function<void(LibraryEffect)> on_choose;
    juce::File images_directory;
    std::map<std::string, std::shared_ptr<ModelPresentation const>> presentations;
    std::map<std::string, ModelThumbnails> thumbnail_cache;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    bool loading = false;
    juce::Label title_label;
    juce::Label hint_label;
    ModelChoiceList choice_list;
    juce::TextButton choose_button{"Choose model"};
    juce::TextButton cancel_button{"Cancel"};
};

}  // namespace orvex::plugin
