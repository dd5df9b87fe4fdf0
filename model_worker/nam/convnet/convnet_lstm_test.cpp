// ConvNet and LSTM models loaded from generated files against the double-precision
// references, and the refusals of their construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nam/convnet/convnet.hpp"
#include "nam/lstm/arch_gen.hpp"
#include "nam/lstm/lstm.hpp"

namespace {

using nam::json;
constexpr double kLstmTolerance = 1e-5;  // relative to the reference's peak (at least 1)

nam_ref::Signal input(int channels, std::size_t n) {
  nam_test::Rng rng(21);
  nam_ref::Signal x(channels, std::vector<double>(n));
  for (int c = 0; c < channels; ++c)
    for (std::size_t t = 0; t < n; ++t)
      x[c][t] = static_cast<float>(0.6 * std::sin(0.07 * t + c) + 0.3 * rng.uniform());
  return x;
}

// Streams x through the model in blocks cycling through `plan`; [channel][time].
nam_ref::Signal stream(nam::DSP& m, const nam_ref::Signal& x, const std::vector<int>& plan) {
  const std::size_t T = x[0].size();
  std::vector<std::vector<float>> in(x.size(), std::vector<float>(T));
  for (std::size_t c = 0; c < x.size(); ++c)
    for (std::size_t t = 0; t < T; ++t) in[c][t] = static_cast<float>(x[c][t]);
  std::vector<std::vector<float>> out(m.NumOutputChannels(), std::vector<float>(T));
  std::size_t pos = 0, b = 0;
  while (pos < T) {
    const int n = static_cast<int>(std::min<std::size_t>(plan[b++ % plan.size()], T - pos));
    std::vector<float*> ip, op;
    for (auto& c : in) ip.push_back(c.data() + pos);
    for (auto& c : out) op.push_back(c.data() + pos);
    m.process(ip.data(), op.data(), n);
    pos += n;
  }
  nam_ref::Signal y(out.size());
  for (std::size_t c = 0; c < out.size(); ++c) y[c].assign(out[c].begin(), out[c].end());
  return y;
}

double relative_error(const nam_ref::Signal& a, const nam_ref::Signal& ref) {
  double peak = 1.0, worst = 0.0;
  for (std::size_t c = 0; c < ref.size(); ++c)
    for (std::size_t t = 0; t < ref[c].size(); ++t) {
      peak = std::max(peak, std::fabs(ref[c][t]));
      worst = std::max(worst, std::fabs(a[c][t] - ref[c][t]));
    }
  return worst / peak;
}

// Configurations of the wrong kind: the JSON library's error for a member read from them.
std::vector<json> not_objects() { return {json::array({1, 2}), json("ConvNet"), json(3), json(nullptr), json(true)}; }

TEST(ConvNet, matches_the_reference_with_and_without_batchnorm) {
  struct Case {
    const char* name;
    nam_test::GenConvNet shape;
  };
  nam_test::GenConvNet plain;
  nam_test::GenConvNet bn;
  bn.batchnorm = true;
  bn.activation = json{{"type", "LeakyReLU"}, {"negative_slope", 0.1}};
  nam_test::GenConvNet grouped;
  grouped.channels = 6;
  grouped.groups = 2;
  grouped.in_channels = 2;
  grouped.out_channels = 2;
  grouped.dilations = {1, 3};
  grouped.activation = "ReLU";
  for (const Case& c : {Case{"plain", plain}, Case{"batchnorm", bn}, Case{"grouped, two in and out", grouped}}) {
    SCOPED_TRACE(c.name);
    const json doc = nam_test::convnet_document(c.shape, 31);
    const nam_ref::Signal x = input(c.shape.in_channels, 300);
    const nam_ref::Signal ref = nam_test::convnet_reference(doc, x);
    for (const std::vector<int>& plan : {std::vector<int>{1}, {64}, {5, 64, 1, 33}}) {
      auto m = nam::get_dsp(doc);
      m->ResetStateOnly(64);  // from silence, as the reference
      EXPECT_LE(relative_error(stream(*m, x, plan), ref), kLstmTolerance);
    }
    if (c.shape.out_channels == 2) {
      EXPECT_NE(ref[0], ref[1]);
    }
  }
  auto m = nam::get_dsp(nam_test::convnet_document(plain, 1));
  EXPECT_EQ(m->PrewarmSamples(), 16);
}

TEST(ConvNet, refuses_bad_files_before_reading) {
  nam_test::GenConvNet s;
  s.channels = 8;
  s.dilations = {1, 2};
  json doc = nam_test::convnet_document(s, 2);
  ASSERT_EQ(doc.at("weights").size(), 169u);
  auto expect_refused = [](json d, const std::string& text) {
    try {
      nam::get_dsp(d);
      ADD_FAILURE() << "accepted; expected " << text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  json longer = doc;
  longer["weights"].push_back(0.0);
  expect_refused(longer, "Didn't touch all the weights when initializing ConvNet");
  json shorter = doc;
  shorter["weights"].erase(shorter["weights"].size() - 1);
  expect_refused(shorter, "ConvNet weights too short");
  json empty = doc;
  empty["config"]["dilations"] = json::array();
  expect_refused(empty, "at least one dilation");
  for (const char* key : {"channels", "dilations", "batchnorm", "activation"}) {
    json missing = doc;
    missing["config"].erase(key);
    expect_refused(missing, std::string("missing '") + key + "'");
  }
  json groups = doc;
  groups["config"]["groups"] = 3;
  expect_refused(groups, "must be divisible by numGroups");
  json zero = doc;
  zero["config"]["dilations"] = {0, 2};
  expect_refused(zero, "dilations must be positive");
  for (const json& config : not_objects()) {
    json wrong = doc;
    wrong["config"] = config;
    expect_refused(wrong, std::string("cannot use operator[] with a string argument with ") + config.type_name());
  }
}

TEST(LSTM, matches_the_reference_for_several_shapes_and_block_plans) {
  nam_test::GenLSTM one;
  nam_test::GenLSTM two;
  two.num_layers = 2;
  two.input_size = 2;
  two.hidden_size = 5;
  two.in_channels = 1;  // the second input stays zero
  two.out_channels = 2;
  for (const auto& shape : {one, two}) {
    const json doc = nam_test::lstm_document(shape, 41, 3.0);  // rate 3: one prewarm sample
    const nam_ref::Signal x = input(shape.in_channels, 400);
    nam_ref::Signal padded = x;
    for (auto& c : padded) c.insert(c.begin(), 4096, 0.0);  // the loader's prewarm: one 4096-frame block
    nam_ref::Signal ref = nam_test::lstm_reference(doc, padded);
    for (auto& c : ref) c.erase(c.begin(), c.begin() + 4096);
    for (const std::vector<int>& plan : {std::vector<int>{1}, {512}, {7, 100, 1}}) {
      auto m = nam::get_dsp(doc);
      EXPECT_EQ(m->PrewarmSamples(), 1);
      EXPECT_LE(relative_error(stream(*m, x, plan), ref), kLstmTolerance);
    }
  }
  EXPECT_EQ(nam::get_dsp(nam_test::lstm_document(one, 1, 48000.0))->PrewarmSamples(), 24000);
}

TEST(LSTM, zero_gates_halve_the_cell_and_no_layers_pass_through) {
  json doc = nam_test::lstm_document({1, 1, 2, 1, 1}, 5, 3.0);
  auto& w = doc["weights"];
  ASSERT_EQ(w.size(), 39u);
  for (int i = 0; i < 32; ++i) w[i] = 0.0;
  w[32] = 0.0, w[33] = 0.0;  // hidden
  w[34] = 1.0, w[35] = -0.5;  // cell
  w[36] = 1.0, w[37] = 0.0, w[38] = 0.0;  // head: first hidden value
  std::vector<float> weights = w.get<std::vector<float>>();
  nam::lstm::LSTM cell(1, 1, 1, 1, 2, weights, -1.0);
  float x = 0.3f, y = 0.0f;
  float* in[] = {&x};
  float* out[] = {&y};
  double c = 1.0;
  for (int step = 0; step < 4; ++step) {
    cell.process(in, out, 1);
    c *= 0.5;
    EXPECT_NEAR(y, 0.5 * std::tanh(c), 1e-6);
  }
  std::vector<float> head(2 * 0 + 2 * 1 + 2, 0.0f);  // out 2 x hidden 0 + 2 biases
  nam::lstm::LSTM pass(1, 2, 0, 1, 0, head, -1.0);
  float a[3] = {1, 2, 3}, b0[3], b1[3];
  float* pi[] = {a};
  float* po[] = {b0, b1};
  pass.process(pi, po, 3);
  EXPECT_EQ(b0[2], 3.0f);
  EXPECT_EQ(b1[0], 0.0f);
}

TEST(LSTM, refuses_bad_files_before_reading) {
  json doc = nam_test::lstm_document({}, 2);
  auto refused = [](json d, const std::string& text) {
    try {
      nam::get_dsp(d);
      ADD_FAILURE() << "accepted; expected " << text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  json shorter = doc;
  shorter["weights"].erase(shorter["weights"].size() - 1);
  refused(shorter, "LSTM weights too short");
  for (const char* key : {"num_layers", "input_size", "hidden_size"}) {
    json missing = doc;
    missing["config"].erase(key);
    refused(missing, std::string("missing '") + key + "'");
  }
  for (const json& config : not_objects()) {
    json wrong = doc;
    wrong["config"] = config;
    refused(wrong, std::string("cannot use operator[] with a string argument with ") + config.type_name());
  }
  json wide = doc;
  wide["config"]["in_channels"] = 2;
  refused(wide, "must not exceed input_size");
  json longer = doc;
  longer["weights"].push_back(1.0);
  EXPECT_NO_THROW(nam::get_dsp(longer));
}

}  // namespace
