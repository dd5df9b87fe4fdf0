// The slimmable container and the slimmable WaveNet: width and submodel choice, slicing, and
// the routes that lead to them.
#include <gtest/gtest.h>

#include <cmath>

#include "nam/a2/a2_gen.hpp"
#include "nam/slimmable.hpp"
#include "nam/wavenet/wavenet.hpp"

namespace {

using nam::json;

// The seed also sets the filter length (seed 1 gives 4, seed 2 gives 5), so submodels differ in
// shape as well as in weights.
json submodel(double max_value, std::uint64_t seed, double rate = 48000.0) {
  json doc = nam_test::linear_document(3 + static_cast<int>(seed), false, seed);
  doc["sample_rate"] = rate;
  return json{{"max_value", max_value}, {"model", doc}};
}

// Passing nullopt removes the sample_rate key from the document altogether.
json container(std::vector<json> subs, std::optional<double> rate = 48000.0) {
  json d = nam_test::document("SlimmableContainer", json{{"submodels", subs}}, {});
  if (rate) d["sample_rate"] = *rate; else d.erase("sample_rate");
  return d;
}

TEST(Container, loads_only_the_smallest_submodel_which_serves_every_size) {
  // The smallest value stands first in one order and second in the other, so a choice by position
  // would fail. The second order is not ascending and must still load.
  for (auto order : {std::vector<double>{0.25, 0.5, 1.0}, std::vector<double>{0.5, 0.25, 1.0}}) {
    std::vector<json> subs;
    for (std::size_t i = 0; i < order.size(); ++i) subs.push_back(submodel(order[i], i + 1));
    auto m = nam::get_dsp(container(subs));
    auto* c = dynamic_cast<nam::container::ContainerModel*>(m.get());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->size(), 1u);
    // With a single entry loaded, every size must map to index 0, even one above its max_value.
    for (double s : {0.0, 0.9, 2.0}) {
      c->SetSlimmableSize(s);
      EXPECT_EQ(c->active_index(), 0u);
    }
    // The loaded submodel is the 0.25 one: a Linear model of receptive field 3 + its index.
    const std::size_t smallest = order[0] == 0.25 ? 1 : 2;
    std::vector<float> x(8, 0.0f), y(8);
    // A unit impulse makes a linear filter play back its own weights, so the output identifies the
    // submodel that was loaded.
    x[0] = 1.0f;
    float* in[] = {x.data()};
    float* out[] = {y.data()};
    m->process(in, out, 8);
    const auto w = subs[smallest - 1]["model"]["weights"].get<std::vector<float>>();
    EXPECT_EQ(y[0], w[0]);
    EXPECT_EQ(y[2], w[2]);
  }
}

