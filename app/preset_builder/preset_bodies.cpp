/*
 * Checks request arguments and writes them out as JSON text, throwing before a body is returned if
 * one of them is refused. The builders run the require helpers first and then list the members;
 * those that carry a prompt share check_prompt and binding_member. No state is kept, so equal
 * arguments give equal text, which PresetBuilderClient::select relies on when it compares bodies.
 * preset_prompt_fits stands apart as a yes-or-no test that measures a prompt in other units than
 * check_prompt does.
 */
#include "app/preset_builder/preset_bodies.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/json/json.hpp"
#include "engine/json/utf8.hpp"

namespace orvex::plugin::backend {

namespace {

using json::Object;
using json::Value;
namespace pb = preset_builder;

constexpr std::uint32_t kMaxRevision = 1000000;

[[noreturn]] void refuse_body() { throw std::runtime_error(std::string(kPresetDataError)); }

void require(bool condition) {
    if (!condition) refuse_body();
}

void require_id(std::string_view text) { require(pb::is_canonical_id(text)); }

// The same bounds serve revisions and versions. Zero is refused, so a PresetFxHandoffSource left
// at its defaults can't become a body.
void require_count(std::uint32_t n) { require(n >= 1 && n <= kMaxRevision); }

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto const first = text.find_first_not_of(space);
    // Blank text must leave here: substr with npos throws, and since preset_prompt_fits is
    // noexcept that would end the program.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Calls `each` with every code point's encoded length; false when the text is not UTF-8.
template <typename F>
bool for_each_code_point(std::string_view text, F&& each) {
    auto const* p = reinterpret_cast<unsigned char const*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        auto const n = json::detail::utf8_sequence_length(p + i, text.size() - i);
        if (n == 0) return false;
        // An early stop by `each` also gives true, because nothing malformed has been met so far;
        // the caller must keep its own verdict.
        if (!each(n)) return true;
        i += n;
    }
    return true;
}

void check_prompt(std::string_view prompt) {
    require(!prompt.empty() && prompt.size() <= 16000);
    std::size_t code_points = 0;
    // At code point 4001 the callback stops the walk, which still returns true, so the second
    // comparison is what refuses an overlong prompt. The first operand catches malformed UTF-8.
    require(for_each_code_point(prompt, [&](std::size_t) { return ++code_points <= 4000; }) && code_points <= 4000);
    require(!trimmed(prompt).empty());
    require(pb::is_printable(prompt, true));
}

// Checks the binding by writing it out and reading it back with parse_binding, whose result is
// dropped, so an outgoing binding meets the same rules as a parsed one. No binding becomes an
// explicit null rather than a missing member.
Value binding_member(std::optional<pb::Binding> const& binding) {
    if (!binding) return nullptr;
    Value member(Object{{"deviceProfileId", binding->device_profile_id},
                        {"manifestSha256", binding->manifest_sha256},
                        {"manifestVersion", binding->manifest_version},
                        {"profileSha256", binding->profile_sha256}});
    pb::parse_binding(json::stringify(member));
    return member;
}

}  // namespace

std::string preset_create_body(std::string_view request_id, std::string_view prompt,
                               std::optional<pb::Binding> const& binding, std::string_view kind) {
    require_id(request_id);
    require(kind == "chat" || kind == "create");
    check_prompt(prompt);
    return json::stringify(Object{{"binding", binding_member(binding)},
                                  {"kind", std::string(kind)},
                                  {"prompt", std::string(prompt)},
                                  {"requestId", std::string(request_id)}});
}

std::string preset_turn_body(std::string_view request_id, std::uint32_t expected_revision, std::string_view prompt,
                             std::optional<pb::Binding> const& binding, std::string_view kind,
                             std::string_view selected_option_id) {
    require_id(request_id);
    require_count(expected_revision);
    // Empty means that no option is selected and is sent as null.
    require(selected_option_id.empty() || pb::is_canonical_id(selected_option_id));
    require(kind == "refine" || kind == "alternatives" || kind == "chat");
    check_prompt(prompt);
    return json::stringify(Object{
        {"binding", binding_member(binding)},
        {"expectedRevision", expected_revision},
        {"kind", std::string(kind)},
        {"prompt", std::string(prompt)},
        {"requestId", std::string(request_id)},
        {"selectedOptionId", selected_option_id.empty() ? Value(nullptr) : Value(std::string(selected_option_id))}});
}

