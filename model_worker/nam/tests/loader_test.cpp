// Loading `.nam` documents: versions, metadata, the registry, fixtures, and the refusal of
// malformed WaveNet and Linear documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cases.hpp"
#include "nam/debug_log.hpp"
#include "nam/get_dsp.hpp"
#include "nam/wavenet/wavenet.hpp"

namespace {

using nlohmann::json;

const std::filesystem::path kFixtures = NAM_TEST_FIXTURES;

std::string load_error(const json& document) {
  testing::internal::CaptureStderr();
  try {
    nam::get_dsp(document);
  } catch (const std::exception& e) {
    testing::internal::GetCapturedStderr();
    return e.what();
  }
  testing::internal::GetCapturedStderr();
  return "(loaded)";
}

TEST(VersionTest, accepts_0_5_to_0_7_warns_on_later_patches_and_refuses_the_rest) {
  const struct {
    const char* version;
    const char* error;  // prefix, or null when accepted
    bool warns;
  } cases[] = {
      {"0.5.0", nullptr, false},
      {"0.6.3", nullptr, false},
      {"0.7.0", nullptr, false},
      {"0.5.0-beta", nullptr, false},
      {"0.7.2", nullptr, true},
      {"0.8.0", "Model config is an unsupported version 0.8.0. The latest fully-supported version is 0.7.0", false},
      {"1.0.0", "Model config is an unsupported version 1.0.0. The latest fully-supported version is 0.7.0", false},
      {"0.4.9", "Model config is an unsupported version 0.4.9. The earliest supported version is 0.5.0. Try", false},
      {"0.5", "Invalid version string: 0.5", false},
      {"0.-1.0", "Negative version component: 0.-1.0", false},
      {"0.99999999999.0", "Version string out of range: 0.99999999999.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    testing::internal::CaptureStderr();
    std::string error;
    try {
      nam::verify_config_version(c.version);
    } catch (const std::exception& e) {
      error = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.error) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(err.rfind("Model config is a partially-supported version ", 0) == 0, c.warns) << err;
  }
}

TEST(LoaderTest, fixtures_load_and_match_the_generator) {
  for (const char* name : {"linear", "wavenet_film", "wavenet_condition_head"}) {
    SCOPED_TRACE(name);
    const auto path = kFixtures / (std::string(name) + ".nam");
    nam::dspData data;
    testing::internal::CaptureStderr();
    auto model = nam::get_dsp(path, data);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->GetExpectedSampleRate(), 48000.0);
    EXPECT_EQ(model->GetMaxBufferSize(), 4096);  // prewarmed on load
    EXPECT_FALSE(data.weights.empty());
    for (const auto& c : nam_test::model_cases()) {
      if (c.name == name) {
        EXPECT_EQ(data.weights, c.document.at("weights").get<std::vector<float>>());
      }
    }
  }
  try {
    nam::get_dsp(std::filesystem::path(kFixtures / "missing.nam"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Config file doesn't exist!\n");
  }
}

// Which route a WaveNet takes (generic, A2 fast path) is a debug-level line: loading a
// standard model at the default level writes nothing (the model import tool printed
// "A2 shape NOT matched" for every standard capture).
TEST(LoaderTest, routing_a_wavenet_writes_nothing_at_the_default_level) {
  if (nam::debug_log_enabled()) GTEST_SKIP() << "ORVEX_SERVICE_LOG=debug is set";
  for (const char* name : {"wavenet_film", "wavenet_condition_head"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    auto model = nam::get_dsp(std::filesystem::path(kFixtures / (std::string(name) + ".nam")));
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(written.find("[NAM]"), std::string::npos) << written;
  }
}

TEST(LoaderTest, document_keys_metadata_and_sample_rate) {
  json doc = nam_test::linear_document(3, true, 1);
  doc.erase("sample_rate");
  doc["metadata"] = {{"loudness", -18.5}, {"input_level_dbu", nullptr}, {"output_level_dbu", 4.0}};
  auto model = nam::get_dsp(doc);
  EXPECT_EQ(model->GetExpectedSampleRate(), -1.0);
  EXPECT_EQ(model->GetLoudness(), -18.5);
  EXPECT_FALSE(model->HasInputLevel());
  EXPECT_TRUE(model->HasOutputLevel());
  for (const json& ignored : {json::array(), json(5)}) {
    doc["metadata"] = ignored;
    EXPECT_FALSE(nam::get_dsp(doc)->HasLoudness());
  }

  const struct {
    const char* what;
    std::function<void(json&)> edit;
    const char* error;
  } cases[] = {
      {"null sample rate", [](json& d) { d["sample_rate"] = nullptr; }, "[json.exception.type_error.302]"},
      {"loudness text", [](json& d) { d["metadata"] = {{"loudness", "loud"}}; }, "[json.exception.type_error.302]"},
      {"lower-case architecture", [](json& d) { d["architecture"] = "linear"; },
       "No config parser registered for architecture: linear"},
      {"no weights", [](json& d) { d.erase("weights"); }, "Corrupted model file is missing weights."},
      {"no version", [](json& d) { d.erase("version"); }, "[json.exception.out_of_range.403]"},
      {"no config", [](json& d) { d.erase("config"); }, "[json.exception.out_of_range.403]"},
      {"weights not numbers", [](json& d) { d["weights"] = {"a"}; }, "[json.exception.type_error.302]"},
      {"linear weight count", [](json& d) { d["weights"].push_back(1.0); },
       "Params vector does not match expected size based on architecture parameters"},
      {"linear without bias key", [](json& d) { d["config"].erase("bias"); }, "[json.exception.out_of_range.403]"},
      {"linear huge field", [](json& d) { d["config"]["receptive_field"] = 1e30; },
       "Integer value out of range in model configuration"},
      {"linear negative field", [](json& d) { d["config"]["receptive_field"] = -1; d["weights"] = json::array(); },
       "receptive_field must not be negative"},
      {"linear absurd channels", [](json& d) { d["config"]["in_channels"] = 1 << 30; },
       "Channel counts must be at most 65536"},
      {"linear history past the memory limit",
       [](json& d) {
         d["config"]["in_channels"] = 65536;
         d["config"]["receptive_field"] = 17;
         d["weights"] = std::vector<float>(18, 0.0f);
       },
       "Linear model history exceeds the memory limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json d = nam_test::linear_document(3, true, 1);
    c.edit(d);
    const std::string error = load_error(d);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

TEST(LoaderTest, whole_documents_follow_the_version_rules) {
  nam_test::GenWaveNet w;
  w.arrays.push_back(nam_test::plain_array(1, 2, 1, 1, false));
  json doc = nam_test::wavenet_document(w, 3);
  doc["version"] = "0.7.2";
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(nam::get_dsp(doc));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string warning = "Model config is a partially-supported version 0.7.2.";
  const auto first = err.find(warning);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(err.find(warning, first + 1), std::string::npos);  // checked again on the collected data
  doc["version"] = "0.8.0";
  EXPECT_EQ(load_error(doc).rfind("Model config is an unsupported version 0.8.0.", 0), 0u);
  doc["version"] = "0.6.0";
  EXPECT_EQ(load_error(doc), "(loaded)");
}

TEST(LoaderTest, registry_refuses_a_second_parser_for_a_name) {
  EXPECT_THROW(nam::ConfigParserRegistry::instance().registerParser("Linear", nullptr), std::runtime_error);
  EXPECT_TRUE(nam::ConfigParserRegistry::instance().has("WaveNet"));
}

// A valid two-array WaveNet the refusal table edits.
json base_wavenet() {
  nam_test::GenWaveNet w;
  w.arrays.push_back(nam_test::plain_array(1, 4, 3, 3, false));
  w.arrays.push_back(nam_test::plain_array(4, 3, 1, 2, true));
  return nam_test::wavenet_document(w, 5);
}

json& layer(json& d, int i) { return d["config"]["layers"][i]; }

TEST(WaveNetLoadTest, refuses_malformed_documents_with_a_clear_error) {
  ASSERT_EQ(load_error(base_wavenet()), "(loaded)");
  const std::size_t count = base_wavenet().at("weights").size();
  const struct {
    const char* what;
    std::function<void(json&)> edit;
    std::string error;  // prefix
  } cases[] = {
      {"one weight too many", [](json& d) { d["weights"].push_back(0.5); },
       "Weight mismatch: assigned " + std::to_string(count) + " weights, but " + std::to_string(count + 1) +
           " were provided."},
      {"one weight too few", [](json& d) { d["weights"].erase(d["weights"].size() - 1); },
       "Weight mismatch: provided " + std::to_string(count - 1) + " weights, but the model expects more."},
      {"no weights at all", [](json& d) { d["weights"] = json::array(); },
       "Weight mismatch: provided 0 weights, but the model expects more."},
      {"huge bottleneck (refused before sizing)", [](json& d) { layer(d, 0)["bottleneck"] = 1 << 24; },
       "Weight mismatch: provided"},
      {"channels beyond int", [](json& d) { layer(d, 0)["channels"] = 1e20; }, "Integer value out of range"},
      {"no head_scale", [](json& d) { d["config"].erase("head_scale"); }, "WaveNet config requires 'head_scale'"},
      {"no layers", [](json& d) { d["config"].erase("layers"); }, "WaveNet config requires at least one layer array"},
      {"layers not an array", [](json& d) { d["config"]["layers"] = 7; }, "[json.exception"},
      {"no channels", [](json& d) { layer(d, 0).erase("channels"); }, "[json.exception.type_error.302]"},
      {"groups 0", [](json& d) { layer(d, 0)["groups_input"] = 0; }, "numGroups (0) must be at least 1"},
      {"groups not dividing", [](json& d) { layer(d, 0)["groups_input"] = 3; },
       "in_channels (4) must be divisible by numGroups (3)"},
      {"mixin groups 0", [](json& d) { layer(d, 1)["groups_input_mixin"] = 0; }, "numGroups (0) must be at least 1"},
      {"layer1x1 groups -1", [](json& d) { layer(d, 0)["layer1x1"]["groups"] = -1; }, "numGroups (-1) must be at least 1"},
      {"film groups 0", [](json& d) { layer(d, 0)["conv_post_film"] = {{"groups", 0}}; },
       "numGroups (0) must be at least 1"},
      {"film given as true", [](json& d) { layer(d, 0)["conv_pre_film"] = true; }, "[json.exception.type_error.306]"},
      {"input size against the input channels", [](json& d) { layer(d, 0)["input_size"] = 2; },
       "input_size of layer 0 (2) doesn't match input channels of WaveNet (1)"},
      {"input size against the previous array", [](json& d) { layer(d, 1)["input_size"] = 3; },
       "input_size of layer 1 (3) doesn't match channels of preceding layer (4)"},
      {"condition size without a condition model", [](json& d) { layer(d, 0)["condition_size"] = 2; },
       "condition_size of layer 0 (2) doesn't match input channels of WaveNet (1)"},
      {"head rows against the previous head size", [](json& d) { layer(d, 1)["bottleneck"] = 2; },
       "head rows of layer 1 (2) don't match head_size of preceding layer (3)"},
      {"channels against the previous head size",
       [](json& d) {
         layer(d, 1)["head1x1"] = {{"active", true}, {"out_channels", 3}, {"groups", 1}};
         layer(d, 1)["channels"] = 5;
         layer(d, 1)["bottleneck"] = 5;
       },
       "channels of layer 1 (5) doesn't match head_size of preceding layer (3!\n"},
      {"kernel sizes length", [](json& d) { layer(d, 0)["kernel_sizes"] = {3, 3}; },
       "Layer array 0: kernel_sizes array size (2) must match dilations size (3)"},
      {"both kernel keys", [](json& d) { layer(d, 0)["kernel_size"] = 3; },
       "Layer array 0: only one of kernel_size (int) or kernel_sizes (array) may be provided"},
      {"negative kernel", [](json& d) { layer(d, 0)["kernel_sizes"] = {3, -2, 3}; },
       "Conv1D kernel_size must not be negative"},
      {"negative dilation", [](json& d) { layer(d, 0)["dilations"] = {1, -2, 4}; }, "Conv1D dilation must not be negative"},
      {"absurd dilation", [](json& d) { layer(d, 0)["dilations"] = {1, 1 << 28, 4}; },
       "Conv1D dilation x (kernel_size - 1) exceeds"},
      {"empty dilations", [](json& d) { layer(d, 0)["dilations"] = json::array(); layer(d, 0)["kernel_sizes"] = json::array(); layer(d, 0)["activation"] = "Tanh"; layer(d, 0)["gating_mode"] = "none"; },
       "LayerArrayParams: kernel_sizes must not be empty"},
      {"gated layer without rows", [](json& d) { layer(d, 0)["gating_mode"] = "gated"; layer(d, 0)["bottleneck"] = 0; },
       "GatingActivation: number of input channels must be positive"},
      {"gated layer with negative rows", [](json& d) { layer(d, 0)["gating_mode"] = "gated"; layer(d, 0)["bottleneck"] = -2; },
       "GatingActivation: number of input channels must be positive"},
      {"gating mode spelling", [](json& d) { layer(d, 0)["gating_mode"] = "Gated"; }, "Invalid gating_mode: Gated"},
      {"unknown activation", [](json& d) { layer(d, 0)["activation"] = "Swish"; }, "Unknown activation type: Swish"},
      {"head kernel size 0", [](json& d) { layer(d, 0)["head"]["kernel_size"] = 0; },
       "Layer array 0: head.kernel_size must be >= 1"},
      {"no head of any form", [](json& d) { layer(d, 0).erase("head"); },
       "Layer array 0: expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
       "'head_bias'"},
      {"bottleneck without layer1x1", [](json& d) { layer(d, 0)["layer1x1"]["active"] = false; layer(d, 0)["bottleneck"] = 3; },
       "When layer1x1.active is false, bottleneck (3) must equal channels (4)"},
      {"layer1x1 film without layer1x1", [](json& d) { layer(d, 0)["layer1x1"]["active"] = false; layer(d, 0)["layer1x1_post_film"] = json::object(); },
       "Layer array 0: layer1x1_post_film cannot be active when layer1x1.active is false"},
      {"head1x1 film without head1x1", [](json& d) { layer(d, 0)["head1x1_post_film"] = json::object(); },
       "Do not use post-head 1x1 FiLM if there is no head 1x1"},
      {"head1x1 missing member", [](json& d) { layer(d, 0)["head1x1"] = {{"active", true}}; },
       "Layer array 0: head1x1 requires 'active', 'out_channels' and 'groups'"},
      {"post-stack head in_channels", [](json& d) { d["config"]["head"] = {{"in_channels", 2}, {"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "ReLU"}}; },
       "WaveNet config: head.in_channels (2) must equal last layer's head_size (1)"},
      {"post-stack head without stages", [](json& d) { d["config"]["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", json::array()}, {"activation", "ReLU"}}; },
       "WaveNet config: head.kernel_sizes must be non-empty"},
      {"post-stack head stage of 0", [](json& d) { d["config"]["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1, 0}}, {"activation", "ReLU"}}; },
       "WaveNet Head: kernel_sizes entries must be >= 1"},
      {"post-stack head missing key", [](json& d) { d["config"]["head"] = {{"channels", 2}, {"kernel_sizes", {1}}, {"activation", "ReLU"}}; },
       "[json.exception.out_of_range.403]"},
      {"unknown slimming method", [](json& d) { layer(d, 0)["slimmable"] = {{"method", "prune"}}; },
       "SlimmableWavenet: unsupported slimmable method 'prune'"},
      {"condition model rate",
       [](json& d) {
         json c = nam_test::linear_document(2, false, 3);
         c["sample_rate"] = 44100.0;
         d["config"]["condition_dsp"] = c;
       },
       "Condition DSP expected sample rate (44100) doesn't match WaveNet expected sample rate (48000!\n"},
      {"broken condition model", [](json& d) { d["config"]["condition_dsp"] = {{"version", "0.5.0"}}; },
       "[json.exception.out_of_range.403]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json d = base_wavenet();
    c.edit(d);
    const std::string error = load_error(d);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

// A grouped convolution holds a full matrix for few weights: a small document that declares
// thousands of channels in one group each claims far more layer memory than its weights can
// fill, and is refused before that memory is allocated.
TEST(WaveNetLoadTest, refuses_layers_that_claim_more_memory_than_the_weights_fill) {
  const auto grouped = [](int channels) {
    nam_test::GenArray a = nam_test::plain_array(1, channels, 1, 1, false);
    a.kernel_sizes = {1};
    a.gating_modes = {"gated"};
    a.groups_input = channels;
    a.layer1x1_groups = channels;
    nam_test::GenWaveNet w;
    w.arrays.push_back(a);
    return nam_test::wavenet_document(w, 7);
  };
  EXPECT_EQ(load_error(grouped(64)), "(loaded)");
  // 4096 channels: about 41 thousand weights, a 8192 x 4096 input convolution.
  const json huge = grouped(4096);
  ASSERT_LT(huge.at("weights").size(), 50000u);
  EXPECT_EQ(load_error(huge), "Model layers need more memory than the file's weights can fill");
}

// A ConvNet's input history is 32 receptive fields long per input channel: one large
// dilation in a file of five weights must not allocate it.
TEST(ConvNetLoadTest, a_receptive_field_the_weights_cannot_back_is_refused_before_allocation) {
  const auto convnet = [](int dilation) {
    return json{{"version", "0.5.4"},
                {"architecture", "ConvNet"},
                {"config", {{"channels", 1}, {"dilations", {dilation}}, {"batchnorm", false}, {"activation", "Tanh"}}},
                {"weights", {0.5, -0.25, 0.1, 0.75, 0.0}}};
  };
  EXPECT_EQ(load_error(convnet(1000)), "(loaded)");
  EXPECT_EQ(load_error(convnet(200000)), "Model layers need more memory than the file's weights can fill");
}

TEST(WaveNetLoadTest, head_flag_and_head_parameters_must_agree) {
  std::vector<nam::wavenet::LayerArrayParams> arrays = nam::wavenet::parse_config_json(base_wavenet()["config"], 48000).layers;
  const auto weights = base_wavenet()["weights"].get<std::vector<float>>();
  try {
    nam::wavenet::WaveNet(1, arrays, 1.0f, true, std::nullopt, weights, nullptr, 48000);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "WaveNet: with_head is true but head configuration is missing");
  }
  nam::wavenet::HeadParams head{1, 2, 1, {1}, nam::activations::ActivationConfig{}};
  try {
    nam::wavenet::WaveNet(1, arrays, 1.0f, false, head, weights, nullptr, 48000);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "WaveNet: head configuration provided but with_head is false");
  }
  try {
    nam::wavenet::WaveNet(1, {}, 1.0f, false, std::nullopt, weights, nullptr, 48000);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "WaveNet requires at least one layer array");
  }
}

TEST(WaveNetLoadTest, legacy_keys_and_routing_defaults) {
  json d = base_wavenet();
  json& l = layer(d, 0);
  l.erase("head");
  l["head_size"] = 3;
  l["head_bias"] = false;
  l.erase("kernel_sizes");
  l["kernel_size"] = 3;
  l["activation"] = "Tanh";
  l.erase("gating_mode");
  l["gated"] = false;
  l.erase("head1x1");
  for (const char* key : nam_test::kFilmKeys) l.erase(key);
  l["slimmable"] = {{"method", ""}};  // no method: not a slimmable model
  EXPECT_EQ(load_error(d), "(loaded)");

  const auto parsed = nam::wavenet::parse_config_json(d["config"], 48000);
  EXPECT_EQ(parsed.layers[0].head_kernel_size, 1);
  EXPECT_EQ(parsed.layers[0].kernel_sizes, (std::vector<int>{3, 3, 3}));
  EXPECT_FALSE(parsed.layers[0].head1x1_params.active);
  EXPECT_EQ(parsed.layers[0].head1x1_params.out_channels, 4);

  json gated = l;
  gated["gating_mode"] = {"none", "gated", "blended"};
  gated["secondary_activation"] = {"Tanh"};
  d["config"]["layers"][0] = gated;
  EXPECT_EQ(load_error(d), "Layer array 0: secondary_activation array size must be at least 2");
  gated.erase("secondary_activation");
  d["config"]["layers"][0] = gated;
  const auto modes = nam::wavenet::parse_config_json(d["config"], 48000).layers[0];
  EXPECT_EQ(modes.gating_modes[1], nam::wavenet::GatingMode::gated);
  EXPECT_EQ(modes.secondary_activation_configs[1].type, nam::activations::ActivationType::Sigmoid);
  EXPECT_EQ(modes.secondary_activation_configs[0].type, nam::activations::ActivationType::Tanh);
}

std::vector<float> stream(nam::DSP& model, const std::vector<float>& x, int block) {
  std::vector<float> y(x.size());
  for (std::size_t pos = 0; pos < x.size(); pos += block) {
    const int n = static_cast<int>(std::min<std::size_t>(block, x.size() - pos));
    float* i[] = {const_cast<float*>(x.data()) + pos};
    float* o[] = {y.data() + pos};
    model.process(i, o, n);
  }
  return y;
}

TEST(WaveNetModelTest, prewarm_length_head_scale_reset_and_block_limit) {
  nam_test::GenWaveNet w;
  nam_test::GenArray a = nam_test::plain_array(1, 2, 1, 2, false);
  w.arrays.push_back(a);  // kernel 3, dilations 1 and 2, head kernel 1
  w.head_scale = 2.0f;
  json d = nam_test::wavenet_document(w, 8);
  d["config"]["head_scale"] = 0.125;  // the last weight wins
  testing::internal::CaptureStderr();
  auto model = nam::get_dsp(d);
  testing::internal::GetCapturedStderr();
  auto* wn = dynamic_cast<nam::wavenet::WaveNet*>(model.get());
  ASSERT_NE(wn, nullptr);
  EXPECT_EQ(model->PrewarmSamples(), 7);
  EXPECT_EQ(wn->GetHeadScale(), 2.0f);

  std::vector<float> x(300);
  nam_test::Rng rng(4);
  for (auto& v : x) v = rng.uniform();
  model->Reset(48000.0, 32);
  const std::vector<float> first = stream(*model, x, 32);
  model->Reset(48000.0, 32);  // clears every history: the same input gives the same output
  EXPECT_EQ(stream(*model, x, 32), first);

  std::vector<float> big(64, 0.0f), out(64, 0.0f);
  float* i[] = {big.data()};
  float* o[] = {out.data()};
  EXPECT_THROW(model->process(i, o, 33), std::invalid_argument);
  EXPECT_NO_THROW(model->process(i, o, 0));
  model->Reset(48000.0, 0);  // no block size: the prewarm picks its default of 4096
  EXPECT_EQ(model->GetMaxBufferSize(), 4096);
  EXPECT_NO_THROW(model->process(i, o, 64));
}

}  // namespace
