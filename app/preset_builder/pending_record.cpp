// The state file's records: what is written and the strict reader of a saved request.
#include <algorithm>
#include <map>
#include <vector>
#include <stdexcept>

#include "app/preset_builder/workflow_frame.hpp"

namespace orvex::plugin::backend {

namespace {

using json::Object;
using json::Value;
namespace pb = preset_builder;

using detail::refuse_recovery;

// The reader's single way to reject: a false condition goes to the recovery refusal, so a record
// is either accepted whole or not at all.
void need(bool condition) { detail::need_recovery(condition); }

// The bound is tested before the cast, so a large number can't wrap into range. Forms that aren't
// canonical unsigned integers are refused as well.
std::uint32_t counted(Value const& v, std::uint32_t bound) {
    need(v.hasCanonicalUnsignedIntegerSyntax() && v.asNumber() <= bound);
    return static_cast<std::uint32_t>(v.asNumber());
}

std::optional<pb::Binding> body_binding(Object const& body) {
    auto const& b = body.at("binding");
    // An explicit null means the request was made without a binding. Anything else must pass the
    // binding parser.
    if (b.isNull()) return std::nullopt;
    return pb::parse_binding(json::stringify(b));
}

// The saved body must be what the request builders write for its own values.
void check_body(PresetPendingRequest const& p) {
    auto const parsed = json::parse(p.body, 12);
    auto const& body = parsed.asObject();
    need(body.at("requestId").asString() == p.request_id);
    static std::map<std::string, std::vector<std::string>> const allowed = {
        {"create", {"requestId", "prompt", "binding", "kind"}},
        {"turn", {"requestId", "expectedRevision", "prompt", "binding", "kind", "selectedOptionId"}},
        {"selection", {"requestId", "expectedRevision", "optionId", "version"}},
        {"continue", {"requestId", "expectedRevision"}},
        {"delete", {"requestId", "expectedRevision"}},
        {"resume", {"requestId", "expectedRevision", "pendingActionId", "choice", "currentFingerprint"}},
    };
    // Relies on the caller having checked kind against the same six names, as at() throws for any
    // other.
    auto const& keys = allowed.at(p.kind);
    for (auto const& member : body)
        need(std::find(keys.begin(), keys.end(), member.first) != keys.end());
    // The revision is stored both in the record and in the body, and the two must agree. A create
    // has none in its body.
    if (p.kind != "create") need(counted(body.at("expectedRevision"), 0xFFFFFFFFu) == p.expected_revision);
    try {
        if (p.kind == "continue" || p.kind == "delete") {
            // The text is rebuilt from its own values and compared whole, so a body with the same
            // values but different spacing or member order is refused too.
            need(p.body == preset_lifecycle_body(p.request_id, p.expected_revision));
        } else if (p.kind == "selection") {
            auto const version = counted(body.at("version"), 1000000);
            need(version >= 1);
            need(p.body == preset_selection_body(p.request_id, p.expected_revision, body.at("optionId").asString(), version));
        } else if (p.kind == "resume") {
            need(pb::is_canonical_id(body.at("pendingActionId").asString()));
            auto const& choice = body.at("choice").asString();
            // A resume body is checked value by value instead of being rebuilt.
            need(choice == "connected" || choice == "libraryOnly" || choice == "cancel");
        } else {
            auto const binding = body_binding(body);
            auto const& prompt = body.at("prompt").asString();
            auto const& kind = body.at("kind").asString();
            if (p.kind == "create") {
                need(p.body == preset_create_body(p.request_id, prompt, binding, kind));
            } else {
                auto const& selected = body.at("selectedOptionId");
                // The turn builder takes an empty string for "no option selected", which the body
                // writes as null.
                std::string const option = selected.isNull() ? std::string() : selected.asString();
                need(p.body == preset_turn_body(p.request_id, p.expected_revision, prompt, binding, kind, option));
            }
        }
    } catch (std::runtime_error const& e) {
        // Only the builders' own data error becomes a recovery refusal. Other runtime errors,
        // including refusals raised by need() above, pass on unchanged.
        if (std::string_view(e.what()) == kPresetDataError) refuse_recovery();  // a builder refused the saved values
        throw;
    } catch (std::invalid_argument const&) {
        refuse_recovery();
    }
}

}  // namespace

// Writes exactly the eight members that parse_preset_pending demands, so a new one has to be added
// on both sides. A negative status is stored as 0, because the reader accepts only 0 or 100 to
// 599.
Value preset_pending_value(PresetPendingRequest const& p) {
    return Object{{"body", p.body},
                  {"conversationId", p.conversation_id},
                  {"expectedRevision", p.expected_revision},
                  {"kind", p.kind},
                  {"lastHttpStatus", static_cast<std::uint32_t>(std::max(0, p.last_http_status))},
                  {"planningTarget", p.planning_target},
                  {"requestId", p.request_id},
                  {"versionRequestId", p.version_request_id}};
}

std::string preset_state_text(std::string const& account_key, std::string const& current,
                              std::optional<PresetPendingRequest> const& pending) {
    // Without a saved request the pending member is written as null, not left out.
    return json::stringify(Object{{"account", account_key},
                                  {"current", current},
                                  {"pending", pending ? preset_pending_value(*pending) : Value(nullptr)},
                                  {"schemaVersion", 1}});
}

// Checks the plain fields first and the body last, since check_body relies on a known kind and on
// the ids and revision already being valid.
PresetPendingRequest parse_preset_pending(Value const& value) {
    auto const& o = value.asObject();
    // Together with the eight names read below, the exact count rules out unknown members.
    need(o.size() == 8);
    PresetPendingRequest p;
    p.kind = o.at("kind").asString();
    p.request_id = o.at("requestId").asString();
    p.conversation_id = o.at("conversationId").asString();
    p.version_request_id = o.at("versionRequestId").asString();
    p.body = o.at("body").asString();
    p.planning_target = o.at("planningTarget").asString();
    need(p.planning_target == pb::kPlanningTargetId);
    auto const status = counted(o.at("lastHttpStatus"), 599);
    // 0 stands for no status; 42 is refused and 404 accepted.
    need(status == 0 || status >= 100);
    p.last_http_status = static_cast<std::int32_t>(status);
    p.expected_revision = counted(o.at("expectedRevision"), 1000000);
    static constexpr std::string_view kinds[] = {"create", "turn", "selection", "continue", "delete", "resume"};
    need(std::find(std::begin(kinds), std::end(kinds), p.kind) != std::end(kinds));
    bool const create = p.kind == "create";
    need(pb::is_canonical_id(p.request_id) && pb::is_canonical_id(p.version_request_id));
    // A create has no conversation yet, so an id there is as wrong as a missing one elsewhere.
    need(create ? p.conversation_id.empty() : pb::is_canonical_id(p.conversation_id));
    need(p.body.size() <= 65536);
    // Revision 0 and create imply each other: a create at revision 1 and a turn at revision 0 are
    // both refused.
    need(create == (p.expected_revision == 0));
    // These kinds use one id for both roles, while a resume must carry two different ones.
    if (p.kind == "selection" || p.kind == "continue" || p.kind == "delete") need(p.version_request_id == p.request_id);
    if (p.kind == "resume") need(p.version_request_id != p.request_id);
    check_body(p);
    return p;
}

}  // namespace orvex::plugin::backend
