// Fuzz target: arbitrary bytes as a `.nam` document. Loading must either refuse with an
// exception or give a model that processes a few blocks without faults.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "nam/get_dsp.hpp"
#include "nam/json_bounds.hpp"

namespace {
// The loader's routing notes go to std::cerr; libFuzzer and the sanitizers write to the
// descriptor directly and stay visible.
struct QuietNotes {
  QuietNotes() { std::cerr.rdbuf(nullptr); }
} quiet;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The file loader's bounded parse first; what it refuses still goes to the document form
  // through the library's own parser, so that the loader's checks of a parsed document see
  // every nesting depth too.
  nlohmann::json document;
  try {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    document = nam::parse_document(in);
  } catch (const std::exception&) {
    document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
  }
  std::unique_ptr<nam::DSP> model;
  try {
    model = nam::get_dsp(document);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    model->Reset(48000.0, 64);
    const int in_channels = model->NumInputChannels(), out_channels = model->NumOutputChannels();
    std::vector<std::vector<float>> in(in_channels, std::vector<float>(64, 0.5f));
    std::vector<std::vector<float>> out(out_channels, std::vector<float>(64));
    std::vector<float*> ip, op;
    for (auto& c : in) ip.push_back(c.data());
    for (auto& c : out) op.push_back(c.data());
    for (int n : {64, 1, 33}) model->process(ip.data(), op.data(), n);
  } catch (const std::exception&) {
  }
  return 0;
}
