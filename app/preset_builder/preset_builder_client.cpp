/*
 * Sends preset builder requests for a customer session and returns a reply only once it matches
 * what was asked. The client's methods check their arguments, pass a path and body through read,
 * parse the text that comes back and, where the request names an id or revision, mostly compare it
 * with the reply. read is the one place that touches the account's token and the network, and it
 * tests the session before and after both. The client holds nothing but the shared account, so the
 * caller carries revisions and request ids from one call to the next. Refusals made here throw
 * kPresetDataError, while transport failures pass through.
 */
#include "app/preset_builder/preset_builder_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <stdexcept>

#include "app/backend/auth.hpp"
#include "app/backend/errors.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {

namespace {

using json::Object;
using json::Value;
namespace pb = preset_builder;

constexpr std::size_t kMaxBody = 131072;
constexpr std::uint64_t kMaxReply = 2097152;
constexpr std::size_t kMaxSelectionBody = 65536;

[[noreturn]] void refuse() { throw std::runtime_error(std::string(kPresetDataError)); }

void require(bool condition) {
    if (!condition) refuse();
}

void require_id(std::string_view id) { require(pb::is_canonical_id(id)); }

Value const& member(Object const& o, char const* key) {
    auto const found = o.find(key);
    if (found == o.end()) refuse();
    return found->second;
}

// The bound is tested before the cast, so the conversion can't overflow. Zero is accepted; a
// caller that needs more tests for it, as claim_fx_handoff does with the draft id.
std::uint32_t integer(Value const& v, std::uint32_t bound) {
    require(v.isNumber() && v.hasCanonicalUnsignedIntegerSyntax() && v.asNumber() <= bound);
    return static_cast<std::uint32_t>(v.asNumber());
}

std::string const& string_of(Value const& v) {
    require(v.isString());
    return v.asString();
}

Object const& object_of(Value const& v) {
    require(v.isObject());
    return v.asObject();
}

std::string lower_trimmed(std::string text) {
    // The C character functions are undefined for negative values, which a plain char can hold for
    // UTF-8 bytes, hence the unsigned char parameter here and in the transform.
    auto const space = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
    // base() turns the reverse iterator into the position just past the last character to keep.
    // Blank text is already empty after the line above.
    text.erase(std::find_if_not(text.rbegin(), text.rend(), space).base(), text.end());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Wipes the secrets of a request on every way out.
struct WipedRequest {
    Request request;
    ~WipedRequest() {
        clear_secret(request.bearer);
        clear_secret(request.body);
    }
};

}  // namespace

// Draws 16 random bytes, four from each word of the device, and writes them as a version 4 UUID.
// The masks fix the version and variant bits: 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
// Hyphens go in before bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and 23, where
// is_canonical_id expects them.
std::string random_request_id() {
    std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        auto const word = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += hex[bytes[i] >> 4];
        id += hex[bytes[i] & 0x0F];
    }
    return pb::is_canonical_id(id) ? id : random_request_id();
}

PresetBuilderClient::PresetBuilderClient(std::shared_ptr<CustomerAccount> account) : account_(std::move(account)) {
    require(account_ != nullptr);
}

// Throws when the caller has cancelled or `session` is no longer the account's current one; both
// give the same error, so the caller can't tell them apart by it.
void PresetBuilderClient::active(CustomerSession const& session, CancelFlag const& cancel) const {
    require(!cancelled(cancel) && account_->session_is_current(session));
}

