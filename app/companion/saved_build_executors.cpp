// The saved FX build executor of actions 19 to 21.
//
// SEAM: `SavedBuildScope` (listing saved drafts, installing a published private build)
// is built over the FX build workflow; it joins here. Until then action 19 answers
// "failed" and actions 20 and 21 find no open build scope (outcome 7).
#include "app/companion/action_executors.hpp"

namespace orvex::plugin::hosted_commerce::detail {

std::unique_ptr<ActionScope> make_saved_build_scope(const AccountPointer&, const LocalEffectLibrary&) {
    return nullptr;
}

}  // namespace orvex::plugin::hosted_commerce::detail
