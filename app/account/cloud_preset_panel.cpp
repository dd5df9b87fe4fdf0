// The cloud preset page: one operation at a time on the page's pool, results applied only
// while current, every outcome one short note.

#include "app/account/cloud_preset_panel.hpp"
#include "app/juce/module_pools.hpp"

#include "app/account/page_cells.hpp"
#include "app/backend/errors.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {

constexpr juce::uint32 kCloudTint = 0xff4a79df;

juce::ThreadPool& cloud_pool() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

using page_cells::text_of;

using page_cells::place;

}  // namespace

CloudPresetPanel::CloudPresetPanel(bool standalone_app, std::shared_ptr<backend::CustomerAccount> account,
                                   LocalEffectLibrary library)
    : standalone(standalone_app), cancel_flag(std::make_shared<std::atomic<bool>>(false)) {
    if (standalone && account != nullptr) presets = std::make_shared<backend::CloudPresets>(std::move(account), std::move(library));
    setComponentID("cloud-presets-panel");
    title.setFont(DesktopTheme::font(24.0f, true));
    DesktopTheme::head(title, "cloud", kCloudTint);
    note.setComponentID("cloud-note");
    note.setFont(DesktopTheme::font(14.0f, false));
    note.setJustificationType(juce::Justification::topLeft);
    note.setMinimumHorizontalScale(1.0f);
    preview.setComponentID("cloud-preview");
    preview.setMultiLine(true);
    preview.setReadOnly(true);
    preview.setFont(DesktopTheme::font(15.0f, false));
    preview.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    preview.getProperties().set("orvex-plain", true);
    preview.setIndents(14, 12);
    back_button.setComponentID("cloud-back");
    local_button.setComponentID("cloud-local");
    cloud_button.setComponentID("cloud-tab");
    cloud_button.setToggleState(true, juce::dontSendNotification);
    account_button.setComponentID("cloud-account");
    refresh_button.setComponentID("cloud-refresh");
    previous_button.setComponentID("cloud-previous");
    next_button.setComponentID("cloud-next");
    import_button.setComponentID("cloud-import");
    load_button.setComponentID("cloud-load");
    load_button.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5));
    cancel_button.setComponentID("cloud-cancel");
    results.setComponentID("cloud-results");
    results.setTitle("Cloud presets");
    results.setRowHeight(76);
    results.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &title, &note, &preview, &back_button, &local_button, &cloud_button, &account_button, &refresh_button,
             &previous_button, &next_button, &import_button, &load_button, &cancel_button, &results})
        addAndMakeVisible(c);

    back_button.onClick = [this] { leave(on_back); };
    local_button.onClick = [this] { leave(on_my_presets); };
    account_button.onClick = [this] {
        if (standalone) leave(on_account);
    };
    refresh_button.onClick = [this] { request(view ? view->page : 1, Action::browse); };
    previous_button.onClick = [this] {
        if (view && view->page > 1) request(view->page - 1, Action::browse);
    };
    next_button.onClick = [this] {
        if (view && static_cast<std::uint64_t>(view->page) * 20 < view->total_count) request(view->page + 1, Action::browse);
    };
    import_button.onClick = [this] { request(0, Action::add_copy); };
    load_button.onClick = [this] { request(0, Action::load); };
    cancel_button.onClick = [this] {
        cancel();
        note.setText({}, juce::dontSendNotification);
        update();
    };
    update();
}

CloudPresetPanel::~CloudPresetPanel() {
    cancel_flag->store(true);
    results.setModel(nullptr);
}

void CloudPresetPanel::leave(std::function<void()> const& then) {
    cancel();
    if (then) then();
}

void CloudPresetPanel::opened() {
    if (!view) request(1, Action::browse);
}

void CloudPresetPanel::cancel() {
    cancel_flag->store(true);
    ++generation;
    busy = false;
}

void CloudPresetPanel::invalidate_account() {
    ++invalidations;
    cancel();
    results.deselectAllRows();
    view.reset();
    unavailable = false;
    results.updateContent();
    note.setText("Sign in to browse Cloud presets.", juce::dontSendNotification);
    update();
}

void CloudPresetPanel::visibilityChanged() {
    if (isVisible()) return;
    cancel();
    update();
}

backend::CloudPreset const* CloudPresetPanel::selected() const {
    int const row = results.getSelectedRow();
    if (!view || row < 0 || row >= static_cast<int>(view->presets.size())) return nullptr;
    return &view->presets[static_cast<std::size_t>(row)];
}

