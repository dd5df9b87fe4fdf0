#pragma once
// The My models page: amp models and impulse responses of the account and the local library.

#include <functional>
#include <memory>

#include "app/backend/account.hpp"
#include "app/editor/empty_state_panel.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin {

namespace backend {
struct ModelPack {
    std::string name;
};
}  // namespace backend

class OwnedModelPanel : public EmptyStatePanel {
public:
    OwnedModelPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library)
        : EmptyStatePanel("owned-models-panel", "My models",
                          "Amp models and impulse responses you import or own appear here.", false),
          standalone(standalone), account(std::move(account)), library(std::move(library)) {}

    std::shared_ptr<backend::CustomerAccount> const& shared_account() const noexcept { return account; }
    void invalidate_account() { ++invalidations; }
    void notify_imported(backend::ModelPack const& pack) { last_imported = pack.name; }
    int invalidations = 0;
    std::string last_imported;

    std::function<void()> on_sign_in;
    std::function<void()> on_sign_in_rejected;
    std::function<void()> on_library_changed;
    std::function<void()> on_open_tone3000;
    std::function<void(LibraryEffect const&)> on_add;

private:
    bool standalone;
    std::shared_ptr<backend::CustomerAccount> account;
    LocalEffectLibrary library;
};

}  // namespace orvex::plugin
