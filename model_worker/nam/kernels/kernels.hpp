// Hot numeric kernels of the model engine, with one implementation per instruction set.
//
// The models keep their weights in Eigen matrices (the layout the loaders fill) and, for the
// products that dominate run time, in a packed copy made once when the weights are set. Every
// product of the engine (dilated convolution taps, 1x1 convolutions, FiLM scale-shift) is one
// call of `gemm`, which sums several (weight, input) sources into one output block:
//
//     y[:, j] = init[:, j] + bias + sum over sources s of W_s * x_s[:, j]     for j < cols
//
// The packed weight layout of one source with R rows and depth D: row blocks of kLanes rows,
// each block D columns of kLanes floats,
//     packed[(block * D + k) * kLanes + r] = W(block * kLanes + r, k),
// as many blocks as `row_blocks` (R) says: a last block of 5 to 7 rows is padded with zero
// rows. A last 1 to 4 rows (from row P = 8 * row_blocks) are packed in pairs of depth steps
// instead, so that the product keeps all lanes busy: (D + 1) / 2 steps of kLanes floats,
//     packed[P * D + s * kLanes + 2 * g + e] = W(P + g, 2 * s + e)    (0 past R or D).
//
// The table in use is picked once at start-up from the host CPU (AVX2 with FMA when present,
// else the portable baseline); `select` switches it, for tests and benchmarks only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nam::kernels {

inline constexpr int kLanes = 8;

struct Source {
  const float* w = nullptr;  // packed weights (layout above)
  const float* x = nullptr;  // input, column-major
  std::ptrdiff_t ldx = 0;    // distance between input columns, in floats
  int depth = 0;             // input rows read from x
};

struct GemmArgs {
  int rows = 0;                    // output rows
  int cols = 0;                    // frames
  const Source* sources = nullptr;
  int num_sources = 0;
  const float* bias = nullptr;     // padded to a multiple of kLanes rows, or null
  const float* init = nullptr;     // column-major rows x cols to start from, or null
  std::ptrdiff_t ldinit = 0;
  float* y = nullptr;              // column-major output
  std::ptrdiff_t ldy = 0;
  // Optional epilogue, applied to the result before it is stored: tanh, then the stored
  // value is also added into `sum` (column-major, ldsum apart; null for none).
  bool tanh = false;
  float* sum = nullptr;
  std::ptrdiff_t ldsum = 0;
};

// The same product on planar signals, for narrow layers: plane k of an input (its k-th row)
// holds the frames back to back, so that one vector carries consecutive frames of one channel
// and a weight is broadcast once for several vectors of frames.
//
//     y[r][j] = init[r][j] + bias[r] + sum over sources s, k < depth of W_s(r, k) * x_s[k][j]
//
// with W_s packed by `pack_planar` (below), x_s[k][j] = x[k * ldx + j], y[r][j] = y[r * ldy + j] and so on. Frames go in whole vectors:
// every plane read or written must hold cols rounded up to a multiple of kLanes frames (the
// frames past cols are computed from whatever lies there and mean nothing).
struct PlanarSource {
  const float* w = nullptr;
  const float* x = nullptr;
  std::ptrdiff_t ldx = 0;
  int depth = 0;
};

// The planar product takes the rows in groups of 4 (of 3 when the row count is a multiple of 3
// but not of 4), a last group of 1 to 3 rows; a source's weights are packed group after group,
// each group depth steps of its rows:  packed[r0 * depth + k * g + r] = W(r0 + r, k)  for
// the group of g rows starting at row r0.
inline int planar_group_rows(int rows, int r0) {
  if (rows % 4 != 0 && rows % 3 == 0) return 3;
  return rows - r0 < 4 ? rows - r0 : 4;
}
// Packs a column-major matrix (rows x depth, column stride ld) for the planar product.
void pack_planar(const float* w, int rows, int depth, std::ptrdiff_t ld, float* out);

struct PlanarArgs {
  int rows = 0;
  int cols = 0;
  const PlanarSource* sources = nullptr;
  int num_sources = 0;
  const float* bias = nullptr;  // rows values, or null
  const float* init = nullptr;  // planar, or null
  std::ptrdiff_t ldinit = 0;
  float* y = nullptr;
  std::ptrdiff_t ldy = 0;
  // Epilogue as for GemmArgs: tanh, then the stored value also added into `sum` (planar).
  bool tanh = false;
  float* sum = nullptr;
  std::ptrdiff_t ldsum = 0;
};

