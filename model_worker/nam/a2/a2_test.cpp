// The A2 fast model against the generic WaveNet on the same weights, and the A2 shape tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nam/a2/a2_fast.hpp"
#include "nam/a2/a2_gen.hpp"
#include "nam/a2/a2_kernels.hpp"
#include "nam/kernels/kernels.hpp"

namespace {

using nam::json;
namespace a2 = nam::wavenet::a2_fast;

// Largest difference allowed between the fast and the generic model, relative to the
// generic output's peak (at least 1): both run in single precision and differ only in the
// order of their sums over 23 layers.
constexpr double kTolerance = 2e-5;

std::unique_ptr<nam::DSP> generic_model(const json& document) {
  auto cfg = nam::wavenet::parse_config_json(document.at("config"), 48000.0);
  return std::make_unique<nam::wavenet::WaveNet>(cfg.in_channels, cfg.layers, cfg.head_scale, cfg.with_head,
                                                 std::move(cfg.head), document.at("weights").get<std::vector<float>>(),
                                                 nullptr, 48000.0);
}

std::vector<float> signal(std::size_t n, std::uint64_t seed) {
  nam_test::Rng rng(seed);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * std::sin(0.031f * static_cast<float>(i)) + 0.4f * rng.uniform();
  return x;
}

// Runs x through the model in blocks cycling through `plan`.
std::vector<float> run(nam::DSP& model, const std::vector<float>& x, const std::vector<int>& plan) {
  std::vector<float> y(x.size());
  std::size_t pos = 0, b = 0;
  while (pos < x.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(plan[b++ % plan.size()], x.size() - pos));
    float* in[] = {const_cast<float*>(x.data()) + pos};
    float* out[] = {y.data() + pos};
    model.process(in, out, n);
    pos += static_cast<std::size_t>(n);
  }
  return y;
}

double relative_error(const std::vector<float>& a, const std::vector<float>& b) {
  double peak = 1.0, worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    peak = std::max(peak, std::fabs(static_cast<double>(b[i])));
    worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  }
  return worst / peak;
}

struct A2Case {
  int channels;
  std::string kernel;
};

class A2Equivalence : public ::testing::TestWithParam<A2Case> {
 protected:
  void SetUp() override {
    if (!nam::kernels::select(GetParam().kernel.c_str())) GTEST_SKIP() << "kernel not available";
  }
  void TearDown() override { nam::kernels::select(nam::kernels::available_tables().back()->name); }
};

TEST_P(A2Equivalence, fast_model_matches_the_generic_wavenet_for_every_block_size) {
  const int C = GetParam().channels;
  const json doc = nam_test::a2_document(C, 40 + C);
  ASSERT_EQ(doc.at("weights").size(), static_cast<std::size_t>(C == 3 ? a2::kWeightCount3 : a2::kWeightCount8));
  const int cap = C == 3 ? 160 : 256;
  const std::vector<float> x = signal(3 * 1024, 7);

  // Every block size from 1 to past the cap, each on fresh models starting from silence; the
  // maximum admits the block, so the fast model also splits blocks above its cap.
  for (int n = 1; n <= cap + 40; ++n) {
    SCOPED_TRACE("block " + std::to_string(n));
    auto fast = a2::create_a2_fast(C, doc.at("weights").get<std::vector<float>>(), 48000.0);
    auto slow = generic_model(doc);
    fast->ResetStateOnly(n);
    slow->ResetStateOnly(n);
    const std::vector<float> xs(x.begin(), x.begin() + std::min<int>(x.size(), std::max(3 * n, 300)));
    const double err = relative_error(run(*fast, xs, {n}), run(*slow, xs, {n}));
    ASSERT_LE(err, kTolerance);
  }
}

TEST_P(A2Equivalence, varying_blocks_prewarm_and_reset_keep_the_two_models_together) {
  const int C = GetParam().channels;
  const json doc = nam_test::a2_document(C, 50 + C);
  const std::vector<float> x = signal(6000, 8);
  auto fast = nam::get_dsp(doc);
  auto slow = generic_model(doc);
  // Loading already prewarmed the fast model; a generic one is prewarmed too.
  slow->prewarm();
  const std::vector<int> plan = {1, 511, 17, 256, 3, 160, 97, 400, 2, 64};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_LE(relative_error(run(*fast, x, plan), run(*slow, x, plan)), kTolerance);
    fast->Reset(48000.0, 512);
    slow->Reset(48000.0, 512);
    fast->prewarm();
    slow->prewarm();
  }
  // A block above the maximum grows the model's buffers (and clears its state) instead of
  // failing; after a clear both models agree again from silence.
  fast->Reset(48000.0, 128);
  slow->ResetStateOnly(700);
  EXPECT_LE(relative_error(run(*fast, x, {700}), run(*slow, x, {700})), kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Shapes, A2Equivalence,
                         ::testing::Values(A2Case{3, "generic"}, A2Case{8, "generic"}, A2Case{3, "avx2"},
                                           A2Case{8, "avx2"}),
                         [](const auto& info) {
                           return "C" + std::to_string(info.param.channels) + "_" + info.param.kernel;
                         });

