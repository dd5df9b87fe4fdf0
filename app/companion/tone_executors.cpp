// The TONE3000 executor of actions 12 to 14.
//
// SEAM: `ToneScope` (over the TONE3000 workflow) is built with the TONE3000 integration.
// It joins here: make_tone_scope returns a ToneScope wrapped as an ActionScope. Until then
// action 12 answers "failed" and actions 13 and 14 find no open pick (outcome 7).
#include "app/companion/action_executors.hpp"

namespace orvex::plugin::hosted_commerce::detail {

std::unique_ptr<ActionScope> make_tone_scope(const AccountPointer&, const LocalEffectLibrary&) { return nullptr; }

}  // namespace orvex::plugin::hosted_commerce::detail
