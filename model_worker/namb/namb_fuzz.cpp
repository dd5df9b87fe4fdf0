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
  // Almost every mutation breaks the checksum; most runs put a matching one in place so that
  // the fuzzer reaches the structure behind it (one input byte decides, to keep the checksum
  // refusal itself covered).
  std::vector<std::uint8_t> file(data, data + size);
  if (size >= 32 && (data[30] & 1) == 0) {
    const std::uint32_t stored = static_cast<std::uint32_t>(file[8]) | static_cast<std::uint32_t>(file[9]) << 8 |
                                 static_cast<std::uint32_t>(file[10]) << 16 | static_cast<std::uint32_t>(file[11]) << 24;
    const std::size_t total = stored < size ? stored : size;
    const std::uint32_t crc = nam::namb::file_checksum(file.data(), total);
    for (int i = 0; i < 4; ++i) file[24 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  std::unique_ptr<nam::DSP> model;
  try {
    model = nam::get_dsp_namb(file.data(), file.size());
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
