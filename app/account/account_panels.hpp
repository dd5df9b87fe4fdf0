#pragma once
// The account page (sign-in, saved login, My effects) and the cloud presets page. Both share
// the one customer account of the process; in a plug-in the account is null and the pages
// hand their work to the standalone application.

#include <functional>
#include <memory>
#include <string>

#include "app/backend/account.hpp"
#include "app/editor/empty_state_panel.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin {

class AccountPanel : public EmptyStatePanel {
public:
    AccountPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library)
        : EmptyStatePanel("account-panel", "My account",
                          "Sign in to Orvex Audio to see your effects, presets and saved login here.", true),
          standalone(standalone), account_(std::move(account)), library(std::move(library)) {}

    std::shared_ptr<backend::CustomerAccount> const& account() const noexcept { return account_; }
    bool signed_in() const noexcept { return !account_key.empty(); }
    std::string const& signed_in_key() const noexcept { return account_key; }

    // No work is under way before sign-in flows exist, so nothing is restored yet.
    void restore_saved_login_on_startup() {}
    void session_rejected() { account_key.clear(); update(); }
    void focus_effect(catalog::Effect const& effect) { focused_effect = effect.name; }
    void update() {
        ++updates;
        if (library_mode)
            set_empty_state("My effects", "Effects you own appear here once you sign in.");
        else
            set_empty_state(context_title.isEmpty() ? juce::String("My account") : context_title,
                            "Sign in to Orvex Audio to see your effects, presets and saved login here.");
    }
    void cancel_setup() { ++setups_cancelled; }
    void clear_password() { password.clear(); }

    juce::String context_title;
    bool library_mode = false;
    bool library_mode_shown = false;
    bool library_list_expanded = false;
    juce::String password;
    int updates = 0;
    int setups_cancelled = 0;
    std::string focused_effect;

    std::function<void()> on_library_changed;
    std::function<void(LibraryEffect const&)> on_add;
    std::function<void()> on_browse_my_effects;
    std::function<void()> on_browse_effects;
    std::function<void(std::string const&, bool)> on_favorite_changed;
    std::function<void()> on_account_changed;
    std::function<void()> on_signed_in;

private:
    bool standalone;
    std::shared_ptr<backend::CustomerAccount> account_;
    LocalEffectLibrary library;
    std::string account_key;
};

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
