/*
 * Implements the value checks that the codecs apply to wire data. require() turns a failed
 * condition into the shared exception and integer() builds on it, while member() and text() leave
 * a missing key or a wrong type to the JSON library. The string predicates do not throw: they
 * return false and leave the refusal to the caller.
 */
#include "app/companion/codec_rules.hpp"

#include <stdexcept>

namespace orvex::plugin::hosted_commerce::codec {

void require(bool condition) {
    if (!condition) throw std::runtime_error("Invalid commerce operation");
}

std::uint32_t integer(const orvex::json::Value& value, std::uint32_t maximum) {
    require(value.isNumber() && value.hasCanonicalUnsignedIntegerSyntax() && value.asNumber() <= maximum);
    return static_cast<std::uint32_t>(value.asNumber());
}

const orvex::json::Value& member(const orvex::json::Object& object, const char* key) { return object.at(key); }

const std::string& text(const orvex::json::Object& object, const char* key) { return object.at(key).asString(); }

bool hex_of(std::string_view text, std::size_t length) noexcept {
    if (text.size() != length) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Takes the lower-case 8-4-4-4-12 form with any version digit, and refuses the one whose digits
// are all zero.
bool uuid(std::string_view text) noexcept {
    if (text.size() != 36) return false;
    bool zero = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
            if (c != '0') zero = false;
        }
    }
    return !zero;
}

bool printable(std::string_view text) noexcept {
    for (const char c : text) {
        // As a signed char, a UTF-8 byte from 128 up would be negative and fail the test below.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) return false;
    }
    return true;
}

bool printable_between(std::string_view text, std::size_t low, std::size_t high) noexcept {
    return text.size() >= low && text.size() <= high && printable(text);
}

}  // namespace orvex::plugin::hosted_commerce::codec
