// Reading integers from model documents. The JSON library converts a floating value to int
// with a plain cast, which is undefined for values out of range; model files are outside
// input, so every integer of a configuration is read through these helpers instead.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace nam {

// A number (a floating value truncated toward zero) or a boolean (0 or 1) that fits an int;
// other types raise the library's own type error.
inline int json_int(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(std::fabs(d) < 2147483648.0)) {
      throw std::runtime_error("Integer value out of range in model configuration");
    }
    return static_cast<int>(d);
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto i = value.get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
      throw std::runtime_error("Integer value out of range in model configuration");
    }
    return static_cast<int>(i);
  }
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      throw std::runtime_error("Integer value out of range in model configuration");
    }
    return static_cast<int>(value.get<std::uint64_t>());
  }
  return value.get<int>();  // booleans convert; anything else is the library's type error
}

// The library's own error for reading a member of a value that is not an object (what its
// operator[] raises for a key), so that every architecture's reader refuses a configuration
// of the wrong kind with the same text.
inline void require_object(const nlohmann::json& v) {
  if (!v.is_object()) {
    throw nlohmann::json::type_error::create(
        305, std::string("cannot use operator[] with a string argument with ") + v.type_name(), &v);
  }
}

inline int json_int(const nlohmann::json& object, const char* key, int fallback) {
  if (!object.is_object()) return object.value(key, fallback);  // the library's type error
  const auto it = object.find(key);
  return it == object.end() ? fallback : json_int(*it);
}

}  // namespace nam
