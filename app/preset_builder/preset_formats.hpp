/*
 * Plain structs that keep their own strings, so a result stays usable after the reply text is
 * gone. A generation contains a conversation, which in turn holds messages, versions with their
 * options, feedback and a pending action. Members that the service may leave out keep the defaults
 * given here, so an empty string or 0 can stand for absent.
 */
#pragma once
// The preset builder service's replies: capabilities, conversations, chat-list pages and
// generations, read strictly and accepted only as a whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/preset_builder/plan.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {

// The same text for every rule the reader refuses on, so it does not tell which one failed.
inline constexpr std::string_view kPresetDataError =
    "Preset Builder data is unavailable, changed or unsupported; your current Pedalboard is unchanged";

struct PresetCapabilities {
    bool enabled = false;
    bool supports_async_requests = false;
    std::string availability;
    // 1 to 4000 after reading, even if the service allows more.
    std::uint32_t max_prompt_characters = 0;
    std::uint32_t options_per_version = 0;
    // 5 to 600 after reading; the workflow timeout if there is one, otherwise the request timeout.
    std::uint32_t timeout_seconds = 0;
    std::optional<preset_builder::Binding> binding;
    // The runtime object as JSON text, empty when the reply has none.
    std::string planning_runtime;

    // Differs from lacks_async_generation only in the async flag, so at most one of the two is
    // true. Both are false without a binding.
    bool can_plan() const noexcept {
        return enabled && supports_async_requests && availability == "available" && binding.has_value();
    }
    bool lacks_async_generation() const noexcept {
        return enabled && !supports_async_requests && availability == "available" && binding.has_value();
    }
};

struct PresetMessage {
    std::string id;
    std::string role;
    std::string content;
    std::uint32_t version = 0;
};

struct PresetCandidate {
    std::string id;
    std::string name;
    std::string description;
    std::string explanation;
    preset_builder::Plan plan;
    bool usable = false;
    bool external_cabinet = false;
    std::string pedal_summary;
};

struct PresetVersion {
    std::uint32_t version = 0;
    std::string request_id;
    std::string status;
    std::string outcome;
    std::optional<preset_builder::Binding> binding;
    std::vector<PresetCandidate> options;
    std::string resolved_runtime;
    std::string fx_handoff_id;
    std::string fx_handoff_prompt;
    std::vector<std::string> continuation_request_ids;
    // Set when an entry of the reply's issues has the code insufficientAssets.
    bool insufficient_assets = false;
    bool stop_requested = false;
};

struct PresetFeedback {
    std::string option_id;
    std::uint32_t version = 0;
    bool negative = false;
};

struct PresetPendingAction {
    std::string id;
    std::string type;
    std::string original_request_id;
    std::string connection_state;
    std::string current_fingerprint;
    std::uint32_t version = 0;
};

struct PresetConversation {
    std::string id;
    std::string title;
    std::string selected_option_id;
    std::string json;
    std::uint32_t revision = 0;
    // 0 exactly when selected_option_id is empty; otherwise the pair names an option present in
    // versions.
    std::uint32_t selected_version = 0;
    std::vector<PresetMessage> messages;
    std::vector<PresetVersion> versions;
    std::optional<PresetPendingAction> pending_action;
    std::vector<PresetFeedback> feedback;

    std::optional<bool> negative_feedback(std::string_view option_id, std::uint32_t version) const;
};

struct PresetConversationSummary {
    std::string id;
    std::string title;
    std::uint32_t revision = 0;
};

struct PresetConversationPage {
    std::vector<PresetConversationSummary> items;
    // Up to 8 digits, kept as text.
    std::string next_cursor;
};

struct PresetGeneration {
    std::string request_id;
    std::string conversation_id;
    std::string status;
    // Stays at 1500 if the reply gives no interval; a given one ends up between 750 and 5000.
    std::uint32_t poll_after_ms = 1500;
    PresetConversation conversation;

    bool terminal() const noexcept;
};

// Each throws std::runtime_error(kPresetDataError) on a refused reply; the JSON reader's
// own errors and the plan and binding readers' errors pass through unchanged.
PresetCapabilities parse_preset_capabilities(std::string_view text);
PresetConversation parse_preset_conversation(std::string_view text);
PresetConversationPage parse_preset_conversations(std::string_view text);
PresetGeneration parse_preset_generation(std::string_view text);
// The conversation object rules, for a conversation embedded in another reply.
PresetConversation read_preset_conversation(json::Value const& value);

}  // namespace orvex::plugin::backend