// Checks the body, takes a session snapshot, sends the request with its token and returns the raw
// reply text. `asynchronous` does two things: it sets prefer_async on the request and allows the
// body's binding to be null. An empty body skips the JSON checks; any other must parse as an
// object.
std::string PresetBuilderClient::read(CustomerSession const& session, Resource kind, std::string const& path,
                                      std::string body, bool asynchronous, CancelFlag const& cancel) const {
    WipedRequest wiped;
    // The body moves into the wiped holder before the first check, so a refusal clears it as well.
    wiped.request.body = std::move(body);
    require(wiped.request.body.size() <= kMaxBody);
    active(session, cancel);
    if (!wiped.request.body.empty()) {
        auto const parsed = json::parse(wiped.request.body, 12);
        auto const& o = object_of(parsed);
        if (auto const b = o.find("binding"); b != o.end()) {
            if (b->second.isNull()) {
                // submit and resume are the callers that pass true here, so a null binding in the
                // body of any other request is refused.
                require(asynchronous);
            } else {
                // A binding can be well formed and still name another profile, so the profile is
                // compared as well.
                require(pb::parse_binding(json::stringify(b->second)).device_profile_id == pb::kPlanningTargetId);
            }
        }
    }
    CustomerSession snapshot = account_->session_snapshot(cancel);
    // The session may have changed while the snapshot was being taken, so it is tested again
    // before the token goes out.
    active(session, cancel);

    // Must stay a reference: the WipedRequest destructor clears this object, and a copy would keep
    // the token and body.
    auto& request = wiped.request;
    request.resource = kind;
    request.url = cloud_settings()->api_base + "/api/preset-builder" + path;
    request.max_bytes = kMaxReply;
    request.bearer = snapshot.access_token;
    request.cancel = cancel;
    request.planning_target = std::string(kPlanningTargetProfile);
    request.prefer_async = asynchronous;
    std::vector<std::uint8_t> reply;
    try {
        reply = fetch_checked(account_->fetch, request);
    } catch (HttpFailure const& failure) {
        // Hands over the snapshot whose token was refused, not whichever session is current by
        // now. The failure still goes on to the caller.
        if (failure.status == 401) account_->reject_if_current(snapshot);
        throw;
    }
    // A reply that arrives after a cancel or a change of session is dropped here, although the
    // service may already have carried out a write.
    active(session, cancel);
    return std::string(reply.begin(), reply.end());
}

PresetCapabilities PresetBuilderClient::capabilities(CustomerSession const& session, CancelFlag const& cancel) const {
    auto caps = parse_preset_capabilities(read(session, Resource::preset_builder_read, "/capabilities", {}, false, cancel));
    if (!caps.planning_runtime.empty()) {
        auto const runtime = json::parse(caps.planning_runtime, 32);
        // `user` refers into `runtime`, so the parsed JSON has to stay alive through the
        // comparison below.
        auto const& user = string_of(member(object_of(member(object_of(runtime), "manifest")), "userId"));
        require(user.size() <= 320 && pb::is_printable(user, false));
        auto const email = lower_trimmed(account_->view().email);
        // Only the account's email is trimmed and lower-cased, so a manifest id with a capital
        // letter or an outer space doesn't match. The empty test keeps an account without an email
        // from matching an empty id.
        require(!email.empty() && user == email);
    }
    active(session, cancel);
    return caps;
}

PresetConversationPage PresetBuilderClient::list(CustomerSession const& session, CancelFlag const& cancel,
                                                 std::string_view cursor) const {
    // Digits need no escaping in the query string. An empty cursor passes and leaves the parameter
    // out.
    require(cursor.size() <= 8 && std::all_of(cursor.begin(), cursor.end(), [](char c) { return c >= '0' && c <= '9'; }));
    std::string path = "/conversations?pageSize=20";
    if (!cursor.empty()) path += "&cursor=" + std::string(cursor);
    return parse_preset_conversations(read(session, Resource::preset_builder_read, path, {}, false, cancel));
}

PresetConversation PresetBuilderClient::get(CustomerSession const& session, std::string_view conversation_id,
                                            CancelFlag const& cancel) const {
    // A canonical id holds only hex digits and hyphens, so after this check it can go into the
    // path unescaped.
    require_id(conversation_id);
    auto conversation = parse_preset_conversation(
        read(session, Resource::preset_builder_read, "/conversations/" + std::string(conversation_id), {}, false, cancel));
    require(conversation.id == conversation_id);
    return conversation;
}

PresetGeneration PresetBuilderClient::submit(CustomerSession const& session, std::string_view conversation_id,
                                             std::string body, CancelFlag const& cancel) const {
    // An empty id starts a new conversation; a canonical one adds a turn to that conversation.
    require(conversation_id.empty() || pb::is_canonical_id(conversation_id));
    std::string const path =
        conversation_id.empty() ? "/conversations" : "/conversations/" + std::string(conversation_id) + "/turns";
    return parse_preset_generation(read(session, Resource::preset_builder_write, path, std::move(body), true, cancel));
}

