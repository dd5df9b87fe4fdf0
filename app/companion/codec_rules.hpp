#pragma once
// The value rules the request and reply codecs share.

#include <cstdint>
#include <string_view>

#include "json/json.hpp"

namespace orvex::plugin::hosted_commerce::codec {

// Throws "Invalid commerce operation" when the condition is false.
void require(bool condition);
// A canonical unsigned integer of at most `maximum`, else "Invalid commerce operation".
std::uint32_t integer(const orvex::json::Value& value, std::uint32_t maximum);
const orvex::json::Value& member(const orvex::json::Object& object, const char* key);
const std::string& text(const orvex::json::Object& object, const char* key);

bool hex_of(std::string_view text, std::size_t length) noexcept;
bool uuid(std::string_view text) noexcept;
bool printable(std::string_view text) noexcept;
bool printable_between(std::string_view text, std::size_t low, std::size_t high) noexcept;

}  // namespace orvex::plugin::hosted_commerce::codec
