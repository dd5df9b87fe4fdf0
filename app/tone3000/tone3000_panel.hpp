#pragma once
// The TONE3000 page: find amp models and impulse responses and add them to the board.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/backend/account.hpp"
#include "app/editor/empty_state_panel.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/library/owned_model_panel.hpp"

namespace orvex::plugin {

namespace hosted_commerce {
class Client;
}

class Tone3000Panel : public EmptyStatePanel {
public:
    using SignInLauncher = std::function<void(juce::URL, std::function<void(juce::String)>)>;
    using PickerFactory = std::function<std::unique_ptr<juce::Component>()>;

    Tone3000Panel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, bool direct_add,
                  SignInLauncher launcher, int wait_timeout_ms, PickerFactory picker)
        : EmptyStatePanel("tone3000-panel", "TONE3000",
                          "Search TONE3000 for amp models and impulse responses to play on your board.", true),
          standalone(standalone), account(std::move(account)), direct_add(direct_add),
          launcher(std::move(launcher)), wait_timeout_ms(wait_timeout_ms), picker(std::move(picker)) {}

    std::shared_ptr<backend::CustomerAccount> const& shared_account() const noexcept { return account; }
    void set_ir(bool ir) { impulse_responses = ir; }
    bool showing_impulse_responses() const noexcept { return impulse_responses; }
    void invalidate_account() { ++invalidations; }
    void restore_standalone_sign_in_action() { ++sign_in_restores; }
    // The local library the page adds chosen tones to, and the plug-in's hosted session (none in the
    // standalone application).
    void enable_direct_add(LocalEffectLibrary local, std::shared_ptr<hosted_commerce::Client> session) {
        direct_library = std::move(local);
        direct_session = std::move(session);
        direct_add_enabled = true;
    }
    bool direct_add_ready() const noexcept { return direct_add_enabled; }
    std::optional<LocalEffectLibrary> const& direct_add_library() const noexcept { return direct_library; }
    std::shared_ptr<hosted_commerce::Client> const& direct_add_session() const noexcept { return direct_session; }
    void open_discovery(bool ir) {
        discovery_ir = ir;
        ++discoveries;
    }
    bool discovering_impulse_responses() const noexcept { return discovery_ir; }
    int invalidations = 0;
    int sign_in_restores = 0;
    int discoveries = 0;

    std::function<void()> on_sign_in;
    std::function<void()> on_sign_in_rejected;
    std::function<void()> on_show_my_models;
    std::function<void(backend::ModelPack const&)> on_pack_imported;
    std::function<void()> on_library_changed;
    std::function<bool(LibraryEffect const&)> on_add_imported;

private:
    bool standalone;
    std::shared_ptr<backend::CustomerAccount> account;
    bool direct_add;
    SignInLauncher launcher;
    int wait_timeout_ms;
    PickerFactory picker;
    bool impulse_responses = false;
    bool discovery_ir = false;
    bool direct_add_enabled = false;
    std::optional<LocalEffectLibrary> direct_library;
    std::shared_ptr<hosted_commerce::Client> direct_session;
};

}  // namespace orvex::plugin