PresetGeneration PresetBuilderClient::poll(CustomerSession const& session, std::string_view request_id,
                                           CancelFlag const& cancel) const {
    require_id(request_id);
    auto generation = parse_preset_generation(
        read(session, Resource::preset_builder_read, "/requests/" + std::string(request_id), {}, false, cancel));
    require(generation.request_id == request_id);
    return generation;
}

PresetGeneration PresetBuilderClient::stop(CustomerSession const& session, std::string_view request_id,
                                           CancelFlag const& cancel) const {
    require_id(request_id);
    auto generation = parse_preset_generation(read(session, Resource::preset_builder_write,
                                                   "/requests/" + std::string(request_id) + "/stop", "{}", false, cancel));
    require(generation.request_id == request_id);
    return generation;
}

PresetConversation PresetBuilderClient::select(CustomerSession const& session, std::string_view conversation_id,
                                               std::string body, CancelFlag const& cancel, bool accept_newer) const {
    require_id(conversation_id);
    require(body.size() <= kMaxSelectionBody);
    auto const parsed = json::parse(body, 4);
    auto const& o = object_of(parsed);
    auto const expected = integer(member(o, "expectedRevision"), 1000000);
    auto const version = integer(member(o, "version"), 1000000);
    auto const option_id = string_of(member(o, "optionId"));
    // Rebuilds the body from the members just read and demands the same bytes, so an extra member,
    // another member order or added spaces are refused. Bodies should therefore come from
    // preset_selection_body.
    require(preset_selection_body(string_of(member(o, "requestId")), expected, option_id, version) == body);
    auto conversation = parse_preset_conversation(read(session, Resource::preset_builder_write,
                                                       "/conversations/" + std::string(conversation_id) + "/selection",
                                                       std::move(body), false, cancel));
    require(conversation.id == conversation_id);
    // With expected revision 7 the reply must be at revision 8 and show the chosen option and
    // version. If `accept_newer` is set, revision 9 or later is returned without comparing the
    // selection, since later changes may have replaced it; revision 7 is refused either way.
    if (accept_newer && conversation.revision > expected + 1) return conversation;
    require(conversation.revision == expected + 1 && conversation.selected_option_id == option_id &&
            conversation.selected_version == version);
    return conversation;
}

PresetConversation PresetBuilderClient::feedback(CustomerSession const& session, PresetConversation const& conversation,
                                                 std::string_view option_id, std::uint32_t version, bool negative,
                                                 CancelFlag const& cancel) const {
    require_id(conversation.id);
    require_id(option_id);
    require(conversation.revision >= 1 && conversation.revision <= 1000000 && version >= 1 && version <= 1000000);
    // A new request id is drawn on each call, so calling again after a failure doesn't repeat the
    // earlier request's id.
    auto body = preset_feedback_body(random_request_id(), conversation.revision, option_id, version, negative);
    auto reply = parse_preset_conversation(read(session, Resource::preset_builder_write,
                                                "/conversations/" + conversation.id + "/feedback", std::move(body), false,
                                                cancel));
    require(reply.id == conversation.id && reply.revision == conversation.revision + 1);
    // Comparing optionals also refuses a reply without recorded feedback: an empty optional isn't
    // equal to one that holds false.
    require(reply.negative_feedback(option_id, version) == std::optional<bool>(negative));
    return reply;
}

PresetConversation PresetBuilderClient::continue_chat(CustomerSession const& session, std::string_view conversation_id,
                                                      std::string body, CancelFlag const& cancel) const {
    require_id(conversation_id);
    auto const text = read(session, Resource::preset_builder_write,
                           "/conversations/" + std::string(conversation_id) + "/continue", std::move(body), false, cancel);
    if (text.size() > kMaxReply) refuse();
    auto const root = json::parse(text, 32);
    auto const& from = string_of(member(object_of(root), "continuedFromConversationId"));
    require(pb::is_canonical_id(from) && from == conversation_id);
    auto conversation = read_preset_conversation(root);
    // Continuing has to give a different conversation that names the old one as its source; the
    // old one sent back is refused.
    require(conversation.id != conversation_id);
    return conversation;
}

