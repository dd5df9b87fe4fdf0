#pragma once
// The executors the effects service hands actions to besides the account scope: the
// TONE3000 pick (12 to 14), saved FX builds (19 to 21), preset dependencies (16), model
// artwork (17) and the mobile preset export (18). Each multi-step executor is kept per
// client behind `ActionScope`.

#include <memory>

#include "app/backend/account.hpp"
#include "app/companion/account_scope.hpp"
#include "app/companion/commerce_records.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin::hosted_commerce::detail {

class ActionScope {
public:
    virtual ~ActionScope() = default;
    virtual Reply execute(const Request& request, const CancelFlag& cancel) = 0;
};

using AccountPointer = std::shared_ptr<backend::CustomerAccount>;

// A multi-step executor built from the account and the library, behind `ActionScope`.
template <typename Executor>
class ScopedActions final : public ActionScope {
public:
    ScopedActions(const AccountPointer& account, const LocalEffectLibrary& library) : executor_(account, library) {}
    Reply execute(const Request& request, const CancelFlag& cancel) override { return executor_.execute(request, cancel); }

private:
    Executor executor_;
};

// Actions 12 to 14 (tone_executors.cpp); nothing when no TONE3000 workflow is built in.
std::unique_ptr<ActionScope> make_tone_scope(const AccountPointer& account, const LocalEffectLibrary& library);
// Actions 19 to 21 (saved_build_executors.cpp).
std::unique_ptr<ActionScope> make_saved_build_scope(const AccountPointer& account, const LocalEffectLibrary& library);

Reply restore_preset_dependency(const Request& request, const AccountPointer& account,
                                const LocalEffectLibrary& library, const CancelFlag& cancel);
Reply rehydrate_model_artwork(const Request& request, const AccountPointer& account,
                              const LocalEffectLibrary& library, const CancelFlag& cancel);
// The artwork job that action 17 queues: restores the missing TONE3000 artwork of a model
// while the account keeps the captured scope (checked before and after the sync). Throws
// nothing but the unwinding of a thread's cancellation.
void artwork_job(const AccountPointer& account, const std::optional<backend::AccountScope>& scope,
                 const LocalEffectLibrary& library, const LibraryEffect& effect, const CancelFlag& cancel);

// Action 18: `export_mobile_presets` (app/editor/mobile_preset_files.hpp).

}  // namespace orvex::plugin::hosted_commerce::detail
