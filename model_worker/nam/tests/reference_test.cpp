// The engine's streaming output against the double-precision reference, for every model of
// the case table, several block sizes and every kernel variant this CPU runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "cases.hpp"
#include "nam/get_dsp.hpp"
#include "nam/kernels/kernels.hpp"
#include "reference.hpp"

namespace {

// Largest error allowed, relative to the reference's peak (at least 1). Single-precision
// arithmetic and the vectorised tanh stay near 1e-7 on these models.
constexpr double kTolerance = 1e-5;
constexpr int kMaxBlock = 64;

std::vector<float> test_signal(std::size_t n) {
  nam_test::Rng rng(99);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.6f * std::sin(0.05f * static_cast<float>(i)) + 0.4f * rng.uniform();
  return x;
}

std::vector<double> reference_output(const nlohmann::json& document, const std::vector<float>& x, int pad) {
  nam_ref::Signal in(1, std::vector<double>(pad, 0.0));
  in[0].insert(in[0].end(), x.begin(), x.end());
  const nam_ref::Signal out = nam_ref::run(document, in);
  return std::vector<double>(out[0].begin() + pad, out[0].end());
}

std::vector<float> engine_output(nam::DSP& model, const std::vector<float>& x, const std::vector<int>& blocks) {
  std::vector<float> y(x.size(), 0.0f);
  std::size_t pos = 0;
  std::size_t b = 0;
  while (pos < x.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(blocks[b++ % blocks.size()], x.size() - pos));
    float* in[] = {const_cast<float*>(x.data() + pos)};
    float* out[] = {y.data() + pos};
    model.process(in, out, n);
    pos += static_cast<std::size_t>(n);
  }
  return y;
}

class ReferenceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override { nam::kernels::select(nam::kernels::available_tables().back()->name); }
};

TEST_P(ReferenceTest, streaming_output_matches_the_reference_for_every_block_size) {
  const std::string kernel = GetParam();
  ASSERT_TRUE(nam::kernels::select(kernel.c_str()));
  const std::vector<float> x = test_signal(400);
  const std::vector<std::vector<int>> block_plans = {{1}, {7}, {13}, {kMaxBlock}, {5, 64, 1, 33, 17}};
  for (const auto& c : nam_test::model_cases()) {
    SCOPED_TRACE(c.name);
    const int pad = nam::get_dsp(c.document)->PrewarmSamples() + 8;
    const std::vector<double> ref = reference_output(c.document, x, pad);
    double peak = 1.0;
    for (double v : ref) peak = std::max(peak, std::fabs(v));
    for (const auto& plan : block_plans) {
      SCOPED_TRACE("first block " + std::to_string(plan[0]));
      // A fresh model each time: a linear model keeps its input history across Reset.
      auto model = nam::get_dsp(c.document);
      model->Reset(48000.0, kMaxBlock);
      const std::vector<float> y = engine_output(*model, x, plan);
      double worst = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(y[i] - ref[i]));
      EXPECT_LE(worst / peak, kTolerance) << "peak " << peak;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ReferenceTest, ::testing::ValuesIn([] {
                           std::vector<std::string> names;
                           for (const auto* t : nam::kernels::available_tables()) names.push_back(t->name);
                           return names;
                         }()));

}  // namespace
