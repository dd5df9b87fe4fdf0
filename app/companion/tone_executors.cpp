// The TONE3000 executor of actions 12 to 14: the per-client ToneScope over its own
// TONE3000 workflow.
#include "app/companion/action_executors.hpp"
#include "app/companion/tone_scope.hpp"

namespace orvex::plugin::hosted_commerce::detail {

std::unique_ptr<ActionScope> make_tone_scope(const AccountPointer& account, const LocalEffectLibrary& library) {
    if (!account) return nullptr;
    return std::make_unique<ScopedActions<ToneScope>>(account, library);
}

}  // namespace orvex::plugin::hosted_commerce::detail
