#pragma once
// The bodies of the preset builder service's state-changing requests. Each builder checks
// its inputs and returns canonical JSON text (members in key order).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/preset_builder/plan.hpp"
#include "app/preset_builder/preset_formats.hpp"

namespace orvex::plugin::backend {

// One chat version offered to the FX builder.
struct PresetFxHandoffSource {
    std::string conversation_id;
    std::string handoff_id;
    std::uint32_t expected_revision = 0;
    std::uint32_t version = 0;
};

// Every builder throws std::runtime_error(kPresetDataError) on a refused input; an error
// of the binding reader passes through unchanged.
std::string preset_create_body(std::string_view request_id, std::string_view prompt,
                               std::optional<preset_builder::Binding> const& binding, std::string_view kind);
std::string preset_turn_body(std::string_view request_id, std::uint32_t expected_revision, std::string_view prompt,
                             std::optional<preset_builder::Binding> const& binding, std::string_view kind,
                             std::string_view selected_option_id);
std::string preset_lifecycle_body(std::string_view request_id, std::uint32_t expected_revision);
std::string preset_selection_body(std::string_view request_id, std::uint32_t expected_revision,
                                  std::string_view option_id, std::uint32_t version);
std::string preset_fx_handoff_body(PresetFxHandoffSource const& source, std::string_view request_id);
std::string preset_resume_body(PresetConversation const& conversation, std::string_view request_id,
                               std::string_view choice);
std::string preset_feedback_body(std::string_view request_id, std::uint32_t expected_revision,
                                 std::string_view option_id, std::uint32_t version, bool negative);

// Whether a prompt may be offered for sending under the service's character limit; never throws.
bool preset_prompt_fits(std::string_view prompt, std::uint32_t limit) noexcept;

}  // namespace orvex::plugin::backend
