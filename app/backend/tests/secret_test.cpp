// Secrets in memory: a string moved from keeps a short text's bytes in its own buffer until
// `clear_secret` wipes the whole buffer; `SecretText` leaves nothing in an object moved from
// or assigned over; and the writer of secret-bearing bodies writes what the JSON writer does.

#include "app/backend/secret.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "engine/json/json.hpp"

using namespace orvex::plugin::backend;
namespace json = orvex::json;

namespace {

const std::string kShort = "Pw-6q!Zr";  // lives inside the string object
const std::string kLong = "a-password-that-needs-a-buffer-of-its-own";

// The object's own bytes (and, for a string, its buffer) hold the text or all of it but the
// first byte (what a move leaves of a short text).
template <typename T>
bool object_holds(const T& object, const std::string& text) {
    auto const found = [&](std::string_view t) { return ::memmem(&object, sizeof object, t.data(), t.size()) != nullptr; };
    return found(text) || found(std::string_view(text).substr(1));
}

TEST(BackendSecrets, clear_secret_wipes_what_a_moved_from_string_still_holds) {
    for (const std::string* secret : {&kShort, &kLong}) {
        SCOPED_TRACE(*secret);
        std::string source = *secret;
        std::string target = std::move(source);
        EXPECT_EQ(target, *secret);
        const char* buffer = source.data();
        const std::size_t capacity = source.capacity();
        clear_secret(source);
        EXPECT_TRUE(source.empty());
        EXPECT_EQ(source.data(), buffer) << "the buffer moved";
        for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], 0) << i;
        EXPECT_FALSE(object_holds(source, *secret));
        clear_secret(target);
    }
}

TEST(BackendSecrets, a_secret_text_leaves_nothing_where_it_was_moved_from_or_assigned_over) {
    for (const std::string* secret : {&kShort, &kLong}) {
        SCOPED_TRACE(*secret);
        std::string typed = *secret;
        SecretText held = SecretText::take(typed);
        EXPECT_TRUE(typed.empty());
        EXPECT_FALSE(object_holds(typed, *secret)) << "taken over and wiped";
        EXPECT_EQ(held.view(), *secret);

        SecretText moved(std::move(held));
        EXPECT_TRUE(held.empty());
        EXPECT_FALSE(object_holds(held, *secret));
        EXPECT_EQ(moved.view(), *secret);

        SecretText target(std::string_view("an older secret that was held here"));
        target = std::move(moved);
        EXPECT_FALSE(object_holds(moved, *secret));
        EXPECT_EQ(target.view(), *secret);

        SecretText copy;
        copy = target;
        EXPECT_EQ(copy.view(), *secret);
        copy.clear();
        EXPECT_TRUE(copy.empty());
        EXPECT_FALSE(object_holds(copy, *secret));
    }
}

// Byte for byte what `json::stringify` writes, escapes, UTF-8 and numbers included.
TEST(BackendSecrets, secret_bodies_are_written_as_the_json_writer_writes_them) {
    json::Object nested;
    nested.emplace("value", "acc.ess-TOKEN_1");
    nested.emplace("expirationTime", json::Value(std::uint64_t{4102444800}));
    json::Object record;
    record.emplace("schemaVersion", 1);
    record.emplace("token", std::move(nested));
    record.emplace("list", json::Array{json::Value(true), json::Value(nullptr), json::Value(-2.5), json::Value(1e300)});
    const json::Value values[] = {
        json::Value(json::Object{}),
        json::Value(json::Array{}),
        json::Value(std::move(record)),
        json::Value(std::string("quote \" backslash \\ tab \t newline \n bell \x07 del \x7f")),
        json::Value(std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb8 stray \xff \xc3 end")),
        json::Value(std::string("\b\f\r\x1f")),
        json::Value(0.1),
        json::Value(-0.0),
    };
    for (const auto& value : values) {
        const std::string expected = json::stringify(value);
        SCOPED_TRACE(expected);
        EXPECT_EQ(stringify_secret(value), expected);
    }
    json::Object body;
    body.emplace("password", kLong);
    json::Value value(std::move(body));
    const std::string expected = json::stringify(value);
    EXPECT_EQ(secret_json(value), expected);
    json::Value wiped = value;
    clear_secret(wiped);
    EXPECT_EQ(wiped.asObject().at("password").asString(), "");
}

}  // namespace
