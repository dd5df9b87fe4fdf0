#pragma once
// The executor of the saved FX builds of the companion link: action 19 lists the
// account's saved builds and opens a listing, 20 confirms that listing, 21 installs one
// of its published private builds into the shared library. A listing belongs to the
// customer session it was made for; it is cleared once that session ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/companion/account_scope.hpp"
#include "app/fx_builder/fx_build_workflow.hpp"

namespace orvex::plugin::hosted_commerce::detail {

class SavedBuildScope {
public:
    SavedBuildScope(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library);

    // Actions 19 to 21; never throws (a refusal answers outcome 5).
    Reply execute(const Request& request, const CancelFlag& cancel);

private:
    Reply run(const Request& request, const CancelFlag& cancel);
    Reply list(const backend::CustomerSession& session, const CancelFlag& cancel);
    Reply install(const Request& request, const backend::CustomerSession& session, const CancelFlag& cancel);
    void clear() noexcept;

    std::shared_ptr<backend::CustomerAccount> account_;
    LocalEffectLibrary library_;
    backend::FxBuildWorkflow workflow_;
    // The session of the open listing: account id and epoch.
    std::optional<std::pair<std::string, std::uint64_t>> selection_;
    std::string scope_;
    // The published private builds of the open listing: id, catalog guid and status.
    std::vector<backend::RemoteDraft> drafts_;
};

}  // namespace orvex::plugin::hosted_commerce::detail
