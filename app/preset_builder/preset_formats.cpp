/*
 * Turns the service's JSON replies into the Preset structs and throws at the first value that
 * breaks a rule, so no half-read result gets out. The parse functions limit the text size, then
 * fetch members by key through small typed readers; members that no reader asks for are ignored. A
 * conversation, alone or inside a generation, goes through read_preset_conversation, which uses
 * read_version and, below that, read_option. Checks that compare fields run once those fields have
 * been read. The table of asset names is the exception to the strictness: it may fail without
 * refusing the reply.
 */
#include "app/preset_builder/preset_formats.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace orvex::plugin::backend {

namespace {

using json::Array;
using json::Object;
using json::Value;
namespace pb = preset_builder;

// 2 * 1024 * 1024 bytes; a reply of exactly this size still passes.
constexpr std::size_t kMaxReplyBytes = 2097152;

// Being noreturn, it lets the readers below use it as a guard without having to return a value on
// the failing path.
[[noreturn]] void refuse() { throw std::runtime_error(std::string(kPresetDataError)); }

Object const& object_of(Value const& v) {
    if (!v.isObject()) refuse();
    return v.asObject();
}

// The element limit is checked before any element is read; an array of exactly max_elements
// passes.
Array const& array_of(Value const& v, std::size_t max_elements) {
    if (!v.isArray() || v.asArray().size() > max_elements) refuse();
    return v.asArray();
}

// A key that is present with null counts as found; typed readers such as text and integer then
// refuse the null. The reference points into the object, so the parsed root has to outlive it.
Value const& required(Object const& o, char const* key) {
    auto const found = o.find(key);
    if (found == o.end()) refuse();
    return found->second;
}

// Absent and null alike give no value.
Value const* optional(Object const& o, char const* key) {
    auto const found = o.find(key);
    return found == o.end() || found->second.isNull() ? nullptr : &found->second;
}

// max_bytes counts stored bytes, not characters, so text with multi-byte characters reaches the
// limit sooner.
std::string text(Value const& v, std::size_t max_bytes, bool multi_line = false) {
    if (!v.isString()) refuse();
    auto const& s = v.asString();
    if (s.size() > max_bytes || !pb::is_printable(s, multi_line)) refuse();
    return s;
}

// The syntax test looks at how the number was written, which its numeric value no longer tells.
// The bound is compared before the cast, so narrowing to 32 bits cannot overflow. With a bound of
// 3, 3 passes and 4 is refused.
std::uint32_t integer(Value const& v, std::uint32_t bound) {
    if (!v.isNumber() || !v.hasCanonicalUnsignedIntegerSyntax() || v.asNumber() > bound) refuse();
    return static_cast<std::uint32_t>(v.asNumber());
}

// Used for version and revision numbers, where 0 is the unset value of the structs.
std::uint32_t nonzero(Value const& v, std::uint32_t bound) {
    auto const n = integer(v, bound);
    if (n == 0) refuse();
    return n;
}

std::string id(Value const& v) {
    auto s = text(v, 36);
    if (!pb::is_canonical_id(s)) refuse();
    return s;
}

bool boolean(Value const& v) {
    if (!v.isBool()) refuse();
    return v.asBool();
}

// The bound of 1 refuses 2 and above, the comparison refuses 0, so exactly 1 remains.
void schema_one(Object const& o) {
    if (integer(required(o, "schemaVersion"), 1) != 1) refuse();
}

// parse_binding takes JSON text, so the parsed value is written out again for it.
pb::Binding binding(Value const& v) { return pb::parse_binding(json::stringify(v)); }

Value parse_bounded(std::string_view text, std::uint64_t depth) {
    if (text.size() > kMaxReplyBytes) refuse();
    return json::parse(text, depth);
}

using NameTable = std::map<std::pair<std::string, std::string>, std::string>;

// The resolved runtime's asset names; a table that cannot be read is simply empty.
NameTable asset_names(Value const* runtime) {
    NameTable table;
    if (runtime == nullptr) return table;
    try {
        auto const& assets = array_of(required(object_of(required(object_of(*runtime), "manifest")), "assets"), 128);
        for (auto const& entry : assets) {
            auto const& o = object_of(entry);
            // emplace keeps the first name when the same id and version occur twice.
            table.emplace(std::pair{text(required(o, "assetId"), 36), text(required(o, "version"), 64)},
                          text(required(o, "name"), 256));
        }
    } catch (std::exception const&) {
        // Names only feed the pedal summary, so a bad entry must not refuse the reply. Names read
        // before the failure go too: if the third asset is bad, the first two are dropped and the
        // summary falls back to labels.
        table.clear();
    }
    return table;
}

// Builds one line for each chain entry, in chain order. A model named "Clean" with a role label
// of, say, "Amp" gives "Clean (Amp)", while an effect named "Chorus" gives just "Chorus". Without
// a non-empty name the label stands alone, so a disabled, unnamed effect reads "Effect
// (bypassed)".
std::string pedal_summary(pb::Plan const& plan, NameTable const& names) {
    std::string summary;
    for (auto const& entry : plan.chain) {
        if (!summary.empty()) summary += '\n';
        std::string const label = entry.nam ? pb::model_role_label(*entry.nam) : "Effect";
        auto const name = names.find({entry.asset_id, entry.asset_version});
        if (name != names.end() && !name->second.empty())
            summary += entry.nam ? name->second + " (" + label + ")" : name->second;
        else
            summary += label;
        if (!entry.enabled) summary += " (bypassed)";
    }
    return summary;
}

PresetCandidate read_option(Value const& v, std::optional<pb::Binding> const& version_binding, NameTable const& names) {
    auto const& o = object_of(v);
    PresetCandidate c;
    c.id = id(required(o, "optionId"));
    c.name = text(required(o, "name"), 512);
    c.description = text(required(o, "description"), 8192, true);
    if (auto const* fin = optional(o, "finalExplanation")) c.explanation = text(*fin, 16384, true);
    // Tests for empty, not for absent, so a finalExplanation that is missing, null or an empty
    // string leads to explanation being read. If finalExplanation has text, explanation is not
    // even checked.
    if (c.explanation.empty())
        if (auto const* ex = optional(o, "explanation")) c.explanation = text(*ex, 16384, true);
    c.plan = pb::parse_plan(json::stringify(required(o, "plan")));
    c.pedal_summary = pedal_summary(c.plan, names);
    c.usable = boolean(required(object_of(required(o, "validation")), "usable"));
    if (auto const* ext = optional(o, "externalCabinet")) c.external_cabinet = boolean(*ext);
    // The plan must name the same manifest version and device profile as the binding of its
    // version; a version without a binding skips this test.
    if (version_binding && (c.plan.manifest_version != version_binding->manifest_version ||
                            c.plan.device_profile_id != version_binding->device_profile_id))
        refuse();
    return c;
}

PresetVersion read_version(Value const& v) {
    auto const& o = object_of(v);
    PresetVersion ver;
    ver.version = nonzero(required(o, "version"), 1000000);
    ver.request_id = id(required(o, "requestId"));
    if (auto const* ids = optional(o, "continuationRequestIds"))
        for (auto const& e : array_of(*ids, SIZE_MAX)) ver.continuation_request_ids.push_back(id(e));
    ver.status = text(required(o, "status"), 64);
    if (auto const* out = optional(o, "outcome")) ver.outcome = text(*out, 64);
    // Any non-empty text sets the flag; it is not checked to be a time.
    if (auto const* stop = optional(o, "stopRequestedAtUtc")) ver.stop_requested = !text(*stop, 64).empty();
    if (auto const* issues = optional(o, "issues")) {
        for (auto const& issue : array_of(*issues, 128)) {
            auto const* code = optional(object_of(issue), "code");
            // The first match settles the flag, so issues after it are not read.
            if (code != nullptr && text(*code, 128) == "insufficientAssets") {
                ver.insufficient_assets = true;
                break;
            }
        }
    }
    if (auto const* b = optional(o, "binding")) ver.binding = binding(*b);
    auto const* runtime = optional(o, "resolvedRuntime");
    if (runtime != nullptr) ver.resolved_runtime = json::stringify(Value(object_of(*runtime)));
    if (auto const* handoff = optional(o, "fxBuilderHandoff")) {
        auto const& h = object_of(*handoff);
        ver.fx_handoff_id = id(required(h, "id"));
        ver.fx_handoff_prompt = text(required(h, "prompt"), 16000, true);
    }
    // The binding and the names must be ready before the options are read: read_option compares
    // each plan with the first and labels its pedals from the second.
    auto const names = asset_names(runtime);
    std::set<std::string> seen;
    for (auto const& option : array_of(required(o, "options"), 3)) {
        ver.options.push_back(read_option(option, ver.binding, names));
        // Option ids are unique within one version only. The same id may return in another
        // version, so an option is identified by id and version number together.
        if (!seen.insert(ver.options.back().id).second) refuse();
    }
    return ver;
}

}  // namespace

