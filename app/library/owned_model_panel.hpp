#pragma once
// The "My models" page: the tone packs of the signed-in account's model library, searched,
// sorted and shown one kind at a time (amp models or cabinet impulse responses); a chosen
// variant is installed when needed and added to the pedalboard. Syncs and installs run on
// a one-thread pool, row thumbnails on a two-thread pool; results come back to the message
// thread and are dropped when the page, its generation or its cancel flags moved on.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/backend/account.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/library/model_library_records.hpp"
#include "app/library/model_library_workflow.hpp"
#include "app/tone3000/model_choice_list.hpp"

namespace orvex::plugin {

class OwnedModelPanel : public juce::Component, public juce::ListBoxModel, private juce::Timer {
public:
    enum class Action { refresh = 0, add = 1 };

    OwnedModelPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library);
    ~OwnedModelPanel() override;

    void opened();
    void set_ir(bool ir);
    void invalidate_account();
    void notify_imported();
    void notify_imported(const backend::ModelPack&) { notify_imported(); }
    void cancel();
    void run(Action action);
    void filter();
    void update();
    const backend::OwnedModel* selected() const;
    void choose_pack();
    void clear_selection();
    const backend::OwnedModel* pack_artwork_model(const backend::ModelPack& pack) const;
    const ModelThumbnails* row_artwork(const std::string& guid) const;
    void clear_row_artwork();

    std::function<void()> on_account;
    std::function<void()> on_session_rejected;
    std::function<void()> on_library_changed;
    std::function<void()> on_discover;
    std::function<void(const LibraryEffect&)> on_add_model;

    // juce::Component
    void resized() override;
    void paint(juce::Graphics& g) override;
    void visibilityChanged() override;
    // juce::ListBoxModel (the pack list)
    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    void selectedRowsChanged(int row) override;
    juce::String getNameForRow(int row) override;
    // juce::Timer (the thumbnail tick)
    void timerCallback() override;

    // Read-only looks for the editor and tests.
    bool is_busy() const noexcept { return busy; }
    bool is_ir() const noexcept { return ir; }
    const std::optional<backend::ModelLibraryView>& current_view() const noexcept { return view; }
    const std::vector<unsigned>& pack_rows() const noexcept { return rows; }
    const backend::ModelPack& view_pack(int row) const { return view->inventory.packs.at(rows.at(static_cast<std::size_t>(row))); }
    std::size_t cached_thumbnails() const noexcept { return thumbnails.size(); }
    bool thumbnails_pending() const noexcept { return artwork_pending; }
    juce::Rectangle<float> logo_area() const noexcept { return logo; }
    juce::ListBox& pack_list() noexcept { return packs; }
    ModelChoiceList& variant_list() noexcept { return variants; }

private:
    using Flag = std::shared_ptr<std::atomic<bool>>;
    static Flag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

    struct Result {
        juce::Component::SafePointer<OwnedModelPanel> page;
        Flag job_cancel;
        std::uint64_t generation = 0;
        std::optional<backend::ModelLibraryView> view;
        std::optional<LibraryEffect> entry;
        juce::String message;
        bool rejected = false;
    };
    void apply(const Result& result);
    void apply_thumbnails(const Flag& cancel, std::uint64_t epoch, const std::set<std::string>& wanted,
                          const std::vector<backend::OwnedModel>& batch, std::vector<ModelThumbnails> images);
    bool compact() const { return getHeight() < 480; }
    const backend::ModelPack* chosen_pack() const;

    bool standalone;
    bool ir = false;
    bool busy = false;
    std::shared_ptr<backend::ModelLibraryWorkflow> workflow;
    std::optional<backend::ModelLibraryView> view;
    bool refreshing = false;
    std::vector<unsigned> rows;
    Flag job_cancel = fresh_flag();
    Flag artwork_cancel = fresh_flag();
    Flag account_cancel = fresh_flag();
    std::map<std::string, ModelThumbnails> thumbnails;
    bool artwork_pending = false;
    std::uint64_t generation = 0;
    juce::Rectangle<float> logo;

public:
    // Children, named as the page's component IDs say.
    juce::Label note, title, author, empty, count;
    juce::TextEditor search;
    juce::ComboBox sort;
    juce::TextButton refresh{"Refresh"}, account{"My account"}, add{"Add to Pedalboard"}, cancel_button{"Cancel"},
        discover{"Discover TONE3000"};
    juce::ListBox packs{"Owned tone packs"};
    ModelChoiceList variants;
};

}  // namespace orvex::plugin
