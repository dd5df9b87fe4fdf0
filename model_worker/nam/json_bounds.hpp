// Bounds on the shape of model documents. A model file is outside input: the loader refuses
// nesting past fixed depths before it copies or walks a document, and every walk here keeps
// its own work list instead of recursing, so that no document can exhaust the stack.
#pragma once

#include <istream>

#include <nlohmann/json.hpp>

namespace nam {

// The deepest level a value of a model document may lie at: the document itself is level 0,
// each array element and object member one level below its container.
inline constexpr int kMaxDocumentNesting = 64;
// Model documents held inside one another (container submodels, WaveNet condition models),
// the outermost document counting as one.
inline constexpr int kMaxNestedModels = 8;

// std::runtime_error "Model document is nested more than 64 levels deep" when a value of
// `document` lies below level kMaxDocumentNesting.
void check_document_nesting(const nlohmann::json& document);

// A deep copy made without recursion.
nlohmann::json copy_document(const nlohmann::json& document);

// Parses one JSON document, refusing (with the message of check_document_nesting) as soon
// as the text nests too deeply, before the deeper values are built. Syntax errors are the
// JSON library's.
nlohmann::json parse_document(std::istream& in);

// Counts the model documents being loaded on this thread, one guard per document; the
// constructor throws std::runtime_error "Model documents are nested more than 8 models deep"
// for a document past kMaxNestedModels.
class NestedModelGuard {
 public:
  NestedModelGuard();
  ~NestedModelGuard();
  NestedModelGuard(const NestedModelGuard&) = delete;
  NestedModelGuard& operator=(const NestedModelGuard&) = delete;
};

}  // namespace nam