TEST(A2Model, weight_counts_prewarm_and_routing) {
  for (int C : {3, 8}) {
    SCOPED_TRACE(C);
    json doc = nam_test::a2_document(C, 3);
    auto w = doc.at("weights").get<std::vector<float>>();
    auto m = a2::create_a2_fast(C, w, 48000.0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->PrewarmSamples(), 6346);
    EXPECT_EQ(dynamic_cast<nam::wavenet::WaveNet*>(m.get()), nullptr);
    auto shorter = w;
    shorter.pop_back();
    EXPECT_THROW(
        {
          try {
            a2::create_a2_fast(C, shorter, 48000.0);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "A2 planar weight underflow");
            throw;
          }
        },
        std::runtime_error);
    auto longer = w;
    longer.push_back(0.0f);
    try {
      a2::create_a2_fast(C, longer, 48000.0);
      ADD_FAILURE() << "trailing weights accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "A2 planar trailing weights");
    }
    // The JSON route and the parsed route both pick the fast model.
    auto loaded = nam::get_dsp(doc);
    EXPECT_EQ(dynamic_cast<nam::wavenet::WaveNet*>(loaded.get()), nullptr);
    auto cfg = nam::wavenet::parse_config_json(doc.at("config"), 48000.0);
    int ch = 0;
    EXPECT_TRUE(a2::is_a2_shape_from_parsed(cfg, &ch));
    EXPECT_EQ(ch, C);
    auto built = cfg.create(w, 48000.0);
    EXPECT_EQ(dynamic_cast<nam::wavenet::WaveNet*>(built.get()), nullptr);
  }
  EXPECT_FALSE(a2::create_a2_fast(5, {}, 48000.0));
  EXPECT_THROW(a2::create_a2_fast_config(json::object(), 48000.0), std::runtime_error);
}

TEST(A2Model, first_block_sets_the_buffer_size) {
  json doc = nam_test::a2_document(8, 4);
  auto m = a2::create_a2_fast(8, doc.at("weights").get<std::vector<float>>(), 48000.0);
  std::vector<float> x(129, 0.1f), y(129);
  float* in[] = {x.data()};
  float* out[] = {y.data()};
  m->process(in, out, 128);
  EXPECT_EQ(m->GetMaxBufferSize(), 128);
  m->process(in, out, 129);
  EXPECT_EQ(m->GetMaxBufferSize(), 129);
}

// The weights of an A2 model read in file order, for the references below.
template <int C>
struct RefModel {
  struct Layer {
    int k, d;
    std::vector<float> conv;  // [o][i][tap]
    float bias[C], mixin[C], w1x1[C][C], b1x1[C];
  };
  float rechannel[C];
  std::vector<Layer> layers;

  explicit RefModel(const std::vector<float>& w) : layers(a2::kLayers) {
    const float* p = w.data();
    for (float& r : rechannel) r = *p++;
    for (int l = 0; l < a2::kLayers; ++l) {
      Layer& L = layers[l];
      L.k = a2::kKernelSizes[l];
      L.d = a2::kDilations[l];
      L.conv.assign(p, p + C * C * L.k);
      p += C * C * L.k;
      for (float& b : L.bias) b = *p++;
      for (float& m : L.mixin) m = *p++;
      for (auto& row : L.w1x1)
        for (float& v : row) v = *p++;
      for (float& b : L.b1x1) b = *p++;
    }
  }