PresetConversation read_preset_conversation(Value const& value) {
    auto const& o = object_of(value);
    schema_one(o);
    PresetConversation c;
    c.id = id(required(o, "id"));
    c.title = text(required(o, "title"), 512);
    c.revision = nonzero(required(o, "revision"), 1000000);
    if (auto const* sel = optional(o, "selectedOptionId")) c.selected_option_id = id(*sel);
    if (auto const* sel = optional(o, "selectedVersion")) c.selected_version = integer(*sel, 1000000);
    // A selection has both halves or neither: an id with version 0, or a version without an id, is
    // refused. A selectedVersion of 0 without an id reads as no selection, which nonzero would
    // have refused.
    if (c.selected_option_id.empty() != (c.selected_version == 0)) refuse();

    std::set<std::string> message_ids;
    for (auto const& m : array_of(required(o, "messages"), 512)) {
        auto const& mo = object_of(m);
        PresetMessage msg;
        msg.id = id(required(mo, "id"));
        if (!message_ids.insert(msg.id).second) refuse();
        msg.role = text(required(mo, "role"), 32);
        if (msg.role != "user" && msg.role != "assistant" && msg.role != "system") refuse();
        msg.content = text(required(mo, "content"), 32768, true);
        // 0 is accepted here, unlike in the numbers of the versions themselves.
        msg.version = integer(required(mo, "version"), 1000000);
        c.messages.push_back(std::move(msg));
    }

    std::set<std::uint32_t> numbers;
    for (auto const& v : array_of(required(o, "versions"), 128)) {
        c.versions.push_back(read_version(v));
        // Unique numbers make sure that a version number in the selection or the feedback stands
        // for one version.
        if (!numbers.insert(c.versions.back().version).second) refuse();
    }

    if (auto const* feedback = optional(o, "feedback")) {
        std::set<std::pair<std::string, std::uint32_t>> pairs;
        // 384 equals the 128 versions times the 3 options accepted above.
        for (auto const& f : array_of(*feedback, 384)) {
            auto const& fo = object_of(f);
            PresetFeedback fb;
            fb.option_id = id(required(fo, "optionId"));
            fb.version = nonzero(required(fo, "version"), 1000000);
            fb.negative = boolean(required(fo, "isNegative"));
            // A second entry for the same option and version could contradict the first, and
            // negative_feedback returns the first match.
            if (!pairs.insert({fb.option_id, fb.version}).second) refuse();
            c.feedback.push_back(std::move(fb));
        }
    }

    if (auto const* pending = optional(o, "pendingAction")) {
        auto const& po = object_of(*pending);
        PresetPendingAction a;
        a.id = id(required(po, "id"));
        a.type = text(required(po, "type"), 64);
        a.original_request_id = id(required(po, "originalRequestId"));
        if (auto const* s = optional(po, "connectionState")) a.connection_state = text(*s, 64);
        a.version = integer(required(po, "version"), 1000000);
        if (auto const* fp = optional(po, "currentFingerprint")) a.current_fingerprint = text(*fp, 128);
        c.pending_action = std::move(a);
    }

    // Option and number must match within the same version. If version 2 is selected but the id
    // occurs only among the options of version 1, the conversation is refused.
    if (!c.selected_option_id.empty()) {
        bool const found = std::any_of(c.versions.begin(), c.versions.end(), [&](PresetVersion const& v) {
            return v.version == c.selected_version &&
                   std::any_of(v.options.begin(), v.options.end(),
                               [&](PresetCandidate const& opt) { return opt.id == c.selected_option_id; });
        });
        if (!found) refuse();
    }
    // Written from the whole value after the checks above have passed, so it also carries members
    // that fill no field.
    c.json = json::stringify(value);
    return c;
}