TEST(Container, refusals) {
  // Returns the exception text, or "accepted" if the document loads, so both results can be
  // compared as strings.
  auto message = [](const json& d) {
    try {
      nam::get_dsp(d);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message(container({})), "SlimmableContainer: 'submodels' must be a non-empty array");
  json not_array = container({});
  not_array["config"]["submodels"] = 3;
  EXPECT_EQ(message(not_array), "SlimmableContainer: 'submodels' must be a non-empty array");
  json no_value = container({submodel(0.5, 1), json{{"model", submodel(1.0, 2)["model"]}}});
  // Checks just that loading fails, because this message comes from the JSON library and not from
  // the container.
  EXPECT_NE(message(no_value), "accepted");
  EXPECT_EQ(message(container({submodel(0.5, 1, 44100.0)})),
            "ContainerModel: submodel sample rate mismatch (expected 48000, got 44100)");
  // A submodel without a rate fits a container of any rate, and below, a container without a rate
  // takes a submodel of any rate.
  json no_rate = submodel(0.5, 1);
  no_rate["model"].erase("sample_rate");
  EXPECT_EQ(message(container({no_rate})), "accepted");
  EXPECT_EQ(message(container({submodel(0.5, 1, 44100.0)}, std::nullopt)), "accepted");

  // The file route leaves a single entry labelled 1.0, so the order and range checks can be
  // reached only by constructing the container directly.
  auto build = [](std::vector<double> values) {
    std::vector<nam::container::Submodel> subs;
    for (double v : values) subs.push_back({v, std::make_unique<nam::DSP>(1, 1, -1.0)});
    try {
      nam::container::ContainerModel m(std::move(subs), -1.0);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // Equal values are refused too: the second entry could never be the first one above a size.
  EXPECT_EQ(build({0.5, 0.5}), "ContainerModel: submodels must be sorted by ascending max_value");
  EXPECT_EQ(build({0.5, 0.9}), "ContainerModel: last submodel max_value must be >= 1.0");
  EXPECT_EQ(build({}), "ContainerModel: no submodels provided");
}

TEST(Container, size_selects_the_first_submodel_above_it) {
  std::vector<nam::container::Submodel> subs;
  subs.push_back({0.5, std::make_unique<nam::DSP>(1, 1, -1.0)});
  subs.push_back({1.0, std::make_unique<nam::DSP>(1, 1, -1.0)});
  nam::container::ContainerModel m(std::move(subs), -1.0);
  // Sets the host rate and buffer size that the later switch must hand on to the chosen submodel.
  m.Reset(48000.0, 64);
  EXPECT_EQ(m.active_index(), 1u);
  m.SetSlimmableSize(0.3);
  EXPECT_EQ(m.active_index(), 0u);
  EXPECT_EQ(m.submodel(0).GetMaxBufferSize(), 64);
  EXPECT_EQ(m.submodel(0).GetHostSampleRate(), 48000.0);
  // The comparison is strict, so a size equal to the first max_value already moves on to the next
  // entry.
  m.SetSlimmableSize(0.5);
  EXPECT_EQ(m.active_index(), 1u);
  m.SetSlimmableSize(7.0);
  EXPECT_EQ(m.active_index(), 1u);
  // NaN is below no max_value, so the search falls through to the last entry.
  m.SetSlimmableSize(std::nan(""));
  EXPECT_EQ(m.active_index(), 1u);
}

// A two-array WaveNet with a slimmable second array (or first) on plain loops.
json slim_document(json slimmable, int channels = 8) {
  // The first array's head width equals the second array's channel count, so narrowing the second
  // array also narrows that head. A null argument leaves the slimmable key out.
  nam_test::GenWaveNet w;
  w.arrays.push_back(nam_test::plain_array(1, channels, channels, 2, false));
  w.arrays.push_back(nam_test::plain_array(channels, channels, 1, 2, true));
  json doc = nam_test::wavenet_document(w, 61);
  if (!slimmable.is_null()) doc["config"]["layers"][1]["slimmable"] = slimmable;
  return doc;
}

// Throws on a wrong type, so a test stops with a message instead of dereferencing null.
nam::slimmable_wavenet::SlimmableWavenet& as_slim(const std::unique_ptr<nam::DSP>& m) {
  auto* s = dynamic_cast<nam::slimmable_wavenet::SlimmableWavenet*>(m.get());
  if (s == nullptr) throw std::runtime_error("not slimmable");
  return *s;
}

TEST(SlimmableWavenet, width_choice) {
  const json method = {{"method", "slice_channels_uniform"}};
  json listed = method;
  listed["kwargs"] = {{"allowed_channels", {2, 4, 8}}};
  auto m = nam::get_dsp(slim_document(listed));
  auto& s = as_slim(m);
  // Before any size is set, both arrays run at full width.
  EXPECT_EQ(s.current_channels(), (std::vector<int>{8, 8}));
  // The entry is floor(3 * x), capped at the last: 0.34 gives 1.02, entry 1, width 4; 0.99 gives
  // 2.97, entry 2, width 8; 1.0 gives 3, capped to entry 2. The first array has no slimmable key
  // and stays at 8.
  const std::pair<double, int> picks[] = {{0.0, 2}, {0.34, 4}, {0.99, 8}, {1.0, 8}, {0.5, 4}};
  for (auto [x, c] : picks) {
    s.SetSlimmableSize(x);
    EXPECT_EQ(s.current_channels(), (std::vector<int>{8, c})) << x;
  }
  // Without kwargs every width 1 .. channels is allowed.
  auto all = nam::get_dsp(slim_document(method, 16));
  as_slim(all).SetSlimmableSize(0.0);
  EXPECT_EQ(as_slim(all).current_channels(), (std::vector<int>{16, 1}));
  // 16 entries: 0.25 picks entry floor(16 x 0.25) = 4, a width of 5.
  as_slim(all).SetSlimmableSize(0.25);
  EXPECT_EQ(as_slim(all).current_channels(), (std::vector<int>{16, 5}));
}

TEST(SlimmableWavenet, a_sliced_model_equals_a_narrow_wavenet_of_the_kept_weights) {
  json listed = {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {3, 8}}}}};
  json doc = slim_document(listed);
  auto m = nam::get_dsp(doc);
  m->Reset(48000.0, 32);
  // Size 0.0 selects the first allowed width, 3, after the reset; the new inner model must still
  // have the buffer size of 32.
  as_slim(m).SetSlimmableSize(0.0);
  auto* inner = dynamic_cast<nam::wavenet::WaveNet*>(as_slim(m).inner());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->GetMaxBufferSize(), 32);
  // Build the narrow WaveNet by hand: array 0 keeps 8 channels but a head of 3, array 1 runs 3.
  // Kept weights: leading rows and columns of every block, in file order.
  std::vector<float> full = doc["weights"].get<std::vector<float>>();
  std::vector<float> kept;
  std::size_t p = 0;
  // Walks a block of rows x cols x taps values plus an optional bias per row, keeping the first kr
  // rows and kc columns with all their taps. p advances over dropped values as well, so calls must
  // follow the file order. take(8, 8, 3, 3, 3, true) passes 200 values and keeps 27 + 3 = 30.
  auto take = [&](int rows, int cols, int taps, int kr, int kc, bool bias) {
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        for (int k = 0; k < taps; ++k, ++p)
          if (r < kr && c < kc) kept.push_back(full[p]);
    if (bias)
      for (int r = 0; r < rows; ++r, ++p)
        if (r < kr) kept.push_back(full[p]);
  };
  // array 0: input 1 -> 8 channels, head 8 -> 3
  take(8, 1, 1, 8, 1, false);
  // The first array's layers keep all their values; p still has to pass over them.
  for (int l = 0; l < 2; ++l) {
    take(8, 8, 3, 8, 8, true);
    take(8, 1, 1, 8, 1, false);
    take(8, 8, 1, 8, 8, true);
  }
  // Drops 5 of the 8 head rows, since the next array takes in just 3 channels.
  take(8, 8, 1, 3, 8, false);
  // array 1: input 8 (the first array's width), channels 3, head 3 -> 1
  take(8, 8, 1, 3, 8, false);
  for (int l = 0; l < 2; ++l) {
    take(8, 8, 3, 3, 3, true);
    // The single input column stays whole and just its rows are cut, from 8 to 3.
    take(8, 1, 1, 3, 1, false);
    take(8, 8, 1, 3, 3, true);
  }
  take(1, 8, 1, 1, 3, true);
  // The one value after both arrays belongs to no block and is kept unchanged.
  kept.push_back(full[p++]);
  // Shows that the walk covered the file exactly: 632 values for array 0, 633 for array 1 and the
  // last one make 1266. A wrong block shape would show up here before any audio is compared.
  ASSERT_EQ(p, full.size());
  nam_test::GenWaveNet narrow;
  narrow.arrays.push_back(nam_test::plain_array(1, 8, 3, 2, false));
  narrow.arrays.push_back(nam_test::plain_array(8, 3, 1, 2, true));
  json ndoc = nam_test::wavenet_document(narrow, 1);
  // Replaces the generated weights; the document is used just for its narrow layout.
  ndoc["weights"] = kept;
  auto reference = nam::get_dsp(ndoc);
  reference->Reset(48000.0, 32);
  std::vector<float> x(200), a(200), b(200);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.1f * i);
  // 200 samples run as six blocks of 32 and one of 8, so state carried between calls is compared
  // too.
  for (std::size_t i = 0; i < x.size(); i += 32) {
    float* in[] = {x.data() + i};
    float* o1[] = {a.data() + i};
    float* o2[] = {b.data() + i};
    const int n = static_cast<int>(std::min<std::size_t>(32, x.size() - i));
    m->process(in, o1, n);
    reference->process(in, o2, n);
  }
  // Exact equality: slicing must give the very same weights and arithmetic, not merely a close
  // result.
  EXPECT_EQ(a, b);
}