void CloudPresetPanel::request(std::uint32_t page, Action action) {
    if (!standalone || presets == nullptr || busy || !isVisible()) return;
    backend::CloudPreset chosen;
    if (action != Action::browse) {
        auto const* preset = selected();
        if (!view || view->saved || preset == nullptr) return;
        chosen = *preset;
    }
    auto& pool = cloud_pool();
    if (pool.getNumJobs() >= 8) {
        note.setText("Presets are still loading. Try again in a moment.", juce::dontSendNotification);
        update();
        return;
    }
    std::function<void(std::string)> finish;
    if (action == Action::load) {
        if (!preset_loader) return;
        finish = preset_loader();
        if (!finish) return;
    }
    cancel_flag->store(true);
    ++generation;
    cancel_flag = std::make_shared<std::atomic<bool>>(false);
    busy = true;
    auto const job_generation = generation;
    note.setText(action == Action::browse ? juce::String() : "Preparing " + text_of(chosen.name) + "...",
                 juce::dontSendNotification);
    update();
    juce::Component::SafePointer<CloudPresetPanel> self(this);
    pool.addJob([self, store = presets, shown = view, chosen, flag = cancel_flag, job_generation, page, action,
                 finish = std::move(finish)] {
        Result result;
        bool const browsing = action == Action::browse;
        try {
            if (browsing) {
                result.view = store->browse(page, flag);
                result.message = result.view->status;
            } else if (action == Action::add_copy) {
                store->import_copy(*shown, chosen, flag);
                result.message = "Added to My Presets.";
                result.imported = true;
            } else {
                result.board = store->prepare(*shown, chosen, flag).to_json();
            }
        } catch (const backend::MissingCloudEffects& missing) {
            result.message = "Add the required effects first: " + missing.effects.joinIntoString(", ") + ".";
        } catch (const backend::HttpFailure& failure) {
            result.rejected = failure.status == 401;
            result.message = result.rejected ? "Sign in again to browse Cloud presets."
                                             : "Couldn't open Cloud presets. Please try again.";
        } catch (...) {
            result.message = browsing ? "Couldn't load Cloud presets. Check your connection and try again."
                                      : "Couldn't prepare this preset. Refresh Cloud and try again.";
        }
        juce::MessageManager::callAsync([self, job_generation, flag, browsing, result = std::move(result), finish]() mutable {
            if (self != nullptr) self->apply(job_generation, flag, browsing, std::move(result), finish);
        });
    });
}

void CloudPresetPanel::apply(std::uint64_t job_generation, backend::CancelFlag const& flag, bool browsing, Result result,
                             std::function<void(std::string)> const& finish) {
    if (flag->load() || job_generation != generation) return;
    busy = false;
    if (browsing) {
        if (result.view) {
            unavailable = false;
            std::string keep;
            if (view && view->account_key == result.view->account_key && view->epoch == result.view->epoch &&
                view->page == result.view->page) {
                if (auto const* preset = selected()) keep = preset->id;
            }
            results.deselectAllRows();
            view = std::move(result.view);
            results.updateContent();
            for (std::size_t i = 0; !keep.empty() && i < view->presets.size(); ++i) {
                if (view->presets[i].id == keep) {
                    results.selectRow(static_cast<int>(i), false, true);
                    break;
                }
            }
        } else {
            if (!result.rejected) unavailable = true;
            if (view && !result.rejected) view->saved = true;
        }
    }
    if (result.rejected) {
        view.reset();
        results.deselectAllRows();
        results.updateContent();
        if (on_session_rejected) on_session_rejected();
    }
    note.setText(result.message, juce::dontSendNotification);
    update();
    if (result.imported && on_presets_changed) on_presets_changed();
    if (!result.board.empty() && finish) finish(result.board);
}

void CloudPresetPanel::update() {
    auto const* preset = selected();
    juce::String text = "Select a preset to see its effects.";
    if (preset != nullptr) {
        text = text_of(preset->name) + "\nby " + text_of(preset->author_name);
        if (!preset->description.empty()) text << "\n\n" << text_of(preset->description);
        if (preset->supported) {
            text << "\n\nIncluded effects\n";
            for (auto const& pedal : preset->pedals)
                text << backend::cloud_effect_edition(pedal.effect) << (pedal.activated ? "\n" : " (bypassed)\n");
        } else {
            text << "\n\nThis preset uses effects that aren't supported in Veltrix Native.";
        }
    }
    if (preview.getText() != text) preview.setText(text, false);
    preview.setDescription(text);
    preview.setVisible(view && !view->presets.empty());
    bool const idle = standalone && presets != nullptr && !busy;
    refresh_button.setEnabled(idle);
    account_button.setEnabled(standalone && !busy);
    previous_button.setVisible(view && view->page > 1);
    next_button.setVisible(view && static_cast<std::uint64_t>(view->page) * 20 < view->total_count);
    previous_button.setEnabled(idle);
    next_button.setEnabled(idle);
    import_button.setVisible(preset != nullptr);
    load_button.setVisible(preset != nullptr);
    bool const usable = idle && preset != nullptr && preset->supported && view && !view->saved;
    import_button.setEnabled(usable);
    load_button.setEnabled(usable && preset_loader != nullptr);
    cancel_button.setVisible(busy);
    results.setEnabled(!busy);
    note.setTooltip(note.getText());
    resized();
    repaint();
}

