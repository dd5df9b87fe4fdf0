// Model base class rules (prewarm, Reset, levels, pass-through) and the linear model.
#include <gtest/gtest.h>

#include "nam/dsp.hpp"

namespace {

class CountingModel : public nam::DSP {
 public:
  CountingModel(int prewarm_samples) : nam::DSP(1, 1, 48000.0), samples(prewarm_samples) {}
  int PrewarmSamples() override { return samples; }
  void process(float** input, float** output, int num_frames) override {
    calls.push_back(num_frames);
    nam::DSP::process(input, output, num_frames);
  }
  int samples;
  std::vector<int> calls;
};

TEST(DspTest, prewarm_runs_whole_blocks_until_the_count_is_reached) {
  const struct {
    int samples, block;
    std::vector<int> calls;
  } cases[] = {{0, 512, {}}, {1, 512, {512}}, {1000, 512, {512, 512}}, {1024, 512, {512, 512}}, {5, 1, {1, 1, 1, 1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, block " << c.block);
    CountingModel m(c.samples);
    m.SetMaxBufferSize(c.block);
    m.prewarm();
    EXPECT_EQ(m.calls, c.calls);
  }
  CountingModel fresh(0);
  fresh.prewarm();
  EXPECT_EQ(fresh.GetMaxBufferSize(), 4096);
}

TEST(DspTest, reset_records_the_rate_sets_the_block_and_prewarms) {
  CountingModel m(3);
  EXPECT_FALSE(m.HasHostSampleRate());
  EXPECT_EQ(m.GetHostSampleRate(), -1.0);
  m.Reset(48000.0, 512);
  EXPECT_TRUE(m.HasHostSampleRate());
  EXPECT_EQ(m.GetHostSampleRate(), 48000.0);
  EXPECT_EQ(m.GetMaxBufferSize(), 512);
  EXPECT_EQ(m.calls, std::vector<int>{512});
  m.ResetStateOnly(64);
  EXPECT_EQ(m.GetMaxBufferSize(), 64);
  EXPECT_EQ(m.calls.size(), 1u);
}

TEST(DspTest, levels_loudness_and_channel_checks) {
  nam::DSP m(1, 1, -1.0);
  EXPECT_THROW(m.GetLoudness(), std::runtime_error);
  m.SetLoudness(-18.5);
  EXPECT_EQ(m.GetLoudness(), -18.5);
  EXPECT_FALSE(m.HasInputLevel());
  EXPECT_EQ(m.GetInputLevel(), 0.0);
  m.SetInputLevel(0.1);
  EXPECT_TRUE(m.HasInputLevel());
  EXPECT_EQ(m.GetInputLevel(), static_cast<double>(0.1f));
  m.SetOutputLevel(12.3);
  EXPECT_EQ(m.GetOutputLevel(), static_cast<double>(12.3f));
  try {
    nam::DSP bad(0, 1, 48000.0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Channel counts must be positive");
  }
  EXPECT_THROW(nam::DSP(1, -1, 48000.0), std::runtime_error);
}

TEST(DspTest, pass_through_copies_shared_channels_and_zeroes_the_rest) {
  float in0[3] = {1, 2, 3}, in1[3] = {4, 5, 6}, out0[3] = {9, 9, 9}, out1[3] = {9, 9, 9};
  nam::DSP widen(1, 2, 48000.0);
  float* i1[] = {in0};
  float* o2[] = {out0, out1};
  widen.process(i1, o2, 3);
  EXPECT_EQ(std::vector<float>(out0, out0 + 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(std::vector<float>(out1, out1 + 3), (std::vector<float>{0, 0, 0}));
  nam::DSP narrow(2, 1, 48000.0);
  float* i2[] = {in1, in0};
  float* o1[] = {out0};
  narrow.process(i2, o1, 3);
  EXPECT_EQ(std::vector<float>(out0, out0 + 3), (std::vector<float>{4, 5, 6}));
}

class LinearProbe : public nam::Linear {
 public:
  using nam::Linear::Linear;
  std::size_t history_length() const { return input_buffers[0].size(); }
};

std::vector<float> run(nam::DSP& m, std::vector<float> x, const std::vector<int>& blocks) {
  std::vector<float> y(x.size());
  std::size_t pos = 0;
  for (std::size_t b = 0; pos < x.size(); ++b) {
    const int n = static_cast<int>(std::min<std::size_t>(blocks[b % blocks.size()], x.size() - pos));
    float* i[] = {x.data() + pos};
    float* o[] = {y.data() + pos};
    m.process(i, o, n);
    pos += n;
  }
  return y;
}

TEST(LinearTest, impulse_response_is_the_weights_plus_bias) {
  nam::Linear plain(1, 1, 3, false, {0.5f, -0.25f, 2.0f}, 48000.0);
  EXPECT_EQ(run(plain, {1, 0, 0, 0, 0}, {2}), (std::vector<float>{0.5f, -0.25f, 2.0f, 0, 0}));
  nam::Linear biased(1, 1, 3, true, {0.5f, -0.25f, 2.0f, 1.0f}, 48000.0);
  EXPECT_EQ(run(biased, {1, 0, 0, 0, 0}, {1}), (std::vector<float>{1.5f, 0.75f, 3.0f, 1, 1}));
  try {
    nam::Linear bad(1, 1, 3, false, {1, 2, 3, 4, 5}, 48000.0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Params vector does not match expected size based on architecture parameters");
  }
  EXPECT_THROW(nam::Linear(1, 1, -1, true, {}, 48000.0), std::runtime_error);
}

TEST(LinearTest, history_grows_to_a_power_of_two_and_forgets_the_past) {
  std::vector<float> w(16, 0.0f);
  w[15] = 1.0f;  // y[t] = x[t - 15]
  LinearProbe m(1, 1, 16, false, w, 48000.0);
  EXPECT_EQ(m.history_length(), 512u);
  std::vector<float> x(200);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
  // 10 frames, then 64 (16 + 32 x 64 = 2064 > 512: grows to 4096 and starts silent, so the
  // first 10 samples are forgotten), then 32 (fits: nothing more is lost).
  const std::vector<float> y = run(m, x, {10, 64, 32, 94});
  EXPECT_EQ(m.history_length(), 4096u);
  for (std::size_t t = 0; t < x.size(); ++t) EXPECT_EQ(y[t], t >= 25 ? x[t - 15] : 0.0f) << t;
}

// A model told its largest block before it plays has its history sized then, so no block of
// that size grows it (and allocates) while it plays.
TEST(LinearTest, the_largest_block_is_made_room_for_before_the_first_block) {
  std::vector<float> w(16, 0.0f);
  w[15] = 1.0f;
  LinearProbe m(1, 1, 16, false, w, 48000.0);
  m.Reset(48000.0, 64);
  EXPECT_EQ(m.history_length(), 4096u);
  std::vector<float> x(200);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
  const std::vector<float> y = run(m, x, {10, 64, 32, 94 % 64});
  for (std::size_t t = 0; t < x.size(); ++t) EXPECT_EQ(y[t], t >= 15 ? x[t - 15] : 0.0f) << t;
}

}  // namespace
