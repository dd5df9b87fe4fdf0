// The catalog readers shared by the effect record, page, binding and component-label
// sources of this library. Not part of the library's public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/catalog_effect.hpp"
#include "engine/json/json.hpp"

namespace orvex::catalog::detail {

// The member `key` of the object `value`, or a shared null when it has none.
// `value` must be an object (std::bad_variant_access otherwise).
const json::Value& get(const json::Value& value, std::string_view key);

// A canonical unsigned integer no larger than `maximum`; "Invalid catalog integer"
// for anything else, null and absent members included.
std::uint32_t integer(const json::Value& value, std::uint32_t maximum);

// A text of at most `limit` bytes without control bytes (tab, line feed and carriage
// return are allowed when `multi_line`). Null reads as the empty text.
std::string str(const json::Value& value, std::size_t limit, bool multi_line = false);

// A finite number of magnitude at most `limit`, else "Invalid catalog number".
double bounded_number(const json::Value& value, double limit);

std::optional<Element> element(const json::Value& value);
json::Value element_json(const std::optional<Element>& element);

// Reads one catalog effect object; the first broken rule ends reading.
Effect parse_effect(const json::Value& value);

// The catalog effect JSON of a record, as a value to embed in larger documents.
json::Value effect_json(const Effect& effect);

// Throws std::invalid_argument with `message`.
[[noreturn]] void refuse(const char* message);

}  // namespace orvex::catalog::detail