PresetFxHandoffClaim PresetBuilderClient::claim_fx_handoff(CustomerSession const& session,
                                                           PresetFxHandoffSource const& source,
                                                           std::string_view request_id, CancelFlag const& cancel) const {
    auto body = preset_fx_handoff_body(source, request_id);
    auto const text = read(session, Resource::preset_builder_write,
                           "/conversations/" + source.conversation_id + "/fx-handoff", std::move(body), false, cancel);
    if (text.size() > kMaxReply) refuse();
    auto const root = json::parse(text, 32);
    auto const& o = object_of(root);
    auto const& handoff = string_of(member(o, "handoffId"));
    require(pb::is_canonical_id(handoff) && handoff == source.handoff_id);
    PresetFxHandoffClaim claim;
    claim.draft_id = integer(member(o, "draftId"), 2147483647);
    auto const& granted = member(o, "autoStartGranted");
    require(granted.isBool());
    claim.auto_start_granted = granted.asBool();
    claim.prompt = string_of(member(o, "prompt"));
    require(claim.prompt.size() <= 16000 && pb::is_printable(claim.prompt, true));
    auto const& conversation = member(o, "conversation");
    claim.conversation = read_preset_conversation(conversation);
    require(claim.draft_id != 0 && claim.conversation.id == source.conversation_id);
    // With expected revision 5, a granted auto-start must come back at exactly 6, while a claim
    // without it may show 5 or anything later.
    require(claim.auto_start_granted ? claim.conversation.revision == source.expected_revision + 1
                                     : claim.conversation.revision >= source.expected_revision);
    auto const& versions = member(object_of(conversation), "versions");
    require(versions.isArray() && versions.asArray().size() <= 128);
    for (auto const& entry : versions.asArray()) {
        auto const& v = object_of(entry);
        // The first entry with the source version decides: its handoff record must agree with the
        // top-level draft id and prompt. If no entry has that version, the loop runs out and the
        // reply is refused.
        if (integer(member(v, "version"), 1000000) != source.version) continue;
        auto const& h = object_of(member(v, "fxBuilderHandoff"));
        require(string_of(member(h, "id")) == source.handoff_id);
        require(integer(member(h, "sourceVersion"), 1000000) == source.version);
        require(integer(member(h, "draftId"), 2147483647) == claim.draft_id);
        require(string_of(member(h, "status")) == "claimed");
        require(string_of(member(h, "prompt")) == claim.prompt);
        return claim;
    }
    refuse();
}

void PresetBuilderClient::delete_chat(CustomerSession const& session, std::string_view conversation_id,
                                      std::string body, CancelFlag const& cancel) const {
    require_id(conversation_id);
    auto const sent = json::parse(body, 4);
    // Taken from the body before it is moved into the request. The reply's revision only has to be
    // higher, not exactly one more.
    auto const expected = integer(member(object_of(sent), "expectedRevision"), 1000000);
    auto const text = read(session, Resource::preset_builder_write,
                           "/conversations/" + std::string(conversation_id) + "/delete", std::move(body), false, cancel);
    auto const root = json::parse(text, 4);
    auto const& o = object_of(root);
    auto const& id = string_of(member(o, "conversationId"));
    require(pb::is_canonical_id(id) && id == conversation_id);
    auto const& deleted = member(o, "deleted");
    require(deleted.isBool() && deleted.asBool());
    require(integer(member(o, "revision"), 1000000) > expected);
}

PresetGeneration PresetBuilderClient::resume(CustomerSession const& session, std::string_view conversation_id,
                                             std::string body, CancelFlag const& cancel) const {
    require_id(conversation_id);
    // Sent as asynchronous, as in submit; the generation returned carries the request id that poll
    // and stop take.
    return parse_preset_generation(read(session, Resource::preset_builder_write,
                                        "/conversations/" + std::string(conversation_id) + "/resume", std::move(body),
                                        true, cancel));
}

}  // namespace orvex::plugin::backend
