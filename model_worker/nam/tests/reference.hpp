// Straightforward double-precision reference of the Linear and WaveNet models: whole signals,
// plain loops, zeros before time 0. Written from the weight layout, independently of the
// engine's code; used only by the tests.
#pragma once

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nam_ref {

using nlohmann::json;
using Signal = std::vector<std::vector<double>>;  // [channel][time]

// Computes a model's output from its JSON document by evaluating complete signals layer by layer,
// with no streaming state. Control enters at run, which picks the architecture; a WaveNet chains
// its arrays by passing on the layer signal and the head signal of each. Weights come from one
// cursor that advances as convolutions are constructed, so construction order is the weight layout
// and must not be rearranged. Signals are indexed by channel, then time, and keep their length
// through each step.
inline Signal zeros(int rows, std::size_t t) {
  Signal s(static_cast<std::size_t>(rows));
  for (auto& row : s) row.assign(t, 0.0);
  return s;
}

// Hands out the weights in file order. It holds a reference, so the vector must outlive it, and
// reading past the end throws instead of yielding a value.
struct Cursor {
  const std::vector<float>& w;
  std::size_t pos = 0;
  double next() {
    if (pos >= w.size()) throw std::runtime_error("reference: weights exhausted");
    return w[pos++];
  }
};

// A causal dilated convolution with dense storage. A kernel of 1 makes it the plain 1x1 mix used
// for mixins, rechannelling and FiLM.
struct Conv {
  int in = 0, out = 0, k = 1, dilation = 1, groups = 1;
  bool has_bias = false;
  std::vector<std::vector<std::vector<double>>> w;  // [tap][out][in]
  std::vector<double> b;

  Conv(int in_, int out_, int k_, int dilation_, int groups_, bool bias, Cursor& c)
      : in(in_), out(out_), k(k_), dilation(dilation_), groups(groups_), has_bias(bias) {
    w.assign(k, std::vector<std::vector<double>>(out, std::vector<double>(in, 0.0)));
    const int og = out / groups, ig = in / groups;
    // Weights are read group by group with the tap running fastest, then the biases. For 4 inputs,
    // 6 outputs, 2 groups and 3 taps that is 2 * 3 * 2 * 3 = 36 weights and 6 biases. Entries
    // linking different groups stay zero, so run can ignore grouping.
    for (int g = 0; g < groups; ++g)
      for (int j = 0; j < og; ++j)
        for (int i = 0; i < ig; ++i)
          for (int t = 0; t < k; ++t) w[t][g * og + j][g * ig + i] = c.next();
    b.assign(out, 0.0);
    if (bias)
      for (int o = 0; o < out; ++o) b[o] = c.next();
  }

  Signal run(const Signal& x) const {
    const std::size_t T = x[0].size();
    Signal y = zeros(out, T);
    for (std::size_t t = 0; t < T; ++t) {
      for (int o = 0; o < out; ++o) {
        double s = b[o];
        for (int tap = 0; tap < k; ++tap) {
          // The last tap reads the current sample. With k 3, dilation 4 and t 5 the sources are
          // -3, 1 and 5, and the negative one is skipped as silence.
          const long src = static_cast<long>(t) - static_cast<long>(k - 1 - tap) * dilation;
          if (src < 0) continue;
          for (int i = 0; i < in; ++i) s += w[tap][o][i] * x[i][src];
        }
        y[o][t] = s;
      }
    }
    return y;
  }
};

// Accepts either a bare name or an object with a "type" key. An unknown name throws, so a model
// cannot be compared against a wrong curve.
inline double activate(const json& a, double x) {
  const std::string type = a.is_string() ? a.get<std::string>() : a.at("type").get<std::string>();
  if (type == "Tanh") return std::tanh(x);
  if (type == "Hardtanh") return std::fmin(std::fmax(x, -1.0), 1.0);
  if (type == "ReLU") return x > 0 ? x : 0.0;
  if (type == "LeakyReLU") {
    const double slope = a.is_object() && a.contains("negative_slope") ? a.at("negative_slope").get<double>() : 0.01;
    return x > 0 ? x : slope * x;
  }
  if (type == "Sigmoid") return 1.0 / (1.0 + std::exp(-x));
  if (type == "SiLU") return x / (1.0 + std::exp(-x));
  if (type == "Hardswish") return x * std::fmin(std::fmax(x + 3.0, 0.0), 6.0) / 6.0;
  if (type == "Softsign") return x / (1.0 + std::fabs(x));
  if (type == "Fasttanh") {
    const double ax = std::fabs(x), x2 = x * x;
    return x * (2.4555075 + 2.4555075 * ax + (0.89322984 + 0.82122666 * ax) * x2) /
           (2.4450665 + (2.4450665 + x2) * std::fabs(x + 0.8146427 * x * ax));
  }
  throw std::runtime_error("reference: activation not covered: " + type);
}

inline Signal activate_rows(const json& a, const Signal& x, int rows) {
  Signal y = zeros(rows, x[0].size());
  for (int r = 0; r < rows; ++r)
    for (std::size_t t = 0; t < x[0].size(); ++t) y[r][t] = activate(a, x[r][t]);
  return y;
}

// Scales a signal, and optionally shifts it, by values computed from the condition. The
// convolution yields d scale rows, followed by d shift rows when shift is set. Call apply only
// when present is true, because conv is empty otherwise.
struct Film {
  bool present = false;
  bool shift = false;
  int d = 0;
  std::optional<Conv> conv;
  Signal apply(const Signal& x, const Signal& cond) const {
    const Signal s = conv->run(cond);
    Signal y = zeros(d, x[0].size());
    for (int i = 0; i < d; ++i)
      for (std::size_t t = 0; t < x[0].size(); ++t) y[i][t] = s[i][t] * x[i][t] + (shift ? s[d + i][t] : 0.0);
    return y;
  }
};

// The position is the slot number used throughout run_array and also the order in which the FiLM
// weights are read.
inline const char* const kFilm[8] = {"conv_pre_film",       "conv_post_film",       "input_mixin_pre_film",
                                     "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                                     "layer1x1_post_film",  "head1x1_post_film"};

struct ArrayResult {
  Signal layer_out;
  Signal head_out;
};

// Evaluates one layer array while reading its weights: the input rechannel, then for each layer
// the convolution, mixin, optional 1x1s and FiLMs, and last the head rechannel. head_in is null
// for the first array.
inline ArrayResult run_array(const json& a, const Signal& x, const Signal& cond, const Signal* head_in, Cursor& c) {
  const int C = a.at("channels").get<int>(), B = a.at("bottleneck").get<int>();
  const int cs = a.at("condition_size").get<int>();
  const json& l1 = a.at("layer1x1");
  const json& h1 = a.at("head1x1");
  const bool l1_on = l1.at("active").get<bool>(), h1_on = h1.at("active").get<bool>();
  const int h1_out = h1.at("out_channels").get<int>();
  const int head_rows = h1_on ? h1_out : B;
  const std::size_t T = x[0].size();

  Conv rechannel(a.at("input_size").get<int>(), C, 1, 1, 1, false, c);
  Signal h = rechannel.run(x);
  Signal acc = head_in ? *head_in : zeros(head_rows, T);
  // Keeps the rows this array's head sum uses and drops any surplus from the previous array.
  if (head_in) acc.resize(head_rows);
  const std::size_t layers = a.at("dilations").size();
  for (std::size_t i = 0; i < layers; ++i) {
    const std::string mode = a.at("gating_mode").at(i).get<std::string>();
    // Gated and blended layers produce twice the rows: the first B carry the signal and the next B
    // the gate. With B 8, row 3 is paired with row 11.
    const int g = mode == "none" ? 1 : 2;
    Conv conv(C, B * g, a.at("kernel_sizes").at(i).get<int>(), a.at("dilations").at(i).get<int>(),
              a.at("groups_input").get<int>(), true, c);
    Conv mixin(cs, B * g, 1, 1, a.at("groups_input_mixin").get<int>(), false, c);
    std::optional<Conv> layer1x1, head1x1;
    if (l1_on) layer1x1.emplace(B, C, 1, 1, l1.at("groups").get<int>(), true, c);
    if (h1_on) head1x1.emplace(B, h1_out, 1, 1, h1.at("groups").get<int>(), true, c);
    const int sizes[8] = {C, B * g, cs, B * g, B * g, B, C, h1_out};
    Film f[8];
    for (int s = 0; s < 8; ++s) {
      const json& v = a.at(kFilm[s]);
      // A slot's key must exist, since at throws otherwise. A non-object such as false turns it
      // off, while an object without "active" counts as on.
      if (!v.is_object() || !v.value("active", true)) continue;
      // A FiLM behind an inactive 1x1 has nothing to modulate and takes no weights; reading some
      // here would shift everything after it.
      if ((s == 6 && !l1_on) || (s == 7 && !h1_on)) continue;
      f[s].present = true;
      f[s].shift = v.value("shift", true);
      f[s].d = sizes[s];
      f[s].conv.emplace(cs, f[s].shift ? 2 * sizes[s] : sizes[s], 1, 1, v.value("groups", 1), true, c);
    }
    const json act = a.at("activation").at(i);
    const json sec = a.contains("secondary_activation") ? a.at("secondary_activation").at(i) : json("Sigmoid");

    Signal z = conv.run(f[0].present ? f[0].apply(h, cond) : h);
    if (f[1].present) z = f[1].apply(z, cond);
    Signal m = mixin.run(f[2].present ? f[2].apply(cond, cond) : cond);
    if (f[3].present) m = f[3].apply(m, cond);
    Signal mixed = zeros(B * g, T);
    for (int r = 0; r < B * g; ++r)
      for (std::size_t t = 0; t < T; ++t) mixed[r][t] = z[r][t] + m[r][t];
    if (f[4].present) mixed = f[4].apply(mixed, cond);
    Signal act_out = zeros(B, T);
    for (int r = 0; r < B; ++r) {
      for (std::size_t t = 0; t < T; ++t) {
        const double p = mixed[r][t];
        if (mode == "none") {
          act_out[r][t] = activate(act, p);
        } else if (mode == "gated") {
          act_out[r][t] = activate(act, p) * activate(sec, mixed[B + r][t]);
        } else {
          const double wgt = activate(sec, mixed[B + r][t]);
          // The gate blends between the raw and the activated value: 0 keeps p and 1 gives the
          // activation. For Tanh with p 2 and weight 0.25 the result is 2 + 0.25 * (0.964 - 2) =
          // 1.741.
          act_out[r][t] = p + wgt * (activate(act, p) - p);
        }
      }
    }
    if (f[5].present) act_out = f[5].apply(act_out, cond);
    // Residual path: without a layer 1x1 the next layer sees the same input as this one.
    Signal next = h;
    if (layer1x1) {
      Signal l = layer1x1->run(act_out);
      if (f[6].present) l = f[6].apply(l, cond);
      for (int r = 0; r < C; ++r)
        for (std::size_t t = 0; t < T; ++t) next[r][t] += l[r][t];
    }
    // The head takes the activation output, not the result of the layer 1x1.
    Signal head_part = act_out;
    if (head1x1) {
      head_part = head1x1->run(act_out);
      if (f[7].present) head_part = f[7].apply(head_part, cond);
    }
    for (int r = 0; r < head_rows; ++r)
      for (std::size_t t = 0; t < T; ++t) acc[r][t] += head_part[r][t];
    h = next;
  }
  const json& head = a.at("head");
  // Built after the loop because its weights follow those of the layers.
  Conv head_rechannel(head_rows, head.at("out_channels").get<int>(), head.at("kernel_size").get<int>(), 1, 1,
                      head.at("bias").get<bool>(), c);
  return ArrayResult{h, head_rechannel.run(acc)};
}

// Declared early because a WaveNet's condition model is evaluated through run again.
inline Signal run(const json& document, const Signal& input);

// Applies one FIR filter to each channel separately. Weight 0 belongs to the current sample and
// the bias follows the taps: for a receptive field of 3, y[t] = w0 x[t] + w1 x[t-1] + w2 x[t-2] +
// w3.
inline Signal run_linear(const json& document, const Signal& x) {
  const json& cfg = document.at("config");
  const int rf = cfg.at("receptive_field").get<int>();
  const bool bias = cfg.at("bias").get<bool>();
  const auto w = document.at("weights").get<std::vector<double>>();
  Signal y = zeros(static_cast<int>(x.size()), x[0].size());
  for (std::size_t ch = 0; ch < x.size(); ++ch)
    for (std::size_t t = 0; t < x[0].size(); ++t) {
      double s = bias ? w[rf] : 0.0;
      for (int m = 0; m < rf && static_cast<long>(t) - m >= 0; ++m) s += w[m] * x[ch][t - m];
      y[ch][t] = s;
    }
  return y;
}

inline Signal run_wavenet(const json& document, const Signal& x) {
  const json& cfg = document.at("config");
  const auto weights = document.at("weights").get<std::vector<float>>();
  Cursor c{weights};
  // The condition model carries its own weights in its own document, so this cursor does not move.
  // Without one the input itself is the condition.
  const Signal cond = cfg.contains("condition_dsp") && !cfg.at("condition_dsp").is_null()
                          ? run(cfg.at("condition_dsp"), x)
                          : x;
  const json& arrays = cfg.at("layers");
  ArrayResult r{};
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    // The arguments refer to the previous result held in r, which is replaced only after the call
    // has returned.
    r = run_array(arrays.at(i), i == 0 ? x : r.layer_out, cond, i == 0 ? nullptr : &r.head_out, c);
  }
  Signal out = r.head_out;
  std::optional<std::vector<Conv>> stages;
  const bool with_head = cfg.contains("head") && !cfg.at("head").is_null();
  if (with_head) {
    const json& head = cfg.at("head");
    // The head's weights come before the scale, so its stages are built now, although they run
    // after scaling.
    stages.emplace();
    const auto ks = head.at("kernel_sizes").get<std::vector<int>>();
    int in = static_cast<int>(out.size());
    for (std::size_t i = 0; i < ks.size(); ++i) {
      const int o = i + 1 == ks.size() ? head.at("out_channels").get<int>() : head.at("channels").get<int>();
      stages->emplace_back(in, o, ks[i], 1, 1, true, c);
      in = o;
    }
  }
  // The scale is taken from the last weight, not from the config. Any weight left over means the
  // layout was misread, which is an error even if the output looks plausible.
  const double scale = c.next();
  if (c.pos != weights.size()) throw std::runtime_error("reference: weights left over");
  for (auto& row : out)
    for (auto& v : row) v *= scale;
  if (with_head) {
    // The activation comes before each convolution, so nothing is applied after the last one.
    for (const Conv& stage : *stages) out = stage.run(activate_rows(cfg.at("head").at("activation"), out, stage.in));
  }
  return out;
}

inline Signal run(const json& document, const Signal& input) {
  const std::string arch = document.at("architecture").get<std::string>();
  if (arch == "Linear") return run_linear(document, input);
  if (arch == "WaveNet") return run_wavenet(document, input);
  throw std::runtime_error("reference: architecture not covered: " + arch);
}

}  // namespace nam_ref
