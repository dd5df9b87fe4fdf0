/*
 * Pins down what the JSON parser accepts, what it refuses and where it reports the fault. Refusals
 * live in one table of text, depth limit, message and byte offset, which a single test walks;
 * number and escape cases use smaller tables local to their tests. The remaining tests cover
 * whitespace, the exact depth boundary and nesting deep enough to exhaust a recursive
 * implementation. Offsets and messages are compared exactly, so a change to either in the parser
 * needs a matching change here.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using orvex::json::parse;
using orvex::json::ParseError;
using orvex::json::Value;

// Largest possible depth limit, so that a refusal under it cannot come from nesting.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// One text the parser must refuse. Rows with several faults also fix which one wins: "[1,,\xFF]"
// has a syntax fault at offset 3, yet the bad byte at 4 is reported.
struct Refusal {
    std::string text;
    // Deepest level at which a value may sit, with the root at 0. In "[[[1]]]" the number is at
    // level 3, so a limit of 2 refuses it at offset 3.
    std::uint64_t limit;
    const char* message;
    // Byte offset where reading stopped, counted from 0. A character that had to be consumed to be
    // judged lies just before it: "trux" gives 4 although the x is at 3. A missing separator is
    // only looked at, so "[1 2]" gives 3, the position of the 2. A duplicate key is reported after
    // its value has been read, hence 12 for {"a":1,"a":2}.
    std::uint64_t offset;
};

// Every refusal message with the offset it must carry.
const Refusal kRefusals[] = {
    // UTF-8 pass: runs before any syntax is looked at.
    {"\xFF", 8, "JSON input is not well-formed UTF-8", 0},
    {"\"ab\xFF\"", 8, "JSON input is not well-formed UTF-8", 3},
    {"[1,,\xFF]", 8, "JSON input is not well-formed UTF-8", 4},
    {"\x80", 8, "JSON input is not well-formed UTF-8", 0},
    {"\"\xC0\x80\"", 8, "JSON input is not well-formed UTF-8", 1},
    {"\"\xC1\xBF\"", 8, "JSON input is not well-formed UTF-8", 1},
    {"\"\xE0\x9F\xBF\"", 8, "JSON input is not well-formed UTF-8", 1},
    {"\"\xED\xA0\x80\"", 8, "JSON input is not well-formed UTF-8", 1},
    {"\"\xF0\x8F\xBF\xBF\"", 8, "JSON input is not well-formed UTF-8", 1},
    {"\"\xF4\x90\x80\x80\"", 8, "JSON input is not well-formed UTF-8", 1},
    {"\"\xF5\x80\x80\x80\"", 8, "JSON input is not well-formed UTF-8", 1},
    {"\"\xE2\x82", 8, "JSON input is not well-formed UTF-8", 1},
    {"\"\xE2\x82\x41\"", 8, "JSON input is not well-formed UTF-8", 1},
    {"\"\xC3\"", 8, "JSON input is not well-formed UTF-8", 1},
    {"12345678\xF0\x9F\x98", 8, "JSON input is not well-formed UTF-8", 8},
    // Structure.
    {"", 8, "expected a JSON value", 0},
    {"   ", 8, "expected a JSON value", 3},
    {"+1", 8, "expected a JSON value", 0},
    {".5", 8, "expected a JSON value", 0},
    {"NaN", 8, "expected a JSON value", 0},
    {"[", 8, "expected a JSON value", 1},
    {"[1,]", 8, "expected a JSON value", 3},
    {"1 2", 8, "unexpected trailing data", 2},
    {"truex", 8, "unexpected trailing data", 4},
    {"{} x", 8, "unexpected trailing data", 3},
    {"tru", 8, "unexpected end of input", 3},
    {"nul", 8, "unexpected end of input", 3},
    {"trux", 8, "invalid literal", 4},
    {"fXlse", 8, "invalid literal", 2},
    {"nill", 8, "invalid literal", 2},
    {"[1 2]", 8, "expected ',' or ']'", 3},
    {"[1", 8, "expected ',' or ']'", 2},
    {"[truex]", 8, "expected ',' or ']'", 5},
    {"{", 8, "object key must be a string", 1},
    {"{1:2}", 8, "object key must be a string", 1},
    {"{\"a\":1,}", 8, "object key must be a string", 7},
    {"{\"a\" 1}", 8, "expected ':' after object key", 5},
    {"{\"a\"", 8, "expected ':' after object key", 4},
    {"{\"a\":1 \"b\":2}", 8, "expected ',' or '}'", 7},
    {"{\"a\":1", 8, "expected ',' or '}'", 6},
    {"{\"a\":1,\"a\":2}", 8, "duplicate object key", 12},
    {"{\"a\":1,\"\\u0061\":2 }", 8, "duplicate object key", 17},
    {"{\"a\":[],\"a\":{\"x\":1}}", 8, "duplicate object key", 19},
    // Depth: the limit is the deepest level accepted, and any value counts.
    {"[1]", 0, "maximum nesting depth exceeded", 1},
    {"[[]]", 0, "maximum nesting depth exceeded", 1},
    {"{\"a\":{}}", 0, "maximum nesting depth exceeded", 5},
    {"[[[1]]]", 2, "maximum nesting depth exceeded", 3},
    {"[ [ ] , [ [ ] ] ]", 1, "maximum nesting depth exceeded", 10},
    {"{\"a\":[{\"b\":null}]}", 2, "maximum nesting depth exceeded", 11},
    {"[", 0, "maximum nesting depth exceeded", 1},
    // Strings.
    {"\"a", 8, "unexpected end of input", 2},
    {"\"\\", 8, "unexpected end of input", 2},
    {"\"\\u12", 8, "unexpected end of input", 5},
    {"\"\\uD83D", 8, "unexpected end of input", 7},
    {"\"\\uD83D\\", 8, "unexpected end of input", 8},
    {"\"\x01\"", 8, "unescaped control character in string", 2},
    {"\"ab\t\"", 8, "unescaped control character in string", 4},
    {"\"\n\"", 8, "unescaped control character in string", 2},
    {"\"\\x\"", 8, "invalid string escape", 3},
    {"\"\\U0041\"", 8, "invalid string escape", 3},
    {"\"\\u12G4\"", 8, "invalid Unicode escape", 6},
    {"\"\\u-123\"", 8, "invalid Unicode escape", 4},
    {"\"\\uD83D\"", 8, "missing low surrogate", 8},
    {"\"\\uD83Dx\"", 8, "missing low surrogate", 8},
    {"\"\\uD83D\\n\"", 8, "missing low surrogate", 9},
    {"\"\\uD83D\\u0041\"", 8, "invalid low surrogate", 13},
    {"\"\\uD83D\\uD83D\"", 8, "invalid low surrogate", 13},
    {"\"\\uDE00\"", 8, "unexpected low surrogate", 7},
    {"\"\\udfff\"", 8, "unexpected low surrogate", 7},
    // Numbers.
    {"01", 8, "leading zero in number", 1},
    {"00", 8, "leading zero in number", 1},
    {"-01", 8, "leading zero in number", 2},
    {"-", 8, "invalid number", 1},
    {"-a", 8, "invalid number", 1},
    {"-Infinity", 8, "invalid number", 1},
    {"[-]", 8, "invalid number", 2},
    {"1.", 8, "missing fractional digits", 2},
    {"1.e5", 8, "missing fractional digits", 2},
    {"1e", 8, "missing exponent digits", 2},
    {"1e+", 8, "missing exponent digits", 3},
    {"1E-x", 8, "missing exponent digits", 3},
    {"1e400", 8, "number is outside the supported finite range", 5},
    {"-1e400", 8, "number is outside the supported finite range", 6},
    {"1e-400", 8, "number is outside the supported finite range", 6},
    {"[4.9e-324]", 8, "number is outside the supported finite range", 9},
    {"2.2e-308", 8, "number is outside the supported finite range", 8},
    {"0.0000000000000000000000000000000000000001e-300", 8, "number is outside the supported finite range", 47},
};

TEST(JsonParse, refuses_each_fault_with_its_message_and_offset) {
    for (const Refusal& refusal : kRefusals) {
        // Names the failing row in the output, since all rows share the same assertions.
        SCOPED_TRACE("text: " + refusal.text);
        try {
            parse(refusal.text, refusal.limit);
            // Non-fatal, so the remaining rows still run after one text is wrongly accepted.
            ADD_FAILURE() << "accepted";
        } catch (const ParseError& error) {
            EXPECT_STREQ(error.what(), refusal.message);
            EXPECT_EQ(error.offset, refusal.offset);
        }
    }
}

// Catches through the base class on purpose: callers that know only std::runtime_error must still
// get the message, with no offset or other text added to it.
TEST(JsonParse, parse_error_is_a_runtime_error_with_a_bare_message) {
    try {
        parse("[1,]", 8);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "expected a JSON value");
    }
}

// A number text with the double it must give and the expected syntax flag.
struct NumberCase {
    std::string text;
    double value;
    // True only for plain digits without sign, fraction or exponent. It describes the spelling,
    // not the value: "1.0" and "1e2" are whole numbers but false, while a 30-digit integer too
    // large for 64 bits is true.
    bool flag;
};

TEST(JsonParse, flags_only_canonical_unsigned_integers) {
    const NumberCase cases[] = {
        {" 1 ", 1.0, true},
        {"0", 0.0, true},
        {"44100", 44100.0, true},
        {"18446744073709551615", 18446744073709551615.0, true},
        {"123456789012345678901234567890", 1.2345678901234568e29, true},
        {"-0", -0.0, false},
        {"-5", -5.0, false},
        {"1.0", 1.0, false},
        {"1e2", 100.0, false},
        {"1E+2", 100.0, false},
        {"10.5", 10.5, false},
        {"0.1", 0.1, false},
        {"-2.5e-3", -0.0025, false},
        {"0e400", 0.0, false},
        {"1.7976931348623157e308", 1.7976931348623157e308, false},
        {"2.2250738585072014e-308", 2.2250738585072014e-308, false},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        // Limit 0 is enough, because a lone number sits at level 0.
        const Value value = parse(c.text, 0);
        ASSERT_TRUE(value.isNumber());
        EXPECT_EQ(value.asNumber(), c.value);
        // The comparison above treats -0.0 and 0.0 as equal; only the sign bit shows that "-0"
        // kept its sign.
        EXPECT_EQ(std::signbit(value.asNumber()), std::signbit(c.value));
        EXPECT_EQ(value.hasCanonicalUnsignedIntegerSyntax(), c.flag);
    }
}

// Covers escapes and raw bytes at the edges of each UTF-8 length. For the pair D83D DE00 the code
// point is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which encodes as F0 9F 98 80. The U+0000 row
// builds its expected string by length, since a literal would end at the NUL.
TEST(JsonParse, decodes_escapes_to_utf8) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u00E9")", "\xC3\xA9"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\u0041\u07ff\uffff")", "A\xDF\xBF\xEF\xBF\xBF"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"\"\x7F\xC2\x80\xF4\x8F\xBF\xBF\"", "\x7F\xC2\x80\xF4\x8F\xBF\xBF"},
        {"\"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\"", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80"},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE("text: " + text);
        EXPECT_EQ(parse(text, 0).asString(), bytes);
    }
}

// Puts whitespace around nearly every token. The limit of 2 is the smallest that works: the object
// is at level 0, the list at 1 and the list's elements at 2.
TEST(JsonParse, reads_nested_documents_with_whitespace) {
    const Value value = parse(" \t\r\n{ \"b\" : [ true , false , null ] , \"a\" : { } , \"c\" : \"x\" }\n", 2);
    ASSERT_TRUE(value.isObject());
    const auto& members = value.asObject();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_TRUE(members.at("a").isObject());
    const auto& list = members.at("b").asArray();
    // Fatal on a wrong size, because indexing past the end below would be undefined.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].asBool());
    EXPECT_FALSE(list[1].asBool());
    EXPECT_TRUE(list[2].isNull());
    EXPECT_EQ(members.at("c").asString(), "x");
}

// The accepting side of the depth rows in the refusal table. An empty container needs no level
// beyond its own, so "[]" passes with limit 0 while "[1]" does not.
TEST(JsonParse, accepts_containers_exactly_at_the_depth_limit) {
    EXPECT_NO_THROW(parse("[]", 0));
    EXPECT_NO_THROW(parse("{}", 0));
    EXPECT_NO_THROW(parse("\"s\"", 0));
    EXPECT_NO_THROW(parse("[[[]]]", 2));
    EXPECT_NO_THROW(parse("[[[1]]]", 3));
    // Levels here are 0 for the root, 1 for the value of "a", 2 for the list, and 3 for both the 1
    // and the empty object.
    EXPECT_NO_THROW(parse("{\"a\":{\"b\":[1,{}]}}", 3));
}

TEST(JsonParse, survives_very_deep_nesting_under_a_large_limit) {
    // Nesting costs heap, not native stack: neither parsing, writing nor destroying a
    // value a hundred thousand levels deep may overflow the stack.
    constexpr std::size_t depth = 100000;
    // Opening brackets alone: the parser must get through all of them and then miss a value at the
    // end of the text, which puts the offset at exactly depth.
    const std::string open(depth, '[');
    try {
        parse(open, kNoLimit);
        FAIL();
    } catch (const ParseError& error) {
        EXPECT_STREQ(error.what(), "expected a JSON value");
        EXPECT_EQ(error.offset, depth);
    }
    const std::string text = open + std::string(depth, ']');
    // Destroyed at the end of the test, which exercises the work list in the Value destructor. A
    // regression there shows as a crash, not as a failed expectation.
    const Value value = parse(text, kNoLimit);
    EXPECT_EQ(orvex::json::stringify(value), text);
    // The innermost value is a non-empty object, so tearing this one down passes through the
    // object branch as well as the array branch.
    const Value copy = parse(std::string(depth, '[') + "{\"k\":1}" + std::string(depth, ']'), kNoLimit);
    EXPECT_TRUE(copy.isArray());
}

}  // namespace
