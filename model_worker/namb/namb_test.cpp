// `.namb` files written by our writer load to the same models as their `.nam` twins, and every
// malformed file is refused with a clear error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "../nam/a2/a2_gen.hpp"
#include "../nam/lstm/arch_gen.hpp"
#include "../nam/tests/cases.hpp"
#include "namb/namb.hpp"
#include "namb_writer.hpp"

namespace {

using nam::json;
using namb_test::Bytes;

std::vector<float> run(nam::DSP& m, int frames) {
  std::vector<float> x(frames), y(frames);
  for (int i = 0; i < frames; ++i) x[i] = 0.4f * std::sin(0.05f * i) + 0.2f * std::cos(0.31f * i);
  for (int pos = 0; pos < frames; pos += 64) {
    float* in[] = {x.data() + pos};
    float* out[] = {y.data() + pos};
    m.process(in, out, std::min(64, frames - pos));
  }
  return y;
}

std::vector<std::pair<std::string, json>> twins() {
  std::vector<std::pair<std::string, json>> out;
  out.push_back({"a2 3", nam_test::a2_document(3, 81)});
  out.push_back({"a2 8", nam_test::a2_document(8, 82)});
  nam_test::GenConvNet bn;
  bn.batchnorm = true;
  bn.activation = json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3, 0.4}}};
  out.push_back({"convnet", nam_test::convnet_document(bn, 83)});
  nam_test::GenConvNet lht;
  lht.activation = json{{"type", "LeakyHardtanh"}, {"min_val", -0.5}, {"max_val", 0.7}, {"min_slope", 0.1},
                        {"max_slope", 0.2}};
  out.push_back({"convnet leaky hardtanh", nam_test::convnet_document(lht, 84)});
  out.push_back({"lstm", nam_test::lstm_document({2, 1, 6, 1, 1}, 85)});
  for (const auto& c : nam_test::model_cases()) {
    if (c.document["config"].contains("head") && !c.document["config"]["head"].is_null()) continue;
    out.push_back({c.name, c.document});
  }
  // A condition model that carries a condition model of its own.
  nam_test::GenWaveNet outer;
  nam_test::GenWaveNet middle;
  middle.arrays.push_back(nam_test::plain_array(1, 3, 1, 2, true, "Softsign"));
  middle.condition_dsp = nam_test::linear_document(4, true, 86);
  outer.condition_dsp = nam_test::wavenet_document(middle, 87);
  outer.arrays.push_back(nam_test::plain_array(1, 4, 1, 2, true));
  json doc = nam_test::wavenet_document(outer, 88);
  doc["metadata"] = {{"loudness", -17.5}, {"output_level_dbu", 4.0}};
  out.push_back({"nested condition models", doc});
  return out;
}

TEST(Namb, binary_twins_load_to_the_same_models) {
  for (const auto& [name, doc] : twins()) {
    SCOPED_TRACE(name);
    const Bytes file = namb_test::write(doc, name.size() % 3);  // some weights unaligned
    auto a = nam::get_dsp(doc);
    auto b = nam::get_dsp_namb(file.data(), file.size());
    const auto& model_a = *a;
    const auto& model_b = *b;
    EXPECT_EQ(typeid(model_a), typeid(model_b));
    EXPECT_EQ(a->GetExpectedSampleRate(), b->GetExpectedSampleRate());
    EXPECT_EQ(a->HasLoudness(), b->HasLoudness());
    EXPECT_EQ(a->HasOutputLevel(), b->HasOutputLevel());
    a->Reset(48000.0, 64);
    b->Reset(48000.0, 64);
    EXPECT_EQ(run(*a, 300), run(*b, 300));
  }
}

TEST(Namb, path_loading) {
  const json doc = nam_test::linear_document(5, true, 3);
  const Bytes file = namb_test::write(doc);
  const std::string path = ::testing::TempDir() + "/model.namb";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  EXPECT_NO_THROW(nam::get_dsp_namb(std::filesystem::path(path)));
  std::remove(path.c_str());
  try {
    nam::get_dsp_namb(std::filesystem::path(path));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "NAMB file doesn't exist: " + path);
  }
}

