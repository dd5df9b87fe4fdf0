#pragma once
// The cloud's FX builder drafts as the client reads them, and the body that creates one.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/json/json.hpp"

namespace orvex::plugin::backend {

struct RemoteDraft {
    std::uint32_t id = 0;
    std::string veltrix_id;
    std::string name;
    std::string status;
    std::string generation_status;
    std::string desktop_operation_id;
    bool has_faust_code = false;
    std::string description;
};

// The payload ("data") of a reply envelope whose optional "status" must be 0.
json::Value const& builder_envelope_data(json::Value const& root);

// One draft reply (at most 1 MiB); the description only when asked for.
RemoteDraft parse_builder_draft(std::string const& reply, bool with_description);
// The draft list (at most 8 MiB, 256 drafts), in reply order.
std::vector<RemoteDraft> parse_builder_drafts(std::string const& reply);

// {"name": "New desktop effect", "uiConfig": "{appearance, desktopOperationId}"};
// appearance 1 is automatic, 2 to 4 name a style.
std::string create_builder_draft_body(std::string const& operation, int appearance);

}  // namespace orvex::plugin::backend
