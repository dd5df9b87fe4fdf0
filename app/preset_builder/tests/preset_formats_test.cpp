// Replies of the preset builder service: capabilities, conversations, chat-list pages and
// generations, each rule refused once, the derived pedal summaries and the queries.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "app/preset_builder/preset_formats.hpp"
#include "app/preset_builder/tests/preset_fixtures.hpp"

namespace orvex::plugin::backend {
namespace {

using namespace preset_builder::testing;
namespace pb = preset_builder;

using Change = std::function<void(Value&)>;

// "" when accepted, else the error text.
template <typename Parse>
std::string outcome(Parse parse, Value const& doc) {
    try {
        parse(json::stringify(doc));
    } catch (std::exception const& e) {
        return e.what();
    }
    return {};
}

struct Case {
    char const* name;
    Change change;
    std::string expected;  // "" accepted
};

std::string const kData(kPresetDataError);
std::string const kPlan(pb::kPlanError);
std::string const kBinding(pb::kBindingError);

template <typename Parse>
void run(Parse parse, Value const& base, std::initializer_list<Case> cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = base;
        c.change(doc);
        EXPECT_EQ(outcome(parse, doc), c.expected);
    }
}

TEST(PresetCapabilitiesReply, reads_limits_and_the_planning_runtime) {
    auto const caps = parse_preset_capabilities(json::stringify(capabilities_json()));
    EXPECT_TRUE(caps.enabled);
    EXPECT_TRUE(caps.supports_async_requests);
    EXPECT_EQ(caps.availability, "available");
    EXPECT_EQ(caps.max_prompt_characters, 2000u);
    EXPECT_EQ(caps.options_per_version, 3u);
    EXPECT_EQ(caps.timeout_seconds, 60u);
    EXPECT_EQ(caps.binding, binding_value());
    EXPECT_EQ(caps.planning_runtime, json::stringify(planning_runtime_json()));
    EXPECT_TRUE(caps.can_plan());
    EXPECT_FALSE(caps.lacks_async_generation());
}

TEST(PresetCapabilitiesReply, applies_each_rule) {
    auto const limit = [](char const* key, Value v) { return [=](Value& d) { at(d, std::string("limits/") + key) = v; }; };
    run(parse_preset_capabilities, capabilities_json(), {
        {"prompt limit 8000 kept as 4000", [](Value& d) {
             at(d, "limits/maxPromptCharacters") = 8000;
             if (parse_preset_capabilities(json::stringify(d)).max_prompt_characters != 4000) d = nullptr;
         }, ""},
        {"prompt limit 8001", limit("maxPromptCharacters", 8001), kData},
        {"prompt limit 0", limit("maxPromptCharacters", 0), kData},
        {"four options", limit("optionsPerVersion", 4), kData},
        {"no options", limit("optionsPerVersion", 0), kData},
        {"request time-out 181", limit("requestTimeoutSeconds", 181), kData},
        {"request time-out 4", limit("requestTimeoutSeconds", 4), kData},
        {"workflow time-out replaces", [](Value& d) {
             at(d, "limits/requestTimeoutSeconds") = 180;
             at(d, "workflowTimeoutSeconds") = 600;
             if (parse_preset_capabilities(json::stringify(d)).timeout_seconds != 600) d = nullptr;
         }, ""},
        {"workflow time-out 4", [](Value& d) { at(d, "workflowTimeoutSeconds") = 4; }, kData},
        {"workflow time-out 601", [](Value& d) { at(d, "workflowTimeoutSeconds") = 601; }, kData},
        {"schema version 2", [](Value& d) { at(d, "schemaVersion") = 2; }, kData},
        {"availability of 65 bytes", [](Value& d) { at(d, "availability") = std::string(65, 'a'); }, kData},
        {"target missing from the list", [](Value& d) { at(d, "planningTargets") = Array{Object{{"id", "other"}}}; }, kData},
        {"no target list", [](Value& d) { erase(d, "planningTargets"); }, kData},
        {"repeated target", [](Value& d) { at(d, "planningTargets/1") = at(d, "planningTargets/0"); }, kData},
        {"seventeen targets", [](Value& d) {
             Array list{Object{{"id", std::string(pb::kPlanningTargetId)}}};
             for (int i = 0; i < 16; ++i) list.push_back(Object{{"id", "t" + std::to_string(i)}});
             at(d, "planningTargets") = list;
         }, kData},
        {"binding for another profile", [](Value& d) { at(d, "binding/deviceProfileId") = "other"; at(d, "planningRuntime/binding/deviceProfileId") = "other"; }, kData},
        {"bad binding", [](Value& d) { at(d, "binding/manifestSha256") = "x"; }, kBinding},
        {"runtime without binding", [](Value& d) { erase(d, "binding"); }, kData},
        {"available without runtime", [](Value& d) { erase(d, "planningRuntime"); }, kData},
        {"unavailable without runtime or binding", [](Value& d) {
             erase(d, "planningRuntime");
             erase(d, "binding");
             at(d, "availability") = "maintenance";
         }, ""},
        {"runtime binding differs", [](Value& d) { at(d, "planningRuntime/binding/profileSha256") = hex64('3'); }, kData},
        {"runtime target differs", [](Value& d) { at(d, "planningRuntime/planningTargetProfileId") = "x"; }, kData},
        {"runtime profile id differs", [](Value& d) { at(d, "planningRuntime/profile/id") = "x"; }, kData},
        {"runtime device id differs", [](Value& d) { at(d, "planningRuntime/profile/deviceId") = std::string(pb::kPlanningTargetId); }, kData},
        {"customer approval with device context", [](Value& d) { at(d, "planningRuntime/customerApproval/deviceContext") = Object{}; }, kData},
        {"customer approval with null device context", [](Value& d) { at(d, "planningRuntime/customerApproval/deviceContext") = nullptr; }, ""},
        {"runtime manifest version differs", [](Value& d) { at(d, "planningRuntime/manifest/version") = "manifest-8"; }, kData},
        {"unknown member", [](Value& d) { at(d, "future") = Array{}; }, ""},
    });
}

TEST(PresetConversationReply, reads_a_conversation_with_its_versions) {
    auto doc = conversation_json(2, 3);
    at(doc, "selectedOptionId") = uid(8 + 1, 'e');
    at(doc, "selectedVersion") = 2;
    at(doc, "feedback") = Array{Object{{"isNegative", false}, {"optionId", uid(4, 'e')}, {"version", 1}}};
    at(doc, "pendingAction") = Object{{"id", uid(5)}, {"originalRequestId", uid(2, 'f')}, {"type", "connectDevice"}, {"version", 2}, {"currentFingerprint", "fp"}};
    at(doc, "versions/1/fxBuilderHandoff") = Object{{"id", uid(6)}, {"prompt", "Build a fuzz\nwith gate"}};
    at(doc, "versions/1/issues") = Array{Object{{"code", "other"}}, Object{{"code", "insufficientAssets"}}, 5};
    at(doc, "versions/1/stopRequestedAtUtc") = "2026-01-01T00:00:00Z";
    at(doc, "versions/1/continuationRequestIds") = Array{uid(7)};
    at(doc, "unread") = "kept";
    auto const c = parse_preset_conversation(json::stringify(doc));
    EXPECT_EQ(c.id, uid(1, '0'));
    EXPECT_EQ(c.revision, 3u);
    EXPECT_EQ(c.selected_version, 2u);
    EXPECT_EQ(c.json, json::stringify(doc));
    ASSERT_EQ(c.versions.size(), 2u);
    auto const& v = c.versions[1];
    EXPECT_EQ(v.options.size(), 3u);
    EXPECT_TRUE(v.insufficient_assets);
    EXPECT_TRUE(v.stop_requested);
    EXPECT_EQ(v.fx_handoff_id, uid(6));
    EXPECT_EQ(v.fx_handoff_prompt, "Build a fuzz\nwith gate");
    EXPECT_EQ(v.continuation_request_ids, std::vector<std::string>{uid(7)});
    EXPECT_EQ(v.resolved_runtime, json::stringify(resolved_runtime_json()));
    EXPECT_EQ(v.options[0].explanation, "Because");
    ASSERT_TRUE(c.pending_action.has_value());
    EXPECT_EQ(c.pending_action->current_fingerprint, "fp");
    EXPECT_EQ(c.pending_action->connection_state, "");
    EXPECT_EQ(c.negative_feedback(uid(4, 'e'), 1), std::optional<bool>(false));
    EXPECT_EQ(c.negative_feedback(uid(4, 'e'), 2), std::nullopt);
    EXPECT_EQ(c.negative_feedback(uid(5, 'e'), 1), std::nullopt);
}

TEST(PresetConversationReply, applies_each_rule) {
    auto const msg = [](std::uint32_t n) { return Object{{"content", "x"}, {"id", uid(n, '9')}, {"role", "assistant"}, {"version", 1}}; };
    run(parse_preset_conversation, conversation_json(1, 2), {
        {"upper-case id", [](Value& d) { at(d, "id") = "0000000A-1111-4222-8333-000000000001"; }, kData},
        {"nil id", [](Value& d) { at(d, "id") = "00000000-0000-0000-0000-000000000000"; }, kData},
        {"revision 0", [](Value& d) { at(d, "revision") = 0; }, kData},
        {"revision 1000001", [](Value& d) { at(d, "revision") = 1000001; }, kData},
        {"title of 513 bytes", [](Value& d) { at(d, "title") = std::string(513, 't'); }, kData},
        {"missing messages", [](Value& d) { erase(d, "messages"); }, kData},
        {"option without version", [](Value& d) { at(d, "selectedOptionId") = uid(4, 'e'); }, kData},
        {"version without option", [](Value& d) { at(d, "selectedVersion") = 1; }, kData},
        {"selected version 0 without option", [](Value& d) { at(d, "selectedVersion") = 0; }, ""},
        {"selected option missing from its version", [](Value& d) { at(d, "selectedOptionId") = uid(9, 'e'); at(d, "selectedVersion") = 1; }, kData},
        {"selected option present", [](Value& d) { at(d, "selectedOptionId") = uid(5, 'e'); at(d, "selectedVersion") = 1; }, ""},
        {"role tool", [](Value& d) { at(d, "messages/0/role") = "tool"; }, kData},
        {"repeated message id", [](Value& d) { at(d, "messages/1") = at(d, "messages/0"); }, kData},
        {"message content with line breaks", [](Value& d) { at(d, "messages/0/content") = "a\r\n\tb"; }, ""},
        {"message content with BEL", [](Value& d) { at(d, "messages/0/content") = "a\x07"; }, kData},
        {"513 messages", [&](Value& d) { Array l; for (std::uint32_t i = 1; i <= 513; ++i) l.push_back(msg(i)); at(d, "messages") = l; }, kData},
        {"512 messages", [&](Value& d) { Array l; for (std::uint32_t i = 1; i <= 512; ++i) l.push_back(msg(i)); at(d, "messages") = l; }, ""},
        {"129 versions", [](Value& d) { Array l; for (std::uint32_t i = 1; i <= 129; ++i) l.push_back(version_json(i, 0)); at(d, "versions") = l; }, kData},
        {"128 versions", [](Value& d) { Array l; for (std::uint32_t i = 1; i <= 128; ++i) l.push_back(version_json(i, 0)); at(d, "versions") = l; }, ""},
        {"repeated version number", [](Value& d) { at(d, "versions/1") = version_json(1, 0); }, kData},
        {"version 0", [](Value& d) { at(d, "versions/0/version") = 0; }, kData},
        {"four options", [](Value& d) { at(d, "versions/0") = version_json(1, 4); }, kData},
        {"repeated option id", [](Value& d) { at(d, "versions/0/options/1/optionId") = uid(4, 'e'); }, kData},
        {"plan refused", [](Value& d) { at(d, "versions/0/options/0/plan/chain") = Array{}; }, kPlan},
        {"binding refused", [](Value& d) { at(d, "versions/0/binding/profileSha256") = "z"; }, kBinding},
        {"plan for another manifest", [](Value& d) { at(d, "versions/0/options/0/plan/manifestVersion") = "manifest-6"; }, kData},
        {"plan for another profile", [](Value& d) { at(d, "versions/0/options/0/plan/requirements/deviceProfileId") = "other"; }, kData},
        {"plan without a binding to match", [](Value& d) { erase(d, "versions/0/binding"); at(d, "versions/0/options/0/plan/manifestVersion") = "manifest-6"; }, ""},
        {"status of 65 bytes", [](Value& d) { at(d, "versions/0/status") = std::string(65, 's'); }, kData},
        {"continuation id in upper case", [](Value& d) { at(d, "versions/0/continuationRequestIds") = Array{"A" + uid(1).substr(1)}; }, kData},
        {"issue that is no object", [](Value& d) { at(d, "versions/0/issues") = Array{1}; }, kData},
        {"issue scan ends at the first hit", [](Value& d) { at(d, "versions/0/issues") = Array{Object{{"code", "insufficientAssets"}}, 1}; }, ""},
        {"129 issues", [](Value& d) { at(d, "versions/0/issues") = Array(129, Object{}); }, kData},
        {"hand-off without prompt", [](Value& d) { at(d, "versions/0/fxBuilderHandoff") = Object{{"id", uid(3)}}; }, kData},
        {"hand-off prompt of 16001 bytes", [](Value& d) { at(d, "versions/0/fxBuilderHandoff") = Object{{"id", uid(3)}, {"prompt", std::string(16001, 'p')}}; }, kData},
        {"resolved runtime that is no object", [](Value& d) { at(d, "versions/0/resolvedRuntime") = Array{}; }, kData},
        {"resolved runtime without assets", [](Value& d) { erase(d, "versions/0/resolvedRuntime/manifest/assets"); }, ""},
        {"option without validation", [](Value& d) { erase(d, "versions/0/options/0/validation"); }, kData},
        {"external cabinet as text", [](Value& d) { at(d, "versions/0/options/0/externalCabinet") = "yes"; }, kData},
        {"repeated feedback", [](Value& d) {
             Value f = Object{{"isNegative", true}, {"optionId", uid(4, 'e')}, {"version", 1}};
             at(d, "feedback") = Array{f, f};
         }, kData},
        {"feedback for version 0", [](Value& d) { at(d, "feedback") = Array{Object{{"isNegative", true}, {"optionId", uid(4, 'e')}, {"version", 0}}}; }, kData},
        {"385 feedback records", [](Value& d) {
             Array l;
             for (std::uint32_t i = 1; i <= 385; ++i) l.push_back(Object{{"isNegative", true}, {"optionId", uid(i, 'e')}, {"version", 1}});
             at(d, "feedback") = l;
         }, kData},
        {"pending action without type", [](Value& d) { at(d, "pendingAction") = Object{{"id", uid(5)}, {"originalRequestId", uid(2)}, {"version", 0}}; }, kData},
        {"pending fingerprint of 129 bytes", [](Value& d) {
             at(d, "pendingAction") = Object{{"id", uid(5)}, {"originalRequestId", uid(2)}, {"type", "t"}, {"version", 0}, {"currentFingerprint", std::string(129, 'f')}};
         }, kData},
        {"null optional members", [](Value& d) { at(d, "feedback") = nullptr; at(d, "pendingAction") = nullptr; at(d, "selectedOptionId") = nullptr; }, ""},
    });
}

TEST(PresetConversationReply, bounds_the_reply) {
    auto text = json::stringify(conversation_json());
    text.resize(2097152, ' ');
    EXPECT_NO_THROW(parse_preset_conversation(text));
    text.push_back(' ');
    EXPECT_THROW(parse_preset_conversation(text), std::runtime_error);
    EXPECT_THROW(parse_preset_conversation(respelled(conversation_json(), "\"revision\":3", "\"revision\":3.0")), std::runtime_error);
    std::string deep = "{\"schemaVersion\":1,\"x\":" + std::string(33, '[') + std::string(33, ']') + "}";
    EXPECT_THROW(parse_preset_conversation(deep), json::ParseError);
}

TEST(PresetConversationReply, summarises_each_pedal) {
    struct Summary {
        char const* name;
        Change change;
        char const* summary;
    } const cases[] = {
        {"named pedals", [](Value&) {}, "Drive\nAmp"},
        {"model and bypass", [](Value& d) {
             at(d, "versions/0/options/0/plan/chain/1/nam") = model_json("full-rig");
             at(d, "versions/0/options/0/plan/chain/0/enabled") = false;
         }, "Drive (bypassed)\nAmp (NAM amp and cabinet)"},
        {"pedal missing from the table", [](Value& d) { at(d, "versions/0/resolvedRuntime/manifest/assets/1/version") = "2.0.0"; }, "Drive\nEffect"},
        {"unnamed model pedal", [](Value& d) {
             at(d, "versions/0/resolvedRuntime/manifest/assets/1/name") = "";
             at(d, "versions/0/options/0/plan/chain/1/nam") = model_json("cab", "ir-wav-1024");
         }, "Drive\nCabinet IR"},
        {"unreadable table", [](Value& d) { at(d, "versions/0/resolvedRuntime/manifest/assets/0/name") = 5; }, "Effect\nEffect"},
        {"first name wins", [](Value& d) {
             at(d, "versions/0/resolvedRuntime/manifest/assets").asArray().push_back(
                 Object{{"assetId", uid(1, 'b')}, {"name", "Later"}, {"version", "1.0.0"}});
         }, "Drive\nAmp"},
        {"no runtime", [](Value& d) { erase(d, "versions/0/resolvedRuntime"); }, "Effect\nEffect"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = conversation_json();
        c.change(doc);
        auto const conversation = parse_preset_conversation(json::stringify(doc));
        EXPECT_EQ(conversation.versions[0].options[0].pedal_summary, c.summary);
    }
}

TEST(PresetConversationReply, explanation_prefers_the_final_one) {
    auto doc = conversation_json();
    at(doc, "versions/0/options/0/finalExplanation") = "Final";
    EXPECT_EQ(parse_preset_conversation(json::stringify(doc)).versions[0].options[0].explanation, "Final");
    at(doc, "versions/0/options/0/finalExplanation") = "";
    EXPECT_EQ(parse_preset_conversation(json::stringify(doc)).versions[0].options[0].explanation, "Because");
}

TEST(PresetConversationsPage, reads_items_and_cursors) {
    auto const item = [](std::uint32_t n) { return Object{{"id", uid(n)}, {"revision", 1}, {"title", "Chat"}}; };
    Value page = Object{{"items", Array{item(1), item(2)}}, {"nextCursor", "40"}};
    auto const parsed = parse_preset_conversations(json::stringify(page));
    ASSERT_EQ(parsed.items.size(), 2u);
    EXPECT_EQ(parsed.items[1].id, uid(2));
    EXPECT_EQ(parsed.next_cursor, "40");
    run(parse_preset_conversations, page, {
        {"no cursor", [](Value& d) { erase(d, "nextCursor"); }, ""},
        {"empty cursor", [](Value& d) { at(d, "nextCursor") = ""; }, ""},
        {"cursor 12a", [](Value& d) { at(d, "nextCursor") = "12a"; }, kData},
        {"cursor of nine digits", [](Value& d) { at(d, "nextCursor") = "123456789"; }, kData},
        {"twenty items", [&](Value& d) { Array l; for (std::uint32_t i = 1; i <= 20; ++i) l.push_back(item(i)); at(d, "items") = l; }, ""},
        {"twenty-one items", [&](Value& d) { Array l; for (std::uint32_t i = 1; i <= 21; ++i) l.push_back(item(i)); at(d, "items") = l; }, kData},
        {"repeated item", [&](Value& d) { at(d, "items/1") = item(1); }, kData},
        {"revision 0", [](Value& d) { at(d, "items/0/revision") = 0; }, kData},
    });
    EXPECT_THROW(parse_preset_conversations("{\"items\":[]," + std::string("\"x\":") + std::string(13, '[') + std::string(13, ']') + "}"),
                 json::ParseError);
}

TEST(PresetGenerationReply, reads_status_and_poll_delay) {
    struct Poll {
        Value delay;
        std::uint32_t expected;
    } const polls[] = {{Value(), 1500}, {Value(nullptr), 1500}, {Value(100), 750}, {Value(2000), 2000}, {Value(9000), 5000}};
    for (auto const& p : polls) {
        auto doc = generation_json();
        if (!(p.delay == Value()) || p.expected != 1500) at(doc, "pollAfterMilliseconds") = p.delay;
        EXPECT_EQ(parse_preset_generation(json::stringify(doc)).poll_after_ms, p.expected);
    }
    struct Status {
        char const* status;
        bool terminal;
    } const statuses[] = {{"pending", false}, {"stopping", false}, {"complete", true},
                          {"failed", true},   {"cancelled", true}, {"awaitingAction", true}};
    for (auto const& s : statuses)
        EXPECT_EQ(parse_preset_generation(json::stringify(generation_json(s.status))).terminal(), s.terminal) << s.status;
    run(parse_preset_generation, generation_json(), {
        {"status running", [](Value& d) { at(d, "status") = "running"; }, kData},
        {"poll delay 60001", [](Value& d) { at(d, "pollAfterMilliseconds") = 60001; }, kData},
        {"poll delay 60000", [](Value& d) { at(d, "pollAfterMilliseconds") = 60000; }, ""},
        {"conversation of another id", [](Value& d) { at(d, "conversationId") = uid(2, '0'); }, kData},
        {"request id in upper case", [](Value& d) { at(d, "requestId") = "FFFFFFFF-1111-4222-8333-000000000001"; }, kData},
        {"conversation refused", [](Value& d) { at(d, "conversation/revision") = 0; }, kData},
        {"schema version missing", [](Value& d) { erase(d, "schemaVersion"); }, kData},
    });
}

}  // namespace
}  // namespace orvex::plugin::backend
