// Shared by the reader fuzz targets: run a reader on the input, accept only its
// documented refusals, and check that whatever it accepts writes back and reads back
// to the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "engine/json/json.hpp"

namespace orvex::model::fuzzing {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "reader invariant broken: %s\n", what);
  std::abort();
}

// Runs `read`; refusals the readers document (their std::invalid_argument messages, the
// JSON parser's errors, wrong JSON kinds and, for graphs, a missing mapping member) are
// fine, anything else escapes and stops the fuzzer.
template <typename Read>
void guarded(Read&& read) {
  try {
    read();
  } catch (const std::invalid_argument&) {
  } catch (const std::bad_variant_access&) {
  } catch (const json::ParseError&) {
  }
}

}  // namespace orvex::model::fuzzing
