// The user-facing refusal texts of the catalog, presentation and preset readers.
// They are part of what callers show and log, so they are kept here in one place
// and used exactly as written.
#pragma once

namespace orvex::model::messages {

// Catalog effect records and their shared readers.
inline constexpr const char* effect_metadata_too_large = "Effect metadata exceeds 256 KiB";
inline constexpr const char* effect_response_too_large = "Effect response exceeds limit";
inline constexpr const char* missing_catalog_identity = "Missing catalog identity";
inline constexpr const char* missing_catalog_guid = "Missing catalog guid";
inline constexpr const char* missing_effect_name = "Missing effect name";
// Also the answer to an absent "count" or component "type", because get yields null and integer
// refuses null.
inline constexpr const char* invalid_catalog_integer = "Invalid catalog integer";
inline constexpr const char* catalog_text_too_long = "Catalog text exceeds limit";
inline constexpr const char* catalog_text_controls = "Catalog text contains controls";
// Shared by the page readers and the component label reader, so the wording names no particular
// list.
inline constexpr const char* catalog_array_too_long = "Catalog array exceeds limit";
inline constexpr const char* invalid_catalog_number = "Invalid catalog number";
inline constexpr const char* negative_artwork_dimensions = "Negative artwork dimensions";
inline constexpr const char* missing_knob_image = "Missing knob image";
inline constexpr const char* invalid_knob_guid = "Invalid or duplicate stable knob GUID";
inline constexpr const char* invalid_knob_range = "Invalid knob range";
inline constexpr const char* knob_default_outside_range = "Knob default outside range";
inline constexpr const char* duplicate_control_position = "Duplicate catalog control position";

// Catalog pages, snapshots and the owned download reply.
inline constexpr const char* catalog_document_too_large = "Catalog document exceeds size limit";
// Covers an absent "data" member as well as one of another kind.
inline constexpr const char* catalog_data_not_array = "Catalog response data must be an array";
// Concerns entries rather than bytes: withheld effects plus listed records came to more than 100.
inline constexpr const char* catalog_source_page_too_large = "Catalog source page exceeds size limit";
// Either a repeated id or a repeated guid leads here, and it fails even the lenient public page.
inline constexpr const char* duplicate_catalog_identity = "Duplicate catalog identity";
// The declared count is below the entries present; on a page, a higher count is no mismatch.
inline constexpr const char* catalog_count_mismatch = "Catalog count mismatch";
// Seen when a snapshot declares more effects than it holds, since declaring fewer already gives
// the count mismatch.
inline constexpr const char* incomplete_catalog_snapshot = "Incomplete catalog snapshot";
inline constexpr const char* owned_download_too_large = "Owned download response exceeds limit";
// Stands for an empty, null or absent address.
inline constexpr const char* owned_download_unavailable = "Owned download is unavailable";

// Catalog bindings.
inline constexpr const char* binding_too_large = "Catalog binding exceeds 256 KiB";
inline constexpr const char* binding_fields = "Unknown or missing catalog binding fields";
inline constexpr const char* binding_schema = "Unsupported catalog binding schema";
inline constexpr const char* binding_hash = "Invalid binding hash";
inline constexpr const char* binding_provenance = "Unknown binding provenance";

// Presentation descriptors.
inline constexpr const char* descriptor_too_large = "Descriptor exceeds 16 KiB";
// Raised when the number of members is wrong, before any name is looked at.
inline constexpr const char* descriptor_fields = "Unknown or missing descriptor field";
// Raised when the number is right but a name is not there, as with one misspelt member.
inline constexpr const char* descriptor_missing_field = "Missing descriptor field";
inline constexpr const char* descriptor_schema = "Unsupported descriptor schema";
// Covers text that is too long, empty where that is not allowed, or holding control bytes.
inline constexpr const char* descriptor_text = "Invalid descriptor text";
// A hash text over 64 bytes is refused as descriptor text first, so this is for shorter or
// malformed ones.
inline constexpr const char* descriptor_hash = "Invalid descriptor effect hash";
inline constexpr const char* descriptor_too_many_knobs = "Too many descriptor knobs";
// Not a canonical unsigned integer, or past the last control: 10 for a knob, 5 for a switch.
inline constexpr const char* descriptor_index = "Invalid descriptor control index";
inline constexpr const char* descriptor_duplicate_knob = "Duplicate knob index";
inline constexpr const char* descriptor_too_many_switches = "Too many descriptor switches";
inline constexpr const char* descriptor_duplicate_switch = "Duplicate switch index";
// Raised when "states" does not have three elements; an empty label among three is refused as
// descriptor text.
inline constexpr const char* descriptor_switch_states = "Switch needs labels for values 0, 1 and 2";

// Component labels.
inline constexpr const char* component_response_too_large = "Component response exceeds 256 KiB";
// Stands for absent or empty characteristics and for a list without a "Position" entry.
inline constexpr const char* missing_component_position = "Missing component position";
inline constexpr const char* duplicate_component_position = "Duplicate component position";
// The position text is empty or has a character other than a digit.
inline constexpr const char* invalid_component_position = "Invalid component position";
inline constexpr const char* duplicate_knob_component = "Duplicate knob component";
// A knob component names a position where the record has no knob; switches have their own text for
// this.
inline constexpr const char* component_layout_mismatch = "Component layout does not match catalog";
inline constexpr const char* component_image_mismatch = "Component image does not match catalog layout";
inline constexpr const char* duplicate_switch_component = "Duplicate switch component";
inline constexpr const char* switch_component_mismatch = "Switch component does not match catalog";
// Raised after all components are read, when some knob or switch had none.
inline constexpr const char* incomplete_component_labels = "Incomplete component labels";

// Board presets.
inline constexpr const char* preset_no_graph = "preset has no graph";
inline constexpr const char* preset_name = "invalid preset name";
// From Preset::create, which takes floats; the two longer trim texts come from reading JSON.
inline constexpr const char* preset_trim = "invalid preset master trim";
inline constexpr const char* preset_slot = "invalid or duplicate preset automation slot";
inline constexpr const char* preset_node_without_slot = "preset node has no automation slot";
inline constexpr const char* preset_too_large = "preset exceeds the supported size";
inline constexpr const char* preset_fields = "unknown or missing preset fields";
inline constexpr const char* preset_schema = "unsupported preset schema";
inline constexpr const char* preset_trim_not_numeric = "preset master trim must be numeric";
inline constexpr const char* preset_trim_range = "preset master trim must be finite and in -60..18 dB";
inline constexpr const char* preset_slot_count = "preset has the wrong number of automation slots for its schema";
// More than 64 bindings, or none in a schema 3 preset.
inline constexpr const char* preset_binding_count = "invalid preset catalog binding count";
inline constexpr const char* preset_binding_node = "catalog binding references a missing node";
// Worded like binding_fields but in lower case; merging the two would change what callers show.
inline constexpr const char* preset_binding_fields = "unknown or missing catalog binding fields";

}  // namespace orvex::model::messages
