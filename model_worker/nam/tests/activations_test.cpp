/*
 * Checks activation parsing, lookup and arithmetic, and the accuracy of the vector kernels behind
 * them. Parsing tests turn JSON into an ActivationConfig, and resolving tests compare pointers to
 * tell shared instances from separately made ones. Accuracy tests sweep float bit patterns through
 * each available kernel table and measure the distance to the double-precision result with ulps
 * and worst_ulps. The switch tests replace process-wide activation entries, so their fixture puts
 * these back after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "nam/activations.hpp"
#include "nam/kernels/kernels.hpp"

namespace {

using nam::activations::Activation;
using nam::activations::ActivationConfig;
using nam::activations::ActivationType;
using nlohmann::json;

// Activations work in place, so the by-value parameter doubles as a one-element buffer and the
// caller's value is untouched.
float apply_one(const std::shared_ptr<Activation>& a, float x) {
  a->apply(&x, 1);
  return x;
}

// Covers both spellings of the leaky hard tanh, default filling and the precedence between slope
// keys.
TEST(ActivationConfigTest, reads_names_and_objects_with_their_defaults) {
  EXPECT_EQ(ActivationConfig::from_json("LeakyHardTanh").type, ActivationType::LeakyHardtanh);
  EXPECT_EQ(ActivationConfig::from_json("LeakyHardtanh").type, ActivationType::LeakyHardtanh);
  EXPECT_EQ(ActivationConfig::from_json("Softsign").type, ActivationType::Softsign);

  const auto leaky = ActivationConfig::from_json(json{{"type", "LeakyReLU"}});
  ASSERT_TRUE(leaky.negative_slope);
  EXPECT_FLOAT_EQ(*leaky.negative_slope, 0.01f);
  // The JSON library converts a boolean to a number, so true is read as a slope of 1.
  EXPECT_FLOAT_EQ(*ActivationConfig::from_json(json{{"type", "LeakyReLU"}, {"negative_slope", true}}).negative_slope,
                  1.0f);

  const auto prelu = ActivationConfig::from_json(json::parse(R"({"type":"PReLU","negative_slope":0.2,"negative_slopes":[0.1,0.3]})"));
  ASSERT_TRUE(prelu.negative_slope);
  EXPECT_FLOAT_EQ(*prelu.negative_slope, 0.2f);
  // The single slope takes precedence: with both keys given, the list is left unset.
  EXPECT_FALSE(prelu.negative_slopes);
  const auto bare_prelu = ActivationConfig::from_json(json{{"type", "PReLU"}});
  // Parsing leaves a bare PReLU without slopes; its 0.01 is filled in when the activation is
  // resolved.
  EXPECT_FALSE(bare_prelu.negative_slope);
  EXPECT_FALSE(bare_prelu.negative_slopes);

  const auto lht = ActivationConfig::from_json(json{{"type", "LeakyHardtanh"}, {"max_val", 2}});
  // Fields missing from the object get their defaults next to the one given, and the integer 2 is
  // accepted for a float.
  EXPECT_FLOAT_EQ(*lht.min_val, -1.0f);
  EXPECT_FLOAT_EQ(*lht.max_val, 2.0f);
  EXPECT_FLOAT_EQ(*lht.min_slope, 0.01f);
}

// Pins the exact message texts, and separates semantic errors, which are runtime_error, from wrong
// JSON types, which surface as the library's own type_error.
TEST(ActivationConfigTest, refuses_bad_values_with_the_fixed_messages) {
  const struct {
    json value;
    const char* message;
  } cases[] = {
      {json(nullptr), "Invalid activation config: expected string or object"},
      {json(3), "Invalid activation config: expected string or object"},
      {json("leakyrelu"), "Unknown activation type: leakyrelu"},
      {json{{"type", "Swish"}}, "Unknown activation type: Swish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    try {
      ActivationConfig::from_json(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(ActivationConfig::from_json(json::object()), std::runtime_error);
  EXPECT_THROW(ActivationConfig::from_json(json{{"type", 5}}), json::type_error);
  EXPECT_THROW(ActivationConfig::from_json(json{{"type", "LeakyReLU"}, {"negative_slope", "x"}}), json::type_error);
  EXPECT_THROW(ActivationConfig::from_json(json{{"type", "PReLU"}, {"negative_slopes", 1}}), json::type_error);
}

// Pointer equality shows which requests share an instance and which get their own.
TEST(ActivationTest, resolves_shared_and_parameterised_kinds) {
  const auto tanh1 = Activation::get_activation(ActivationConfig::simple(ActivationType::Tanh));
  const auto tanh2 = Activation::get_activation(ActivationConfig::simple(ActivationType::Tanh));
  EXPECT_EQ(tanh1, tanh2);
  EXPECT_EQ(Activation::get_activation(ActivationConfig::simple(ActivationType::LeakyReLU)),
            Activation::get_activation(std::string("LeakyReLU")));
  const auto leaky = Activation::get_activation(ActivationConfig::from_json(json{{"type", "LeakyReLU"}}));
  // Parsing has filled in a slope, so this config resolves to its own object although 0.01 is also
  // the default; a config without a slope gives the shared one.
  EXPECT_NE(leaky, Activation::get_activation(std::string("LeakyReLU")));
  EXPECT_FLOAT_EQ(apply_one(leaky, -2.0f), -0.02f);

  const auto prelu = Activation::get_activation(ActivationConfig::from_json(json{{"type", "PReLU"}}));
  auto* p = dynamic_cast<nam::activations::ActivationPReLU*>(prelu.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->negative_slopes, std::vector<float>{0.01f});

  ActivationConfig bad;
  bad.type = static_cast<ActivationType>(42);
  // Resolving an unknown kind or name returns null, unlike from_json, which throws for an unknown
  // name.
  EXPECT_EQ(Activation::get_activation(bad), nullptr);
  EXPECT_EQ(Activation::get_activation(std::string("Swish")), nullptr);
}

TEST(ActivationTest, element_formulas_at_their_edges) {
  const auto lht = Activation::get_activation(ActivationConfig::simple(ActivationType::LeakyHardtanh));
  // Beyond the limits the slope is 0.01: -1 + 0.01 * (-3 + 1) = -1.02, and for 2 below, 1 + 0.01 *
  // (2 - 1) = 1.01.
  EXPECT_FLOAT_EQ(apply_one(lht, -3.0f), -1.02f);
  EXPECT_FLOAT_EQ(apply_one(lht, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(apply_one(lht, 2.0f), 1.01f);
  EXPECT_TRUE(std::isnan(apply_one(lht, std::numeric_limits<float>::quiet_NaN())));

  const auto hs = Activation::get_activation(ActivationConfig::simple(ActivationType::Hardswish));
  const float at_minus_three = apply_one(hs, -3.0f);
  EXPECT_EQ(at_minus_three, 0.0f);
  // Negative zero compares equal to 0, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(at_minus_three));
  EXPECT_EQ(apply_one(hs, 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(apply_one(hs, 3.0f), 3.0f);

  EXPECT_EQ(nam::activations::fast_tanh(0.0f), 0.0f);
  for (float x : {0.1f, 0.7f, 2.5f, 9.0f}) {
    // Odd symmetry must hold exactly, whereas closeness to tanh is held to 3e-3.
    EXPECT_EQ(nam::activations::fast_tanh(-x), -nam::activations::fast_tanh(x));
    EXPECT_NEAR(nam::activations::fast_tanh(x), std::tanh(x), 3e-3);
  }
  // A tolerance of zero demands exactly 0.5.
  EXPECT_NEAR(nam::activations::sigmoid(0.0f), 0.5f, 0.0f);
  EXPECT_FLOAT_EQ(nam::activations::swish(2.0f), 2.0f / (1.0f + std::exp(-2.0f)));
}

// The comma initialiser fills row by row, so slope 0.5 applies to (-2, 3) and 0.25 to (-4, -8).
// Negative entries are scaled, giving -1, -1 and -2, and the 3 passes unchanged.
TEST(ActivationTest, prelu_matrix_form_uses_one_slope_per_row) {
  nam::activations::ActivationPReLU prelu(std::vector<float>{0.5f, 0.25f});
  Eigen::MatrixXf m(2, 2);
  m << -2, 3, -4, -8;
  prelu.apply(m);
  EXPECT_FLOAT_EQ(m(0, 0), -1.0f);
  EXPECT_FLOAT_EQ(m(0, 1), 3.0f);
  EXPECT_FLOAT_EQ(m(1, 0), -1.0f);
  EXPECT_FLOAT_EQ(m(1, 1), -2.0f);
  Eigen::MatrixXf tall = Eigen::MatrixXf::Constant(3, 1, -1.0f);
  // Three rows against two slopes is refused rather than reusing a slope.
  EXPECT_THROW(prelu.apply(tall), std::invalid_argument);
  EXPECT_THROW(nam::activations::ActivationPReLU(std::vector<float>{}), std::invalid_argument);
  ActivationConfig empty = ActivationConfig::simple(ActivationType::PReLU);
  empty.negative_slopes = std::vector<float>{};
  // An empty slope list is refused on the way through a config just as by the constructor.
  EXPECT_THROW(Activation::get_activation(empty), std::invalid_argument);
}

// Distance in representable floats between a result and the exact value rounded to a float.
long ulps(float got, double exact) {
  const float want = static_cast<float>(exact);
  // Also catches +0 against -0, which count as distance 0; tests that care about the sign of zero
  // check it separately.
  if (got == want) return 0;
  if (std::signbit(got) != std::signbit(want)) return std::numeric_limits<long>::max();
  std::int32_t a, b;
  std::memcpy(&a, &got, 4);
  std::memcpy(&b, &want, 4);
  // For floats of the same sign, neighbouring values have consecutive bit patterns, so the integer
  // difference counts the steps: 1.0 is 0x3f800000 and the next float up is 0x3f800001, a distance
  // of 1.
  return std::labs(static_cast<long>(a) - static_cast<long>(b));
}

// The Tanh activation is the single-precision tanh on every kernel variant: within one unit in
// the last place everywhere (the C library's tanhf is within two), including tiny inputs, and
// -0, infinities and NaN as tanhf gives them.
TEST(ActivationTest, tanh_is_the_single_precision_tanh_on_every_variant) {
  std::vector<float> xs;
  // Stepping through bit patterns instead of values samples each power-of-two range equally, about
  // 2046 points each (2^23 / 4099), so tiny inputs are covered as densely as large ones.
  for (std::uint32_t bits = 0; bits < 0x41500000u; bits += 4099) {  // 0 up to 13
    float x;
    std::memcpy(&x, &bits, 4);
    xs.push_back(x);
    xs.push_back(-x);
  }
  // The order of these four matters: the infinities go through the distance loop, which stops two
  // short of the end, while NaN and -0 are checked by position.
  xs.push_back(std::numeric_limits<float>::infinity());
  xs.push_back(-std::numeric_limits<float>::infinity());
  xs.push_back(std::numeric_limits<float>::quiet_NaN());
  xs.push_back(-0.0f);
  const auto tanh = Activation::get_activation(ActivationConfig::simple(ActivationType::Tanh));
  for (const auto* table : nam::kernels::available_tables()) {
    SCOPED_TRACE(table->name);
    // Makes this table the active one for the activation's apply; the short-chain form is called
    // on the table directly.
    ASSERT_TRUE(nam::kernels::select(table->name));
    std::vector<float> ys = xs, short_chain = xs;
    tanh->apply(ys.data(), static_cast<std::int64_t>(ys.size()));  // odd length covers the tail
    table->tanh_short_chain(short_chain.data(), static_cast<std::ptrdiff_t>(short_chain.size()));
    for (const auto* got : {&ys, &short_chain}) {
      SCOPED_TRACE(got == &ys ? "activation" : "LSTM form");
      long worst = 0;
      float at = 0.0f;
      for (std::size_t i = 0; i + 2 < xs.size(); ++i) {
        const long u = ulps((*got)[i], std::tanh(static_cast<double>(xs[i])));
        // The comma joins both assignments under the if, so the reported input belongs to the
        // worst distance.
        if (u > worst) worst = u, at = xs[i];
      }
      EXPECT_LE(worst, 1) << "at " << at;
      EXPECT_TRUE(std::isnan((*got)[got->size() - 2]));
      EXPECT_TRUE(got->back() == 0.0f && std::signbit(got->back()));
    }
  }
  nam::kernels::select(nam::kernels::available_tables().back()->name);
}

// Near the edges of the AVX2 tanh's intervals (where a rounded index may pick the neighbouring
// interval's polynomial) and of its clamps, every float within 256 of each edge: within one
// unit in the last place on every variant, in the activation and the LSTM form alike.
TEST(ActivationTest, tanh_is_the_single_precision_tanh_at_its_interval_edges) {
  const double edges[] = {1.0 / 3, 2.0 / 3, 4.0 / 3, 2.0, 10.0 / 3, 14.0 / 3, 22.0 / 3, 9.01,
                          16.0 / 21, 16.0 / 7, 16.0 / 3, 10.0};
  std::vector<float> xs;
  for (const double e : edges) {
    const float f = static_cast<float>(e);
    std::int32_t bits;
    std::memcpy(&bits, &f, 4);
    // Each edge gives 513 neighbouring floats and their negatives, so the twelve edges make 12312
    // inputs.
    for (std::int32_t b = bits - 256; b <= bits + 256; ++b) {
      float x;
      std::memcpy(&x, &b, 4);
      xs.push_back(x);
      xs.push_back(-x);
    }
  }
  for (const auto* table : nam::kernels::available_tables()) {
    SCOPED_TRACE(table->name);
    std::vector<float> ys = xs, short_chain = xs;
    // Both forms are called on the table itself, so the selected variant is left as it was.
    table->tanh(ys.data(), static_cast<std::ptrdiff_t>(ys.size()));
    table->tanh_short_chain(short_chain.data(), static_cast<std::ptrdiff_t>(short_chain.size()));
    for (const auto* got : {&ys, &short_chain}) {
      SCOPED_TRACE(got == &ys ? "activation" : "LSTM form");
      long worst = 0;
      float at = 0.0f;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        const long u = ulps((*got)[i], std::tanh(static_cast<double>(xs[i])));
        if (u > worst) worst = u, at = xs[i];
      }
      EXPECT_LE(worst, 1) << "at " << at;
    }
  }
}

// Every float from lo up to hi (both positive) one in `step`, and their negatives.
std::vector<float> sweep(float hi, std::uint32_t step) {
  // hi must be positive, since a sign bit would make its pattern larger than that of any positive
  // float. The walk starts at pattern 1, the smallest subnormal, so zero is not included, and each
  // value is followed directly by its negative.
  std::uint32_t top;
  std::memcpy(&top, &hi, 4);
  std::vector<float> xs;
  for (std::uint32_t bits = 1; bits <= top; bits += step) {
    float x;
    std::memcpy(&x, &bits, 4);
    xs.push_back(x);
    xs.push_back(-x);
  }
  return xs;
}

// The largest distance of ys from f(xs) in double precision rounded to a float, and where.
template <class F>
std::pair<long, float> worst_ulps(const std::vector<float>& xs, const float* ys, F f) {
  // Reads just the first xs.size() results, so callers may append special values or padding to ys.
  // If each result is exact, the pair stays at distance 0 and input 0.
  std::pair<long, float> worst{0, 0.0f};
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const long u = ulps(ys[i], f(static_cast<double>(xs[i])));
    if (u > worst.first) worst = {u, xs[i]};
  }
  return worst;
}

// The exponential of the LSTM gates: within one unit in the last place over the arguments
// whose value is a normal float up to 2.2e38 (beyond, the arguments are clamped), NaN kept.
TEST(ActivationTest, exponential_is_the_single_precision_exponential_on_every_variant) {
  std::vector<float> xs = sweep(88.37f, 1021);
  // The sweep is symmetric, so it also yields arguments below -87.33, where the exponential drops
  // under the smallest normal float, about 1.18e-38; they are outside the accuracy bound.
  xs.erase(std::remove_if(xs.begin(), xs.end(), [](float x) { return x < -87.33f; }), xs.end());
  for (const auto* table : nam::kernels::available_tables()) {
    SCOPED_TRACE(table->name);
    std::vector<float> ys = xs;
    // Appended after the copy of xs, so these sit at xs.size(), + 1 and + 2 and stay out of the
    // distance check.
    ys.push_back(std::numeric_limits<float>::quiet_NaN());
    ys.push_back(-std::numeric_limits<float>::infinity());
    ys.push_back(std::numeric_limits<float>::infinity());
    table->exp(ys.data(), static_cast<std::ptrdiff_t>(ys.size()));
    const auto [worst, at] = worst_ulps(xs, ys.data(), [](double x) { return std::exp(x); });
    EXPECT_LE(worst, 1) << "at " << at;
    EXPECT_TRUE(std::isnan(ys[xs.size()]));
    // The bounds leave room for clamping: minus infinity may give 0 or a value near the smallest
    // normal float, and plus infinity a large finite value or infinity.
    EXPECT_GE(ys[xs.size() + 1], 0.0f);
    EXPECT_LT(ys[xs.size() + 1], 1.2e-38f);
    EXPECT_GT(ys[xs.size() + 2], 2e38f);
  }
}

// The tanh fused into the products' epilogues (column-major and planar) and into the
// whole-layer kernel is the same single-precision tanh: each is run as an identity (one
// channel, weight 1, no bias) so that it sees the swept values themselves.
TEST(ActivationTest, fused_tanh_of_products_and_layers_is_the_single_precision_tanh_on_every_variant) {
  const std::vector<float> xs = sweep(13.0f, 4099);
  const int n = static_cast<int>(xs.size());
  // Rounds the row length up to a multiple of eight for the padded buffers and planar strides: the
  // 534650 swept values become 534656. The zero padding is not compared.
  const std::ptrdiff_t whole = (n + 7) / 8 * 8;
  std::vector<float> x(static_cast<std::size_t>(whole), 0.0f);
  std::copy(xs.begin(), xs.end(), x.begin());
  const float one = 1.0f;
  std::vector<float> packed, planar(1, 1.0f);
  nam::kernels::pack_weights(&one, 1, 1, 1, packed);
  const auto exact = [](double v) { return std::tanh(v); };
  for (const auto* table : nam::kernels::available_tables()) {
    SCOPED_TRACE(table->name);
    std::vector<float> y(static_cast<std::size_t>(whole), 0.0f);
    const nam::kernels::Source source{packed.data(), x.data(), 1, 1};
    nam::kernels::GemmArgs g;
    // One row and one source of weight 1 make the product equal to its input, so the fused tanh is
    // the sole source of error.
    g.rows = 1;
    g.cols = n;
    g.sources = &source;
    g.num_sources = 1;
    g.y = y.data();
    g.ldy = 1;
    g.tanh = true;
    table->gemm(g);
    auto [worst, at] = worst_ulps(xs, y.data(), exact);
    EXPECT_LE(worst, 1) << "product, at " << at;

    // Cleared before each kernel, so results of the previous one cannot pass for its own.
    std::fill(y.begin(), y.end(), 0.0f);
    const nam::kernels::PlanarSource plane{planar.data(), x.data(), whole, 1};
    nam::kernels::PlanarArgs p;
    p.rows = 1;
    p.cols = n;
    p.sources = &plane;
    p.num_sources = 1;
    p.y = y.data();
    p.ldy = whole;
    p.tanh = true;
    table->planar(p);
    // The bindings already exist, so std::tie assigns the new pair to them.
    std::tie(worst, at) = worst_ulps(xs, y.data(), exact);
    EXPECT_LE(worst, 1) << "planar product, at " << at;

    nam::kernels::LayerWeights lw;
    // One channel, one tap of weight 1 and a dilation of 1 reduce the layer to its activation,
    // whose result is read from the head output.
    lw.channels = 1;
    lw.taps = 1;
    lw.taps_w = &one;
    std::vector<float> layer(table->layer_size(1, 1, 0));
    ASSERT_FALSE(layer.empty());
    table->pack_layer(lw, layer.data());
    std::fill(y.begin(), y.end(), 0.0f);
    nam::kernels::PlanarLayerArgs l;
    l.channels = 1;
    l.cols = n;
    l.taps = 1;
    l.dilation = 1;
    l.x = x.data();
    l.ldx = whole;
    l.weights = layer.data();
    l.head = y.data();
    l.ldhead = whole;
    // Asserted so that a refused layer is reported as such and not as a large distance from the
    // cleared buffer.
    ASSERT_TRUE(table->planar_layer(l));
    std::tie(worst, at) = worst_ulps(xs, y.data(), exact);
    EXPECT_LE(worst, 1) << "layer, at " << at;
  }
}

// The switches change entries shared by the whole process. gtest runs TearDown even after a failed
// assertion, so a replaced Tanh or Sigmoid does not leak into later tests; disabling something not
// enabled is harmless, as the tests below confirm.
class SwitchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Activation::disable_fast_tanh();
    Activation::disable_lut("Tanh");
    Activation::disable_lut("Sigmoid");
  }
};

TEST_F(SwitchTest, fast_tanh_switch_is_idempotent_and_restores_the_original) {
  const auto original = Activation::get_activation(std::string("Tanh"));
  Activation::disable_fast_tanh();  // without an enable: nothing changes
  EXPECT_FALSE(Activation::using_fast_tanh);
  EXPECT_EQ(Activation::get_activation(std::string("Tanh")), original);
  Activation::enable_fast_tanh();
  // The second enable must not record the fast version as the original, or the disable below would
  // restore the wrong one.
  Activation::enable_fast_tanh();
  EXPECT_TRUE(Activation::using_fast_tanh);
  EXPECT_EQ(Activation::get_activation(std::string("Tanh")), Activation::get_activation(std::string("Fasttanh")));
  Activation::disable_fast_tanh();
  EXPECT_EQ(Activation::get_activation(std::string("Tanh")), original);
}

TEST_F(SwitchTest, lookup_tables_interpolate_clamp_and_restore) {
  const auto original = Activation::get_activation(std::string("Sigmoid"));
  Activation::disable_lut("Sigmoid");  // never enabled: the entry stays
  EXPECT_EQ(Activation::get_activation(std::string("Sigmoid")), original);

  // Five points from -4 to 4 lie 8 / 4 = 2 apart, at -4, -2, 0, 2 and 4.
  Activation::enable_lut("Tanh", -4.0f, 4.0f, 5);
  auto* lut = dynamic_cast<nam::activations::FastLUTActivation*>(Activation::get_activation(std::string("Tanh")).get());
  ASSERT_NE(lut, nullptr);
  EXPECT_FLOAT_EQ(lut->step, 2.0f);
  EXPECT_EQ(lut->lookup(4.0f), lut->table[4]);
  EXPECT_EQ(lut->lookup(100.0f), lut->table[4]);
  // NaN ends at the upper table entry, as do inputs beyond the range on that side.
  EXPECT_EQ(lut->lookup(std::numeric_limits<float>::quiet_NaN()), lut->table[4]);
  EXPECT_EQ(lut->lookup(-9.0f), lut->table[0]);
  // 1 lies halfway between the points 0 and 2, which are entries 2 and 3, so the result is their
  // mean.
  EXPECT_FLOAT_EQ(lut->lookup(1.0f), 0.5f * (lut->table[2] + lut->table[3]));

  EXPECT_THROW(Activation::enable_lut("ReLU", -1, 1, 8), std::runtime_error);
  EXPECT_THROW(Activation::disable_lut("ReLU"), std::runtime_error);
  const auto before = Activation::get_activation(std::string("Sigmoid"));
  // One point leaves no interval and a reversed range has no positive step. Both are refused
  // before the entry is replaced, which the pointer comparison below confirms.
  EXPECT_THROW(Activation::enable_lut("Sigmoid", -1, 1, 1), std::invalid_argument);
  EXPECT_THROW(Activation::enable_lut("Sigmoid", 1, -1, 8), std::invalid_argument);
  EXPECT_EQ(Activation::get_activation(std::string("Sigmoid")), before);
}

}  // namespace
