/*
 * Builds a stack of recurrent cells and a linear head from one flat weight list and runs them on
 * blocks of audio. A JSON config becomes an LSTMConfig, whose create() makes the model; the
 * constructor checks the sizes, then one iterator passes through the cells and the head in file
 * order. process() cuts a block into chunks and hands each cell's hidden sequence to the next
 * cell, while the last cell also writes the outputs. Hidden and cell state stay in each cell
 * between calls, so frames must arrive in time order.
 */
#include "nam/lstm/lstm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "nam/activations.hpp"
#include "nam/json_util.hpp"
#include "nam/kernels/kernels.hpp"
#include "nam/lstm/lstm_kernels.hpp"

namespace nam::lstm {

namespace {

// Uses the identity sigmoid(z) = 0.5 * tanh(z / 2) + 0.5, so the gates share the tanh
// approximation.
inline float fast_sigmoid_(float z) { return 0.5f * activations::fast_tanh(0.5f * z) + 0.5f; }

// The first 64-byte boundary in a buffer given 16 floats of slack (vector loads and stores that
// straddle cache lines cost the block kernel several percent).
template <class T>
T* aligned(T* p) {
  // An address with a % 64 = 16 needs 48 bytes, a shift of 12 floats. The outer % 64 turns the 64
  // of an already aligned address into 0. Float-aligned memory shifts by at most 15 elements,
  // which the slack covers; T must have the size of a float.
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return p + ((64 - a % 64) % 64) / sizeof(float);
}

// Looked up again on every call, so a change of the active kernel table takes effect at the next
// step or run.
const StepKernels& kernels_in_use() {
#if defined(NAM_HAVE_AVX2_KERNELS)
  if (std::strcmp(nam::kernels::active().name, "avx2") == 0) return avx2_step;
#endif
  return generic_step;
}

}  // namespace

// Counts the gate matrix, its bias and the initial hidden and cell states. Input 1 and hidden 16
// give 64 * 17 + 64 + 32 = 1184. The sum is in double because sizes from a file could overflow an
// int.
double LSTMCell::count_weights(int input_size, int hidden_size) {
  const double h4 = 4.0 * hidden_size;
  return h4 * (input_size + hidden_size) + h4 + 2.0 * hidden_size;
}

// Advances the caller's iterator past this cell's values, so the next reader continues right
// behind them. Nothing is bounds-checked here: the caller must have compared the total count
// first.
LSTMCell::LSTMCell(int input_size, int hidden_size, weights_it& weights)
    : _input_size(input_size), _hidden_size(hidden_size) {
  const int rows = 4 * hidden_size, cols = input_size + hidden_size;
  _w.resize(rows, cols);
  // The values come row by row while the Eigen matrix stores columns, so they are placed one by
  // one.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) _w(r, c) = *(weights++);
  _b.resize(rows);
  for (int r = 0; r < rows; ++r) _b(r) = *(weights++);
  _xh.setZero(cols);
  for (int k = 0; k < hidden_size; ++k) _xh(input_size + k) = *(weights++);
  _c.resize(hidden_size);
  for (int k = 0; k < hidden_size; ++k) _c(k) = *(weights++);
  _ifgo.setZero(rows);
  // Rounds 4H up to a multiple of kRowBlock: hidden 12 gives 48 rows padded to 64, hidden 24 gives
  // 96 padded to 128. The padding keeps weight and bias zero.
  _rows = (rows + kRowBlock - 1) / kRowBlock * kRowBlock;
  _packed_w.assign(static_cast<std::size_t>(_rows) * cols, 0.0f);
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) _packed_w[static_cast<std::size_t>(c) * _rows + r] = _w(r, c);
  _packed_b.assign(static_cast<std::size_t>(_rows), 0.0f);
  for (int r = 0; r < rows; ++r) _packed_b[r] = _b(r);
  _gates.assign(static_cast<std::size_t>(_rows), 0.0f);
  if (block_supported(hidden_size)) {
    // Here the rows are not padded; the extra 16 floats are the slack for aligned(). run() finds
    // the same start by calling aligned() on this buffer again, so the order bias, input columns,
    // recurrent columns must match the pointers set there.
    _block.assign(static_cast<std::size_t>(rows) * (cols + 1) + 16, 0.0f);
    float* bias = aligned(_block.data());
    for (int r = 0; r < rows; ++r) bias[r] = _b(r);
    float* w = bias + rows;
    for (int c = 0; c < cols; ++c)
      for (int r = 0; r < rows; ++r) w[static_cast<std::size_t>(c) * rows + r] = _w(r, c);
  }
}

