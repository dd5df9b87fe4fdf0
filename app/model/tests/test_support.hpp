// Small helpers for the table tests of the readers: edit a JSON document along a path
// and check which of the documented outcomes a reader gives.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <variant>

#include "app/model/artwork_address.hpp"
#include "engine/json/json.hpp"

namespace orvex::model::testing {

using PathStep = std::variant<const char*, std::size_t>;
using Path = std::initializer_list<PathStep>;

inline json::Value& at(json::Value& root, Path path) {
  json::Value* v = &root;
  for (const PathStep& step : path) {
    if (const auto* key = std::get_if<const char*>(&step)) {
      v = &v->asObject()[*key];
    } else {
      v = &v->asArray().at(std::get<std::size_t>(step));
    }
  }
  return *v;
}

// Sets the member or element at `path` (creating a missing member).
inline void set(json::Value& root, Path path, json::Value value) { at(root, path) = std::move(value); }

// Removes the member named by the last step of `path`.
inline void erase(json::Value& root, Path path) {
  json::Value* v = &root;
  const PathStep* last = path.end() - 1;
  for (const PathStep* step = path.begin(); step != last; ++step) {
    if (const auto* key = std::get_if<const char*>(step)) {
      v = &v->asObject()[*key];
    } else {
      v = &v->asArray().at(std::get<std::size_t>(*step));
    }
  }
  v->asObject().erase(std::get<const char*>(*last));
}

// A stand-in for JSON text that a value cannot hold (such as 7.0, which the writer
// prints as 7); `render` puts the text itself in its place.
inline json::Value raw(const std::string& text) { return "RAW<" + text + ">"; }

inline std::string render(const json::Value& document) {
  std::string text = json::stringify(document);
  for (std::size_t at = text.find("\"RAW<"); at != std::string::npos; at = text.find("\"RAW<", at)) {
    const std::size_t end = text.find(">\"", at);
    text.replace(at, end + 2 - at, text.substr(at + 5, end - at - 5));
  }
  return text;
}

// What a reader is expected to do with a document.
struct Outcome {
  enum Kind { accepted, refused, type_error, parse_error } kind = accepted;
  std::string message;  // refused: the std::invalid_argument text; parse_error: the parser's
};
inline Outcome accepted() { return {}; }
inline Outcome refused(std::string message) { return {Outcome::refused, std::move(message)}; }
inline Outcome type_error() { return {Outcome::type_error, {}}; }
inline Outcome parse_error(std::string message) { return {Outcome::parse_error, std::move(message)}; }

inline void expect_outcome(const std::function<void()>& read, const Outcome& expected) {
  try {
    read();
    EXPECT_EQ(expected.kind, Outcome::accepted) << "accepted, expected refusal \"" << expected.message << "\"";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(expected.kind, Outcome::refused) << "refused with \"" << e.what() << "\"";
    EXPECT_EQ(expected.message, e.what());
  } catch (const std::bad_variant_access&) {
    EXPECT_EQ(expected.kind, Outcome::type_error) << "type error, expected \"" << expected.message << "\"";
  } catch (const json::ParseError& e) {
    EXPECT_EQ(expected.kind, Outcome::parse_error) << "parse error \"" << e.what() << "\"";
    EXPECT_EQ(expected.message, e.what());
  }
}

// Replaces every "HOST" and "DEVHOST" by the configured public artwork hosts.
inline std::string with_hosts(std::string text) {
  const auto& hosts = catalog::public_artwork_hosts();
  for (const auto& [word, host] : {std::pair{std::string("DEVHOST"), hosts[1]}, std::pair{std::string("HOST"), hosts[0]}}) {
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + host.size())) {
      text.replace(at, word.size(), host);
    }
  }
  return text;
}

}  // namespace orvex::model::testing
