#pragma once
// Turning a resolved plan into an exact engine board: every plan value re-checked against
// the reviewed manifest controls, every node against its reviewed asset, and every budget
// of the local engine review enforced before anything is built. Pure; no input/output.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/preset.hpp"
#include "app/preset_builder/plan.hpp"
#include "app/preset_builder/review.hpp"
#include "engine/pedalboard/snapshot.hpp"

namespace orvex::plugin::preset_builder {

// One manifest asset as the resolver accepted it.
struct ReviewedAsset {
    std::string asset_id;
    std::string version;
    std::string binary_sha256;
    std::string signal_role;
    AssetKind kind = AssetKind::effect;
    bool qualified = false;
    std::uint64_t worker_demand = 0;
    std::uint64_t memory_demand_bytes = 0;
    std::vector<Control> controls;
    std::optional<ModelReference> model;
};

// The validated planning runtime a plan is built against.
struct Runtime {
    std::string owner;
    Binding binding;
    DesktopReview review;
    std::vector<ReviewedAsset> assets;
};

// One distinct asset bound to its installed file.
struct ResolvedDependency {
    std::string owner;
    std::string asset_id;
    std::string version;
    bool verified = false;
    std::vector<Control> controls;
    std::optional<ModelReference> model;
    pedalboard::Node node;
};

// Both throw std::invalid_argument(kPlanDependencyError) on any refused rule; the engine
// foundations' own refusals pass through.
pedalboard::Preset materialize(Plan const& plan, Binding const& binding, Runtime const& runtime,
                               std::vector<ResolvedDependency> const& dependencies, std::string const& owner,
                               std::string const& engine_sha256, std::int64_t at_utc, std::uint8_t channels,
                               float input_gain_db, float output_gain_db);
std::shared_ptr<pedalboard::Snapshot const> prepare_unqualified_graph(
    Plan const& plan, Binding const& binding, Runtime const& runtime, std::vector<ResolvedDependency> const& dependencies,
    std::string const& owner, std::uint8_t channels, float input_gain_db, float output_gain_db);

}  // namespace orvex::plugin::preset_builder