  // Runs x one sample at a time and returns channel 0's head input per sample. `conv` forms
  // the sum z of output channel o from the layer input (`at(i, k)`: channel i read by tap k,
  // zero before the start); `madd(a, b, c)` forms each a b + c of the residual.
  template <class Conv, class Madd>
  std::vector<float> run(const std::vector<float>& x, Conv conv, Madd madd) const {
    const std::size_t T = x.size();
    std::vector<std::vector<float>> input(a2::kLayers + 1, std::vector<float>(C * T, 0.0f));  // [layer][c*T+t]
    std::vector<float> head(T);
    for (std::size_t t = 0; t < T; ++t) {
      for (int c = 0; c < C; ++c) input[0][c * T + t] = x[t] * rechannel[c];
      float head0 = 0.0f;
      for (int l = 0; l < a2::kLayers; ++l) {
        const Layer& L = layers[l];
        const auto at = [&](int i, int k) {
          const std::ptrdiff_t f = static_cast<std::ptrdiff_t>(t) - static_cast<std::ptrdiff_t>(L.k - 1 - k) * L.d;
          return f >= 0 ? input[l][i * T + static_cast<std::size_t>(f)] : 0.0f;
        };
        float a[C];
        for (int o = 0; o < C; ++o) {
          const float z = conv(L, o, at, x[t]);
          a[o] = z >= 0.0f ? z : 0.01f * z;
        }
        head0 = l == 0 ? a[0] : head0 + a[0];
        if (l + 1 == a2::kLayers) break;
        for (int o = 0; o < C; ++o) {
          float r = input[l][o * T + t] + L.b1x1[o];
          for (int i = 0; i < C; ++i) r = madd(L.w1x1[o][i], a[i], r);
          input[l + 1][o * T + t] = r;
        }
      }
      head[t] = head0;
    }
    return head;
  }
};

// Weights whose head reads only channel 0's current head input (tap 15 weight 1, the rest 0,
// no bias, scale 1): the model's output is that head input, bit for bit.
template <int C>
std::vector<float> head_reads_channel_0(std::uint64_t seed) {
  std::vector<float> w = nam_test::a2_document(C, seed).at("weights").get<std::vector<float>>();
  const std::size_t head = w.size() - (C * 16 + 2);
  std::fill(w.begin() + static_cast<std::ptrdiff_t>(head), w.end(), 0.0f);
  w[head + 15] = 1.0f;     // channel 0, tap 15
  w[w.size() - 1] = 1.0f;  // head scale
  return w;
}

float fused(float a, float b, float c) { return std::fma(a, b, c); }

// The 3-channel model computes the last sample of an odd block in one fixed order of fused
// multiply-adds, the same with every instruction set. Blocks of one frame are all odd, so
// every sample follows that order.
TEST(A2Model, odd_samples_of_the_three_channel_model_follow_one_order_bit_for_bit) {
  constexpr int C = 3;
  const std::vector<float> w = head_reads_channel_0<C>(21);
  const std::vector<float> x = signal(400, 5);
  const std::vector<float> expected = RefModel<C>(w).run(
      x,
      [](const RefModel<C>::Layer& L, int o, const auto& at, float xt) {
        float acc = L.bias[o];
        for (int k = 0; k < L.k; ++k) {
          const auto wt = [&](int i) { return L.conv[(o * C + i) * L.k + k]; };
          acc = std::fma(at(2, k), wt(2), std::fma(at(1, k), wt(1), std::fma(at(0, k), wt(0), acc)));
        }
        return std::fma(L.mixin[o], xt, acc);
      },
      fused);

  for (const auto* table : nam::kernels::available_tables()) {
    SCOPED_TRACE(table->name);
    ASSERT_TRUE(nam::kernels::select(table->name));
    auto model = a2::create_a2_fast(C, w, 48000.0);
    const std::vector<float> y = run(*model, x, {1});
    for (std::size_t t = 0; t < x.size(); ++t) ASSERT_EQ(y[t], expected[t]) << "sample " << t;
  }
  nam::kernels::select(nam::kernels::available_tables().back()->name);
}

// The 8-channel sums start at zero, take the taps (oldest first, input channels in order),
// the bias after the last tap and then the input mixin. The AVX2 table fuses each multiply
// and add; the x86-64 baseline has no fused multiply-add and rounds each product first.
TEST(A2Model, eight_channel_sums_add_the_bias_after_the_last_tap_bit_for_bit) {
  constexpr int C = 8;
  const std::vector<float> w = head_reads_channel_0<C>(23);
  const std::vector<float> x = signal(700, 9);
  const RefModel<C> ref(w);
  const auto reference = [&](auto madd) {
    return ref.run(
        x,
        [=](const RefModel<C>::Layer& L, int o, const auto& at, float xt) {
          float acc = 0.0f;
          for (int k = 0; k < L.k; ++k)
            for (int i = 0; i < C; ++i) acc = madd(L.conv[(o * C + i) * L.k + k], at(i, k), acc);
          acc = acc + L.bias[o];
          return madd(L.mixin[o], xt, acc);
        },
        madd);
  };
  const std::vector<float> with_fma = reference(fused);
  const std::vector<float> rounded = reference([](float a, float b, float c) {
    volatile float product = a * b;
    return product + c;
  });

  for (const auto* table : nam::kernels::available_tables()) {
    SCOPED_TRACE(table->name);
    ASSERT_TRUE(nam::kernels::select(table->name));
    const bool fma = std::string(table->name) == "avx2";
    auto model = a2::create_a2_fast(C, w, 48000.0);
    const std::vector<float> y = run(*model, x, {200, 64, 37, 1, 128});
#if !defined(__x86_64__)
    if (!fma && y == with_fma) continue;  // the compiler fused the baseline's products here
#endif
    const std::vector<float>& expected = fma ? with_fma : rounded;
    for (std::size_t t = 0; t < x.size(); ++t) ASSERT_EQ(y[t], expected[t]) << "sample " << t;
  }
  nam::kernels::select(nam::kernels::available_tables().back()->name);
}

