/*
 * Exercises JsonCursor and the scalar readers that go with it, mostly with inputs that have to be
 * refused. The object reader yields each member's raw text, and a second reader then decodes that
 * text, so the cases cover both steps. failure_of() turns an exception into its text for table
 * comparison; errors from the scanner start with "invalid KOVA JSON: ", while the session id
 * parser has a message of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_cursor.hpp"

namespace orvex::appliance::detail {
namespace {

// By default a is required and b optional, so any other top-level key is unexpected.
std::string failure_of(const std::string& text, const NameSet& required = {"a"}, const NameSet& optional = {"b"}) {
    try {
        (void)JsonCursor(text).constrained_top_level_values(required, optional);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "accepted";
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonCursor, keeps_the_raw_text_of_each_member_value) {
    const MemberMap members = JsonCursor(R"( { "a" : "x\"y" , "b":[1, {"c":null}] } )")
                                  .constrained_top_level_values({"a"}, {"b"});
    ASSERT_EQ(members.size(), 2u);
    // Space around a value is dropped, but escapes and inner spacing stay as written until
    // scalar_string() decodes them.
    EXPECT_EQ(members.at("a"), R"("x\"y")");
    EXPECT_EQ(members.at("b"), R"([1, {"c":null}])");
    EXPECT_EQ(scalar_string(members, "a"), "x\"y");
}

TEST(JsonCursor, refuses_malformed_objects_with_the_first_broken_rule) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "unexpected token"},
        {"[]", "unexpected token"},
        {R"({"a":1} x)", "trailing data"},
        {R"({} x)", "trailing data"},
        {"{}", "missing JSON object member"},
        {R"({"b":1})", "missing JSON object member"},
        {R"({"a":1,"c":2})", "unexpected JSON object member"},
        {R"({"a":1,"a":2})", "duplicate JSON key"},
        {R"({"a":1,"\u0061":2})", "duplicate JSON key"},
        {R"({"a":{"x":1,"x":2}})", "duplicate nested JSON key"},
        {R"({"a" 1})", "unexpected token"},
        {R"({"a":1 "b":2})", "unexpected token"},
        {R"({"a":1,})", "unexpected token"},
        {R"({"a":)", "value nesting/length limit"},
        {R"({"a":[1 2]})", "unexpected token"},
        {R"({"a":-})", "invalid JSON number"},
        {R"({"a":-)", "truncated JSON number"},
        {R"({"a":01})", "leading zero in JSON number"},
        {R"({"a":1.})", "fraction requires a digit"},
        {R"({"a":1e+})", "exponent requires a digit"},
        {R"({"a":tru})", "invalid JSON number"},
        {R"({"a":"abc)", "unterminated string"},
        {"{\"a\":\"\x01\"}", "control character in string"},
        {R"({"a":"\)", "truncated string escape"},
        {R"({"a":"\x"})", "unknown string escape"},
        {R"({"a":"\u12G4"})", "invalid unicode escape"},
        {R"({"a":"\u12"})", "invalid unicode escape"},
        {R"({"a":"\ud834x"})", "unpaired high surrogate"},
        {R"({"a":"\ud834\u0041"})", "unpaired high surrogate"},
        {R"({"a":"\udd1e"})", "unpaired low surrogate"},
        {"{\"a\":\"\xff\"}", "invalid UTF-8 in string"},
        {"{\"a\":\"\xc3", "truncated UTF-8 in string"},
        {"{\"a\":\"\xc3\x41\"}", "invalid UTF-8 continuation"},
        {"{\"a\":\"\xe0\x80\x80\"}", "invalid UTF-8 scalar value"},
        {"{\"a\":\"\xed\xa0\x80\"}", "invalid UTF-8 scalar value"},
        {"{\"a\":\"\xf4\x90\x80\x80\"}", "invalid UTF-8 scalar value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure_of(c.text), "invalid KOVA JSON: " + c.error);
    }
}

TEST(JsonCursor, allows_seventeen_levels_of_nesting_in_a_member_value) {
    // The enclosing object is not counted: 17 brackets inside a pass and 18 fail.
    EXPECT_EQ(failure_of(R"({"a":)" + nested_arrays(17) + "}"), "accepted");
    EXPECT_EQ(failure_of(R"({"a":)" + nested_arrays(18) + "}"), "invalid KOVA JSON: value nesting/length limit");
}

TEST(JsonCursor, decodes_escapes_and_surrogate_pairs_to_utf8) {
    // D834 and DD1E combine to 0x10000 + (0x34 << 10) + 0x11E = U+1D11E, four bytes in UTF-8.
    EXPECT_EQ(JsonCursor(R"("\ud834\udd1e")").scalar_string(), "\xF0\x9D\x84\x9E");
    // The length 6 is given because the expected text ends in a NUL, which would otherwise be left
    // out of the string.
    EXPECT_EQ(JsonCursor(R"("\u00e9\/\n\t\u0000")").scalar_string(), std::string("\xC3\xA9/\n\t\0", 6));
    EXPECT_EQ(JsonCursor("\"\xE2\x82\xAC\"").scalar_string(), "\xE2\x82\xAC");
}

TEST(JsonCursor, reads_booleans_and_string_arrays_strictly) {
    EXPECT_TRUE(JsonCursor(" true ").scalar_boolean());
    EXPECT_FALSE(JsonCursor("false").scalar_boolean());
    // The quoted and the longer word show that neither a string nor a mere prefix counts as a
    // boolean.
    for (const char* bad : {"tru", "fals", "null", "\"true\"", "falsey"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)JsonCursor(bad).scalar_boolean(), std::runtime_error);
    }
    EXPECT_EQ(JsonCursor(R"( [ "x" , "y" ] )").scalar_string_array(), (std::vector<std::string>{"x", "y"}));
    EXPECT_THROW((void)JsonCursor(R"(["x",1])").scalar_string_array(), std::runtime_error);
    // A complete array is refused when more than space follows it.
    EXPECT_THROW((void)JsonCursor(R"(["x"] ])").scalar_string_array(), std::runtime_error);
}

TEST(JsonCursor, reads_unsigned_integers_without_sign_fraction_or_exponent) {
    // Raw member texts as the object reader hands them over ("00" never passes the object
    // reader; the integer reader refuses it on its own too).
    const MemberMap members = {{"a", " 42 "}, {"b", "0"}, {"c", "00"}, {"d", "-1"}, {"e", "1.5"},
                               {"f", "18446744073709551616"}, {"g", "18446744073709551615"}, {"h", "1e3"},
                               {"i", "\"7\""}};
    EXPECT_EQ(scalar_unsigned(MemberMap{{"a", " 42 "}}, "a"), 42u);
    EXPECT_EQ(scalar_unsigned(members, "a"), 42u);
    // A lone zero is fine; the leading-zero rule applies once another digit follows.
    EXPECT_EQ(scalar_unsigned(members, "b"), 0u);
    // This is 2^64 - 1; member f is one more and has to be refused rather than wrap to 0.
    EXPECT_EQ(scalar_unsigned(members, "g"), UINT64_MAX);
    // For 1.5 and 1e3 the reader stops after the 1, so what is left counts as trailing data.
    const struct {
        const char* name;
        const char* error;
    } refusals[] = {
        {"c", "leading zero in integer"},          {"d", "expected unsigned integer"},
        {"e", "trailing data"},                    {"f", "unsigned integer is out of range"},
        {"h", "trailing data"},                    {"i", "expected unsigned integer"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        try {
            (void)scalar_unsigned(members, r.name);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("invalid KOVA JSON: ") + r.error);
        }
    }
}

TEST(JsonCursor, reads_link_identifiers_of_sixteen_lower_case_digits) {
    EXPECT_EQ(parse_session_id("00000000000000ff"), 255u);
    EXPECT_EQ(parse_session_id("ffffffffffffffff"), UINT64_MAX);
    // Formatting pads to 16 digits, which gives back the form parsed above.
    EXPECT_EQ(session_id_text(255), "00000000000000ff");
    // Zero is well formed yet refused, so a parsed session id is never 0. The others have upper
    // case, 15 digits, 17 digits and a non-hex letter.
    for (const char* bad : {"0000000000000000", "00000000000000FF", "0000000000000ff", "000000000000000ff", "00000000000000fg"}) {
        SCOPED_TRACE(bad);
        try {
            (void)parse_session_id(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "HELLO_ACK contains an invalid sessionId");
        }
    }
}

}  // namespace
}  // namespace orvex::appliance::detail