void LSTMCell::process_(const Eigen::VectorXf& x) { step(x.data()); }

// Puts the input in front of the hidden state in _xh, so a single matrix product covers both, then
// updates hidden and cell state in place.
void LSTMCell::step(const float* x) {
  const int I = _input_size, H = _hidden_size;
  for (int i = 0; i < I; ++i) _xh(i) = x[i];
  if (activations::Activation::using_fast_tanh) {
    // noalias() writes the product straight into _ifgo; without it Eigen would evaluate into a
    // temporary and allocate.
    _ifgo.noalias() = _w * _xh;
    _ifgo += _b;
    const float* g = _ifgo.data();
    float* c = _c.data();
    float* h = _xh.data() + I;
    // Gate values lie in groups of H: with H = 16, unit 3 has its input gate at 3, forget gate at
    // 19, candidate at 35 and output gate at 51. This loop must finish a unit's cell value before
    // the next loop derives its hidden value from it.
    for (int k = 0; k < H; ++k) {
      c[k] = activations::fast_tanh(g[2 * H + k]) * fast_sigmoid_(g[k]) + c[k] * fast_sigmoid_(g[H + k]);
    }
    for (int k = 0; k < H; ++k) h[k] = activations::fast_tanh(c[k]) * fast_sigmoid_(g[3 * H + k]);
    return;
  }
  StepArgs args;
  args.w = _packed_w.data();
  args.rows = _rows;
  args.bias = _packed_b.data();
  args.xh = _xh.data();
  args.cell = _c.data();
  args.gates = _gates.data();
  args.input_size = I;
  args.hidden_size = H;
  kernels_in_use().step(args);
}

// hseq must not overlap the inputs at x, since hidden states are written while later inputs are
// still to be read.
void LSTMCell::run(const float* x, int x_stride, float* hseq, int frames, const Head* head) {
  const int H = _hidden_size;
  // Goes step by step when the hidden size has no block kernel or the fast tanh is switched on,
  // which the kernels are not used for.
  if (_block.empty() || activations::Activation::using_fast_tanh) {
    for (int t = 0; t < frames; ++t) {
      step(x + static_cast<std::ptrdiff_t>(t) * x_stride);
      const float* h = hidden();
      std::memcpy(hseq + static_cast<std::ptrdiff_t>(t) * H, h, sizeof(float) * H);
      // A null head ends this loop at once. Otherwise each row's dot product with the new hidden
      // state, plus its bias, goes to frame offset + t of that output.
      for (int o = 0; head && o < head->rows; ++o) {
        const float* w = head->w + static_cast<std::ptrdiff_t>(o) * H;
        float s = 0.0f;
        for (int k = 0; k < H; ++k) s += w[k] * h[k];
        head->out[o][head->offset + t] = s + head->b[o];
      }
    }
    return;
  }
  BlockArgs args;
  const float* bias = aligned(_block.data());
  args.bias = bias;
  // With H = 16 and one input the bias takes floats 0 to 63, the input column starts at 64 and the
  // recurrent columns at 128.
  args.wx = bias + 4 * H;
  args.wh = args.wx + static_cast<std::size_t>(4) * H * _input_size;
  args.x = x;
  args.x_stride = x_stride;
  args.hseq = hseq;
  // The kernel updates the same state storage that step() uses, so calls may alternate between the
  // two routes without losing state.
  args.hidden = _xh.data() + _input_size;
  args.cell = _c.data();
  args.frames = frames;
  args.input_size = _input_size;
  args.hidden_size = H;
  if (head) {
    args.head_w = head->w;
    args.head_b = head->b;
    args.head_rows = head->rows;
    args.head_out = head->out;
    args.head_offset = head->offset;
  }
  kernels_in_use().block(args);
}

