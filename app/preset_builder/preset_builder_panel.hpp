#pragma once
// The AI Preset Builder page: describe a board, compare proposals, try or save one.

#include <functional>
#include <memory>
#include <string>

#include "app/backend/account.hpp"
#include "app/editor/empty_state_panel.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin {

namespace backend {
struct PresetBuilderSelection {
    std::string proposal_id;
};
struct PresetFxHandoffOffer {
    std::string prompt;
};
}  // namespace backend

class PresetBuilderPanel : public EmptyStatePanel {
public:
    PresetBuilderPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library)
        : EmptyStatePanel("preset-builder-panel", "AI Preset Builder",
                          "Describe a complete Pedalboard; proposals to try or save appear here.", true),
          standalone(standalone), account(std::move(account)), library(std::move(library)) {}

    std::shared_ptr<backend::CustomerAccount> const& shared_account() const noexcept { return account; }
    void invalidate_account() { ++invalidations; }
    void set_busy(bool busy) { busy_ = busy; }
    bool busy() const noexcept { return busy_; }
    // The proposal is being prepared; the second flag is the editor's, always true.
    void set_preparing(bool preparing, bool) {
        if (busy_ == preparing) return;
        busy_ = preparing;
        repaint();
    }
    void set_status(juce::String text) { status = std::move(text); }
    void opened() { ++openings; }
    int invalidations = 0;
    int openings = 0;
    juce::String status;
    bool reload_on_next_open = false;

    std::function<void()> on_sign_in;
    std::function<void()> on_sign_in_rejected;
    std::function<void()> on_open_tone3000;
    std::function<void()> on_cancel_proposal;
    std::function<void(backend::PresetBuilderSelection const&)> on_try;
    std::function<void(backend::PresetBuilderSelection const&)> on_save_copy;
    std::function<void(backend::PresetFxHandoffOffer)> on_hand_over;
    std::function<void(juce::MessageBoxOptions, std::function<void(int)>)> on_message_box;

private:
    bool standalone;
    std::shared_ptr<backend::CustomerAccount> account;
    LocalEffectLibrary library;
    bool busy_ = false;
};

}  // namespace orvex::plugin
