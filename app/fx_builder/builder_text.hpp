#pragma once
// The text and identity rules that the FX builder's readers and request bodies share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/json/json.hpp"

namespace orvex::plugin::backend::fx_text {

// Well-formed UTF-8 of at most `limit` bytes without bytes below 0x20 or 0x7F; when
// `lines` is set, tab, line feed and carriage return are allowed.
bool bounded(std::string_view text, std::size_t limit, bool lines) noexcept;

// 36 characters, '-' at 8, 13, 18 and 23, the rest 0-9 a-f, not all zeros.
bool uuid(std::string_view text) noexcept;
// 64 characters 0-9 a-f.
bool hex_digest(std::string_view text) noexcept;

// A JSON string of at most `limit` bytes with no byte below 0x20 and none equal to 0x7F;
// throws `message` otherwise (a value of another type throws its own type error).
std::string const& plain(json::Value const& value, std::size_t limit, char const* message);
// A canonical unsigned integer of at most 2,147,483,647 (at least 1 when `positive`).
std::uint32_t id(json::Value const& value, bool positive, char const* message);

}  // namespace orvex::plugin::backend::fx_text