TEST(SlimmableWavenet, refusals) {
  auto message = [](const json& d) {
    try {
      nam::get_dsp(d);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // The repeated 4 is refused, so ascending means strictly ascending.
  EXPECT_EQ(message(slim_document(json{{"method", "slice_channels_uniform"},
                                      {"kwargs", {{"allowed_channels", {4, 4, 8}}}}})),
            "SlimmableWavenet: allowed_channels must be sorted ascending");
  // The list ends at 4 while the array has 8 channels, which would leave the full width out of
  // reach.
  EXPECT_EQ(message(slim_document(json{{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {2, 4}}}}})),
            "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
  EXPECT_EQ(message(slim_document(json{{"method", "other"}})), "SlimmableWavenet: unsupported slimmable method 'other'");
  // Without a method the array does not ask for slimming: an ordinary WaveNet.
  auto plain = nam::get_dsp(slim_document(json::object()));
  EXPECT_NE(dynamic_cast<nam::wavenet::WaveNet*>(plain.get()), nullptr);
}

// The A2 tables with another activation: the inner model must be the generic WaveNet (the
// fast model only knows LeakyReLU 0.01); with the real A2 shape it is the fast model.
TEST(SlimmableWavenet, only_the_full_a2_shape_gets_the_fast_model) {
  for (bool a2 : {true, false}) {
    json doc = nam_test::a2_document(3, 71);
    // One activation entry for each of the 23 layers; nothing else in the document changes, so the
    // activation alone decides which inner model is built.
    if (!a2) doc["config"]["layers"][0]["activation"] = std::vector<json>(23, json{{"type", "Tanh"}});
    // The full width of 3 is the single choice, so the model is slimmable in type but nothing is
    // sliced away.
    doc["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"},
                                                {"kwargs", {{"allowed_channels", {3}}}}};
    auto m = nam::get_dsp(doc);
    auto& s = as_slim(m);
    // The cast must give null exactly when the document has the real A2 shape.
    EXPECT_EQ(dynamic_cast<nam::wavenet::WaveNet*>(s.inner()) == nullptr, a2);
    if (!a2) {
      // Same output as the plain generic WaveNet of that document.
      json plain = doc;
      plain["config"]["layers"][0].erase("slimmable");
      auto g = nam::get_dsp(plain);
      std::vector<float> x(300), y1(300), y2(300);
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(0.2f * i);
      float* in[] = {x.data()};
      float* o1[] = {y1.data()};
      float* o2[] = {y2.data()};
      // Both models get the same rate and block size, so they start from equal conditions and
      // their outputs can be compared bit for bit.
      m->Reset(48000.0, 300);
      g->Reset(48000.0, 300);
      m->process(in, o1, 300);
      g->process(in, o2, 300);
      EXPECT_EQ(y1, y2);
    }
  }
}

}  // namespace
