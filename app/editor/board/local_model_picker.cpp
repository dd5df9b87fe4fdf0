// The model picker of a pedal slot.

#include "app/editor/board/local_model_picker.hpp"
#include "app/juce/module_pools.hpp"

#include <algorithm>

#include "app/library/model_images.hpp"

namespace orvex::plugin {

namespace {

bool same_name(LibraryEffect const& a, LibraryEffect const& b) { return a.name.compareIgnoreCase(b.name) == 0; }

}  // namespace

juce::String LocalModelPicker::row_detail(LibraryEffect const& entry, bool share_name) {
    bool const ir = entry.asset && entry.asset->kind == "ir";
    juce::String detail = ir ? "Cabinet IR" : "NAM model";
    if (entry.presentation && !entry.presentation->author.empty())
        detail << " / " << juce::String::fromUTF8(entry.presentation->author.c_str());
    if (share_name && entry.asset) detail << " / " << juce::String(entry.asset->sha256.substr(0, 8));
    return detail;
}

LocalModelPicker::LocalModelPicker(std::vector<LibraryEffect> candidates, std::function<void(LibraryEffect)> choose,
                                   std::function<void()> cancel, juce::File images)
    : entries(std::move(candidates)), on_choose(std::move(choose)), images_directory(std::move(images)) {
    setLookAndFeel(&theme);
    for (juce::Component* c : std::initializer_list<juce::Component*>{&title_label, &hint_label, &choice_list,
                                                                       &choose_button, &cancel_button})
        addAndMakeVisible(*c);
    title_label.setText("Pick a downloaded model", juce::dontSendNotification);
    title_label.setFont(DesktopTheme::font(22.0f, true));
    hint_label.setText("Same renderer only. Controls and automation stay in this slot.\n"
                       "Selection is followed by confirmation; Undo restores the old model.",
                       juce::dontSendNotification);
    hint_label.setFont(DesktopTheme::font(13.0f, false));
    std::sort(entries.begin(), entries.end(), [](LibraryEffect const& a, LibraryEffect const& b) {
        int const c = a.name.compareIgnoreCase(b.name);
        if (c != 0) return c < 0;
        return library_identity(a) < library_identity(b);
    });
    std::vector<ModelChoiceList::Choice> rows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto const& e = entries[i];
        bool const share = (i > 0 && same_name(entries[i - 1], e)) || (i + 1 < entries.size() && same_name(entries[i + 1], e));
        ModelChoiceList::Choice row;
        row.key = library_identity(e);
        row.name = e.name;
        row.detail = row_detail(e, share);
        if (e.presentation && (!e.presentation->cover.empty() || !e.presentation->avatar.empty()))
            presentations.emplace(row.key, e.presentation);
        row.ir = e.asset && e.asset->kind == "ir";
        row.tone3000 = e.presentation && e.presentation->tone3000;
        any_tone3000 = any_tone3000 || row.tone3000;
        rows.push_back(std::move(row));
    }
    choice_list.set_choices(std::move(rows), {});
    choice_list.thumbnail = [this](std::string const& key) -> ModelThumbnails const* {
        auto it = thumbnail_cache.find(key);
        return it == thumbnail_cache.end() ? nullptr : &it->second;
    };
    choice_list.repaint();
    setComponentID("local-model-picker");
    choose_button.setComponentID("local-model-confirm");
    cancel_button.setComponentID("local-model-cancel");
    choose_button.setEnabled(false);
    choice_list.on_selection_changed = [this] { choose_button.setEnabled(!choice_list.selected.empty()); };
    cancel_button.onClick = std::move(cancel);
    choose_button.onClick = [this] { choose_selected(); };
    setSize(620, 540);
    if (images_directory != juce::File()) startTimerHz(5);
}

LocalModelPicker::~LocalModelPicker() {
    stopTimer();
    cancelled->store(true, std::memory_order_release);
    setLookAndFeel(nullptr);
}

void LocalModelPicker::choose_selected() {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](LibraryEffect const& e) { return library_identity(e) == choice_list.selected; });
    if (it == entries.end()) return;
    choose_button.setEnabled(false);
    if (on_choose) on_choose(*it);
}

void LocalModelPicker::resized() {
    auto area = getLocalBounds().reduced(24);
    auto header = area.removeFromTop(32);
    if (any_tone3000) {
        logo_bounds = header.removeFromRight(104).toFloat().reduced(4.0f, 6.0f);
    } else {
        logo_bounds = {};
    }
    title_label.setBounds(header);
    hint_label.setBounds(area.removeFromTop(50));
    auto buttons = area.removeFromBottom(46);
    choose_button.setBounds(buttons.removeFromRight(160).reduced(3));
    cancel_button.setBounds(buttons.removeFromRight(110).reduced(3));
    area.removeFromTop(8);
    area.removeFromBottom(8);
    choice_list.setBounds(area);
}

void LocalModelPicker::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    if (logo_bounds.getWidth() > 0 && logo_bounds.getHeight() > 0)
        DesktopTheme::draw_tone3000_logo(g, logo_bounds, juce::RectanglePlacement::centred);
}

void LocalModelPicker::timerCallback() {
    if (!isVisible() || loading) return;
    auto const in_view = choice_list.visible_keys();
    std::vector<std::pair<std::string, std::shared_ptr<ModelPresentation const>>> requests;
    for (auto const& key : in_view) {
        if (requests.size() >= batch_limit) break;
        if (thumbnail_cache.count(key) != 0) continue;
        auto it = presentations.find(key);
        if (it != presentations.end()) requests.emplace_back(key, it->second);
    }
    if (requests.empty()) return;
    static orvex::ModulePool thumbnail_pool(2);
    juce::ThreadPool& thumbnails = thumbnail_pool.get();
    if (thumbnails.getNumJobs() >= 8) return;
    loading = true;
    juce::Component::SafePointer<LocalModelPicker> self(this);
    thumbnails.addJob([self, directory = images_directory, requests = std::move(requests), in_view,
                       stop = cancelled] {
        backend::ModelImageStore store(directory);
        std::vector<std::pair<std::string, ModelThumbnails>> results;
        for (auto const& [key, presentation] : requests) {
            if (stop->load(std::memory_order_acquire)) return;
            ModelThumbnails t;
            t.cover = model_thumbnail(store.load(presentation->cover), 112);
            t.avatar = model_thumbnail(store.load(presentation->avatar), 44);
            results.emplace_back(key, std::move(t));
        }
        juce::MessageManager::callAsync([self, results = std::move(results), in_view, stop] {
            if (self == nullptr || stop->load(std::memory_order_acquire)) return;
            self->loading = false;
            auto& cache = self->thumbnail_cache;
            for (auto const& [key, t] : results) {
                if (cache.size() >= thumbnail_cache_limit) {
                    auto victim = std::find_if(cache.begin(), cache.end(), [&](auto const& e) {
                        return std::find(in_view.begin(), in_view.end(), e.first) == in_view.end();
                    });
                    if (victim == cache.end()) break;
                    cache.erase(victim);
                }
                cache.emplace(key, t);
            }
            self->choice_list.repaint();
        });
    });
}

}  // namespace orvex::plugin