json a2_config(int c) { return nam_test::a2_document(c, 1).at("config"); }

TEST(A2Shape, json_test_cases) {
  struct Case {
    const char* name;
    void (*edit)(json&);
    bool a2;
  };
  const Case cases[] = {
      {"plain", [](json&) {}, true},
      {"float kernel entry", [](json& c) { c["layers"][0]["kernel_sizes"][14] = 15.0; }, false},
      {"float channels", [](json& c) { c["layers"][0]["channels"] = 3.0; }, true},
      {"gating string", [](json& c) { c["layers"][0]["gating_mode"] = "none"; }, false},
      {"gating absent", [](json& c) { c["layers"][0].erase("gating_mode"); }, true},
      {"gating null", [](json& c) { c["layers"][0]["gating_mode"] = nullptr; }, true},
      {"activation string", [](json& c) { c["layers"][0]["activation"] = "LeakyReLU"; }, false},
      {"tanh layer", [](json& c) { c["layers"][0]["activation"][5] = json{{"type", "Tanh"}}; }, false},
      {"slope", [](json& c) { c["layers"][0]["activation"][0]["negative_slope"] = 0.02; }, false},
      {"no bottleneck", [](json& c) { c["layers"][0].erase("bottleneck"); }, false},
      {"head1x1 null", [](json& c) { c["layers"][0]["head1x1"] = nullptr; }, true},
      {"head1x1 number", [](json& c) { c["layers"][0]["head1x1"] = 5; }, true},
      {"head1x1 active", [](json& c) { c["layers"][0]["head1x1"]["active"] = true; }, false},
      {"film true", [](json& c) { c["layers"][0]["conv_pre_film"] = true; }, false},
      {"film number", [](json& c) { c["layers"][0]["conv_post_film"] = 1; }, false},
      {"film active", [](json& c) { c["layers"][0]["activation_post_film"] = json{{"active", true}}; }, false},
      {"film null", [](json& c) { c["layers"][0]["head1x1_post_film"] = nullptr; }, true},
      {"film empty object", [](json& c) { c["layers"][0]["layer1x1_post_film"] = json::object(); }, true},
      {"post-stack head", [](json& c) { c["head"] = json::object(); }, false},
      {"head scale bool", [](json& c) { c["head_scale"] = true; }, false},
      {"slimmable", [](json& c) { c["layers"][0]["slimmable"] = json::object(); }, false},
      {"head kernel", [](json& c) { c["layers"][0]["head"]["kernel_size"] = 8; }, false},
      {"two arrays", [](json& c) { c["layers"].push_back(c["layers"][0]); }, false},
      {"four channels", [](json& c) { c["layers"][0]["channels"] = 4; c["layers"][0]["bottleneck"] = 4; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    json c = a2_config(3);
    k.edit(c);
    int channels = 77;
    EXPECT_EQ(a2::is_a2_shape(c, &channels), k.a2);
    EXPECT_EQ(channels, k.a2 ? 3 : 77);
    EXPECT_EQ(a2::is_a2_shape(c, nullptr), k.a2);
  }
  json bad = a2_config(8);
  bad["layers"][0]["input_size"] = "one";
  EXPECT_THROW(a2::is_a2_shape(bad, nullptr), json::exception);
}

TEST(A2Shape, a_config_with_the_tables_but_another_activation_runs_the_generic_wavenet) {
  json doc = nam_test::a2_document(3, 9);
  doc["config"]["layers"][0]["activation"] = std::vector<json>(23, json{{"type", "Tanh"}});
  auto m = nam::get_dsp(doc);
  EXPECT_NE(dynamic_cast<nam::wavenet::WaveNet*>(m.get()), nullptr);
}

}  // namespace
