#pragma once

// The engine's JSON value type, its strict parser and its canonical writer.
//
// Every JSON text the engine reads or writes goes through these three pieces:
//   - `Value` holds exactly one of null, boolean, number, string, array or object;
//   - `parse` accepts strict UTF-8 only, refuses duplicate keys, bounds the nesting
//     depth by the caller's limit and accepts finite numbers only; every refusal is a
//     `ParseError` with a fixed message and the byte offset where it was found;
//   - `stringify` writes compact text with object keys in byte order, so equal values
//     always give byte-identical text.
//
// Plain data, no shared state: any number of threads may parse and write at once.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvex::json {

class Value;

// Arrays keep their order; objects are sorted by key with plain byte-wise comparison
// (bytes as unsigned, a prefix before its extensions), which is std::string's order.
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

namespace detail {
template <typename T>
inline constexpr bool is_character_type =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t>;

template <typename T>
concept OtherSignedInteger = std::signed_integral<T> && !std::is_same_v<T, int> && !is_character_type<T>;

template <typename T>
concept OtherUnsignedInteger = std::unsigned_integral<T> && !std::is_same_v<T, std::uint64_t> &&
                               !std::is_same_v<T, bool> && !is_character_type<T>;
}  // namespace detail

class Value {
public:
    struct Number {
        double value = 0.0;
        // The number is known to be a non-negative integer written in canonical decimal
        // form (0, or a digit 1-9 followed only by digits). Readers of identifiers,
        // counters and sizes demand it.
        bool canonicalUnsignedIntegerSyntax = false;

        bool operator==(const Number&) const = default;
    };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : content_(b) {}
    // A signed int: flagged as a canonical unsigned integer when it is 0 or greater.
    Value(int i) noexcept : content_(Number{static_cast<double>(i), i >= 0}) {}
    // An unsigned 64-bit integer: the nearest double, always flagged.
    Value(std::uint64_t u) noexcept : content_(Number{static_cast<double>(u), true}) {}
    // A double: never flagged.
    Value(double d) noexcept : content_(Number{d, false}) {}
    Value(double d, bool canonicalUnsignedIntegerSyntax) noexcept
        : content_(Number{d, canonicalUnsignedIntegerSyntax}) {}
    Value(const char* text) : content_(std::string(text)) {}
    Value(std::string text) noexcept : content_(std::move(text)) {}
    Value(Array elements) noexcept : content_(std::move(elements)) {}
    Value(Object members) noexcept : content_(std::move(members)) {}

    // Other integer widths (long, long long, unsigned, size_t on 32-bit targets, ...)
    // follow the rules of int and std::uint64_t above.
    template <detail::OtherSignedInteger T>
    Value(T i) noexcept : content_(Number{static_cast<double>(i), i >= 0}) {}
    template <detail::OtherUnsignedInteger T>
    Value(T u) noexcept : content_(Number{static_cast<double>(u), true}) {}

    Value(const Value&) = default;
    // Out of line: inlined into callers, GCC 12 reports false "may be used
    // uninitialized" warnings inside <variant> for values built from initializer lists.
    Value(Value&& other) noexcept;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Releases nested containers without recursion, so even a very deep value cannot
    // exhaust the stack when it goes away. (Copying and comparing recurse once per
    // nesting level; parsed values are as deep as the caller's limit at most.)
    ~Value();

    bool isNull() const noexcept { return std::holds_alternative<std::nullptr_t>(content_); }
    bool isBool() const noexcept { return std::holds_alternative<bool>(content_); }
    bool isNumber() const noexcept { return std::holds_alternative<Number>(content_); }
    bool isString() const noexcept { return std::holds_alternative<std::string>(content_); }
    bool isArray() const noexcept { return std::holds_alternative<Array>(content_); }
    bool isObject() const noexcept { return std::holds_alternative<Object>(content_); }

    // The number's flag; false for every kind other than number.
    bool hasCanonicalUnsignedIntegerSyntax() const noexcept {
        const auto* number = std::get_if<Number>(&content_);
        return number != nullptr && number->canonicalUnsignedIntegerSyntax;
    }

    // Access of the wrong kind throws std::bad_variant_access; nothing converts.
    bool asBool() const { return std::get<bool>(content_); }
    double asNumber() const { return std::get<Number>(content_).value; }
    const std::string& asString() const { return std::get<std::string>(content_); }
    const Array& asArray() const { return std::get<Array>(content_); }
    Array& asArray() { return std::get<Array>(content_); }
    const Object& asObject() const { return std::get<Object>(content_); }
    Object& asObject() { return std::get<Object>(content_); }

    // Deep equality: same kind and same content (a number's flag included).
    bool operator==(const Value& other) const { return content_ == other.content_; }

private:
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> content_;
};

// A refused JSON text. what() is the bare message (no position); `offset` is the byte
// offset into the parsed text where the fault was found.
class ParseError : public std::runtime_error {
public:
    ParseError(const char* message, std::uint64_t offset) : std::runtime_error(message), offset(offset) {}

    std::uint64_t offset;
};

// Parses one JSON text. `maximumDepth` is the deepest nesting level accepted: the
// top-level value has depth 0 and every element or member value is one deeper than its
// container, so with 0 only a scalar or an empty array or object is accepted.
// Throws ParseError; nothing of a partly parsed value is returned.
Value parse(std::string_view text, std::uint64_t maximumDepth);

// Compact canonical text: no whitespace, object members in key order, numbers as %.17g
// in the classic locale (a non-finite number, which JSON cannot express, is written
// as null). Fails only when memory runs out.
std::string stringify(const Value& value);

}  // namespace orvex::json
