// The planar layer-array form on every width a kernel table may run it on: streaming output
// against the double-precision reference (histories rewound several times, ragged blocks),
// and the layout changes between column-major signals and planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model_gen.hpp"
#include "nam/get_dsp.hpp"
#include "nam/kernels/kernels.hpp"
#include "reference.hpp"

namespace {

constexpr double kTolerance = 1e-5;  // relative to the reference's peak, as in the reference test
constexpr int kMaxBlock = 64;

struct Shape {
  const char* name;
  int first;   // channels of the first array
  int second;  // channels of the second (0: a single array)
  int kernel_size;
  std::vector<int> dilations;
};

nlohmann::json shape_document(const Shape& s) {
  nam_test::GenWaveNet w;
  const auto array = [&](int input_size, int channels, int head_size, bool head_bias) {
    nam_test::GenArray a = nam_test::plain_array(input_size, channels, head_size, static_cast<int>(s.dilations.size()),
                                                 head_bias);
    a.kernel_sizes.assign(s.dilations.size(), s.kernel_size);
    a.dilations = s.dilations;
    return a;
  };
  if (s.second > 0) {
    w.arrays.push_back(array(1, s.first, s.second, false));
    w.arrays.push_back(array(s.first, s.second, 1, true));
  } else {
    w.arrays.push_back(array(1, s.first, 1, true));
  }
  w.head_scale = 0.02f;
  return nam_test::wavenet_document(w, 40 + static_cast<std::uint64_t>(s.first));
}

class PlanarLayoutTest : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override { nam::kernels::select(nam::kernels::available_tables().back()->name); }
};

TEST_P(PlanarLayoutTest, every_narrow_width_streams_like_the_reference) {
  ASSERT_TRUE(nam::kernels::select(GetParam().c_str()));
  // Widths on both sides of each table's choice (whole row blocks, 16, and 20 which never runs
  // planar), the narrowest layers (whole-layer tiles on AVX2), and the odd dilations of kernel 6
  // of the four-array profiles.
  const std::vector<Shape> shapes = {{"16/8", 16, 8, 3, {1, 2, 4, 8, 16, 32}},
                                     {"12/6", 12, 6, 3, {1, 2, 4, 8, 16, 32}},
                                     {"8/4", 8, 4, 3, {1, 2, 4, 8, 16, 32}},
                                     {"20/3", 20, 3, 3, {1, 2, 4}},
                                     {"2/1", 2, 1, 3, {1, 2, 4}},
                                     {"8, K 6", 8, 0, 6, {27, 9, 3, 1}}};
  nam_test::Rng rng(17);
  std::vector<float> x(700);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.03f * static_cast<float>(i)) + 0.4f * rng.uniform();
  const std::vector<std::vector<int>> block_plans = {{kMaxBlock}, {13}, {5, 64, 1, 33, 17}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const nlohmann::json document = shape_document(s);
    const int pad = nam::get_dsp(document)->PrewarmSamples() + 8;
    nam_ref::Signal in(1, std::vector<double>(pad, 0.0));
    in[0].insert(in[0].end(), x.begin(), x.end());
    const nam_ref::Signal ref = nam_ref::run(document, in);
    double peak = 1.0;
    for (std::size_t i = 0; i < x.size(); ++i) peak = std::max(peak, std::fabs(ref[0][pad + i]));
    for (const auto& plan : block_plans) {
      SCOPED_TRACE("first block " + std::to_string(plan[0]));
      auto model = nam::get_dsp(document);
      model->Reset(48000.0, kMaxBlock);
      std::vector<float> y(x.size());
      std::size_t pos = 0;
      for (std::size_t b = 0; pos < x.size(); ++b) {
        const int n = static_cast<int>(std::min<std::size_t>(plan[b % plan.size()], x.size() - pos));
        float* ip[] = {x.data() + pos};
        float* op[] = {y.data() + pos};
        model->process(ip, op, n);
        pos += static_cast<std::size_t>(n);
      }
      double worst = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(y[i] - ref[0][pad + i]));
      EXPECT_LE(worst / peak, kTolerance) << "peak " << peak;
    }
  }
}

TEST_P(PlanarLayoutTest, layout_changes_keep_every_value_and_touch_nothing_else) {
  const nam::kernels::Table* table = nullptr;
  for (const auto* t : nam::kernels::available_tables()) {
    if (GetParam() == t->name) table = t;
  }
  ASSERT_NE(table, nullptr);
  constexpr float kGuard = -7.0f;
  for (int rows : {1, 2, 3, 4, 5, 6, 8, 9, 12, 16}) {
    for (int n : {1, 3, 4, 7, 13, 64}) {
      for (int extra : {0, 3}) {  // column stride above the row count
        SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(n) + " frames, ld +" + std::to_string(extra));
        const std::ptrdiff_t ld = rows + extra;
        const std::ptrdiff_t plane = 72;
        std::vector<float> src(static_cast<std::size_t>(ld * n), kGuard);
        for (int j = 0; j < n; ++j) {
          for (int r = 0; r < rows; ++r) src[j * ld + r] = static_cast<float>(1000 * r + j);
        }
        std::vector<float> planes(static_cast<std::size_t>(plane * rows), kGuard);
        table->to_planes(src.data(), ld, rows, n, planes.data(), plane);
        for (int r = 0; r < rows; ++r) {
          for (int j = 0; j < plane; ++j) {
            ASSERT_EQ(planes[r * plane + j], j < n ? static_cast<float>(1000 * r + j) : kGuard) << r << "," << j;
          }
        }
        std::vector<float> back(src.size(), kGuard);
        table->from_planes(planes.data(), plane, rows, n, back.data(), ld);
        EXPECT_EQ(back, src);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, PlanarLayoutTest, ::testing::ValuesIn([] {
                           std::vector<std::string> names;
                           for (const auto* t : nam::kernels::available_tables()) names.push_back(t->name);
                           return names;
                         }()),
                         [](const auto& info) { return info.param; });

}  // namespace
