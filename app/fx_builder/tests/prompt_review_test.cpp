/*
 * Pins down both ends of a prompt review: which descriptions are let into the request body, and
 * which replies are read back. Refusals are checked by running the call inside `failure` and
 * comparing its text with the expected message, so a call refused for a different stated reason
 * fails too. The accepted cases sit right beside refused ones, so that a limit that moves by one
 * byte shows up.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/backend/tests/support/failure.hpp"
#include "app/fx_builder/prompt_review.hpp"

namespace orvex::plugin::backend::testing {
namespace {

TEST(PromptCheck, utf8_edges_and_control_bytes) {
    // The limit is on bytes, not characters: 1365 three-byte characters make 4095 bytes, and the
    // "a" brings the text to 4096 bytes in only 1366 characters.
    std::string four_k;
    while (four_k.size() + 3 <= 4095) four_k += "\xe2\x82\xac";  // 3-byte characters
    four_k += "a";
    ASSERT_EQ(four_k.size(), 4096u);
    // The NUL case passes its length of 5, since a string built from the bare literal would end at
    // the NUL and test plain "fu" instead.
    struct Case {
        char const* what;
        std::string text;
        bool accepted;
    } const cases[] = {
        {"4096 bytes of multi-byte text", four_k, true},
        {"4097 bytes", four_k + "b", false},
        {"a four-byte character", "\xf0\x9f\x8e\xb8 fuzz", true},
        {"tab and line breaks", "warm\tdrive\r\nwith\nsag", true},
        {"only spaces and line breaks", "  \r\n\t \n", false},
        {"empty", "", false},
        {"DEL", "fuzz\x7f", false},
        {"NUL", std::string("fu\0zz", 5), false},
        {"form feed", "fuzz\f", false},
        {"lone continuation byte", "fuzz\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three-byte form", "\xe0\x80\xaf", false},
        {"encoded surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"cut short", "fuzz\xe2\x82", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure([&] { prompt_analysis_body(c.text); }), c.accepted ? "accepted" : kPromptRefused);
    }
}

// Leading spaces and the final line break must survive: blank text is refused, but accepted text
// is escaped and never trimmed.
TEST(PromptCheck, the_body_keeps_the_description_unchanged_in_key_order) {
    EXPECT_EQ(prompt_analysis_body("  fuzz \"big\"\n"), "{\"isRefinement\":false,\"prompt\":\"  fuzz \\\"big\\\"\\n\"}");
}

TEST(PromptReviewReply, reads_the_members_and_their_defaults) {
    auto const full = parse_prompt_review(
        "{\"shouldWarn\":true,\"complexity\":\"high\",\"warnings\":[\"a\",\"b\\nc\"],\"suggestions\":[\"s\"],"
        "\"simplifiedPrompt\":\" warm fuzz \"}");
    EXPECT_TRUE(full.should_warn);
    EXPECT_EQ(full.complexity, "high");
    EXPECT_EQ(full.warnings, (std::vector<std::string>{"a", "b\nc"}));
    EXPECT_EQ(full.suggestions, std::vector<std::string>{"s"});
    EXPECT_EQ(full.simplified_prompt, " warm fuzz ");
    // A null member, an absent one (`suggestions`) and an empty `simplifiedPrompt` all read as the
    // default; `complexity` is given in both replies because a reply without it is refused.
    auto const bare = parse_prompt_review("{\"complexity\":\"low\",\"shouldWarn\":null,\"warnings\":null,\"simplifiedPrompt\":\"\"}");
    EXPECT_FALSE(bare.should_warn);
    EXPECT_TRUE(bare.warnings.empty() && bare.suggestions.empty() && bare.simplified_prompt.empty());
}

TEST(PromptReviewReply, refuses_replies_that_break_a_rule) {
    std::string seventeen = "[";
    for (int i = 0; i < 17; ++i) seventeen += (i ? ",\"w\"" : "\"w\"");
    seventeen += "]";
    // Some of these differ only slightly from accepted replies: a line break is fine in a warning
    // but not in `complexity`, and an empty `simplifiedPrompt` means none while a blank one is
    // refused. The deeply nested reply has a valid `complexity`, so its nesting is what gets it
    // refused.
    char const* refused[] = {"[]", "{}", "{\"complexity\":\"a\\nb\"}", "{\"complexity\":3}", "{\"complexity\":\"x\",\"shouldWarn\":1}",
                             "{\"complexity\":\"x\",\"simplifiedPrompt\":\"  \\n \"}", "{\"complexity\":\"x\",\"warnings\":[\"\\u0001\"]}",
                             "not json", "{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":{\"g\":{\"h\":{\"i\":1}}}}}}}},\"complexity\":\"x\"}"};
    for (char const* reply : refused) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(failure([&] { parse_prompt_review(reply); }), kPromptReviewRefused);
    }
    EXPECT_EQ(failure([&] { parse_prompt_review("{\"complexity\":\"x\",\"warnings\":" + seventeen + "}"); }), kPromptReviewRefused);
    EXPECT_EQ(failure([&] { parse_prompt_review("{\"complexity\":\"" + std::string(65, 'x') + "\"}"); }), kPromptReviewRefused);
    // Trailing spaces are legal JSON, so this 18-byte reply is refused for its total size alone.
    EXPECT_EQ(failure([&] { parse_prompt_review("{\"complexity\":\"x\"}" + std::string(65536, ' ')); }), kPromptReviewRefused);
}

}  // namespace
}  // namespace orvex::plugin::backend::testing
