/*
 * Gives each refusal text a name, as inline constants that all includers share without a source
 * file behind them. The budget and mapping code hand them to the exception they throw, so a
 * constant fixes the wording but not the exception type. Several texts stand for more than one
 * broken rule, and the same broken rule can produce different texts depending on which check meets
 * it first.
 */
#pragma once

// Every text the graph model, its JSON form, control mappings, asset references and the
// resource budget refuse with. Callers show or log them as they stand, and the engine
// client matches some of them, so they are kept here in one place, byte for byte.

namespace orvex::pedalboard::text {

// Asset references.
inline constexpr const char* unknown_asset_kind = "Unknown asset kind";
inline constexpr const char* invalid_asset_slot_or_size = "Invalid asset slot or size";
inline constexpr const char* invalid_asset_hash = "Invalid asset hash";
inline constexpr const char* too_many_file_assets = "Too many file assets";
inline constexpr const char* duplicate_asset_slot = "Duplicate asset slot";
// The limit is spelled out in the text and not derived from maximum_typed_asset_bytes (256 * 1024
// * 1024 = 268435456), so a change to one does not carry over to the other.
inline constexpr const char* combined_assets_too_large = "Combined file assets exceed 256 MiB";

// Control mappings.
inline constexpr const char* invalid_active_knob_mask = "Invalid active knob mask";
// Serves both a mode number above 2 in validation and an unrecognised mode name in the JSON
// reader.
inline constexpr const char* unknown_mapping_mode = "Unknown control mapping mode";
// Also raised when a raw or constructor-defaults mapping has no ranges but carries an effect hash,
// catalog entry or version.
inline constexpr const char* raw_policy_has_ranges = "Raw control policy contains catalog ranges";
// Covers a malformed or different effect hash, bad entry or version text, and more than 10 ranges.
// Eleven ranges read from JSON get too_many_mapping_ranges instead, since the reader counts first.
inline constexpr const char* mapping_identity_invalid = "Control mapping identity or range count is invalid";
inline constexpr const char* mapping_range_invalid = "Control mapping range is invalid";
inline constexpr const char* active_knob_outside_ranges = "Active knob is outside published ranges";
// Raised while the mask is derived, before the full validation. Index 10 therefore gives this text
// when a mapping is checked on its own, and mapping_range_invalid when it is checked against a
// node.
inline constexpr const char* range_index_exceeds_knobs = "Control range index exceeds ten knobs";
inline constexpr const char* unsupported_mapping_schema = "Unsupported control mapping schema";
// The member count is compared before most lookups, so a catalog mapping with one member missing,
// 5 instead of 6, also ends here.
inline constexpr const char* unknown_mapping_fields = "Unknown control mapping fields";
inline constexpr const char* too_many_mapping_ranges = "Too many control mapping ranges";
// Also the answer for a range that is not a JSON object.
inline constexpr const char* unknown_range_fields = "Unknown control range fields";
inline constexpr const char* invalid_numeric_range = "Invalid control mapping numeric range";

// Graph snapshot.
inline constexpr const char* channels_unsupported = "graph supports mono or independent dual mono";
inline constexpr const char* invalid_block_size = "invalid graph engine block size";
inline constexpr const char* too_many_nodes = "too many graph nodes";
inline constexpr const char* invalid_node_id = "invalid or duplicate graph node ID";
inline constexpr const char* invalid_effect_identity = "invalid graph effect identity";
inline constexpr const char* invalid_catalog_presentation = "invalid catalog presentation identity";
inline constexpr const char* presentation_differs = "Catalog presentation differs from the frozen control mapping";
inline constexpr const char* renderer_control_contract =
    "Internal model renderers retain their normalized control contract";
inline constexpr const char* unsupported_runtime_profile = "unsupported graph runtime profile";
inline constexpr const char* invalid_knob = "invalid graph knob";
inline constexpr const char* invalid_switch = "invalid graph switch";
inline constexpr const char* invalid_stomp = "invalid graph stomp";
inline constexpr const char* too_many_assets = "too many graph assets";
inline constexpr const char* invalid_asset_slot = "invalid or duplicate graph asset slot";
inline constexpr const char* untyped_asset_has_size = "Untyped legacy asset has a byte size";
inline constexpr const char* native_nam_profile =
    "native NAM profile requires the exact internal renderer and one typed slot-0 NAM asset";

// Graph JSON.
inline constexpr const char* graph_too_large = "graph state exceeds the supported size";
inline constexpr const char* unsupported_schema = "unsupported graph schema";
inline constexpr const char* unsupported_guest_rate = "unsupported graph guest rate";
inline constexpr const char* unknown_or_missing_field = "unknown or missing graph field";
inline constexpr const char* missing_field = "missing graph field";
inline constexpr const char* incomplete_controls = "incomplete graph controls";
inline constexpr const char* integer_syntax = "graph integer must use canonical unsigned syntax";
inline constexpr const char* integer_range = "graph integer out of range";
inline constexpr const char* typed_assets_need_schema_2 = "Typed assets require graph schema 2 or newer";

// Resource budget.
inline constexpr const char* budget_not_positive = "graph budget must be positive";
// Travels as std::invalid_argument, so a handler for GraphCapacityError does not catch it.
inline constexpr const char* generation_exhausted = "graph generation exhausted";
inline constexpr const char* preparation_canceled = "Pedalboard preparation canceled";

}  // namespace orvex::pedalboard::text