// One whole plain tanh layer of a WaveNet on planar signals:
//
//     z = bias + sum over taps t, channels k of Wt(r, k) * x[k][j - (taps - 1 - t) * dilation]
//             + sum over k < cond_rows of M(r, k) * cond[k][j]
//     head[r][j] += tanh z[r][j]
//     next[r][j] = x[r][j] + b1[r] + sum over k of W1(r, k) * tanh z[k][j]     (no W1: x[r][j])
//
// with the weights packed by the table's `pack_layer` (its own layout, `layer_size` floats).
// Planes are as for the planar product (whole vectors of frames); x must hold
// (taps - 1) * dilation frames of history before the block.
struct LayerWeights {
  int channels = 0;
  int taps = 0;
  int cond_rows = 0;
  const float* taps_w = nullptr;  // taps one after another, each channels x channels column-major, tap 0 the oldest
  const float* cond = nullptr;    // channels x cond_rows, column-major
  const float* bias = nullptr;    // channels values, or null for zeros
  const float* w1x1 = nullptr;    // channels x channels, column-major, or null (no layer 1x1)
  const float* b1x1 = nullptr;    // channels values, or null for zeros
};

struct PlanarLayerArgs {
  int channels = 0;   // rows of x, z and next
  int cols = 0;
  int taps = 0;
  std::ptrdiff_t dilation = 0;
  const float* x = nullptr;  // the layer input at the block's first frame
  std::ptrdiff_t ldx = 0;
  const float* cond = nullptr;
  std::ptrdiff_t ldcond = 0;
  int cond_rows = 0;
  const float* weights = nullptr;  // packed by pack_layer
  bool has_1x1 = false;            // false: next is the input itself
  float* head = nullptr;
  std::ptrdiff_t ldhead = 0;
  float* next = nullptr;           // null: not formed
  std::ptrdiff_t ldnext = 0;
};

struct Table {
  const char* name;
  void (*gemm)(const GemmArgs& args);
  void (*planar)(const PlanarArgs& args);
  // Floats of a packed layer of this shape, 0 when the table has no whole-layer kernel for it
  // (the layer then takes the planar products); pack_layer fills them.
  std::size_t (*layer_size)(int channels, int taps, int cond_rows);
  void (*pack_layer)(const LayerWeights& weights, float* out);
  // Runs the layer; false (nothing done) for a shape layer_size refuses.
  bool (*planar_layer)(const PlanarLayerArgs& args);
  // Whether a layer of this many channels runs faster on the planar product than on `gemm`
  // with this table.
  bool (*planar_channels)(int channels);
  // The single-precision tanh and exponential, in place (vector_math.hpp: the Tanh
  // activation, the fused tanh of the products and layers, the LSTM gates).
  void (*tanh)(float* data, std::ptrdiff_t n);
  void (*exp)(float* data, std::ptrdiff_t n);
  // The same tanh in the form of the LSTM cells (fewer dependent steps, the same bound).
  void (*tanh_short_chain)(float* data, std::ptrdiff_t n);
  // Layout changes between column-major signals (rows x n, columns ld floats apart) and planes
  // (plane r at dst + r * plane): to_planes(src, ld, rows, n, dst, plane) and
  // from_planes(src, plane, rows, n, dst, ld). Only the n frames are read and written.
  void (*to_planes)(const float* src, std::ptrdiff_t ld, int rows, int n, float* dst, std::ptrdiff_t plane);
  void (*from_planes)(const float* src, std::ptrdiff_t plane, int rows, int n, float* dst, std::ptrdiff_t ld);
  // y[i] += x[i] for i < n.
  void (*add)(float* y, const float* x, std::ptrdiff_t n);
  // Finite impulse response: y[j] = bias + sum over k < taps of w[k] * x[j + k], for j < n.
  void (*fir)(const float* w, int taps, const float* x, float* y, int n, float bias);
  // Times nothing itself: runs `iterations` rounds of a register-resident multiply-add loop and
  // returns the floating-point operations performed (a multiply and an add count as two).
  double (*madd_loop)(std::int64_t iterations, float seed);
};

const Table& active();
// Names: "generic" (portable baseline) and "avx2" (AVX2 with FMA). Returns false, changing
// nothing, when the name is unknown or the CPU lacks the instructions.
bool select(const char* name);
bool available(const char* name);
// The tables this host can run, baseline first.
std::vector<const Table*> available_tables();

// Packs a column-major matrix (rows x depth, column stride ld) in the layout above.
void pack_weights(const float* w, int rows, int depth, std::ptrdiff_t ld, std::vector<float>& out);
// Copies a bias vector, padded with zeros to a multiple of kLanes rows.
void pad_bias(const float* b, int rows, std::vector<float>& out);
inline std::size_t padded_rows(int rows) {
  return static_cast<std::size_t>((rows + kLanes - 1) / kLanes) * kLanes;
}
// Row blocks of the packed layout (the rows after them, 1 to 4 or none, are paired).
inline int row_blocks(int rows) { return rows % kLanes > 4 ? rows / kLanes + 1 : rows / kLanes; }
// Floats of one packed source.
inline std::size_t packed_size(int rows, int depth) {
  const std::size_t blocks = static_cast<std::size_t>(row_blocks(rows));
  const bool paired = static_cast<int>(blocks) * kLanes < rows;
  return (blocks * static_cast<std::size_t>(depth) + (paired ? static_cast<std::size_t>(depth + 1) / 2 : 0)) * kLanes;
}

}  // namespace nam::kernels