std::string refusal(const Bytes& f) {
  try {
    nam::get_dsp_namb(f.data(), f.size());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

// A small WaveNet with a condition model: every record kind in a few hundred bytes.
json small_document() {
  nam_test::GenWaveNet w;
  w.condition_dsp = nam_test::linear_document(2, false, 9);
  w.arrays.push_back(nam_test::plain_array(1, 2, 1, 2, true, "LeakyReLU"));
  return nam_test::wavenet_document(w, 10);
}

TEST(Namb, malformed_files_are_refused) {
  const Bytes good = namb_test::write(small_document());
  ASSERT_EQ(refusal(good), "accepted");
  struct Case {
    const char* name;
    void (*edit)(Bytes&);
    const char* message;  // prefix
  };
  const std::size_t cfg = 80;  // the record starts after the 4-byte prefix at 80
  (void)cfg;
  const Case cases[] = {
      {"79 bytes", [](Bytes& f) { f.resize(79); }, "NAMB: file too small"},
      {"NAMB order", [](Bytes& f) { std::memcpy(f.data(), "NAMB", 4); }, "NAMB: invalid magic number"},
      {"format 2", [](Bytes& f) { f[4] = 2; }, "NAMB: unsupported format version 2"},
      {"total past end", [](Bytes& f) { namb_test::set32(f, 8, static_cast<std::uint32_t>(f.size() + 1)); },
       "NAMB: file truncated (expected "},
      {"flipped byte", [](Bytes& f) { f[100] ^= 1; }, "NAMB: checksum mismatch"},
      {"flipped checksum", [](Bytes& f) { f[25] ^= 1; }, "NAMB: checksum mismatch"},
      {"one float too many",
       [](Bytes& f) {
         namb_test::set32(f, 16, static_cast<std::uint32_t>((f.size() - (f[12] | f[13] << 8)) / 4 + 1));
         namb_test::set32(f, 24, nam::namb::file_checksum(f.data(), f.size()));
       },
       "NAMB: weights extend beyond file"},
      {"weights offset below 80",
       [](Bytes& f) {
         namb_test::set32(f, 12, 60);
         namb_test::set32(f, 24, nam::namb::file_checksum(f.data(), f.size()));
       },
       "NAMB: weights offset 60 lies inside"},
      {"architecture 4",
       [](Bytes& f) {
         f[80] = 4;
         namb_test::set32(f, 24, nam::namb::file_checksum(f.data(), f.size()));
       },
       "NAMB: unknown architecture ID 4"},
      {"condition weights beyond the count",
       [](Bytes& f) {
         namb_test::set32(f, 88, 100000);  // the condition weight count follows the 4 WaveNet bytes
         namb_test::set32(f, 24, nam::namb::file_checksum(f.data(), f.size()));
       },
       "NAMB: condition model needs 100000 weights, only"},
      {"activation code 11",
       [](Bytes& f) {
         // The condition part is 4 + 48 + 4 + 8 bytes after the 4 WaveNet bytes; the layer
         // array's activations follow its
         // 60 fixed bytes, 2 dilations and 2 kernel sizes.
         const std::size_t act = 84 + 4 + 4 + 48 + 12 + 60 + 8 + 4;
         f[act] = 11;
         namb_test::set32(f, 24, nam::namb::file_checksum(f.data(), f.size()));
       },
       "NAMB: unknown activation type 11"},
      {"version 0.8.4",
       [](Bytes& f) {
         f[33] = 8;
         namb_test::set32(f, 24, nam::namb::file_checksum(f.data(), f.size()));
       },
       "Model config is an unsupported version 0.8.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = good;
    c.edit(f);
    const std::string got = refusal(f);
    EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
  }
  // Bytes after T are not checksummed; W + 4N == T is accepted.
  Bytes tail = good;
  tail.push_back(0x55);
  EXPECT_EQ(refusal(tail), "accepted");
}

TEST(Namb, truncation_at_every_offset_is_refused) {
  const Bytes good = namb_test::write(small_document(), 3);
  const std::uint32_t weights_end = (good[12] | good[13] << 8) + 4 * (good[16] | good[17] << 8);
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    // As cut off in transit: the header still names the full size.
    Bytes raw(good.begin(), good.begin() + cut);
    EXPECT_NE(refusal(raw), "accepted");
    // As written short, with a consistent size and checksum: the structure checks must refuse
    // it (or, past the weights, accept it).
    if (cut >= 32) {
      Bytes sealed = raw;
      namb_test::seal(sealed);
      const std::string got = refusal(sealed);
      if (cut >= weights_end) {
        EXPECT_EQ(got, "accepted");
      } else {
        EXPECT_NE(got, "accepted");
      }
    }
  }
}

TEST(Namb, activation_records_and_head_kernel) {
  // LeakyHardtanh with three parameters stores none; PReLU with one stores one slope. Checked
  // through equality with JSON twins.
  nam_test::GenConvNet s;
  s.activation = "LeakyHardtanh";
  json doc = nam_test::convnet_document(s, 5);
  Bytes f = namb_test::write(doc);
  // Rewrite the activation record (at 80 + 4 + 8) to carry 3 parameters: insert 12 bytes.
  const std::size_t at = 92;
  ASSERT_EQ(f[at], 9);
  ASSERT_EQ(f[at + 1], 0);
  f[at + 1] = 3;
  f.insert(f.begin() + at + 2, 12, 0x3F);
  const std::uint32_t w = f[12] | f[13] << 8;
  namb_test::set32(f, 12, w + 12);
  namb_test::seal(f);
  auto a = nam::get_dsp(doc);
  auto b = nam::get_dsp_namb(f.data(), f.size());
  EXPECT_EQ(run(*a, 100), run(*b, 100));
}

}  // namespace