int CloudPresetPanel::getNumRows() { return view ? static_cast<int>(view->presets.size()) : 0; }

juce::String CloudPresetPanel::getNameForRow(int row) {
    if (!view || row < 0 || row >= static_cast<int>(view->presets.size())) return {};
    return text_of(view->presets[static_cast<std::size_t>(row)].name);
}

void CloudPresetPanel::selectedRowsChanged(int) { update(); }

void CloudPresetPanel::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool is_selected) {
    if (!view || row < 0 || row >= static_cast<int>(view->presets.size())) return;
    auto const& preset = view->presets[static_cast<std::size_t>(row)];
    DesktopTheme::draw_row(g, juce::Rectangle<float>(2.0f, 3.0f, float(width - 4), float(height - 6)), is_selected, 14.0f);
    g.setColour(juce::Colour(0xfff5f5f5));
    g.setFont(DesktopTheme::font(18.0f, true));
    g.drawText(text_of(preset.name), 16, 9, width - 32, 26, juce::Justification::centredLeft, true);
    g.setColour(juce::Colour(DesktopTheme::lavender_argb));
    g.setFont(DesktopTheme::font(13.0f, false));
    g.drawText(text_of(preset.author_name), 16, 39, width - 32, 22, juce::Justification::centredLeft, true);
}

void CloudPresetPanel::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    if (preview.isVisible()) {
        DesktopTheme::draw_card(g, preview.getBounds().toFloat().expanded(2.0f), false, 18.0f);
        return;
    }
    auto const list = results.getBounds();
    if (list.getHeight() < 170) return;
    int const w = std::min(360, list.getWidth() - 24);
    auto area = list.withSizeKeepingCentre(w, 150);
    DesktopTheme::draw_icon_tile(g, area.removeFromTop(56).withSizeKeepingCentre(56, 56).toFloat(), "cloud",
                                 juce::Colour(kCloudTint), true);
    area.removeFromTop(10);
    g.setColour(juce::Colour(0xfff5f5f5));
    g.setFont(DesktopTheme::font(18.0f, true));
    g.drawText(busy ? "Loading presets" : unavailable ? "Cloud unavailable" : "Cloud presets", area.removeFromTop(26),
               juce::Justification::centred, true);
    if (busy || unavailable || note.getText().isNotEmpty()) return;
    g.setColour(juce::Colour(DesktopTheme::lavender_argb));
    g.setFont(DesktopTheme::font(13.5f, false));
    g.drawFittedText(!standalone ? "Open Veltrix Native to browse Cloud presets."
                     : view      ? "No presets to show yet."
                                 : "Sign in to your Orvex Audio account to browse presets.",
                     area.removeFromTop(40), juce::Justification::centredTop, 2);
}

void CloudPresetPanel::resized() {
    auto area = getLocalBounds().reduced(24);
    auto header = area.removeFromTop(48);
    place(back_button, header.removeFromRight(130));
    place(account_button, header.removeFromRight(130));
    title.setBounds(header);
    auto tabs = area.removeFromTop(42);
    place(local_button, tabs.removeFromLeft(145));
    place(cloud_button, tabs.removeFromLeft(98));
    place(refresh_button, tabs.removeFromRight(110));
    if (note.getText().isNotEmpty()) {
        juce::AttributedString wrapped;
        wrapped.append(note.getText(), note.getFont());
        juce::TextLayout layout;
        layout.createLayout(wrapped, static_cast<float>(std::max(area.getWidth() - 12, 1)));
        int height = static_cast<int>(std::ceil(layout.getHeight()));
        height = height < 32 ? 42 : height + 10;
        height = std::min(height, std::max(42, area.getHeight() / 3));
        note.setBounds(area.removeFromBottom(height));
        note.setVisible(true);
    } else {
        note.setVisible(false);
    }
    auto actions = area.removeFromBottom(44);
    if (load_button.isVisible()) place(load_button, actions.removeFromRight(170));
    if (import_button.isVisible()) place(import_button, actions.removeFromRight(150));
    if (cancel_button.isVisible()) place(cancel_button, actions.removeFromRight(84));
    if (previous_button.isVisible()) place(previous_button, actions.removeFromLeft(88));
    if (next_button.isVisible()) place(next_button, actions.removeFromLeft(72));
    area.removeFromBottom(16);
    if (preview.isVisible()) preview.setBounds(area.removeFromRight(area.getWidth() * 48 / 100).reduced(6));
    results.setBounds(area);
}

}  // namespace orvex::plugin
