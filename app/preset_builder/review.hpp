#pragma once
// The local engine review that qualifies boards for this desktop, the evidence it keeps per
// asset, and what the resolver observed of each asset. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/preset_builder/plan.hpp"

namespace orvex::plugin::preset_builder {

inline constexpr std::string_view kReviewRuntimeId = "orvex-desktop-arm32-beta-v1";

enum class AssetKind : std::uint32_t { effect = 0, nam = 1, ir = 2 };

// The outcome of a passed desktop qualification of one exact candidate.
struct DesktopReview {
    std::uint8_t format = 0;  // 1 for a filled review
    std::string runtime_id;
    std::string engine_sha256;
    std::string qualification_digest;
    std::int64_t qualified_at_utc = 0;
    std::int64_t expires_at_utc = 0;
    std::uint32_t maximum_nodes = 0;
    std::uint32_t maximum_model_nodes = 0;
    std::uint64_t maximum_workers = 0;
    std::uint64_t memory_budget_bytes = 0;
    bool stereo_allowed = false;
};

// What the qualification observed for one distinct asset.
struct DesktopAssetEvidence {
    std::uint8_t format = 0;
    std::string binary_sha256;
    std::string engine_sha256;
    std::string qualification_digest;
    std::string abi;
    AssetKind kind = AssetKind::effect;
    std::string architecture;
    std::string role;
    std::uint64_t worker_demand = 0;
    std::uint64_t memory_demand_bytes = 0;
    std::vector<Control> controls;
};

// What the resolver found for one distinct asset of a plan.
struct LocalAssetObservation {
    std::string asset_id;
    std::string version;
    std::string binary_sha256;
    std::string abi;
    AssetKind kind = AssetKind::effect;
    std::string signal_role;
    std::optional<ModelReference> model;
    std::vector<Control> controls;
};

}  // namespace orvex::plugin::preset_builder
