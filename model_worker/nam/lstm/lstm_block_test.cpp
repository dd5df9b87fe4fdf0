// The LSTM's block kernels (hidden sizes 8, 16 and 24, each instruction set the CPU runs) and
// the sample-by-sample fallback against the double-precision reference, over block plans
// that cross the model's internal chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "nam/kernels/kernels.hpp"
#include "nam/lstm/arch_gen.hpp"
#include "nam/lstm/lstm.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// The replacements below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Every global allocation of this program is counted.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using nam::json;

// Largest deviation from the reference, relative to the reference's peak (at least 1).
double relative_error(const std::vector<std::vector<float>>& y, const nam_ref::Signal& ref) {
  double peak = 1.0, worst = 0.0;
  for (std::size_t c = 0; c < ref.size(); ++c)
    for (std::size_t t = 0; t < ref[c].size(); ++t) {
      peak = std::max(peak, std::fabs(ref[c][t]));
      worst = std::max(worst, std::fabs(y[c][t] - ref[c][t]));
    }
  return worst / peak;
}

struct KernelScope {
  std::string before = nam::kernels::active().name;
  ~KernelScope() { nam::kernels::select(before.c_str()); }
};

TEST(LSTMBlock, matches_the_reference_for_every_kernel_shape_and_block_plan) {
  KernelScope restore;
  struct Case {
    nam_test::GenLSTM shape;
    const char* what;
  };
  const Case cases[] = {
      {{1, 1, 16, 1, 1}, "16 hidden"},
      {{1, 1, 24, 1, 1}, "24 hidden"},
      {{1, 1, 8, 1, 1}, "8 hidden"},
      {{2, 2, 16, 1, 2}, "two layers of 16, two inputs (one fed), two outputs"},
      {{1, 1, 12, 1, 1}, "12 hidden (sample by sample)"},
  };
  constexpr std::size_t kFrames = 700;
  for (const Case& c : cases) {
    // Rate 3: one prewarm sample, so the 4096-frame prewarm block of the loader is all that
    // precedes the signal.
    const json doc = nam_test::lstm_document(c.shape, 17, 3.0);
    nam_ref::Signal x(c.shape.in_channels, std::vector<double>(kFrames));
    nam_test::Rng rng(9);
    for (auto& ch : x)
      for (std::size_t t = 0; t < kFrames; ++t)
        ch[t] = static_cast<float>(0.7 * std::sin(0.05 * t) + 0.4 * rng.uniform());
    nam_ref::Signal padded = x;
    for (auto& ch : padded) ch.insert(ch.begin(), 4096, 0.0);
    nam_ref::Signal ref = nam_test::lstm_reference(doc, padded);
    for (auto& ch : ref) ch.erase(ch.begin(), ch.begin() + 4096);

    for (const nam::kernels::Table* table : nam::kernels::available_tables()) {
      ASSERT_TRUE(nam::kernels::select(table->name));
      for (const std::vector<int>& plan : {std::vector<int>{1}, {128}, {7, 300, 1, 64}}) {
        auto m = nam::get_dsp(doc);
        std::vector<std::vector<float>> in(x.size(), std::vector<float>(kFrames));
        for (std::size_t ch = 0; ch < x.size(); ++ch) std::copy(x[ch].begin(), x[ch].end(), in[ch].begin());
        std::vector<std::vector<float>> out(c.shape.out_channels, std::vector<float>(kFrames, -9.0f));
        std::size_t pos = 0, b = 0;
        while (pos < kFrames) {
          const int n = static_cast<int>(std::min<std::size_t>(plan[b++ % plan.size()], kFrames - pos));
          std::vector<float*> ip, op;
          for (auto& ch : in) ip.push_back(ch.data() + pos);
          for (auto& ch : out) op.push_back(ch.data() + pos);
          m->process(ip.data(), op.data(), n);
          pos += n;
        }
        // The single-precision tanh and exponential keep every output within a few rounding
        // steps of the double reference (about 5e-8 of the peak).
        EXPECT_LE(relative_error(out, ref), 2e-7)
            << c.what << ", kernels " << table->name << ", first block " << plan[0];
      }
    }
  }
}

TEST(LSTMBlock, in_place_blocks_and_the_cell_state_carry_across_calls) {
  // The worker processes in place; a block longer than the internal chunk must still read
  // every input before its output overwrites it.
  const json doc = nam_test::lstm_document({1, 1, 16, 1, 1}, 23, 3.0);
  auto a = nam::get_dsp(doc), b = nam::get_dsp(doc);
  std::vector<float> x(1000), y(1000);
  nam_test::Rng rng(4);
  for (auto& v : x) v = 0.5f * rng.uniform();
  std::vector<float> buf = x;
  float* ip[] = {x.data()};
  float* op[] = {y.data()};
  float* io[] = {buf.data()};
  a->process(ip, op, 1000);
  b->process(io, io, 1000);
  for (std::size_t t = 0; t < x.size(); ++t) ASSERT_EQ(buf[t], y[t]) << t;
}

TEST(LSTMBlock, processing_allocates_nothing) {
  KernelScope restore;
  for (const int hidden : {16, 24, 12}) {
    for (const nam::kernels::Table* table : nam::kernels::available_tables()) {
      ASSERT_TRUE(nam::kernels::select(table->name));
      auto m = nam::get_dsp(nam_test::lstm_document({2, 1, hidden, 1, 1}, 8, 3.0));
      std::vector<float> x(600, 0.25f), y(600);
      float* ip[] = {x.data()};
      float* op[] = {y.data()};
      const long before = g_allocations.load();
      for (const int n : {1, 128, 300, 171}) m->process(ip, op, n);
      EXPECT_EQ(g_allocations.load(), before) << hidden << " hidden, kernels " << table->name;
    }
  }
}

}  // namespace