// No value means the option has no rating, which differs from false, a rating that is not
// negative. Callers have to tell the two apart.
std::optional<bool> PresetConversation::negative_feedback(std::string_view option_id, std::uint32_t version) const {
    for (auto const& f : feedback)
        if (f.option_id == option_id && f.version == version) return f.negative;
    return std::nullopt;
}

// Of the statuses that parse_preset_generation accepts, pending and stopping give false. A status
// added to its list has to be considered here too, or it counts as still running.
bool PresetGeneration::terminal() const noexcept {
    return status == "complete" || status == "failed" || status == "cancelled" || status == "awaitingAction";
}

PresetCapabilities parse_preset_capabilities(std::string_view reply) {
    // Kept in a named local because the references and pointers taken below point into it.
    auto const root = parse_bounded(reply, 32);
    auto const& o = object_of(root);
    schema_one(o);
    PresetCapabilities caps;
    caps.enabled = boolean(required(o, "enabled"));
    caps.availability = text(required(o, "availability"), 64);
    if (auto const* async = optional(o, "supportsAsyncRequests")) caps.supports_async_requests = boolean(*async);

    auto const& limits = object_of(required(o, "limits"));
    // Up to 8000 is accepted but lowered to 4000: 6000 becomes 4000, 3000 stays and 8001 refuses
    // the reply.
    caps.max_prompt_characters = std::min<std::uint32_t>(integer(required(limits, "maxPromptCharacters"), 8000), 4000);
    caps.options_per_version = integer(required(limits, "optionsPerVersion"), 3);
    if (caps.max_prompt_characters == 0 || caps.options_per_version == 0) refuse();
    caps.timeout_seconds = integer(required(limits, "requestTimeoutSeconds"), 180);
    // The workflow timeout replaces the request timeout, which must still be present and valid.
    // The minimum is tested on the result: 120 with a workflow of 300 gives 300, and a lone 3 is
    // refused.
    if (auto const* workflow = optional(o, "workflowTimeoutSeconds")) caps.timeout_seconds = integer(*workflow, 600);
    if (caps.timeout_seconds < 5) refuse();

    if (auto const* b = optional(o, "binding")) caps.binding = binding(*b);
    auto const* runtime = optional(o, "planningRuntime");
    if (runtime != nullptr) caps.planning_runtime = json::stringify(Value(object_of(*runtime)));

    std::set<std::string> targets;
    if (auto const* list = optional(o, "planningTargets")) {
        for (auto const& t : array_of(*list, 16)) {
            auto target = text(required(object_of(t), "id"), 128);
            if (target.empty() || !targets.insert(std::move(target)).second) refuse();
        }
    }
    std::string const target(pb::kPlanningTargetId);
    // A binding must be for kPlanningTargetId, and planningTargets must list that id. Without a
    // binding the list may lack it.
    if (caps.binding && (caps.binding->device_profile_id != target || !targets.contains(target))) refuse();

    if (runtime != nullptr) {
        if (!caps.binding) refuse();
        auto const& r = object_of(*runtime);
        // The runtime carries its own copy of the binding; a differing copy would mean planning
        // with data made for something else.
        if (!(binding(required(r, "binding")) == *caps.binding)) refuse();
        if (text(required(r, "planningTargetProfileId"), 128) != target) refuse();
        auto const& profile = object_of(required(r, "profile"));
        if (text(required(profile, "id"), 128) != target) refuse();
        if (text(required(profile, "deviceId"), 256) != "planning:" + target) refuse();
        // An approval may be present, but not with a non-null deviceContext.
        if (auto const* approval = optional(r, "customerApproval"))
            if (optional(object_of(*approval), "deviceContext") != nullptr) refuse();
        if (text(required(object_of(required(r, "manifest")), "version"), 256) != caps.binding->manifest_version) refuse();
    }
    // A service that reports itself enabled and available must supply both binding and runtime. In
    // another state it may omit them, and the reply is still read.
    if (caps.enabled && caps.availability == "available" && (!caps.binding || caps.planning_runtime.empty())) refuse();
    return caps;
}

