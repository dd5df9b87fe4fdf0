#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <utility>

#include "model_gen.hpp"
#include "nam/conv1d.hpp"
#include "nam/conv1x1.hpp"
#include "nam/kernels/kernels.hpp"

namespace {

std::vector<float> iota_weights(std::size_t n) {
  std::vector<float> w(n);
  std::iota(w.begin(), w.end(), 1.0f);
  return w;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Conv1x1Test, grouped_weights_fill_the_diagonal_blocks_row_by_row) {
  nam::Conv1x1 conv(4, 2, false, 2);
  EXPECT_FALSE(conv.is_depthwise());
  EXPECT_EQ(conv.get_num_weights(), 4);
  std::vector<float> w = iota_weights(4);
  auto it = w.begin();
  conv.set_weights_(it);
  EXPECT_EQ(it, w.end());
  conv.SetMaxBufferSize(3);
  Eigen::MatrixXf x = Eigen::MatrixXf::Identity(4, 4);
  const Eigen::MatrixXf y = conv.process(x, 4);  // columns of the weight matrix
  Eigen::MatrixXf expected(2, 4);
  expected << 1, 2, 0, 0, 0, 0, 3, 4;
  EXPECT_EQ(y, expected);
}

TEST(Conv1x1Test, depthwise_and_bias_and_the_strided_form_agree) {
  nam::Conv1x1 depthwise(4, 4, false, 4);
  EXPECT_TRUE(depthwise.is_depthwise());
  EXPECT_EQ(depthwise.get_num_weights(), 4);
  EXPECT_EQ(depthwise.get_in_channels(), 4);
  EXPECT_EQ(depthwise.get_out_channels(), 4);
  nam::Conv1x1 single(1, 1, true, 1);
  EXPECT_TRUE(single.is_depthwise());
  EXPECT_EQ(single.get_num_weights(), 2);

  nam::Conv1x1 conv(3, 3, true, 1);
  nam_test::Rng rng(3);
  std::vector<float> w(static_cast<std::size_t>(conv.get_num_weights()));
  for (auto& v : w) v = rng.uniform();
  auto it = w.begin();
  conv.set_weights_(it);
  conv.SetMaxBufferSize(16);
  Eigen::MatrixXf big = Eigen::MatrixXf::Random(6, 16);  // rows 0..2 are the input, stride 6
  const Eigen::MatrixXf dense = big.topRows(3);
  const Eigen::MatrixXf expected = conv.process(dense, 11);
  for (const auto* t : nam::kernels::available_tables()) {
    SCOPED_TRACE(t->name);
    ASSERT_TRUE(nam::kernels::select(t->name));
    conv.process_(big.topRows(3), 11);
    EXPECT_TRUE(conv.GetOutput().leftCols(11).isApprox(expected, 1e-6f));
  }
  nam::kernels::select(nam::kernels::available_tables().back()->name);
  EXPECT_THROW(conv.process_(big.topRows(3), 17), std::invalid_argument);
}

TEST(ConvErrorsTest, group_counts_are_checked_before_anything_is_built) {
  EXPECT_EQ(message_of([] { nam::Conv1x1(6, 4, true, 4); }), "in_channels (6) must be divisible by numGroups (4)");
  EXPECT_EQ(message_of([] { nam::Conv1x1(4, 6, true, 4); }), "out_channels (6) must be divisible by numGroups (4)");
  EXPECT_EQ(message_of([] { nam::Conv1x1(4, 4, true, 0); }), "numGroups (0) must be at least 1");
  EXPECT_EQ(message_of([] { nam::Conv1D(6, 4, 3, 1, 1, 4); }), "in_channels (6) must be divisible by numGroups (4)");
  EXPECT_EQ(message_of([] { nam::Conv1D(4, 6, 3, 1, 1, 4); }), "out_channels (6) must be divisible by numGroups (4)");
  EXPECT_EQ(message_of([] { nam::Conv1D(4, 4, 3, 1, 1, -2); }), "numGroups (-2) must be at least 1");
  EXPECT_THROW(nam::Conv1D(4, 4, -1, 1, 1, 1), std::runtime_error);
  EXPECT_THROW(nam::Conv1D(4, 4, 3, 1, -1, 1), std::runtime_error);
  EXPECT_THROW(nam::Conv1D(4, 4, 3, 1, 1 << 20, 1), std::runtime_error);
  EXPECT_THROW(nam::Conv1x1(0, 4, true, 1), std::runtime_error);
}

TEST(Conv1DTest, weight_order_of_general_depthwise_and_grouped_layouts) {
  {
    nam::Conv1D conv(2, 2, 2, 1, 1, 1);
    EXPECT_EQ(conv.get_num_weights(), 10);
    EXPECT_FALSE(conv.is_depthwise());
    std::vector<float> w = iota_weights(10);  // w0..w9 are 1..10
    auto it = w.begin();
    conv.set_weights_(it);
    EXPECT_EQ(it, w.end());
    // An impulse on channel 0, then one on channel 1: tap 1 meets the current frame.
    conv.SetMaxBufferSize(4);
    Eigen::MatrixXf x = Eigen::MatrixXf::Zero(2, 4);
    x(0, 0) = 1.0f;
    x(1, 2) = 1.0f;
    conv.Process(x, 4);
    Eigen::MatrixXf expected(2, 4);
    // Column 0: W1(:,0) + bias; column 1: W0(:,0) + bias; column 2: W1(:,1) + bias; column 3: W0(:,1) + bias.
    expected << 2 + 9, 1 + 9, 4 + 9, 3 + 9, 6 + 10, 5 + 10, 8 + 10, 7 + 10;
    EXPECT_EQ(conv.GetOutput().leftCols(4), expected);
  }
  {
    nam::Conv1D conv(2, 2, 2, 1, 1, 2);
    EXPECT_TRUE(conv.is_depthwise());
    EXPECT_EQ(conv.get_num_weights(), 6);
    std::vector<float> w = iota_weights(6);
    auto it = w.begin();
    conv.set_weights_(it);
    conv.SetMaxBufferSize(2);
    Eigen::MatrixXf x = Eigen::MatrixXf::Zero(2, 2);
    x(0, 0) = 1.0f;
    x(1, 0) = 1.0f;
    conv.Process(x, 2);
    Eigen::MatrixXf expected(2, 2);
    expected << 2 + 5, 1 + 5, 4 + 6, 3 + 6;
    EXPECT_EQ(conv.GetOutput().leftCols(2), expected);
  }
  {
    nam::Conv1D conv(2, 4, 2, 1, 1, 2);
    EXPECT_FALSE(conv.is_depthwise());
    EXPECT_EQ(conv.get_num_weights(), 12);
    std::vector<float> w = iota_weights(12);
    auto it = w.begin();
    conv.set_weights_(it);
    conv.SetMaxBufferSize(1);
    Eigen::MatrixXf x(2, 1);
    x << 1, 1;  // current frame only: tap 1 of every row
    conv.Process(x, 1);
    Eigen::VectorXf expected(4);
    expected << 2 + 9, 4 + 10, 6 + 11, 8 + 12;
    EXPECT_EQ(conv.GetOutput().col(0), expected);
  }
}

TEST(Conv1DTest, any_block_sequence_gives_the_stream_of_one_long_block) {
  for (const auto& shape : std::vector<std::array<int, 5>>{{4, 4, 3, 2, 1}, {3, 5, 4, 3, 1}, {4, 4, 2, 5, 4},
                                                           {2, 6, 1, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << shape[0] << "x" << shape[1] << " k" << shape[2] << " d" << shape[3]);
    for (const auto* t : nam::kernels::available_tables()) {
      SCOPED_TRACE(t->name);
      ASSERT_TRUE(nam::kernels::select(t->name));
      nam::Conv1D conv(shape[0], shape[1], shape[2], 1, shape[3], shape[4]);
      nam_test::Rng rng(7);
      std::vector<float> w(static_cast<std::size_t>(conv.get_num_weights()));
      for (auto& v : w) v = rng.uniform();
      auto it = w.begin();
      conv.set_weights_(it);
      const int total = 97;
      Eigen::MatrixXf x(shape[0], total);
      for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = rng.uniform();
      conv.SetMaxBufferSize(total);
      conv.Process(x, total);
      const Eigen::MatrixXf whole = conv.GetOutput().leftCols(total);
      conv.SetMaxBufferSize(16);  // also clears the history
      int pos = 0;
      const int plan[] = {1, 16, 7, 3, 16, 9};
      for (int b = 0; pos < total; ++b) {
        const int n = std::min(plan[b % 6], total - pos);
        const Eigen::MatrixXf block = x.middleCols(pos, n);
        conv.Process(block, n);
        EXPECT_TRUE(conv.GetOutput().leftCols(n).isApprox(whole.middleCols(pos, n), 1e-5f)) << "at " << pos;
        pos += n;
      }
      EXPECT_THROW(conv.Process(x, 17), std::invalid_argument);
    }
  }
  nam::kernels::select(nam::kernels::available_tables().back()->name);
}

// One product with two sources, bias, a start value, tanh and a head sum on every kernel
// variant, against plain Eigen loops. The second input has two more rows than its depth, all
// NaN, so that a kernel reading past a source's depth shows.
void check_product(int rows, int cols, int d1, int d2, nam_test::Rng& rng) {
  Eigen::MatrixXf w1(rows, d1), w2(rows, d2), x1(d1, cols), x2(d2 + 2, cols), init(rows, cols);
  Eigen::VectorXf bias(rows);
  for (auto* m : {&w1, &w2, &x1, &x2, &init}) {
    for (Eigen::Index i = 0; i < m->size(); ++i) m->data()[i] = rng.uniform();
  }
  x2.bottomRows(2).setConstant(std::numeric_limits<float>::quiet_NaN());
  for (Eigen::Index i = 0; i < bias.size(); ++i) bias(i) = rng.uniform();
  const Eigen::MatrixXf expected = init + w1 * x1 + w2 * x2.topRows(d2) + bias.replicate(1, cols);
  const Eigen::MatrixXf act = expected.array().tanh().matrix();
  std::vector<float> p1, p2, pb;
  nam::kernels::pack_weights(w1.data(), rows, d1, rows, p1);
  nam::kernels::pack_weights(w2.data(), rows, d2, rows, p2);
  nam::kernels::pad_bias(bias.data(), rows, pb);
  const nam::kernels::Source sources[] = {{p1.data(), x1.data(), d1, d1}, {p2.data(), x2.data(), d2 + 2, d2}};
  for (const auto* t : nam::kernels::available_tables()) {
    // Output columns back to back (one run of floats) or apart (row `rows` stays untouched).
    for (const int gap : {0, 1}) {
      SCOPED_TRACE(testing::Message() << t->name << " " << rows << "x" << cols << ", depths " << d1 << " and "
                                      << d2 << ", gap " << gap);
      Eigen::MatrixXf y = Eigen::MatrixXf::Constant(rows + gap, cols, 42.0f);
      Eigen::MatrixXf sum = Eigen::MatrixXf::Ones(rows, cols);
      nam::kernels::GemmArgs args;
      args.rows = rows;
      args.cols = cols;
      args.sources = sources;
      args.num_sources = 2;
      args.bias = pb.data();
      args.init = init.data();
      args.ldinit = rows;
      args.y = y.data();
      args.ldy = rows + gap;
      args.tanh = true;
      args.sum = sum.data();
      args.ldsum = rows;
      t->gemm(args);
      EXPECT_TRUE(y.topRows(rows).isApprox(act, 1e-5f));
      EXPECT_TRUE((sum.array() - 1.0f).matrix().isApprox(act, 1e-5f));
      if (gap) {
        EXPECT_TRUE((y.bottomRows(1).array() == 42.0f).all());
      }
    }
  }
}

TEST(KernelTest, product_kernel_matches_plain_loops_for_odd_shapes_on_every_variant) {
  // Full row blocks, padded last blocks (5 to 7 rows) and paired last rows (1 to 4), alone and
  // after full blocks; odd and even depths, and dense depths that are multiples of 4 (a lone
  // block reads those four steps at a time); frame counts around the tile widths.
  nam_test::Rng rng(21);
  for (int rows : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 14, 16, 17, 20, 24}) {
    for (int cols : {1, 2, 5, 13, 27, 128}) {
      for (const auto& [d1, d2] :
           {std::pair{5, 3}, std::pair{6, 1}, std::pair{1, 4}, std::pair{8, 3}, std::pair{4, 2}, std::pair{12, 16}}) {
        check_product(rows, cols, d1, d2, rng);
      }
    }
  }
}

}  // namespace