LSTM::LSTM(int in_channels_, int out_channels_, int num_layers, int input_size, int hidden_size,
           std::vector<float>& weights, double expected_sample_rate_)
    : DSP(in_channels_, out_channels_, expected_sample_rate_) {
  // The file is outside input: shapes are checked and the weight count compared before any
  // value is read.
  if (num_layers > 0) {
    if (input_size < 1 || hidden_size < 1) throw std::runtime_error("LSTM input_size and hidden_size must be positive");
    // Channels are copied into frames of input_size values, so more channels than that would run
    // into the next frame.
    if (in_channels_ > input_size) {
      throw std::runtime_error("LSTM in_channels (" + std::to_string(in_channels_) + ") must not exceed input_size (" +
                               std::to_string(input_size) + ")");
    }
  } else if (hidden_size < 0 || input_size < 0) {
    throw std::runtime_error("LSTM input_size and hidden_size must not be negative");
  }
  // One layer with input 1, hidden 16 and one output needs 16 + 1 + 1184 = 1201 values. A longer
  // list is accepted and its tail is not read.
  double needed = static_cast<double>(out_channels_) * hidden_size + out_channels_;
  for (int l = 0; l < num_layers; ++l) needed += LSTMCell::count_weights(l == 0 ? input_size : hidden_size, hidden_size);
  if (needed > static_cast<double>(weights.size())) {
    throw std::runtime_error("LSTM weights too short: the layout needs " + std::to_string(static_cast<long long>(needed)) +
                             " values, the model file has " + std::to_string(weights.size()));
  }
  // Without layers input_size may be smaller than in_channels, and the pass-through still needs a
  // slot for each channel.
  _input.setZero(std::max(input_size, in_channels_));
  _output.setZero(out_channels_);
  weights_it it = weights.begin();
  // Cells are built from first to last because each one moves the shared iterator on; the head
  // follows them.
  for (int l = 0; l < num_layers; ++l) _layers.emplace_back(l == 0 ? input_size : hidden_size, hidden_size, it);
  _head_weight.resize(out_channels_, hidden_size);
  for (int o = 0; o < out_channels_; ++o)
    for (int k = 0; k < hidden_size; ++k) _head_weight(o, k) = *(it++);
  _head_bias.resize(out_channels_);
  for (int o = 0; o < out_channels_; ++o) _head_bias(o) = *(it++);
  if (num_layers > 0) {
    _chunk_in.assign(static_cast<std::size_t>(kChunk) * _input.size(), 0.0f);
    _chunk_seq.assign(static_cast<std::size_t>(2) * kChunk * hidden_size + 16, 0.0f);
    // A row-major copy, because run() and the block kernel read output o's weights as H
    // consecutive floats.
    _head_rows.resize(static_cast<std::size_t>(out_channels_) * hidden_size);
    for (int o = 0; o < out_channels_; ++o)
      for (int k = 0; k < hidden_size; ++k) _head_rows[static_cast<std::size_t>(o) * hidden_size + k] = _head_weight(o, k);
  }
}

int LSTM::PrewarmSamples() {
  const double half = expected_sample_rate / 2.0;
  // The negated test also catches NaN: that, a negative rate or a rate below 4 gives one sample. A
  // rate of 48000 gives 24000.
  if (!(half >= 2.0)) return 1;
  // A sample rate far outside audio (the file is outside input) would ask for an endless
  // prewarm; half a second of every real rate (up to 524288 Hz) stays exact.
  return static_cast<int>(std::min(half, static_cast<double>(1 << 18)));
}

