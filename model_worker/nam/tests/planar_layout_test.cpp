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

// Checks planar processing at two levels, once for each available kernel table. Whole models are
// streamed in blocks through the engine and compared with the double-precision reference, while
// the layout conversions and the single-layer kernel are called directly through a table and
// compared with values computed in the test. Guard values around the output buffers reveal writes
// outside the permitted area. The streaming test has to select its table first, as the engine
// takes no table argument, and the fixture restores the selection afterwards.
constexpr double kPlanarTolerance = 1e-5;  // relative to the reference's peak, as in the reference test
constexpr int kPlanarMaxBlock = 64;

// The length of dilations is also the number of layers in each array, and kernel_size is used for
// each of those layers.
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
    // The first array's head gets s.second outputs because the reference continues the second
    // array's head sum from that signal, row by row, so the two widths have to agree.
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
  // The selected table outlives a test, so the last available one is put back for whatever runs
  // next, even after a failed assertion.
  void TearDown() override { nam::kernels::select(nam::kernels::available_tables().back()->name); }
};

// Runs the reference once per shape over the padded signal, then streams the same samples through
// a new model for each block plan and compares the worst error with the peak.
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
  const std::vector<std::vector<int>> block_plans = {{kPlanarMaxBlock}, {13}, {5, 64, 1, 33, 17}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const nlohmann::json document = shape_document(s);
    // The reference takes every signal before time 0 as zero, yet biases give hidden layers
    // non-zero values even on silent input. The leading zeros let that start-up settle, and
    // comparison begins at index pad.
    const int pad = nam::get_dsp(document)->PrewarmSamples() + 8;
    nam_ref::Signal in(1, std::vector<double>(pad, 0.0));
    in[0].insert(in[0].end(), x.begin(), x.end());
    const nam_ref::Signal ref = nam_ref::run(document, in);
    // Starting at 1 keeps quiet outputs from being judged too strictly: a peak of 0.2 still allows
    // an error of 1e-5, while a peak of 3 allows 3e-5.
    double peak = 1.0;
    for (std::size_t i = 0; i < x.size(); ++i) peak = std::max(peak, std::fabs(ref[0][pad + i]));
    for (const auto& plan : block_plans) {
      SCOPED_TRACE("first block " + std::to_string(plan[0]));
      auto model = nam::get_dsp(document);
      model->Reset(48000.0, kPlanarMaxBlock);
      std::vector<float> y(x.size());
      std::size_t pos = 0;
      for (std::size_t b = 0; pos < x.size(); ++b) {
        // The plan repeats until the signal ends and the last block is cut to fit. With {5, 64, 1,
        // 33, 17} five rounds cover 600 samples, then 5, 64 and 1 reach 670, and the next 33
        // becomes 30.
        const int n = static_cast<int>(std::min<std::size_t>(plan[b % plan.size()], x.size() - pos));
        float* ip[] = {x.data() + pos};
        float* op[] = {y.data() + pos};
        model->process(ip, op, n);
        pos += static_cast<std::size_t>(n);
      }
      double worst = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(y[i] - ref[0][pad + i]));
      EXPECT_LE(worst / peak, kPlanarTolerance) << "peak " << peak;
    }
  }
}

// Converts to planes and back, comparing whole buffers so that padding is checked along with the
// data.
TEST_P(PlanarLayoutTest, layout_changes_keep_every_value_and_touch_nothing_else) {
  const nam::kernels::Table* table = nullptr;
  for (const auto* t : nam::kernels::available_tables()) {
    if (GetParam() == t->name) table = t;
  }
  ASSERT_NE(table, nullptr);
  // Negative, so it cannot be confused with the test values, which start at 0.
  constexpr float kGuard = -7.0f;
  for (int rows : {1, 2, 3, 4, 5, 6, 8, 9, 12, 16}) {
    for (int n : {1, 3, 4, 7, 13, 64}) {
      for (int extra : {0, 3}) {  // column stride above the row count
        SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(n) + " frames, ld +" + std::to_string(extra));
        const std::ptrdiff_t ld = rows + extra;
        // Longer than the largest frame count, 64, so each row has at least 8 guard frames behind
        // its data.
        const std::ptrdiff_t plane = 72;
        std::vector<float> src(static_cast<std::size_t>(ld * n), kGuard);
        for (int j = 0; j < n; ++j) {
          // The value encodes its own row and frame, so a misplaced element shows where it came
          // from. The largest, 15063, is exact in a float.
          for (int r = 0; r < rows; ++r) src[j * ld + r] = static_cast<float>(1000 * r + j);
        }
        std::vector<float> planes(static_cast<std::size_t>(plane * rows), kGuard);
        // Element (r, j) moves from src[j * ld + r] to planes[r * plane + j]. With ld 5, row 1 of
        // frame 1 holds 1001 and moves from index 6 to index 73.
        table->to_planes(src.data(), ld, rows, n, planes.data(), plane);
        for (int r = 0; r < rows; ++r) {
          for (int j = 0; j < plane; ++j) {
            ASSERT_EQ(planes[r * plane + j], j < n ? static_cast<float>(1000 * r + j) : kGuard) << r << "," << j;
          }
        }
        // Filled with the guard like src, so equality also requires from_planes to leave the gap
        // between columns alone when ld exceeds rows.
        std::vector<float> back(src.size(), kGuard);
        table->from_planes(planes.data(), plane, rows, n, back.data(), ld);
        EXPECT_EQ(back, src);
      }
    }
  }
}

