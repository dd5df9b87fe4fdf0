#pragma once
// The TONE3000 page: find amp models and impulse responses and add them to the board.

#include <functional>
#include <memory>

#include "app/backend/account.hpp"
#include "app/editor/empty_state_panel.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/library/owned_model_panel.hpp"
#include "app/tone3000/tone3000_native.hpp"

namespace orvex::plugin {

class Tone3000Panel : public EmptyStatePanel {
public:

    Tone3000Panel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, bool direct_add,
                  ToneNativeLauncher launcher, int wait_timeout_ms, TonePickerFactory picker)
        : EmptyStatePanel("tone3000-panel", "TONE3000",
                          "Search TONE3000 for amp models and impulse responses to play on your board.", true),
          standalone(standalone), account(std::move(account)), direct_add(direct_add),
          launcher(std::move(launcher)), wait_timeout_ms(wait_timeout_ms), picker(std::move(picker)) {}

    std::shared_ptr<backend::CustomerAccount> const& shared_account() const noexcept { return account; }
    void set_ir(bool ir) { impulse_responses = ir; }
    bool showing_impulse_responses() const noexcept { return impulse_responses; }
    void invalidate_account() { ++invalidations; }
    void restore_standalone_sign_in_action() { ++sign_in_restores; }
    void open_discovery() { ++discoveries; }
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
    ToneNativeLauncher launcher;
    int wait_timeout_ms;
    TonePickerFactory picker;
    bool impulse_responses = false;
};

}  // namespace orvex::plugin
