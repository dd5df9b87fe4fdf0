#pragma once
// The effects and models a chosen proposal still lacks on this computer, and their download
// one by one: effects from the account's library, models from its model library, each
// checked against the plan's SHA-256 before it is imported. Worker thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/backend/account.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/preset_builder/dependencies.hpp"

namespace orvex::plugin::preset_builder {

struct DependencyDownloadReview {
    std::vector<PlanDependency> dependencies;  // not verified locally, in plan order
};

struct DependencyDownloadResult {
    std::uint32_t completed = 0;
    std::uint32_t failed = 0;
    bool sign_in_rejected = false;
    std::string first_failure;
};

// Both throw LocalResolutionError(changed) for an account, epoch or plan that moved on, or
// the account layer's own error from its session snapshot.
DependencyDownloadReview review_dependency_download(backend::PresetBuilderSelection const& selection,
                                                    std::shared_ptr<backend::CustomerAccount> const& account,
                                                    LocalEffectLibrary const& library, backend::CancelFlag const& cancel);
DependencyDownloadResult download_plan_dependencies(backend::PresetBuilderSelection const& selection,
                                                    DependencyDownloadReview const& review,
                                                    std::shared_ptr<backend::CustomerAccount> const& account,
                                                    LocalEffectLibrary const& library, backend::CancelFlag const& cancel);

// The account key of a session, as the preset builder's folders and views name it.
std::string preset_account_key(backend::CustomerSession const& session);

}  // namespace orvex::plugin::preset_builder