void LSTM::process(float** input, float** output, int n) {
  if (_layers.empty()) {
    for (int j = 0; j < n; ++j) {
      for (int c = 0; c < in_channels; ++c) _input(c) = input[c][j];
      _process_sample();
      for (int c = 0; c < out_channels; ++c) output[c][j] = _output(c);
    }
    return;
  }
  // Each cell runs over a chunk of frames before the next one starts: a cell at frame t needs
  // only the cell below it at frame t and its own state, so the order gives the same result as
  // stepping the stack frame by frame. The input entries past in_channels stay zero.
  const int I = static_cast<int>(_input.size());
  const int H = _layers.front().hidden_size();
  // A block of 300 frames runs as 128, 128 and 44.
  for (int start = 0; start < n; start += kChunk) {
    const int frames = std::min(kChunk, n - start);
    // The whole chunk is read before any output of it is written, which lets input and output
    // share buffers.
    for (int t = 0; t < frames; ++t)
      for (int c = 0; c < in_channels; ++c) _chunk_in[static_cast<std::size_t>(t) * I + c] = input[c][start + t];
    const float* x = _chunk_in.data();
    int stride = I;
    float* seq = aligned(_chunk_seq.data());
    LSTMCell::Head head;
    head.w = _head_rows.data();
    head.b = _head_bias.data();
    head.rows = out_channels;
    head.out = output;
    // The output pointers refer to the start of the caller's block, so the head must add the
    // chunk's position.
    head.offset = start;
    for (std::size_t l = 0; l < _layers.size(); ++l) {
      // Layers alternate between the two halves of the buffer: layer 0 writes the first, layer 1
      // reads it and writes the second, layer 2 reuses the first. A layer thus never overwrites
      // its own input.
      float* out = seq + (l % 2) * static_cast<std::size_t>(kChunk) * H;
      _layers[l].run(x, stride, out, frames, l + 1 == _layers.size() ? &head : nullptr);
      x = out;
      stride = H;
    }
  }
}

// Takes one frame from _input and leaves the result in _output.
void LSTM::_process_sample() {
  if (_layers.empty()) {
    // Without layers the signal passes through. One input and two outputs give a copy on the first
    // output and silence on the second.
    const int shared = std::min(in_channels, out_channels);
    for (int c = 0; c < shared; ++c) _output(c) = _input(c);
    for (int c = shared; c < out_channels; ++c) _output(c) = 0.0f;
    return;
  }
  _layers[0].step(_input.data());
  for (std::size_t l = 1; l < _layers.size(); ++l) _layers[l].step(_layers[l - 1].hidden());
  const LSTMCell& last = _layers.back();
  const float* h = last.hidden();
  const int H = last.hidden_size();
  for (int o = 0; o < out_channels; ++o) {
    float s = 0.0f;
    for (int k = 0; k < H; ++k) s += _head_weight(o, k) * h[k];
    _output(o) = s + _head_bias(o);
  }
}

// The three sizes are required and the channel counts default to 1. Ranges are not checked here
// but in the LSTM constructor.
LSTMConfig parse_config_json(const json& config) {
  require_object(config);
  for (const char* key : {"num_layers", "input_size", "hidden_size"}) {
    if (!config.contains(key)) {
      throw std::runtime_error(std::string("LSTM config is missing '") + key + "'");
    }
  }
  LSTMConfig out;
  out.num_layers = json_int(config.at("num_layers"));
  out.input_size = json_int(config.at("input_size"));
  out.hidden_size = json_int(config.at("hidden_size"));
  out.in_channels = json_int(config, "in_channels", 1);
  out.out_channels = json_int(config, "out_channels", 1);
  return out;
}

std::unique_ptr<DSP> LSTMConfig::create(std::vector<float> weights, double expected_sample_rate) {
  return std::make_unique<LSTM>(in_channels, out_channels, num_layers, input_size, hidden_size, weights,
                                expected_sample_rate);
}

std::unique_ptr<ModelConfig> create_config(const json& config, double) {
  return std::make_unique<LSTMConfig>(parse_config_json(config));
}

ConfigParserHelper _register_LSTM("LSTM", create_config);

}  // namespace nam::lstm
