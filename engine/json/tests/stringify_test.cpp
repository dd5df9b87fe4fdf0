/*
 * Fixes the exact text the JSON writer produces and checks that it survives a trip back through
 * the parser. Tables cover number formatting and string escaping; further tests cover member
 * order, random doubles, equality after a round trip and independence from the C locale. Expected
 * strings are compared byte for byte, so any change in formatting shows up here.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

using orvex::json::Array;
using orvex::json::Object;
using orvex::json::parse;
using orvex::json::stringify;
using orvex::json::Value;

// Exponent form starts below 1e-4 and at 1e17: 0.0001 and 1e16 are written plainly, 1e17 is not.
// Integers go through double, so 9007199254740993 (2^53 + 1) comes out as 9007199254740992.
// Infinities and NaN have no JSON form and become null.
TEST(JsonStringify, writes_numbers_as_seventeen_significant_digits) {
    const std::pair<Value, std::string> cases[] = {
        {Value(44100), "44100"},
        {Value(0.5), "0.5"},
        {Value(0.1), "0.10000000000000001"},
        {Value(1e21), "1e+21"},
        {Value(1e-7), "9.9999999999999995e-08"},
        {Value(-0.0), "-0"},
        {Value(0.0), "0"},
        {Value(-1.5), "-1.5"},
        {Value(0.0001), "0.0001"},
        {Value(1e15), "1000000000000000"},
        {Value(1e16), "10000000000000000"},
        {Value(std::uint64_t{100000000000000000}), "1e+17"},
        {Value(std::uint64_t{9007199254740993}), "9007199254740992"},
        {Value(-123456789012345.0), "-123456789012345"},
        {Value(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        {Value(std::numeric_limits<double>::min()), "2.2250738585072014e-308"},
        {Value(std::numeric_limits<double>::infinity()), "null"},
        {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE("expected: " + text);
        EXPECT_EQ(stringify(value), text);
    }
}

TEST(JsonStringify, numbers_read_back_exactly_but_the_flag_follows_the_text) {
    // A fixed seed repeats the same 2000 numbers on every run, so a failure can be reproduced.
    std::mt19937_64 random(20261215);
    for (int i = 0; i < 2000; ++i) {
        double number;
        do {
            const std::uint64_t bits = random();
            // Random bit patterns spread over all exponents, which a uniform range of values would
            // not.
            std::memcpy(&number, &bits, sizeof number);
        } while (!std::isfinite(number) || (number != 0 && std::fabs(number) < 2.2250738585072014e-308));
        // The loop above drops infinities and NaN, which would be written as null, and nonzero
        // subnormals, which the parser refuses as out of range.
        const Value back = parse(stringify(Value(number)), 0);
        ASSERT_EQ(back.asNumber(), number) << stringify(Value(number));
    }
    const Value big = parse(stringify(Value(std::uint64_t{100000000000000000})), 0);
    EXPECT_EQ(big.asNumber(), 1e17);
    // Built from an integer, the value is written as "1e+17"; the exponent makes the flag false
    // when it is read back.
    EXPECT_FALSE(big.hasCanonicalUnsignedIntegerSyntax());
}

// Well-formed UTF-8 passes through unchanged, while each byte that starts no valid sequence is
// escaped by itself. E2 82 followed by "a" is a cut-off sequence, so it gives two escapes and then
// the letter. That literal is split because "\x82a" would read the a as another hex digit.
TEST(JsonStringify, escapes_strings_byte_by_byte) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain / text \x7F", "\"plain / text \x7F\""},
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1F", 3), R"("\u0000\u0001\u001f")"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {"\xFF", R"("\u00ff")"},
        {"\xC3", R"("\u00c3")"},
        {"\xE2\x82" "a", R"("\u00e2\u0082a")"},
        {"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},
        {"\xC0\xAF", R"("\u00c0\u00af")"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE("expected: " + text);
        EXPECT_EQ(stringify(Value(bytes)), text);
    }
}

TEST(JsonStringify, a_stray_byte_reads_back_as_its_code_point) {
    const Value back = parse(stringify(Value(std::string("\xFF"))), 0);
    EXPECT_EQ(back.asString(), "\xC3\xBF");
    const Value nul = parse(stringify(Value(std::string(1, '\0'))), 0);
    EXPECT_EQ(nul.asString(), std::string(1, '\0'));
}

// Members are inserted out of order and must come out sorted by unsigned byte: "", "B" (42), "a"
// (61), "ab", "b", then the key starting with C3.
TEST(JsonStringify, writes_members_in_byte_order_without_whitespace) {
    Object members;
    members["b"] = Value(1);
    members["a"] = Value(Array{Value(true), Value(nullptr), Value("x")});
    members["B"] = Value(Object{});
    members["ab"] = Value(Array{});
    members["\xC3\xA9"] = Value(false);
    members[""] = Value(Object{{"z", Value(0.5)}, {"y", Value(-1)}});
    EXPECT_EQ(stringify(Value(std::move(members))),
              R"({"":{"y":-1,"z":0.5},"B":{},"a":[true,null,"x"],"ab":[],"b":1,)"
              "\"\xC3\xA9\":false}");
}

TEST(JsonStringify, equal_values_give_identical_text_and_parse_back_equal) {
    const std::string text = R"({"chain":[{"id":1,"params":{"gain":0.75,"mix":1}},{"id":2}],"name":"Board \u00e9"})";
    const Value first = parse(text, 8);
    const std::string written = stringify(first);
    EXPECT_EQ(written, "{\"chain\":[{\"id\":1,\"params\":{\"gain\":0.75,\"mix\":1}},{\"id\":2}],\"name\":\"Board \xC3\xA9\"}");
    // Equality includes the integer flag, so this also shows that 1 was not rewritten in another
    // number form.
    EXPECT_EQ(parse(written, 8), first);
    EXPECT_EQ(stringify(parse(written, 8)), written);
}

TEST(JsonStringify, ignores_the_process_locale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string that previous points to.
    const std::string saved = previous != nullptr ? previous : "C";
    // A failed setlocale changes nothing, so the skip has no locale to restore.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    const std::string written = stringify(Value(Array{Value(0.5), Value(1234567.25)}));
    const Value back = parse("[2.5,1e3]", 1);
    // The locale is process-wide and would otherwise leak into later tests.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(written, "[0.5,1234567.25]");
    EXPECT_EQ(back.asArray()[0].asNumber(), 2.5);
}

}  // namespace
