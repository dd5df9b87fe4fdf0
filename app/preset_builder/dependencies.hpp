#pragma once
// What a chosen proposal needs on this computer: the resolved planning runtime checked
// against its binding and account, the distinct effects and models of the plan, and
// whether each is installed and intact. No network, no writes.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/library/local_effect_library.hpp"
#include "app/preset_builder/plan.hpp"
#include "app/preset_builder/preset_builder_view.hpp"
#include "app/preset_builder/review.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::preset_builder {

enum class LocalFailure : int { missing_dependencies = 0, changed = 1, needs_qualification = 2 };

// A step of local resolution, download or qualification could not go on; the message
// tells the user what to do.
class LocalResolutionError : public std::runtime_error {
public:
    explicit LocalResolutionError(LocalFailure failure);
    LocalFailure failure;
};

// One distinct effect or model a plan needs.
struct PlanDependency {
    std::string asset_id;
    std::string version;
    std::string binary_sha256;
    std::string name;
    std::string format;  // "so", "namb" or "ir"
    AssetKind kind = AssetKind::effect;
    std::optional<ModelReference> model;

    bool operator==(PlanDependency const&) const = default;
};

// Parses and checks a resolved planning runtime document against a binding and the
// account identity; returns its root. Throws LocalResolutionError(changed), or the JSON
// layer's own error for a missing member or a wrong kind.
json::Value validated_runtime(std::string_view text, Binding const& binding, std::string const& owner);

// The distinct dependencies of a selection's plan, in the order the chain first names them.
std::vector<PlanDependency> inspect_plan_dependencies(plugin::backend::PresetBuilderSelection const& selection,
                                                      std::string const& owner);

// Whether a dependency is installed and its files verify; never throws.
bool local_dependency_verified(PlanDependency const& dependency, LocalEffectLibrary const& library,
                               LibraryScan const& scan) noexcept;

}  // namespace orvex::plugin::preset_builder
