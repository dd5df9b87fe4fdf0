/*
 * Validates a pedalboard graph and freezes it into a shared, immutable Snapshot. `create` checks
 * the graph-wide limits, then hands each node with its 1-based position to check_node, which runs
 * check_asset over the node's assets. The first broken rule throws, so the order of the checks
 * decides which message a caller sees. The text size test comes last because it needs the finished
 * Snapshot.
 */
#include "pedalboard/snapshot.hpp"

#include <cmath>
#include <string>

#include "pedalboard/control_mapping_detail.hpp"
#include "pedalboard/graph_json_limits.hpp"
#include "pedalboard/messages.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::pedalboard {
namespace {

namespace renderers = orvex::appliance::model_renderers;
using orvex::appliance::AssetReference;
using orvex::appliance::ControlMappingMode;

bool is_node_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Accepted names are plain ASCII, which text_size_bound relies on when it counts them without room
// for escapes.
bool is_abi(std::string_view abi) noexcept {
    return abi == "auto" || abi == "legacy" || abi == "direct-v2" || abi == "faust";
}

bool is_runtime_profile(std::string_view profile) noexcept {
    return profile == "compatibility-256-v1" || profile == "native-nam-required-v1";
}

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

void check_asset(const AssetReference& asset, const Node& node, std::size_t position, std::uint32_t& seen_slots) {
    // What the graph JSON cannot carry is refused first, with the reader's message: a
    // typed asset is read from slots 0 to 4 and up to 256 MiB only.
    if (!asset.kind.empty() && (asset.slot > graph_json::maximum_typed_asset_slot ||
                                asset.size_bytes > graph_json::maximum_typed_asset_bytes)) {
        refuse(text::integer_range);
    }
    // The range test must stay to the left of the shift, since shifting a 32-bit value by 32 or
    // more is undefined. Slots 0 and 2 leave the mask at 5; a second asset in slot 2 then tests
    // bit 4 and is refused.
    if (asset.slot > 7 || !orvex::appliance::is_lower_hex_sha256(asset.sha256) ||
        (seen_slots & (1u << asset.slot)) != 0) {
        refuse(text::invalid_asset_slot);
    }
    seen_slots |= 1u << asset.slot;
    // Untyped assets leave here, so the renderer kind check below applies to typed ones only.
    if (asset.kind.empty()) {
        if (asset.size_bytes != 0) refuse(text::untyped_asset_has_size);
        return;
    }
    // Effects other than the internal renderers take any kind. The exception derives from
    // std::invalid_argument, so a handler for refuse() catches it too.
    if (renderers::is_internal_renderer(node.effectSha256) && !renderers::matches(node.effectSha256, asset.kind)) {
        const std::string pedal = "Pedal " + std::to_string(position);
        if (renderers::is_ir_renderer(node.effectSha256)) {
            throw IncompatibleModelAsset(pedal + " is a Cabinet IR and needs a .wav impulse response.");
        }
        throw IncompatibleModelAsset(pedal + " is a NAM pedal and needs a .nam or .namb model.");
    }
}

void check_node(const Node& node, std::size_t position) {
    if (!orvex::appliance::is_lower_hex_sha256(node.effectSha256) || !is_abi(node.abi)) {
        refuse(text::invalid_effect_identity);
    }
    if (node.catalogPresentation &&
        (!orvex::appliance::mapping_detail::is_catalog_text(node.catalogPresentation->catalogGuid, 1, 64) ||
         !orvex::appliance::mapping_detail::is_catalog_text(node.catalogPresentation->catalogVersion, 0, 64))) {
        refuse(text::invalid_catalog_presentation);
    }
    orvex::appliance::validate_control_mapping(node.controlMapping, node.effectSha256, node.activeKnobs);
    // In catalog_ranges mode the node names a catalog entry twice, and both must agree on guid and
    // version.
    if (node.catalogPresentation && node.controlMapping.mode == ControlMappingMode::catalog_ranges &&
        (node.catalogPresentation->catalogGuid != node.controlMapping.catalogGuid ||
         node.catalogPresentation->catalogVersion != node.controlMapping.catalogVersion)) {
        refuse(text::presentation_differs);
    }
    // 1023 sets all ten knob bits. With raw pass as well, an internal renderer never pushes a
    // graph to schema 3.
    if (renderers::is_internal_renderer(node.effectSha256) &&
        (node.controlMapping.mode != ControlMappingMode::legacy_raw_pass || node.activeKnobs != 1023)) {
        refuse(text::renderer_control_contract);
    }
    if (!is_runtime_profile(node.runtimeProfile)) refuse(text::unsupported_runtime_profile);
    for (const float knob : node.knobs) {
        // NaN fails both comparisons; -0.0 compares equal to 0.
        if (!(knob >= 0.0f && knob <= 1.0f)) refuse(text::invalid_knob);
    }
    for (const auto state : node.switches) {
        if (state > 2) refuse(text::invalid_switch);
    }
    if (node.stomp > 2) refuse(text::invalid_stomp);
    if (node.assets.size() > 8) refuse(text::too_many_assets);
    // Starts from zero for each node, so two nodes may use the same slot number.
    std::uint32_t seen_slots = 0;
    for (const auto& asset : node.assets) check_asset(asset, node, position, seen_slots);
    // The size test guards front(), which is undefined on an empty vector. A non-empty kind is
    // enough here because check_asset has already limited a NAM renderer's typed asset to "nam" or
    // "namb".
    if (node.runtimeProfile == "native-nam-required-v1" &&
        (!renderers::is_nam_renderer(node.effectSha256) || node.abi != "direct-v2" || node.assets.size() != 1 ||
         node.assets.front().slot != 0 || node.assets.front().kind.empty())) {
        refuse(text::native_nam_profile);
    }
}

}  // namespace

std::shared_ptr<const Snapshot> Snapshot::create(std::vector<Node> nodes, std::uint8_t channels,
                                                 std::uint16_t blockFrames) {
    // An empty node list is accepted; channels and block size are still checked.
    if (channels != 1 && channels != 2) refuse(text::channels_unsupported);
    if (blockFrames < 1 || blockFrames > 256) refuse(text::invalid_block_size);
    if (nodes.size() > 64) refuse(text::too_many_nodes);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& node = nodes[i];
        if (!is_node_id(node.id)) refuse(text::invalid_node_id);
        // Compares with the earlier nodes only, at most 2016 pairs for 64 nodes. A duplicate gets
        // the same message as a malformed id.
        for (std::size_t j = 0; j < i; ++j) {
            if (nodes[j].id == node.id) refuse(text::invalid_node_id);
        }
        check_node(node, i + 1);
    }

    // Leaves `nodes` moved from, so node checks belong above this line.
    auto snapshot = std::make_shared<const Snapshot>(std::move(nodes), channels, blockFrames);
    // Only asset kinds are unbounded texts in a graph; when they could push the JSON form
    // past what the reader accepts, measure the real text.
    if (graph_json::text_size_bound(*snapshot) > maximum_graph_json_bytes &&
        snapshot->to_json().size() > maximum_graph_json_bytes) {
        refuse(text::graph_too_large);
    }
    return snapshot;
}

}  // namespace orvex::pedalboard