std::string preset_lifecycle_body(std::string_view request_id, std::uint32_t expected_revision) {
    require_id(request_id);
    require_count(expected_revision);
    return json::stringify(Object{{"expectedRevision", expected_revision}, {"requestId", std::string(request_id)}});
}

std::string preset_selection_body(std::string_view request_id, std::uint32_t expected_revision,
                                  std::string_view option_id, std::uint32_t version) {
    require_id(request_id);
    require_id(option_id);
    // Only zero is refused here; PresetBuilderClient::select, which rebuilds its body through this
    // function, applies an upper bound of 1000000 first.
    require(expected_revision != 0 && version != 0);
    return json::stringify(Object{{"expectedRevision", expected_revision},
                                  {"optionId", std::string(option_id)},
                                  {"requestId", std::string(request_id)},
                                  {"version", version}});
}

std::string preset_fx_handoff_body(PresetFxHandoffSource const& source, std::string_view request_id) {
    // The conversation id isn't part of the body. It is checked because claim_fx_handoff puts it
    // into the request path after this call.
    require_id(source.conversation_id);
    require_id(source.handoff_id);
    require_id(request_id);
    require_count(source.expected_revision);
    require_count(source.version);
    return json::stringify(Object{{"choice", "accept"},
                                  {"expectedRevision", source.expected_revision},
                                  {"handoffId", source.handoff_id},
                                  {"requestId", std::string(request_id)},
                                  {"version", source.version}});
}

std::string preset_resume_body(PresetConversation const& conversation, std::string_view request_id,
                               std::string_view choice) {
    require_id(conversation.id);
    require_id(request_id);
    // Has to come before the body is built, since `pending_action` is dereferenced there without
    // another test.
    require(conversation.pending_action.has_value());
    require(choice == "connected" || choice == "libraryOnly" || choice == "cancel");
    Object body{{"choice", std::string(choice)},
                {"expectedRevision", conversation.revision},
                {"pendingActionId", conversation.pending_action->id},
                {"requestId", std::string(request_id)}};
    // A cancel leaves the fingerprint out, and so does an action that has none; the member is then
    // missing, not empty.
    if (choice != "cancel" && !conversation.pending_action->current_fingerprint.empty())
        body.emplace("currentFingerprint", conversation.pending_action->current_fingerprint);
    return json::stringify(body);
}

std::string preset_feedback_body(std::string_view request_id, std::uint32_t expected_revision,
                                 std::string_view option_id, std::uint32_t version, bool negative) {
    require_id(request_id);
    require_id(option_id);
    require_count(expected_revision);
    require_count(version);
    return json::stringify(Object{{"expectedRevision", expected_revision},
                                  {"isNegative", negative},
                                  {"optionId", std::string(option_id)},
                                  {"requestId", std::string(request_id)},
                                  {"version", version}});
}

bool preset_prompt_fits(std::string_view prompt, std::uint32_t limit) noexcept {
    if (prompt.size() > 16000) return false;
    auto const text = trimmed(prompt);
    if (text.empty()) return false;
    // The caller's limit can lower the cap but not raise it: 5000 still gives 4000, and 0 makes
    // the first character fail.
    std::size_t const cap = std::min<std::uint32_t>(limit, 4000);
    std::size_t units = 0;
    bool fits = true;
    bool const decoded = for_each_code_point(text, [&](std::size_t bytes) {
        // Counts UTF-16 code units, where a four-byte UTF-8 sequence takes a surrogate pair: `ab`
        // plus one such emoji is 2 + 2 = 4. check_prompt counts code points, so 2001 of these
        // emoji are 2001 there but 4002 here, which doesn't fit.
        units += bytes == 4 ? 2 : 1;
        fits = units <= cap;
        return fits;
    });
    return decoded && fits;
}

}  // namespace orvex::plugin::backend
