// Request bodies written byte for byte, their input checks and the prompt rules.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "app/preset_builder/preset_bodies.hpp"
#include "app/preset_builder/tests/preset_fixtures.hpp"

namespace orvex::plugin::backend {
namespace {

using namespace preset_builder::testing;

// Expected error text for most refusals below; a malformed binding is the exception and keeps its
// own text.
std::string const kBodyError(kPresetDataError);
std::string const kTarget(preset_builder::kPlanningTargetId);
// Must stay below kTarget: namespace-scope strings in one source file are initialized in order of
// definition, and this one reads kTarget. Its values have to match those of binding_value().
std::string const kBindingText = "{\"deviceProfileId\":\"" + kTarget + "\",\"manifestSha256\":\"" + hex64('1') +
                                 "\",\"manifestVersion\":\"manifest-7\",\"profileSha256\":\"" + hex64('2') + "\"}";

// Builds a conversation that waits on a pending action. The resume bodies take expectedRevision
// from the conversation, 7, and pendingActionId from the action, uid(5); the 1 that ends the
// action does not appear in them.
PresetConversation paused(std::string fingerprint) {
    PresetConversation c;
    c.id = uid(1, '0');
    c.revision = 7;
    c.pending_action = PresetPendingAction{uid(5), "connectDevice", uid(2), "", std::move(fingerprint), 1};
    return c;
}

// Whole strings are compared, so member order, spacing and escapes are all fixed; members stand in
// alphabetical order. Absence has two forms: a missing binding or selection is written as null,
// while an empty fingerprint drops its member altogether. The choice "cancel" drops the
// fingerprint even when there is one.
TEST(PresetBodies, are_written_byte_for_byte) {
    std::string const r = uid(1, 'f');
    std::string const o = uid(4, 'e');
    // The body uses the second id as handoffId, then 4 as the revision and 2 as the version. The
    // first id is not written.
    PresetFxHandoffSource const source{uid(1, '0'), uid(6), 4, 2};
    // The builders run later, in the loop, and capture the locals by reference, which works
    // because those outlive the table. Revisions have no common ceiling: the selection accepts
    // 2000000, while the lifecycle body refuses 1000001 in the next test.
    struct Case {
        char const* name;
        std::function<std::string()> build;
        std::string body;
    } const cases[] = {
        {"create with a binding", [&] { return preset_create_body(r, "Warm\ncrunch", binding_value(), "create"); },
         "{\"binding\":" + kBindingText + ",\"kind\":\"create\",\"prompt\":\"Warm\\ncrunch\",\"requestId\":\"" + r + "\"}"},
        {"create without a binding, untrimmed", [&] { return preset_create_body(r, " chat ", std::nullopt, "chat"); },
         "{\"binding\":null,\"kind\":\"chat\",\"prompt\":\" chat \",\"requestId\":\"" + r + "\"}"},
        {"turn with a selection", [&] { return preset_turn_body(r, 3, "More gain", binding_value(), "refine", o); },
         "{\"binding\":" + kBindingText + ",\"expectedRevision\":3,\"kind\":\"refine\",\"prompt\":\"More gain\",\"requestId\":\"" + r +
             "\",\"selectedOptionId\":\"" + o + "\"}"},
        {"turn without a selection", [&] { return preset_turn_body(r, 1000000, "Other", std::nullopt, "alternatives", ""); },
         "{\"binding\":null,\"expectedRevision\":1000000,\"kind\":\"alternatives\",\"prompt\":\"Other\",\"requestId\":\"" + r +
             "\",\"selectedOptionId\":null}"},
        {"lifecycle", [&] { return preset_lifecycle_body(r, 9); }, "{\"expectedRevision\":9,\"requestId\":\"" + r + "\"}"},
        {"selection", [&] { return preset_selection_body(r, 2000000, o, 3); },
         "{\"expectedRevision\":2000000,\"optionId\":\"" + o + "\",\"requestId\":\"" + r + "\",\"version\":3}"},
        {"fx hand-off", [&] { return preset_fx_handoff_body(source, r); },
         "{\"choice\":\"accept\",\"expectedRevision\":4,\"handoffId\":\"" + uid(6) + "\",\"requestId\":\"" + r + "\",\"version\":2}"},
        {"resume connected", [&] { return preset_resume_body(paused("fp-1"), r, "connected"); },
         "{\"choice\":\"connected\",\"currentFingerprint\":\"fp-1\",\"expectedRevision\":7,\"pendingActionId\":\"" + uid(5) +
             "\",\"requestId\":\"" + r + "\"}"},
        {"resume connected without fingerprint", [&] { return preset_resume_body(paused(""), r, "connected"); },
         "{\"choice\":\"connected\",\"expectedRevision\":7,\"pendingActionId\":\"" + uid(5) + "\",\"requestId\":\"" + r + "\"}"},
        {"resume library only", [&] { return preset_resume_body(paused("fp-1"), r, "libraryOnly"); },
         "{\"choice\":\"libraryOnly\",\"currentFingerprint\":\"fp-1\",\"expectedRevision\":7,\"pendingActionId\":\"" + uid(5) +
             "\",\"requestId\":\"" + r + "\"}"},
        {"resume cancel", [&] { return preset_resume_body(paused("fp-1"), r, "cancel"); },
         "{\"choice\":\"cancel\",\"expectedRevision\":7,\"pendingActionId\":\"" + uid(5) + "\",\"requestId\":\"" + r + "\"}"},
        {"feedback", [&] { return preset_feedback_body(r, 7, o, 2, true); },
         "{\"expectedRevision\":7,\"isNegative\":true,\"optionId\":\"" + o + "\",\"requestId\":\"" + r + "\",\"version\":2}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.build(), c.body);
    }
}

// Each row breaks one argument and keeps the rest valid, so the refusal can be tied to it.
TEST(PresetBodies, refuse_bad_inputs) {
    std::string const r = uid(1, 'f');
    std::string const o = uid(4, 'e');
    std::string const upper = "EEEEEEEE-1111-4222-8333-000000000004";
    auto bad_binding = binding_value();
    // The binding is checked while the body is built, and its refusal reaches the caller with the
    // binding text, not the general body text.
    bad_binding.manifest_sha256 = "short";
    PresetConversation no_action = paused("");
    // Revision 7 stays valid, so the missing action is the only reason left to refuse.
    no_action.pending_action.reset();
    // Kinds belong to a builder: "refine" is valid for a turn but not for create, and "create" the
    // other way round. Zero is refused both as a revision and as a version.
    struct Case {
        char const* name;
        std::function<void()> build;
        std::string error;
    } const cases[] = {
        {"create with kind refine", [&] { preset_create_body(r, "p", std::nullopt, "refine"); }, kBodyError},
        {"create with nil id", [&] { preset_create_body("00000000-0000-0000-0000-000000000000", "p", std::nullopt, "chat"); }, kBodyError},
        {"create with a bad binding", [&] { preset_create_body(r, "p", bad_binding, "chat"); }, std::string(preset_builder::kBindingError)},
        {"turn with kind create", [&] { preset_turn_body(r, 1, "p", std::nullopt, "create", ""); }, kBodyError},
        {"turn with an upper-case option", [&] { preset_turn_body(r, 1, "p", std::nullopt, "refine", upper); }, kBodyError},
        {"turn with revision 0", [&] { preset_turn_body(r, 0, "p", std::nullopt, "refine", ""); }, kBodyError},
        {"lifecycle with revision 0", [&] { preset_lifecycle_body(r, 0); }, kBodyError},
        {"lifecycle with revision 1000001", [&] { preset_lifecycle_body(r, 1000001); }, kBodyError},
        {"selection with version 0", [&] { preset_selection_body(r, 1, o, 0); }, kBodyError},
        {"selection with revision 0", [&] { preset_selection_body(r, 0, o, 1); }, kBodyError},
        {"hand-off with a bad id", [&] { preset_fx_handoff_body({uid(1), "x", 1, 1}, r); }, kBodyError},
        {"hand-off with version 1000001", [&] { preset_fx_handoff_body({uid(1), uid(2), 1, 1000001}, r); }, kBodyError},
        {"resume without a pending action", [&] { preset_resume_body(no_action, r, "cancel"); }, kBodyError},
        {"resume with an unknown choice", [&] { preset_resume_body(paused(""), r, "later"); }, kBodyError},
        {"feedback with revision 0", [&] { preset_feedback_body(r, 0, o, 1, false); }, kBodyError},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when nothing is thrown, so a builder that accepts bad input shows up as a
        // text mismatch.
        std::string error;
        try {
            c.build();
        } catch (std::exception const& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

// The two functions differ on purpose-built rows. preset_prompt_fits ignores surrounding white
// space: 4000 letters plus 12000 blanks fit, yet the builder, which sends blanks as given, refuses
// them. The builder also refuses BEL and DEL, which the fit check lets pass. So a prompt that fits
// may still fail to build.
TEST(PresetPrompt, builders_and_fits_apply_their_rules) {
    // After 3999 letters it makes 4000 code points, which the builder accepts, but 3999 + 2 = 4001
    // UTF-16 units, which the fit check refuses. The two therefore count length in different
    // units.
    std::string const astral = "\xf0\x9f\x8e\xb8";  // one code point, two UTF-16 units
    // The limit goes to the fit check alone, so ten letters with a limit of 9 still build. A limit
    // above 4000 doesn't raise the ceiling: with 9000, a prompt of 4001 letters is still refused.
    struct Case {
        char const* name;
        std::string prompt;
        std::uint32_t limit;
        bool builds;
        bool fits;
    } const cases[] = {
        {"plain", "Warm crunch", 4000, true, true},
        {"16000 bytes, 4000 characters", std::string(4000, 'a') + std::string(3000, ' ') + std::string(9000, '\n'), 4000, false, true},
        {"16001 bytes", std::string(16001, 'a'), 4000, false, false},
        {"4000 code points, 4001 UTF-16 units", std::string(3999, 'a') + astral, 4000, true, false},
        {"4001 characters", std::string(4001, 'a'), 4000, false, false},
        {"limit below the length", std::string(10, 'a'), 9, true, false},
        {"limit 9000 acts as 4000", std::string(4001, 'a'), 9000, false, false},
        {"only white space", " \n\t\r ", 4000, false, false},
        {"empty", "", 4000, false, false},
        {"tab and line breaks", "a\tb\r\nc", 4000, true, true},
        {"BEL byte", "a\x07", 4000, false, true},
        {"DEL byte", "a\x7f", 4000, false, true},
        {"ill-formed UTF-8", "a\xff", 4000, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds unless the builder throws, since its returned body is not looked at here.
        bool builds = true;
        try {
            preset_create_body(uid(1), c.prompt, std::nullopt, "create");
        } catch (std::runtime_error const&) {
            builds = false;
        }
        EXPECT_EQ(builds, c.builds);
        // Reports its verdict as a bool and sits outside the try block, so ill-formed UTF-8 must
        // give false here, not an exception.
        EXPECT_EQ(preset_prompt_fits(c.prompt, c.limit), c.fits);
    }
}

}  // namespace
}  // namespace orvex::plugin::backend
