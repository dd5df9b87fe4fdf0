#pragma once
// Moving a chosen proposal onto the service's current binding when every asset its plan
// uses is still offered unchanged; models no longer listed are accepted when the account
// still owns the exact variant, and the selection then keeps its own binding.

#include <functional>
#include <memory>
#include <string>

#include "app/backend/account.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/preset_builder/dependencies.hpp"

namespace orvex::plugin::preset_builder {

using OwnsModel = std::function<bool(ModelReference const&)>;

// Throws LocalResolutionError, or an error of the ownership question unchanged.
backend::PresetBuilderSelection rebind_playback_selection(backend::PresetBuilderSelection selection,
                                                          Binding const& current, std::string current_runtime,
                                                          std::string const& owner, OwnsModel const& owns);

// The same with the account's identity and its model library answering the ownership question.
backend::PresetBuilderSelection rebind_account_playback_selection(backend::PresetBuilderSelection selection,
                                                                  Binding const& current, std::string current_runtime,
                                                                  std::shared_ptr<backend::CustomerAccount> const& account,
                                                                  LocalEffectLibrary const& library,
                                                                  backend::CustomerSession const& session,
                                                                  backend::CancelFlag const& cancel);

}  // namespace orvex::plugin::preset_builder
