/*
 * Checks, copies and parses documents under the depth limits. The check and the copy each keep
 * pending containers on a heap-allocated work list, while the guard counts open loads per thread.
 */
#include "nam/json_bounds.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nam {

namespace {

using json = nlohmann::json;

[[noreturn]] void throw_too_deep() {
  throw std::runtime_error("Model document is nested more than " + std::to_string(kMaxDocumentNesting) +
                           " levels deep");
}

// Per thread, so parallel loads do not use up each other's allowance.
thread_local int t_models_loading = 0;

}  // namespace

void check_document_nesting(const json& document) {
  // Only containers go on the work list; a scalar is judged when its container is opened.
  std::vector<std::pair<const json*, int>> work;
  if (document.is_structured()) work.emplace_back(&document, 0);
  while (!work.empty()) {
    const auto [value, level] = work.back();
    work.pop_back();
    for (const json& child : *value) {
      // Tested only when a child exists: an empty array at level 64 passes, one with an element is
      // refused because 64 + 1 exceeds 64.
      if (level + 1 > kMaxDocumentNesting) throw_too_deep();
      if (child.is_structured()) work.emplace_back(&child, level + 1);
    }
  }
}

json copy_document(const json& document) {
  json result;
  std::vector<std::pair<const json*, json*>> work{{&document, &result}};
  while (!work.empty()) {
    // Copied out by value, since pop_back destroys the entry.
    const auto [from, to] = work.back();
    work.pop_back();
    if (from->is_array()) {
      *to = json::array();
      auto& elements = to->get_ref<json::array_t&>();
      elements.resize(from->size());  // never resized again, so the slots stay put
      for (std::size_t i = 0; i < elements.size(); ++i) work.emplace_back(&(*from)[i], &elements[i]);
    } else if (from->is_object()) {
      *to = json::object();
      auto& members = to->get_ref<json::object_t&>();
      for (const auto& [key, value] : from->get_ref<const json::object_t&>()) {
        work.emplace_back(&value, &members[key]);  // map nodes never move
      }
    } else {
      *to = *from;
    }
  }
  return result;
}

json parse_document(std::istream& in) {
  const json::parser_callback_t bound = [](int depth, json::parse_event_t event, json&) {
    // Key events are let through; the refusal comes with the value that follows.
    if (event != json::parse_event_t::key && depth > kMaxDocumentNesting) throw_too_deep();
    return true;
  };
  return json::parse(in, bound);
}

NestedModelGuard::NestedModelGuard() {
  // The eighth nested model finds 7 and passes, the ninth finds 8 and throws. Throwing before the
  // increment keeps the count right, because the destructor does not run for a guard whose
  // constructor threw.
  if (t_models_loading >= kMaxNestedModels) {
    throw std::runtime_error("Model documents are nested more than " + std::to_string(kMaxNestedModels) +
                             " models deep");
  }
  ++t_models_loading;
}

NestedModelGuard::~NestedModelGuard() { --t_models_loading; }

}  // namespace nam
