// Small helpers of the model engine.
#pragma once

#include <cctype>
#include <string>

namespace nam::util {

// A copy with every byte passed through the C library's tolower.
inline std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace nam::util
