#pragma once
// The AI FX Builder page: generate an effect, publish it privately and play it locally.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/backend/account.hpp"
#include "app/editor/empty_state_panel.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/preset_builder/preset_builder_panel.hpp"
#include "app/tone3000/tone3000_native.hpp"
#include "app/tone3000/tone3000_panel.hpp"

namespace orvex::plugin {

class FxBuilderPanel : public EmptyStatePanel {
public:
    FxBuilderPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library,
                   ToneNativeLauncher launcher)
        : EmptyStatePanel("fx-builder-panel", "AI FX Builder",
                          "Describe an effect to generate it, publish it privately and play it locally.", true),
          standalone(standalone), account(std::move(account)), library(std::move(library)),
          launcher(std::move(launcher)) {}

    std::shared_ptr<backend::CustomerAccount> const& shared_account() const noexcept { return account; }
    void suspend_account() { ++suspensions; ready_key.clear(); }
    void account_ready(std::string key) { ready_key = std::move(key); }
    // The page was shown (the argument is the editor's, always false).
    void opened(bool) { ++openings; }
    // A hand-off from the preset builder: its prompt becomes the next build's prompt.
    void offer_prompt(backend::PresetFxHandoffOffer offer) { offered = std::move(offer); }
    int suspensions = 0;
    int openings = 0;
    std::optional<backend::PresetFxHandoffOffer> offered;
    std::string ready_key;

    std::function<void()> on_sign_in;
    std::function<void()> on_sign_in_rejected;
    std::function<void()> on_preset_builder_reload;
    std::function<std::uint64_t()> board_revision;
    std::function<void(LibraryEffect const&)> on_add;
    std::function<void(juce::MessageBoxOptions, std::function<void(int)>)> on_message_box;

private:
    bool standalone;
    std::shared_ptr<backend::CustomerAccount> account;
    LocalEffectLibrary library;
    ToneNativeLauncher launcher;
};

}  // namespace orvex::plugin
