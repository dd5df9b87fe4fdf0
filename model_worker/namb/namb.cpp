#include "namb/namb.hpp"

#include "nam/load_budget.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nam/activations.hpp"
#include "nam/convnet/convnet.hpp"
#include "nam/linear.hpp"
#include "nam/lstm/lstm.hpp"
#include "nam/wavenet/wavenet.hpp"

namespace nam {
namespace namb {

namespace {

using activations::ActivationConfig;
using activations::ActivationType;

// Condition models may carry condition models of their own; a hostile file could nest them
// until the stack runs out.
constexpr int kMaxConditionDepth = 8;

const std::uint32_t* crc_table() {
  static const auto table = [] {
    static std::uint32_t t[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  const std::uint32_t* t = crc_table();
  for (std::size_t i = 0; i < n; ++i) crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

struct ParsedMetadata {
  std::uint8_t major = 0, minor = 0, patch = 0, flags = 0;
  double sample_rate = 0, loudness = 0, input_level = 0, output_level = 0;
};

ParsedMetadata read_metadata_block(BinaryReader& r) {
  ParsedMetadata m;
  m.major = r.u8();
  m.minor = r.u8();
  m.patch = r.u8();
  m.flags = r.u8();
  m.sample_rate = r.f64();
  m.loudness = r.f64();
  m.input_level = r.f64();
  m.output_level = r.f64();
  r.skip(12);
  return m;
}

ModelMetadata to_model_metadata(const ParsedMetadata& m) {
  ModelMetadata out;
  out.version = std::to_string(m.major) + "." + std::to_string(m.minor) + "." + std::to_string(m.patch);
  out.sample_rate = m.sample_rate;
  if (m.flags & 1) out.loudness = m.loudness;
  if (m.flags & 2) out.input_level = m.input_level;
  if (m.flags & 4) out.output_level = m.output_level;
  return out;
}

ActivationConfig read_activation_config(BinaryReader& r) {
  const std::uint8_t kind = r.u8();
  const std::uint8_t count = r.u8();
  // Codes past the last kind would build no activation object at all.
  if (kind > static_cast<std::uint8_t>(ActivationType::Softsign)) {
    throw std::runtime_error("NAMB: unknown activation type " + std::to_string(kind));
  }
  std::vector<float> values(count);
  for (auto& v : values) v = r.f32();
  ActivationConfig a;
  a.type = static_cast<ActivationType>(kind);
  switch (a.type) {
    case ActivationType::LeakyReLU:
      if (count >= 1) a.negative_slope = values[0];
      break;
    case ActivationType::PReLU:
      if (count == 1) a.negative_slope = values[0];
      if (count >= 2) a.negative_slopes = values;
      break;
    case ActivationType::LeakyHardtanh:
      if (count >= 4) {
        a.min_val = values[0];
        a.max_val = values[1];
        a.min_slope = values[2];
        a.max_slope = values[3];
      }
      break;
    default:
      break;
  }
  return a;
}

std::unique_ptr<ModelConfig> load_model(BinaryReader& r, WeightCursor& w, const ModelMetadata& metadata);

thread_local int g_condition_depth = 0;

std::unique_ptr<ModelConfig> load_linear(BinaryReader& r, WeightCursor&, const ModelMetadata&) {
  auto c = std::make_unique<linear::LinearConfig>();
  c->receptive_field = r.i32();
  c->bias = r.u8() != 0;
  c->in_channels = r.u8();
  c->out_channels = r.u8();
  r.skip(1);
  return c;
}

std::unique_ptr<ModelConfig> load_lstm(BinaryReader& r, WeightCursor&, const ModelMetadata&) {
  auto c = std::make_unique<lstm::LSTMConfig>();
  c->num_layers = r.u16();
  c->input_size = r.u16();
  c->hidden_size = r.u16();
  c->in_channels = r.u8();
  c->out_channels = r.u8();
  r.skip(2);
  return c;
}

std::unique_ptr<ModelConfig> load_convnet(BinaryReader& r, WeightCursor&, const ModelMetadata&) {
  auto c = std::make_unique<convnet::ConvNetConfig>();
  c->channels = r.u16();
  c->batchnorm = r.u8() != 0;
  const std::uint8_t d = r.u8();
  c->groups = r.u16();
  c->in_channels = r.u8();
  c->out_channels = r.u8();
  c->activation = read_activation_config(r);
  for (int i = 0; i < d; ++i) c->dilations.push_back(r.i32());
  return c;
}

wavenet::_FiLMParams read_film(BinaryReader& r) {
  wavenet::_FiLMParams f;
  const std::uint8_t flags = r.u8();
  r.skip(1);
  f.active = (flags & 1) != 0;
  f.shift = (flags & 2) != 0;
  f.groups = r.u16();
  return f;
}

wavenet::LayerArrayParams read_layer_array(BinaryReader& r) {
  const int input_size = r.u16();
  const int condition_size = r.u16();
  const int head_size = r.u16();
  const int channels = r.u16();
  const int bottleneck = r.u16();
  int head_kernel_size = r.u16();
  if (head_kernel_size == 0) head_kernel_size = 1;
  const bool head_bias = r.u8() != 0;
  const int layers = r.u8();
  const int groups_input = r.u16();
  const int groups_input_mixin = r.u16();
  wavenet::Layer1x1Params layer1x1;
  layer1x1.active = r.u8() != 0;
  layer1x1.groups = r.u16();
  r.skip(1);
  wavenet::Head1x1Params head1x1;
  head1x1.active = r.u8() != 0;
  head1x1.out_channels = r.u16();
  head1x1.groups = r.u16();
  r.skip(1);
  wavenet::_FiLMParams films[8];
  for (auto& f : films) f = read_film(r);
  std::vector<int> dilations, kernel_sizes;
  for (int i = 0; i < layers; ++i) dilations.push_back(r.i32());
  for (int i = 0; i < layers; ++i) kernel_sizes.push_back(r.u16());
  std::vector<ActivationConfig> activations, secondary;
  for (int i = 0; i < layers; ++i) activations.push_back(read_activation_config(r));
  std::vector<wavenet::GatingMode> gating;
  for (int i = 0; i < layers; ++i) {
    const std::uint8_t g = r.u8();
    gating.push_back(g == 1 ? wavenet::GatingMode::gated
                            : g == 2 ? wavenet::GatingMode::blended : wavenet::GatingMode::none);
  }
  for (int i = 0; i < layers; ++i) secondary.push_back(read_activation_config(r));
  return wavenet::LayerArrayParams(input_size, condition_size, head_size, head_kernel_size, channels, bottleneck,
                                   std::move(kernel_sizes), std::move(dilations), std::move(activations),
                                   std::move(gating), head_bias, groups_input, groups_input_mixin, layer1x1, head1x1,
                                   std::move(secondary), films[0], films[1], films[2], films[3], films[4], films[5],
                                   films[6], films[7]);
}

struct DepthGuard {
  DepthGuard() {
    if (++g_condition_depth > kMaxConditionDepth) {
      --g_condition_depth;
      throw std::runtime_error("NAMB: condition models nested too deeply");
    }
  }
  ~DepthGuard() { --g_condition_depth; }
};

std::unique_ptr<ModelConfig> load_wavenet(BinaryReader& r, WeightCursor& w, const ModelMetadata&) {
  auto c = std::make_unique<wavenet::WaveNetConfig>();
  c->in_channels = r.u8();
  c->with_head = r.u8() != 0;
  const int arrays = r.u8();
  const bool has_condition = r.u8() != 0;
  if (has_condition) {
    DepthGuard depth;
    const std::uint32_t count = r.u32();
    if (count > w.remaining) {
      throw std::runtime_error("NAMB: condition model needs " + std::to_string(count) + " weights, only " +
                               std::to_string(w.remaining) + " remain");
    }
    const ModelMetadata nested_metadata = to_model_metadata(read_metadata_block(r));
    // The condition model owns the `count` floats at the cursor; a condition model of its own
    // takes its weights from the front of them, as at the top level.
    WeightCursor nested{w.at, count};
    auto nested_config = load_model(r, nested, nested_metadata);
    std::vector<float> weights(nested.remaining);
    if (!weights.empty()) std::memcpy(weights.data(), nested.at, sizeof(float) * weights.size());
    c->condition_dsp = create_dsp(std::move(nested_config), std::move(weights), nested_metadata);
    w.at += static_cast<std::size_t>(count) * sizeof(float);
    w.remaining -= count;
  }
  for (int i = 0; i < arrays; ++i) c->layers.push_back(read_layer_array(r));
  c->head_scale = 0.0f;
  return c;
}

std::unique_ptr<ModelConfig> load_model(BinaryReader& r, WeightCursor& w, const ModelMetadata& metadata) {
  const std::uint8_t id = r.u8();
  r.skip(3);
  return BinaryConfigParserRegistry::instance().parse(id, r, w, metadata);
}

BinaryConfigParserHelper _register_linear(0, load_linear);
BinaryConfigParserHelper _register_convnet(1, load_convnet);
BinaryConfigParserHelper _register_lstm(2, load_lstm);
BinaryConfigParserHelper _register_wavenet(3, load_wavenet);

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint32_t file_checksum(const std::uint8_t* data, std::size_t total) {
  std::uint32_t crc = 0xFFFFFFFFu;
  if (total <= 24) return ~crc_update(crc, data, total);
  crc = crc_update(crc, data, 24);
  if (total > 28) crc = crc_update(crc, data + 28, total - 28);
  return ~crc;
}

void BinaryReader::check(std::size_t n) const {
  if (n > size || pos > size - n) throw std::runtime_error("NAMB: unexpected end of data at offset " + std::to_string(pos));
}
void BinaryReader::skip(std::size_t n) {
  check(n);
  pos += n;
}
std::uint8_t BinaryReader::u8() {
  check(1);
  return data[pos++];
}
std::uint16_t BinaryReader::u16() {
  check(2);
  const std::uint16_t v = static_cast<std::uint16_t>(data[pos] | data[pos + 1] << 8);
  pos += 2;
  return v;
}
std::uint32_t BinaryReader::u32() {
  check(4);
  const std::uint32_t v = le32(data + pos);
  pos += 4;
  return v;
}
std::int32_t BinaryReader::i32() { return static_cast<std::int32_t>(u32()); }
float BinaryReader::f32() {
  const std::uint32_t bits = u32();
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
double BinaryReader::f64() {
  const std::uint64_t lo = u32();
  const std::uint64_t hi = u32();
  const std::uint64_t bits = lo | hi << 32;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

BinaryConfigParserRegistry& BinaryConfigParserRegistry::instance() {
  static BinaryConfigParserRegistry registry;
  return registry;
}

std::unique_ptr<ModelConfig> BinaryConfigParserRegistry::parse(std::uint8_t id, BinaryReader& config,
                                                                WeightCursor& weights,
                                                                const ModelMetadata& metadata) const {
  const auto it = _parsers.find(id);
  if (it == _parsers.end()) throw std::runtime_error("NAMB: unknown architecture ID " + std::to_string(id));
  return it->second(config, weights, metadata);
}

BinaryConfigParserHelper::BinaryConfigParserHelper(std::uint8_t id, BinaryConfigParser parser) {
  BinaryConfigParserRegistry::instance().registerParser(id, std::move(parser));
}

}  // namespace namb

std::unique_ptr<DSP> get_dsp_namb(const std::uint8_t* data, std::size_t length) {
  using namespace namb;
  if (data == nullptr || length < kConfigOffset) throw std::runtime_error("NAMB: file too small");
  // Grouped layers hold full matrices for fewer weights; 64 floats of layer memory per byte
  // of file covers every real model and bounds what a crafted one can claim.
  const load_budget::Scope budget(64 * length + (std::size_t{1} << 20));
  BinaryReader header{data, kHeaderSize, 0};
  if (header.u32() != kMagic) throw std::runtime_error("NAMB: invalid magic number");
  const std::uint16_t format = header.u16();
  if (format != 1) throw std::runtime_error("NAMB: unsupported format version " + std::to_string(format));
  header.skip(2);
  const std::uint32_t total = header.u32();
  const std::uint32_t weights_offset = header.u32();
  const std::uint32_t weight_count = header.u32();
  header.skip(4);
  const std::uint32_t stored_checksum = header.u32();
  if (total > length) {
    throw std::runtime_error("NAMB: file truncated (expected " + std::to_string(total) + " bytes, got " +
                             std::to_string(length) + ")");
  }
  if (file_checksum(data, total) != stored_checksum) throw std::runtime_error("NAMB: checksum mismatch");
  if (static_cast<std::uint64_t>(weights_offset) + 4ull * weight_count > total) {
    throw std::runtime_error("NAMB: weights extend beyond file");
  }
  // The configuration block lies between the metadata and the weights.
  if (weights_offset < kConfigOffset) {
    throw std::runtime_error("NAMB: weights offset " + std::to_string(weights_offset) +
                             " lies inside the header and metadata (at least " + std::to_string(kConfigOffset) +
                             " required)");
  }
  BinaryReader meta{data + kHeaderSize, kMetadataSize, 0};
  const ModelMetadata metadata = to_model_metadata(read_metadata_block(meta));
  verify_config_version(metadata.version);
  WeightCursor weights{data + weights_offset, weight_count};
  BinaryReader config{data + kConfigOffset, weights_offset - kConfigOffset, 0};
  auto model_config = load_model(config, weights, metadata);
  std::vector<float> list(weights.remaining);
  if (!list.empty()) std::memcpy(list.data(), weights.at, sizeof(float) * list.size());
  return create_dsp(std::move(model_config), std::move(list), metadata);
}

std::unique_ptr<DSP> get_dsp_namb(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw std::runtime_error("NAMB file doesn't exist: " + path.string());
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("Cannot open NAMB file: " + path.string());
  const std::streamoff end = in.tellg();
  if (end < 0) throw std::runtime_error("Cannot open NAMB file: " + path.string());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end), 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  in.close();
  return get_dsp_namb(bytes.data(), bytes.size());
}

}  // namespace nam
