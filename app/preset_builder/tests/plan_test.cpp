// Plans and bindings: what the readers keep, each rule of their key sets, texts, ids and
// limits, and the one error text of each reader.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "app/preset_builder/plan.hpp"
#include "app/preset_builder/tests/preset_fixtures.hpp"

namespace orvex::plugin::preset_builder {
namespace {

using namespace testing;

// Runs the call and hands back the text of the std::invalid_argument it throws, or an empty string
// when it returns normally. Any other exception type passes through and fails the test, so these
// tests also pin the type the readers throw.
std::string refusal(std::function<void()> const& f) {
    try {
        f();
    } catch (std::invalid_argument const& e) {
        return e.what();
    }
    // Empty stands for "accepted"; the rule table compares against it for its valid cases.
    return {};
}

// Only the second pedal gets a model and is switched off, so both states of each optional setting
// are checked in one plan. The description holds a tab and a line feed, which must survive the
// trip through JSON text.
TEST(PlanReader, keeps_every_field_of_a_valid_plan) {
    auto doc = plan_json();
    at(doc, "chain/1/nam") = model_json("cab");
    at(doc, "chain/1/enabled") = false;
    auto const plan = parse_plan(json::stringify(doc));
    EXPECT_EQ(plan.id, uid(1, 'd'));
    EXPECT_EQ(plan.name, "Crunch");
    EXPECT_EQ(plan.description, "Warm\tcrunch\nwith a cabinet");
    EXPECT_EQ(plan.manifest_version, "manifest-7");
    EXPECT_EQ(plan.device_profile_id, kPlanningTargetId);
    ASSERT_EQ(plan.chain.size(), 2u);
    EXPECT_EQ(plan.chain[0].instance_id, uid(16, 'c'));
    EXPECT_EQ(plan.chain[0].asset_id, uid(1, 'b'));
    EXPECT_EQ(plan.chain[0].asset_version, "1.0.0");
    EXPECT_TRUE(plan.chain[0].enabled);
    EXPECT_FALSE(plan.chain[0].nam.has_value());
    ASSERT_EQ(plan.chain[0].controls.size(), 1u);
    EXPECT_EQ(plan.chain[0].controls[0].control_id, "switch:0");
    EXPECT_EQ(plan.chain[0].controls[0].value, 1.0);
    EXPECT_FALSE(plan.chain[1].enabled);
    ASSERT_TRUE(plan.chain[1].nam.has_value());
    // The expected value is filled by position, so a field inserted into ModelReference shifts
    // everything after it here. Its last entry, "cab", is the role passed to model_json above.
    EXPECT_EQ(*plan.chain[1].nam, (ModelReference{uid(900), "t-1", "m-1", hex64('c'), "wavenet", "cab"}));
}

// One edit to a valid plan and its verdict. The edit works on the JSON value, before it is turned
// into text, and may also replace the whole document, as the pedal count cases do.
struct PlanCase {
    char const* name;
    std::function<void(json::Value&)> change;
    bool accepted;
};

// Gives every control its own id, so controls(16), with switch:0 to switch:15, can break the count
// limit without also breaking the rule against repeated ids.
Array controls(std::size_t n) {
    Array list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(Object{{"controlId", "switch:" + std::to_string(i)}, {"value", 0.5}});
    return list;
}

// Limits are mostly tested from both sides: 8 pedals pass and 9 fail, 15 controls pass and 16
// fail, a name of 128 bytes passes and one of 129 fails. Uniqueness has a scope: instance ids must
// differ across the chain, control ids only within one pedal. The id without hyphens still has 36
// characters, so a length check alone would let it through.
TEST(PlanReader, applies_each_rule_once) {
    // Captured by copy in the one case that uses it; the other edits need no outside state.
    std::string const upper = "AAAAAAAA-1111-4222-8333-000000000001";
    PlanCase const cases[] = {
        {"eight pedals", [](Value& d) { d = plan_json(1, 8); }, true},
        {"nine pedals", [](Value& d) { d = plan_json(1, 9); }, false},
        {"empty chain", [](Value& d) { at(d, "chain") = Array{}; }, false},
        {"fifteen controls", [](Value& d) { at(d, "chain/0/controls") = controls(15); }, true},
        {"sixteen controls", [](Value& d) { at(d, "chain/0/controls") = controls(16); }, false},
        {"null model", [](Value& d) { at(d, "chain/0/nam") = nullptr; }, true},
        {"empty model", [](Value& d) { at(d, "chain/0/nam") = Object{}; }, false},
        {"unknown top-level member", [](Value& d) { at(d, "extra") = 1; }, false},
        {"unknown requirement", [](Value& d) { at(d, "requirements/extra") = 1; }, false},
        {"unknown instance member", [](Value& d) { at(d, "chain/0/extra") = 1; }, false},
        {"unknown control member", [](Value& d) { at(d, "chain/0/controls/0/extra") = 1; }, false},
        {"unknown model member", [](Value& d) { at(d, "chain/0/nam") = model_json(); at(d, "chain/0/nam/extra") = 1; }, false},
        {"missing member", [](Value& d) { erase(d, "description"); }, false},
        {"missing instance controls", [](Value& d) { erase(d, "chain/0/controls"); }, false},
        {"repeated instance id", [](Value& d) { at(d, "chain/1/instanceId") = uid(16, 'c'); }, false},
        {"repeated control id", [](Value& d) { at(d, "chain/0/controls") = Array{Object{{"controlId", "a"}, {"value", 0}}, Object{{"controlId", "a"}, {"value", 1}}}; }, false},
        {"same control id in two pedals", [](Value& d) { at(d, "chain/1/controls") = at(d, "chain/0/controls"); }, true},
        {"value at the bound", [](Value& d) { at(d, "chain/0/controls/0/value") = -1e9; }, true},
        {"value past the bound", [](Value& d) { at(d, "chain/0/controls/0/value") = 1000000000.5; }, false},
        {"value as text", [](Value& d) { at(d, "chain/0/controls/0/value") = "1"; }, false},
        {"schema version 2", [](Value& d) { at(d, "schemaVersion") = 2; }, false},
        {"upper-case id", [=](Value& d) { at(d, "id") = upper; }, false},
        {"nil id", [](Value& d) { at(d, "id") = "00000000-0000-0000-0000-000000000000"; }, false},
        {"id without hyphens", [](Value& d) { at(d, "chain/0/assetId") = "bbbbbbbb11114222833300000000000100zz"; }, false},
        {"name with a line break", [](Value& d) { at(d, "name") = "Cr\nunch"; }, false},
        {"name of 128 bytes", [](Value& d) { at(d, "name") = std::string(128, 'n'); }, true},
        {"name of 129 bytes", [](Value& d) { at(d, "name") = std::string(129, 'n'); }, false},
        {"empty name", [](Value& d) { at(d, "name") = ""; }, false},
        {"non-ASCII name", [](Value& d) { at(d, "name") = "Cr\xc3\xbc" "nch \xe2\x9c\x93"; }, true},
        {"empty description", [](Value& d) { at(d, "description") = ""; }, true},
        {"description with DEL", [](Value& d) { at(d, "description") = "a\x7f"; }, false},
        {"description of 8193 bytes", [](Value& d) { at(d, "description") = std::string(8193, 'd'); }, false},
        {"asset version of 65 bytes", [](Value& d) { at(d, "chain/0/assetVersion") = std::string(65, 'v'); }, false},
        {"enabled as number", [](Value& d) { at(d, "chain/0/enabled") = 1; }, false},
        {"control id of 65 bytes", [](Value& d) { at(d, "chain/0/controls/0/controlId") = std::string(65, 'c'); }, false},
        {"model digest of 63 characters", [](Value& d) { at(d, "chain/0/nam") = model_json(); at(d, "chain/0/nam/sha256") = std::string(63, 'c'); }, false},
        {"model digest in upper case", [](Value& d) { at(d, "chain/0/nam") = model_json(); at(d, "chain/0/nam/sha256") = std::string(64, 'C'); }, false},
        {"model role of 33 bytes", [](Value& d) { at(d, "chain/0/nam") = model_json(std::string(33, 'r')); }, false},
        {"requirements as text", [](Value& d) { at(d, "requirements") = "x"; }, false},
        {"plan as array", [](Value& d) { d = Array{}; }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh plan for each case keeps one edit from leaking into the next, so a refusal can
        // be traced to that edit alone.
        auto doc = plan_json();
        c.change(doc);
        auto const error = refusal([&] { parse_plan(json::stringify(doc)); });
        // Every refusal must give the same text, whichever rule was broken. The trace name is
        // therefore what tells the cases apart when one fails.
        EXPECT_EQ(error, c.accepted ? "" : std::string(kPlanError));
    }
}

// These limits concern the raw text, so the test edits strings instead of JSON values.
TEST(PlanReader, bounds_the_text_and_its_nesting) {
    auto text = json::stringify(plan_json());
    // Trailing spaces are legal JSON white space, so padding reaches exactly 262144 bytes without
    // changing the plan. This relies on the fixture being shorter than that, since resize would
    // otherwise cut it off.
    text.resize(262144, ' ');
    EXPECT_NO_THROW(parse_plan(text));
    // The single extra space makes 262145 bytes, the first length refused, although the plan
    // inside is unchanged.
    text.push_back(' ');
    EXPECT_EQ(refusal([&] { parse_plan(text); }), kPlanError);
    // Deep nesting, a repeated key and a byte that can't occur in UTF-8 must all surface as the
    // plan error, not as a message from the JSON layer.
    EXPECT_EQ(refusal([] { parse_plan("{\"a\":[[[[[[[[[[[[1]]]]]]]]]]]]}"); }), kPlanError);
    EXPECT_EQ(refusal([] { parse_plan("{\"id\":1,\"id\":2}"); }), kPlanError);
    EXPECT_EQ(refusal([] { parse_plan("\xff"); }), kPlanError);
    // Both spellings equal 1 as numbers, yet are refused: comparing the parsed value with 1 would
    // not be enough. The swap is made in the text because it concerns the spelling, not the value.
    for (char const* spelling : {"\"schemaVersion\":1.0", "\"schemaVersion\":1e0"})
        EXPECT_EQ(refusal([&] { parse_plan(respelled(plan_json(), "\"schemaVersion\":1", spelling)); }), kPlanError) << spelling;
}

// Shares the approach of the plan table, but every case here is a refusal, so there is no verdict
// field. The upper-case digest is "A" plus 63 digits, 64 characters in all, which leaves the
// letter case as its only flaw.
TEST(BindingReader, reads_and_refuses) {
    // The JSON fixture and the struct fixture must describe the same binding; change them
    // together.
    EXPECT_EQ(parse_binding(json::stringify(binding_json())), binding_value());
    struct Case {
        char const* name;
        std::function<void(Value&)> change;
    } const cases[] = {
        {"digest of 63 characters", [](Value& d) { at(d, "manifestSha256") = std::string(63, '1'); }},
        {"digest in upper case", [](Value& d) { at(d, "profileSha256") = "A" + std::string(63, '1'); }},
        {"unknown member", [](Value& d) { at(d, "extra") = "x"; }},
        {"missing member", [](Value& d) { erase(d, "deviceProfileId"); }},
        {"empty manifest version", [](Value& d) { at(d, "manifestVersion") = ""; }},
        {"manifest version of 257 bytes", [](Value& d) { at(d, "manifestVersion") = std::string(257, 'm'); }},
        {"profile with a tab", [](Value& d) { at(d, "deviceProfileId") = "a\tb"; }},
        {"nested too deep", [](Value& d) { at(d, "manifestVersion") = Array{Array{Array{Array{Array{}}}}}; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = binding_json();
        c.change(doc);
        EXPECT_EQ(refusal([&] { parse_binding(json::stringify(doc)); }), kBindingError);
    }
    auto padded = json::stringify(binding_json());
    // The text is the one accepted at the start of this test, so only its padded length of 4097
    // bytes can cause the refusal.
    padded.resize(4097, ' ');
    EXPECT_EQ(refusal([&] { parse_binding(padded); }), kBindingError);
}

// Here the binding arrives as a struct, not as JSON, and a malformed one is reported with the
// dependency text where parse_binding would use kBindingError.
TEST(BindingIdentity, checks_a_binding_value_with_the_dependency_text) {
    EXPECT_NO_THROW(identity(binding_value()));
    auto bad = binding_value();
    // Leaves 63 of the 64 digest characters.
    bad.profile_sha256.pop_back();
    EXPECT_EQ(refusal([&] { identity(bad); }), kPlanDependencyError);
}

// Order matters in the first row: the architecture "ir-wav-1024" wins over the role "amp", which
// would otherwise give "NAM amp head". The remaining rows are told apart by role, with wavenet and
// lstm both labelled as NAM.
TEST(ModelRoleLabel, takes_the_first_matching_rule) {
    struct Case {
        char const* architecture;
        char const* role;
        char const* label;
    } const cases[] = {
        {"ir-wav-1024", "amp", "Cabinet IR"},   {"wavenet", "amp", "NAM amp head"},
        {"wavenet", "cab", "NAM cabinet"},      {"lstm", "full-rig", "NAM amp and cabinet"},
        {"wavenet", "pedal", "NAM effect"},
    };
    for (auto const& c : cases) {
        ModelReference m;
        m.architecture = c.architecture;
        m.role = c.role;
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(model_role_label(m), c.label) << c.architecture << " " << c.role;
    }
}

// Each check starts again from a copy of the same control and changes one field, so an equality
// operator that skips that field fails at its own line.
TEST(ControlEquality, compares_ranges_states_and_defaults) {
    Control a{"switch:0", "Mode", "", 1, 0, 0, 0, 2, 1, {{0, "Off"}, {1, "On"}, {2, "Auto"}}, true, std::nullopt};
    auto b = a;
    EXPECT_EQ(a, b);
    // An absent default must differ from a present one, so the optional itself is compared.
    b.default_value = 1.0;
    EXPECT_NE(a, b);
    b = a;
    // The key 2 already exists, so only its text changes; comparing the keys or the number of
    // states would miss it.
    b.states[2] = "Hold";
    EXPECT_NE(a, b);
    b = a;
    // Ranges are compared exactly, with no rounding tolerance.
    b.max = 2.0000001;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvex::plugin::preset_builder
