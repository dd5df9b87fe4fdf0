// Fixed-seed ConvNet and LSTM model documents with exact weight counts, and straightforward
// double-precision references of both architectures written from the weight layout.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "../tests/model_gen.hpp"
#include "../tests/reference.hpp"

namespace nam_test {

// Shape of a test ConvNet: one block per entry in dilations, so the list's length sets the depth.
struct GenConvNet {
  int channels = 4;
  std::vector<int> dilations{1, 2, 4, 8};
  bool batchnorm = false;
  json activation = "Tanh";
  int groups = 1;
  int in_channels = 1;
  int out_channels = 1;
};

// The order of the weights here is the order convnet_reference reads them back. With the defaults
// the first block has 8 + 4 weights, the other three 32 + 4 each and the head 4 + 1, 125 in all.
inline json convnet_document(const GenConvNet& c, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<float> w;
  for (std::size_t b = 0; b < c.dilations.size(); ++b) {
    const int in = b == 0 ? c.in_channels : c.channels;
    // Kernel size 2, and each output channel sees in / groups inputs: 4 channels from 4 in 2
    // groups take 2 * 4 * 4 / 2 = 16 weights.
    emit(w, rng, 2L * c.channels * in / c.groups, 2.0 * in / c.groups);
    if (c.batchnorm) {
      emit(w, rng, c.channels, 4);                                            // running mean
      // A draw of -1 gives 0.5 and a draw of 1 gives 1, which keeps the value positive for the
      // square root in the reference.
      for (int i = 0; i < c.channels; ++i) w.push_back(0.5f + 0.25f * (rng.uniform() + 1.0f));  // variance
      emit(w, rng, c.channels, 1);                                            // weight
      emit(w, rng, c.channels, 4);                                            // bias
      w.push_back(1e-5f);                                                     // epsilon
    } else {
      // A convolution carries its own bias only without batch normalisation, whose bias term takes
      // that place.
      emit(w, rng, c.channels, 4);
    }
  }
  emit(w, rng, static_cast<long>(c.out_channels) * c.channels, c.channels);
  emit(w, rng, c.out_channels, 4);
  json cfg = {{"channels", c.channels}, {"dilations", c.dilations}, {"batchnorm", c.batchnorm},
              {"activation", c.activation}, {"groups", c.groups}, {"in_channels", c.in_channels},
              {"out_channels", c.out_channels}};
  return document("ConvNet", cfg, w);
}

struct GenLSTM {
  int num_layers = 1;
  int input_size = 1;
  int hidden_size = 8;
  int in_channels = 1;
  int out_channels = 1;
};

// The defaults give 4 * 8 * 9 = 288 matrix weights, 32 biases, 16 initial state values and a head
// of 8 + 1, so 345 in all.
inline json lstm_document(const GenLSTM& l, std::uint64_t seed, double sample_rate = 48000.0) {
  Rng rng(seed);
  std::vector<float> w;
  for (int layer = 0; layer < l.num_layers; ++layer) {
    const int in = layer == 0 ? l.input_size : l.hidden_size;
    // One matrix holds the rows of all four gates, and its columns are the layer's input followed
    // by its hidden state.
    emit(w, rng, 4L * l.hidden_size * (in + l.hidden_size), in + l.hidden_size);
    emit(w, rng, 4L * l.hidden_size, 4);
    emit(w, rng, 2L * l.hidden_size, 2);  // initial hidden and cell state
  }
  emit(w, rng, static_cast<long>(l.out_channels) * l.hidden_size, l.hidden_size);
  emit(w, rng, l.out_channels, 4);
  json cfg = {{"num_layers", l.num_layers}, {"input_size", l.input_size}, {"hidden_size", l.hidden_size},
              {"in_channels", l.in_channels}, {"out_channels", l.out_channels}};
  return document("LSTM", cfg, w, sample_rate);
}

// Output of a ConvNet for a whole signal (zeros before time 0): [channel][time].
inline nam_ref::Signal convnet_reference(const json& doc, const nam_ref::Signal& x) {
  const json& c = doc.at("config");
  const auto weights = doc.at("weights").get<std::vector<float>>();
  // One cursor runs through the whole weight list, so the layers must be built in the order they
  // were written.
  nam_ref::Cursor cur{weights};
  const int C = c.at("channels").get<int>(), G = c.value("groups", 1);
  const bool bn = c.at("batchnorm").get<bool>();
  const json act = c.at("activation");
  nam_ref::Signal h = x;
  for (const auto& dj : c.at("dilations")) {
    const int d = dj.get<int>();
    nam_ref::Conv conv(static_cast<int>(h.size()), C, 2, d, G, !bn, cur);
    nam_ref::Signal y = conv.run(h);
    if (bn) {
      std::vector<double> mean(C), var(C), wt(C), b(C);
      for (auto& v : mean) v = cur.next();
      for (auto& v : var) v = cur.next();
      for (auto& v : wt) v = cur.next();
      for (auto& v : b) v = cur.next();
      const double eps = cur.next();
      // Normalises with the stored statistics, not those of the signal: with mean 1, variance 4,
      // weight 0.5 and bias 1, a value of 3 becomes 1.5, epsilon aside.
      for (int r = 0; r < C; ++r)
        for (auto& v : y[r]) v = (v - mean[r]) / std::sqrt(var[r] + eps) * wt[r] + b[r];
    }
    h = nam_ref::activate_rows(act, y, C);
  }
  const int O = c.value("out_channels", 1);
  nam_ref::Conv head(C, O, 1, 1, 1, true, cur);
  // A leftover means that the document and this reader disagree about the layout.
  if (cur.pos != weights.size()) throw std::runtime_error("reference: weights left over");
  return head.run(h);
}

inline nam_ref::Signal lstm_reference(const json& doc, const nam_ref::Signal& x) {
  const json& c = doc.at("config");
  const auto weights = doc.at("weights").get<std::vector<float>>();
  nam_ref::Cursor cur{weights};
  const int L = c.at("num_layers").get<int>(), I = c.at("input_size").get<int>(), H = c.at("hidden_size").get<int>();
  const int O = c.value("out_channels", 1);
  struct Cell {
    int in;
    std::vector<std::vector<double>> w;
    std::vector<double> b, h, c;
  };
  std::vector<Cell> cells;
  for (int l = 0; l < L; ++l) {
    Cell cell;
    cell.in = l == 0 ? I : H;
    cell.w.assign(4 * H, std::vector<double>(cell.in + H));
    for (auto& row : cell.w)
      for (auto& v : row) v = cur.next();
    cell.b.resize(4 * H);
    for (auto& v : cell.b) v = cur.next();
    cell.h.resize(H);
    for (auto& v : cell.h) v = cur.next();
    cell.c.resize(H);
    for (auto& v : cell.c) v = cur.next();
    // The cell goes in with the initial h and c from the file, and the time loop then updates them
    // in place.
    cells.push_back(cell);
  }
  std::vector<std::vector<double>> hw(O, std::vector<double>(H));
  for (auto& row : hw)
    for (auto& v : row) v = cur.next();
  std::vector<double> hb(O);
  for (auto& v : hb) v = cur.next();
  auto sig = [](double z) { return 1.0 / (1.0 + std::exp(-z)); };
  const std::size_t T = x[0].size();
  nam_ref::Signal y = nam_ref::zeros(O, T);
  for (std::size_t t = 0; t < T; ++t) {
    std::vector<double> in(I, 0.0);
    // x may have at most input_size channels; inputs without a channel stay 0.
    for (std::size_t ch = 0; ch < x.size(); ++ch) in[ch] = x[ch][t];
    for (auto& cell : cells) {
      // Joins the input with the hidden state of the previous time step, since cell.h is replaced
      // only after the gates are computed.
      std::vector<double> xh = in;
      xh.insert(xh.end(), cell.h.begin(), cell.h.end());
      std::vector<double> g(4 * H);
      for (int r = 0; r < 4 * H; ++r) {
        double s = cell.b[r];
        for (std::size_t k = 0; k < xh.size(); ++k) s += cell.w[r][k] * xh[k];
        g[r] = s;
      }
      // Rows come in blocks of H: input gate, forget gate, candidate, output gate. With H = 8 the
      // candidate is rows 16 to 23.
      for (int k = 0; k < H; ++k) cell.c[k] = std::tanh(g[2 * H + k]) * sig(g[k]) + cell.c[k] * sig(g[H + k]);
      // Uses the cell state just updated, so it must follow the loop above.
      for (int k = 0; k < H; ++k) cell.h[k] = std::tanh(cell.c[k]) * sig(g[3 * H + k]);
      in = cell.h;
    }
    for (int o = 0; o < O; ++o) {
      double s = hb[o];
      // Without layers the head is bypassed: inputs pass straight to the outputs, and outputs
      // beyond the input channels are 0.
      if (L == 0) {
        y[o][t] = o < static_cast<int>(x.size()) ? x[o][t] : 0.0;
        continue;
      }
      for (int k = 0; k < H; ++k) s += hw[o][k] * in[k];
      y[o][t] = s;
    }
  }
  return y;
}

}  // namespace nam_test
