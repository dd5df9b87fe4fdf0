/*
 * Checks the JSON value type by itself, without parser or writer. The tests cover which kind and
 * integer flag each constructor picks, the exception raised when a value is read as another kind,
 * and the independence of copies. They also establish that equality takes the integer flag into
 * account, which the round-trip tests of the writer rely on.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <variant>

namespace {

using orvex::json::Array;
using orvex::json::Object;
using orvex::json::Value;

// Integer arguments set the flag when they are not negative; a double leaves it unset unless the
// second argument says otherwise, so Value(3.0) and Value(3) differ.
TEST(JsonValue, constructors_choose_the_kind_and_the_number_flag) {
    EXPECT_TRUE(Value().isNull());
    EXPECT_TRUE(Value(nullptr).isNull());
    EXPECT_TRUE(Value(false).isBool());
    EXPECT_TRUE(Value(0).hasCanonicalUnsignedIntegerSyntax());
    EXPECT_TRUE(Value(7).hasCanonicalUnsignedIntegerSyntax());
    EXPECT_FALSE(Value(-7).hasCanonicalUnsignedIntegerSyntax());
    EXPECT_EQ(Value(-7).asNumber(), -7.0);
    EXPECT_TRUE(Value(std::uint64_t{0}).hasCanonicalUnsignedIntegerSyntax());
    // 2^64 - 1 has no exact double and rounds up to 2^64.
    EXPECT_EQ(Value(std::uint64_t{18446744073709551615ULL}).asNumber(), 18446744073709551616.0);
    EXPECT_FALSE(Value(3.0).hasCanonicalUnsignedIntegerSyntax());
    EXPECT_TRUE(Value(3.0, true).hasCanonicalUnsignedIntegerSyntax());
    EXPECT_FALSE(Value(3.0, false).hasCanonicalUnsignedIntegerSyntax());
    // Other integer widths follow int and uint64_t.
    EXPECT_TRUE(Value(5u).hasCanonicalUnsignedIntegerSyntax());
    EXPECT_TRUE(Value(std::size_t{5}).hasCanonicalUnsignedIntegerSyntax());
    EXPECT_FALSE(Value(std::int64_t{-5}).hasCanonicalUnsignedIntegerSyntax());
    EXPECT_TRUE(Value(std::int64_t{5}).hasCanonicalUnsignedIntegerSyntax());
    EXPECT_EQ(Value("text").asString(), "text");
    EXPECT_EQ(Value(std::string("a\0b", 3)).asString().size(), 3u);
    EXPECT_TRUE(Value(Array{}).isArray());
    EXPECT_TRUE(Value(Object{}).isObject());
    // Asking a non-number for the flag answers false instead of throwing.
    EXPECT_FALSE(Value("x").hasCanonicalUnsignedIntegerSyntax());
}

// Neither 1 and true nor "1" and 1 are interchangeable; reading the wrong kind throws instead of
// converting.
TEST(JsonValue, nothing_converts_between_kinds) {
    const Value number(1);
    EXPECT_THROW(number.asBool(), std::bad_variant_access);
    EXPECT_THROW(number.asString(), std::bad_variant_access);
    EXPECT_THROW(Value(true).asNumber(), std::bad_variant_access);
    EXPECT_THROW(Value("1").asNumber(), std::bad_variant_access);
    EXPECT_THROW(Value().asArray(), std::bad_variant_access);
    Value object{Object{}};
    EXPECT_THROW(object.asArray(), std::bad_variant_access);
}

TEST(JsonValue, copies_are_deep_and_containers_are_mutable) {
    Value original{Object{{"list", Value(Array{Value(1), Value(2)})}}};
    Value copy = original;
    // Changes a nested list through the copy, so a shared inner container would show in the
    // original's size.
    copy.asObject()["list"].asArray().push_back(Value(3));
    copy.asObject()["extra"] = Value("x");
    EXPECT_EQ(original.asObject().size(), 1u);
    EXPECT_EQ(original.asObject().at("list").asArray().size(), 2u);
    EXPECT_EQ(copy.asObject().at("list").asArray().size(), 3u);
    EXPECT_FALSE(copy == original);
    EXPECT_EQ(Value(1.0, true), Value(1));
    // Same number, different flag: not equal.
    EXPECT_FALSE(Value(1.0) == Value(1));
}

}  // namespace