// The whole-layer kernel against plain double-precision loops over the same weights, on a table
// of shapes: every row grouping (1 to 4 rows, groups of 3, a last short group, the narrow layers
// taken whole), kernels of 1 to 6 taps, one and two condition rows, frame counts around the tile
// widths, with and without a layer 1x1, and a last layer whose residual output is not formed.
// Planes hold whole vectors of frames as the kernel's contract says; the rows of `next` past the
// layer and its frames past the vectors stay untouched.
TEST_P(PlanarLayoutTest, whole_layer_kernel_matches_plain_loops) {
  // The kernels are called through this pointer, so the test needs no select.
  const nam::kernels::Table* table = nullptr;
  for (const auto* t : nam::kernels::available_tables()) {
    if (GetParam() == t->name) table = t;
  }
  ASSERT_NE(table, nullptr);
  struct Case {
    int channels, taps, cond_rows, dilation;
    bool layer1x1, next;
  };
  const Case cases[] = {{1, 3, 1, 1, true, true},  {2, 3, 1, 2, true, true},  {3, 6, 1, 3, true, true},
                        {4, 3, 1, 1, true, true},  {4, 6, 2, 5, true, true},  {5, 2, 1, 4, true, true},
                        {6, 3, 1, 7, false, true}, {7, 1, 1, 1, true, true},  {8, 3, 1, 16, true, true},
                        {8, 6, 1, 3, true, false}, {9, 4, 2, 2, true, true},  {12, 3, 1, 9, true, true},
                        {13, 5, 1, 1, false, true}, {16, 3, 1, 32, true, true}, {16, 6, 1, 1, true, false}};
  constexpr float kGuard = -7.0f;
  nam_test::Rng rng(31);
  for (const Case& c : cases) {
    // The size is a count of floats for the packed buffer. Zero means that the table does not take
    // this layer, as the last check of the test shows.
    const std::size_t size = table->layer_size(c.channels, c.taps, c.cond_rows);
    ASSERT_GT(size, 0u) << c.channels << " channels";
    const int C = c.channels;
    // Each call advances the shared generator, so adding or reordering calls changes the data of
    // everything drawn later.
    const auto random = [&](std::size_t n, float scale) {
      std::vector<float> v(n);
      for (auto& x : v) x = scale * rng.uniform();
      return v;
    };
    // Stored by tap, then input channel, then output channel, with the output running fastest. For
    // 4 channels, tap 1, input 2, output 3 is at (1 * 4 + 2) * 4 + 3 = 27.
    const std::vector<float> taps_w = random(static_cast<std::size_t>(c.taps * C * C), 0.6f);
    const std::vector<float> cond_w = random(static_cast<std::size_t>(C * c.cond_rows), 0.6f);
    const std::vector<float> bias = random(C, 0.3f), w1 = random(static_cast<std::size_t>(C * C), 0.5f),
                             b1 = random(C, 0.3f);
    nam::kernels::LayerWeights lw;
    lw.channels = C;
    lw.taps = c.taps;
    lw.cond_rows = c.cond_rows;
    lw.taps_w = taps_w.data();
    lw.cond = cond_w.data();
    lw.bias = bias.data();
    // Null pointers mark a layer without a 1x1, and has_1x1 in the arguments below has to say the
    // same.
    lw.w1x1 = c.layer1x1 ? w1.data() : nullptr;
    lw.b1x1 = c.layer1x1 ? b1.data() : nullptr;
    std::vector<float> packed(size);
    table->pack_layer(lw, packed.data());
    for (int cols : {1, 5, 8, 13, 24, 64, 100}) {
      SCOPED_TRACE(testing::Message() << table->name << ": " << C << " channels, " << c.taps << " taps, "
                                      << c.cond_rows << " condition rows, " << cols << " frames");
      // Frame count rounded up to a multiple of 8, the room the kernel may use: 1 gives 8, 13
      // gives 16 and 100 gives 104.
      const std::ptrdiff_t whole = (cols + 7) / 8 * 8;
      // Frames of history the oldest tap needs: 6 taps at dilation 3 reach back 15 frames.
      const std::ptrdiff_t lookback = static_cast<std::ptrdiff_t>(c.taps - 1) * c.dilation;
      const std::ptrdiff_t ldx = lookback + whole + 3;
      const std::vector<float> x = random(static_cast<std::size_t>(C * ldx), 1.0f);
      const std::vector<float> cond = random(static_cast<std::size_t>(c.cond_rows * whole), 1.0f);
      const std::vector<float> head0 = random(static_cast<std::size_t>(C * whole), 1.0f);
      // Starts from random values because the kernel adds to the head signal; a kernel that
      // overwrote it would pass on zeros.
      std::vector<float> head = head0;
      const std::ptrdiff_t ldnext = whole + 5;
      // One row and five frames per row more than the layer needs, all guard values, to catch
      // writes past either edge.
      std::vector<float> next(static_cast<std::size_t>((C + 1) * ldnext), kGuard);
      nam::kernels::PlanarLayerArgs a;
      a.channels = C;
      a.cols = cols;
      a.taps = c.taps;
      a.dilation = c.dilation;
      // Points at frame 0 of the first row, with the history before it, so the kernel reads at
      // negative offsets down to -lookback.
      a.x = x.data() + lookback;
      a.ldx = ldx;
      a.cond = cond.data();
      a.ldcond = whole;
      a.cond_rows = c.cond_rows;
      a.weights = packed.data();
      a.has_1x1 = c.layer1x1;
      a.head = head.data();
      a.ldhead = whole;
      a.next = c.next ? next.data() : nullptr;
      a.ldnext = ldnext;
      ASSERT_TRUE(table->planar_layer(a));
      for (int j = 0; j < cols; ++j) {
        std::vector<double> act(C);
        for (int r = 0; r < C; ++r) {
          double z = bias[r];
          for (int t = 0; t < c.taps; ++t) {
            for (int k = 0; k < C; ++k) {
              // Tap 0 is the oldest. With 3 taps at dilation 2, frame j uses frames j - 4, j - 2
              // and j.
              z += double(taps_w[(t * C + k) * C + r]) * x[k * ldx + lookback + j - (c.taps - 1 - t) * c.dilation];
            }
          }
          for (int k = 0; k < c.cond_rows; ++k) z += double(cond_w[k * C + r]) * cond[k * whole + j];
          act[r] = std::tanh(z);
          ASSERT_NEAR(head[r * whole + j], head0[r * whole + j] + act[r], 2e-5) << "head " << r << ", " << j;
        }
        if (!c.next) continue;
        for (int r = 0; r < C; ++r) {
          // The residual starts from the newest input frame. Without a 1x1 the input passes on
          // unchanged and the activation goes to the head alone.
          double y = x[r * ldx + lookback + j];
          if (c.layer1x1) {
            y += b1[r];
            for (int k = 0; k < C; ++k) y += double(w1[k * C + r]) * act[k];
          }
          ASSERT_NEAR(next[r * ldnext + j], y, 2e-5) << "next " << r << ", " << j;
        }
      }
      for (std::ptrdiff_t i = 0; i < (C + 1) * ldnext; ++i) {
        // Frames between cols and whole may hold anything. For 13 frames, 0 to 12 are compared
        // above, 13 to 15 are ignored and 16 to 20 must still be guards.
        const bool written = c.next && i < C * ldnext && i % ldnext < whole;
        if (!written) {
          ASSERT_EQ(next[i], kGuard) << "next written at " << i;
        }
      }
    }
  }
  EXPECT_EQ(table->layer_size(33, 3, 1), 0u);
}

// The table names serve both as parameters and, through the last lambda, as test name suffixes, so
// they must be unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Kernels, PlanarLayoutTest, ::testing::ValuesIn([] {
                           std::vector<std::string> names;
                           for (const auto* t : nam::kernels::available_tables()) names.push_back(t->name);
                           return names;
                         }()),
                         [](const auto& info) { return info.param; });

}  // namespace
