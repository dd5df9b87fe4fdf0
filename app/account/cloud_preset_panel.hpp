#pragma once
// The "Cloud presets" page: the boards published to the maker's cloud, 20 to a page, the
// selected one with its effects, and copying it into My Presets or loading it into the
// board. All cloud work is the store's, one operation at a time on one background thread;
// only the newest result is applied. Inside a DAW the page only points to the standalone
// application. Message thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/account/cloud_presets.hpp"
#include "app/backend/account.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin {

class CloudPresetPanel : public juce::Component, public juce::ListBoxModel {
public:
    enum class Action { browse = 0, add_copy = 1, load = 2 };

    CloudPresetPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library);
    ~CloudPresetPanel() override;

    void opened();
    void invalidate_account();
    void cancel();
    void request(std::uint32_t page, Action action);
    void update();

    // juce::Component
    void paint(juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override;
    // juce::ListBoxModel
    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    juce::String getNameForRow(int row) override;
    void selectedRowsChanged(int row) override;

    std::function<void()> on_back;
    std::function<void()> on_my_presets;
    std::function<void()> on_account;
    std::function<void()> on_session_rejected;
    std::function<void()> on_presets_changed;
    std::function<std::function<void(std::string)>()> preset_loader;

    bool const standalone;
    std::shared_ptr<backend::CloudPresets> presets;
    std::optional<backend::CloudView> view;
    backend::CancelFlag cancel_flag;
    std::uint64_t generation = 0;
    int invalidations = 0;  // times the page forgot an account's results
    bool busy = false;
    bool unavailable = false;

    juce::Label title{{}, "Presets"};
    juce::Label note;
    juce::TextEditor preview;
    juce::TextButton back_button{"Back to board"}, local_button{"My Presets"}, cloud_button{"Cloud"},
        account_button{"My account"}, refresh_button{"Refresh"}, previous_button{"Previous"}, next_button{"Next"},
        import_button{"Add to My Presets"}, load_button{"Load in Pedalboard"}, cancel_button{"Cancel"};
    juce::ListBox results{"Cloud presets", this};

private:
    struct Result {
        juce::String message;
        std::optional<backend::CloudView> view;
        bool rejected = false;
        bool imported = false;
        std::string board;
    };
    backend::CloudPreset const* selected() const;
    void apply(std::uint64_t job_generation, backend::CancelFlag const& flag, bool browsing, Result result,
               std::function<void(std::string)> const& finish);
    void leave(std::function<void()> const& then);
};

}  // namespace orvex::plugin
