// Deeply nested model documents: the loader refuses them before it copies or walks them,
// from a file and from a parsed document alike, and its copies use no recursion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nam/get_dsp.hpp"
#include "nam/json_bounds.hpp"

namespace {

using nlohmann::json;

// Both messages are compared in full, so a change of wording in the loader has to be repeated
// here.
const std::string kTooDeep = "Model document is nested more than 64 levels deep";
const std::string kTooManyModels = "Model documents are nested more than 8 models deep";

// Builds the text in a loop, so large counts need no recursion in the test itself; a count of 0
// gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A loadable linear model; `config` and `extra` (members appended to the document) are JSON text.
std::string linear_text(const std::string& config = R"({"receptive_field":1,"bias":false})",
                        const std::string& extra = "") {
  // The single weight matches a receptive field of 1 without bias.
  return R"({"version":"0.5.4","architecture":"Linear","config":)" + config + R"(,"weights":[0.5])" + extra + "}";
}

// `containers` slimmable containers around a linear model.
std::string container_text(int containers) {
  // Each container adds four levels: model object, config, submodels array and its entry. Eight
  // containers thus stay well under 64 levels and meet the model bound, while 1000 exceed both and
  // are expected to report the depth.
  return repeat(R"({"version":"0.5.4","architecture":"SlimmableContainer","config":{"submodels":[{"max_value":1,"model":)",
                containers) +
         linear_text() + repeat(R"(}]},"weights":[]})", containers);
}

// `inner` sits one level below the last array; left empty, the innermost array is empty.
std::string nested_arrays(int levels, const std::string& inner = "") {
  return repeat("[", levels) + inner + repeat("]", levels);
}

// The error of loading `text` from a file and from a parsed document; "(loaded)" for none.
std::string load_file_error(const std::string& text) {
  const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / "nam-nesting.nam";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader opens it. Each call overwrites the same file.
  std::ofstream(path, std::ios::binary) << text;
  try {
    nam::get_dsp(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(loaded)";
}

std::string load_document_error(const std::string& text) {
  // Parsing stays outside the try block, so malformed test text fails the test instead of passing
  // for a loader error.
  const json document = json::parse(text);  // the library's parser keeps its own stack
  try {
    nam::get_dsp(document);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(loaded)";
}

// The root object counts as level 0, so a metadata value is at level 1 and 64 nested arrays just
// fit. Scalars count too: a number inside those 64 arrays is at level 65 and is refused.
TEST(LoaderNestingTest, refuses_documents_nested_past_the_bounds_and_accepts_those_at_them) {
  const struct {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"config of 60000 nested objects", linear_text(repeat(R"({"a":)", 60000) + "1" + repeat("}", 60000)), kTooDeep},
      {"metadata of 100000 nested arrays", linear_text(R"({"receptive_field":1,"bias":false})",
                                                       R"(,"metadata":)" + nested_arrays(100000)),
       kTooDeep},
      {"1000 nested containers", container_text(1000), kTooDeep},
      {"metadata arrays down to level 64", linear_text(R"({"receptive_field":1,"bias":false})",
                                                       R"(,"metadata":)" + nested_arrays(64)),
       "(loaded)"},
      {"a number at level 65", linear_text(R"({"receptive_field":1,"bias":false})",
                                           R"(,"metadata":)" + nested_arrays(64, "1")),
       kTooDeep},
      {"7 containers: 8 model documents", container_text(7), "(loaded)"},
      {"8 containers: 9 model documents", container_text(8), kTooManyModels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_document_error(c.text), c.error);
    EXPECT_EQ(load_file_error(c.text), c.error);
  }
}

// Here the struct itself is the outermost model. The cases therefore take just the config out of a
// container document, and 8 containers still make 9 models.
TEST(LoaderNestingTest, collected_data_is_held_to_the_same_bounds) {
  nam::dspData data;
  data.version = "0.5.4";
  data.architecture = "SlimmableContainer";
  const struct {
    const char* what;
    std::string config;
    std::string metadata;
    std::string error;
  } cases[] = {
      {"8 containers", json::parse(container_text(8)).at("config").dump(), "null", kTooManyModels},
      {"deep config", R"({"a":)" + nested_arrays(65) + "}", "null", kTooDeep},
      {"deep metadata", json::parse(container_text(1)).at("config").dump(), nested_arrays(66), kTooDeep},
      {"7 containers", json::parse(container_text(7)).at("config").dump(), nested_arrays(64), "(loaded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both fields are replaced for each case, since `data` is shared by the whole loop.
    data.config = json::parse(c.config);
    data.metadata = json::parse(c.metadata);
    std::string error = "(loaded)";
    try {
      nam::get_dsp(data);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

// At 200000 levels a copy that called itself for each level would be likely to exhaust the stack.
TEST(LoaderNestingTest, copies_without_recursion) {
  const json deep = json::parse(nested_arrays(200000, R"({"k":[1,"two",null,true,{"x":2.5}]})"));
  const json copy = nam::copy_document(deep);
  // Walks down by pointer, because copying a level or comparing the whole trees with == would
  // recurse.
  const json* at = &copy;
  int levels = 0;
  while (at->is_array()) {
    // Has to stop the test at once: indexing an empty array on the next line would be undefined.
    ASSERT_EQ(at->size(), 1u);
    at = &(*at)[0];
    ++levels;
  }
  EXPECT_EQ(levels, 200000);
  // The walk ends at the first value that is not an array, the small object at the core, which is
  // shallow enough for ==.
  EXPECT_EQ(*at, json::parse(R"({"k":[1,"two",null,true,{"x":2.5}]})"));
  const json doc = json::parse(linear_text(R"({"receptive_field":1,"bias":false,"list":[[],{},[{"a":[1,2]}]]})"));
  // Covers what the deep chain lacks: empty containers, siblings and their order.
  EXPECT_EQ(nam::copy_document(doc), doc);
}

}  // namespace
