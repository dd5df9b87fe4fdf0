// Fuzz target: arbitrary bytes as a `.namb` file. Loading must either refuse with an
// exception or give a model that processes a few blocks without faults.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <vector>

#include "namb/namb.hpp"

namespace {
struct QuietNotes {
  QuietNotes() { std::cerr.rdbuf(nullptr); }
} quiet;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<nam::DSP> model;
  try {
    model = nam::get_dsp_namb(data, size);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    model->Reset(48000.0, 64);
    std::vector<std::vector<float>> in(model->NumInputChannels(), std::vector<float>(64, 0.5f));
    std::vector<std::vector<float>> out(model->NumOutputChannels(), std::vector<float>(64));
    std::vector<float*> ip, op;
    for (auto& c : in) ip.push_back(c.data());
    for (auto& c : out) op.push_back(c.data());
    for (int n : {64, 1, 33}) model->process(ip.data(), op.data(), n);
  } catch (const std::exception&) {
  }
  return 0;
}
