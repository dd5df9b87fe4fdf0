#pragma once
// The account page (sign-in, saved login, My effects) and the cloud presets page. Both share
// the one customer account of the process; in a plug-in the account is null and the pages
// hand their work to the standalone application.

#include <functional>
#include <memory>
#include <string>

#include "app/account/account_panel.hpp"
#include "app/backend/account.hpp"
#include "app/editor/empty_state_panel.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin {

class CloudPresetPanel : public EmptyStatePanel {
public:
    CloudPresetPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library)
        : EmptyStatePanel("cloud-presets-panel", "Cloud presets",
                          "Presets saved to your Orvex Audio account appear here.", true),
          standalone(standalone), account(std::move(account)), library(std::move(library)) {}

    std::shared_ptr<backend::CustomerAccount> const& shared_account() const noexcept { return account; }
    void invalidate_account() { ++invalidations; }
    int invalidations = 0;

    std::function<void()> on_show_my_presets;
    std::function<void()> on_sign_in;
    std::function<void()> on_sign_in_rejected;
    std::function<void()> on_presets_changed;
    // Returns the loader for a fetched board's JSON text; empty when nothing may load now.
    std::function<std::function<void(std::string)>()> on_load_preset;

private:
    bool standalone;
    std::shared_ptr<backend::CustomerAccount> account;
    LocalEffectLibrary library;
};

}  // namespace orvex::plugin