PresetConversation parse_preset_conversation(std::string_view reply) {
    return read_preset_conversation(parse_bounded(reply, 32));
}

PresetConversationPage parse_preset_conversations(std::string_view reply) {
    auto const root = parse_bounded(reply, 12);
    auto const& o = object_of(root);
    PresetConversationPage page;
    std::set<std::string> ids;
    for (auto const& item : array_of(required(o, "items"), 20)) {
        auto const& io = object_of(item);
        PresetConversationSummary s;
        s.id = id(required(io, "id"));
        if (!ids.insert(s.id).second) refuse();
        s.title = text(required(io, "title"), 512);
        s.revision = nonzero(required(io, "revision"), 1000000);
        page.items.push_back(std::move(s));
    }
    if (auto const* cursor = optional(o, "nextCursor")) {
        page.next_cursor = text(*cursor, 8);
        // Compares plain characters, so only ASCII digits pass, whatever the locale. An absent
        // cursor leaves next_cursor empty.
        if (!std::all_of(page.next_cursor.begin(), page.next_cursor.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            refuse();
    }
    return page;
}

PresetGeneration parse_preset_generation(std::string_view reply) {
    auto const root = parse_bounded(reply, 32);
    auto const& o = object_of(root);
    schema_one(o);
    PresetGeneration g;
    g.request_id = id(required(o, "requestId"));
    g.conversation_id = id(required(o, "conversationId"));
    g.status = text(required(o, "status"), 64);
    g.conversation = read_preset_conversation(required(o, "conversation"));
    // The reply names the conversation twice, beside it and inside it; a mismatch would attach the
    // generation to the wrong chat.
    if (g.conversation.id != g.conversation_id) refuse();
    static constexpr std::string_view kStatuses[] = {"pending", "stopping", "complete", "failed", "cancelled", "awaitingAction"};
    if (std::find(std::begin(kStatuses), std::end(kStatuses), g.status) == std::end(kStatuses)) refuse();
    // More than 60000 is refused and the rest is clamped: 200 becomes 750, 60000 becomes 5000.
    // Without the member the default interval stays.
    if (auto const* poll = optional(o, "pollAfterMilliseconds"))
        g.poll_after_ms = std::clamp<std::uint32_t>(integer(*poll, 60000), 750, 5000);
    return g;
}

}  // namespace orvex::plugin::backend
