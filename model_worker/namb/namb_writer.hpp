// A small `.namb` writer for the tests and the fuzz seeds: turns a `.nam` document (Linear,
// LSTM, ConvNet or a WaveNet without a post-stack head, with condition models) into the bytes
// of its binary twin.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nam/activations.hpp"
#include "nam/json_util.hpp"
#include "nam/wavenet/wavenet.hpp"
#include "namb/namb.hpp"

namespace namb_test {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Keeps only the low 8 bits, so the caller must pass a value below 256; 300 would go out as 44.
inline void put8(Bytes& b, unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); }
// Low byte first, and bits above 16 are dropped: 530 (0x0212) becomes 0x12, 0x02. The wider
// writers build on this order, so the whole file is little-endian.
inline void put16(Bytes& b, unsigned v) {
  put8(b, v & 0xFF);
  put8(b, (v >> 8) & 0xFF);
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// Copies the bit pattern instead of converting the value, so every float survives exactly; 1.0f is
// 0x3F800000 and goes out as 00 00 80 3F.
inline void putf(Bytes& b, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  put32(b, u);
}
inline void putd(Bytes& b, double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  put32(b, static_cast<std::uint32_t>(u));
  put32(b, static_cast<std::uint32_t>(u >> 32));
}
// Overwrites four bytes that must already exist and never grows the buffer. It fills in header
// fields whose values are known only after the rest has been written.
inline void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A record is a type byte, a count byte and that many floats, so its length varies: 2 bytes with
// no parameters, 18 with four.
inline void put_activation(Bytes& b, const nam::activations::ActivationConfig& a) {
  put8(b, static_cast<unsigned>(a.type));
  std::vector<float> p;
  // The first kind of parameter present wins: a slope list, then a single slope, then the four
  // bounds. With none of them the count is 0.
  if (a.negative_slopes) {
    p = *a.negative_slopes;
  } else if (a.negative_slope) {
    p.push_back(*a.negative_slope);
  } else if (a.min_val || a.max_val || a.min_slope || a.max_slope) {
    // One bound being set is enough to store all four, in this fixed order. With only min_val =
    // -0.5 the record holds -0.5, 1, 0.01, 0.01.
    p = {a.min_val.value_or(-1.0f), a.max_val.value_or(1.0f), a.min_slope.value_or(0.01f), a.max_slope.value_or(0.01f)};
  }
  put8(b, static_cast<unsigned>(p.size()));
  for (float v : p) putf(b, v);
}

// Always 48 bytes: 3 version bytes, a flag byte, four doubles and 12 zeros. The file header and
// each condition model use the same block.
inline void put_metadata(Bytes& b, const json& doc) {
  const std::string version = doc.at("version").get<std::string>();
  const nam::Version v = nam::ParseVersion(version);
  put8(b, v.major);
  put8(b, v.minor);
  put8(b, v.patch);
  const json meta = doc.contains("metadata") ? doc.at("metadata") : json::object();
  auto has = [&](const char* k) { return meta.is_object() && meta.contains(k) && !meta.at(k).is_null(); };
  // The flags tell an absent value from a stored 0.0, and a JSON null counts as absent. Loudness
  // plus output level gives 1 + 4 = 5.
  put8(b, (has("loudness") ? 1 : 0) | (has("input_level_dbu") ? 2 : 0) | (has("output_level_dbu") ? 4 : 0));
  // The sample rate has no flag bit; -1.0 marks it as absent.
  putd(b, doc.contains("sample_rate") ? doc.at("sample_rate").get<double>() : -1.0);
  putd(b, has("loudness") ? meta.at("loudness").get<double>() : 0.0);
  putd(b, has("input_level_dbu") ? meta.at("input_level_dbu").get<double>() : 0.0);
  putd(b, has("output_level_dbu") ? meta.at("output_level_dbu").get<double>() : 0.0);
  for (int i = 0; i < 12; ++i) put8(b, 0);
}

inline void put_config(Bytes& b, const json& doc);

// The weights in file order: condition models' weights first.
inline std::vector<float> flat_weights(const json& doc) {
  std::vector<float> out;
  const json& cfg = doc.at("config");
  if (doc.at("architecture") == "WaveNet" && cfg.contains("condition_dsp") && !cfg.at("condition_dsp").is_null()) {
    // The recursion puts the innermost model first: for an outer model conditioned by a middle
    // one, itself conditioned by a linear one, the order is linear, middle, outer.
    out = flat_weights(cfg.at("condition_dsp"));
  }
  const auto own = doc.at("weights").get<std::vector<float>>();
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

inline void put_config(Bytes& b, const json& doc) {
  const std::string arch = doc.at("architecture").get<std::string>();
  const json& cfg = doc.at("config");
  const std::size_t start = b.size();
  // The body is built apart because its length goes in front of it, and so that a refused document
  // leaves b untouched.
  Bytes r;
  unsigned id = 0;
  if (arch == "Linear") {
    put32(r, static_cast<std::uint32_t>(nam::json_int(cfg.at("receptive_field"))));
    put8(r, cfg.at("bias").get<bool>());
    put8(r, nam::json_int(cfg, "in_channels", 1));
    put8(r, nam::json_int(cfg, "out_channels", 1));
    put8(r, 0);
  } else if (arch == "LSTM") {
    id = 2;
    put16(r, nam::json_int(cfg.at("num_layers")));
    put16(r, nam::json_int(cfg.at("input_size")));
    put16(r, nam::json_int(cfg.at("hidden_size")));
    put8(r, nam::json_int(cfg, "in_channels", 1));
    put8(r, nam::json_int(cfg, "out_channels", 1));
    put16(r, 0);
  } else if (arch == "ConvNet") {
    id = 1;
    put16(r, nam::json_int(cfg.at("channels")));
    put8(r, cfg.at("batchnorm").get<bool>());
    put8(r, static_cast<unsigned>(cfg.at("dilations").size()));
    put16(r, nam::json_int(cfg, "groups", 1));
    put8(r, nam::json_int(cfg, "in_channels", 1));
    put8(r, nam::json_int(cfg, "out_channels", 1));
    // The activation record has a variable length, so the dilations after it have no fixed offset;
    // their number is in the fixed 8 bytes before it.
    put_activation(r, nam::activations::ActivationConfig::from_json(cfg.at("activation")));
    for (const auto& d : cfg.at("dilations")) put32(r, static_cast<std::uint32_t>(nam::json_int(d)));
  } else if (arch == "WaveNet") {
    id = 3;
    const double rate = doc.contains("sample_rate") ? doc.at("sample_rate").get<double>() : -1.0;
    const nam::wavenet::WaveNetConfig p = nam::wavenet::parse_config_json(cfg, rate);
    if (p.with_head) throw std::runtime_error("namb writer: post-stack heads have no binary form");
    const bool cond = cfg.contains("condition_dsp") && !cfg.at("condition_dsp").is_null();
    put8(r, p.in_channels);
    put8(r, 0);
    put8(r, static_cast<unsigned>(p.layers.size()));
    put8(r, cond);
    if (cond) {
      const json& c = cfg.at("condition_dsp");
      // This count includes the weights of any deeper condition models, so it equals the length of
      // the block flat_weights places ahead of this model's own weights.
      put32(r, static_cast<std::uint32_t>(flat_weights(c).size()));
      put_metadata(r, c);
      put_config(r, c);
    }
    // Each layer array opens with 60 fixed bytes: 28 up to the zero after the head1x1 fields, then
    // 8 slots of 4.
    for (const auto& a : p.layers) {
      put16(r, a.input_size);
      put16(r, a.condition_size);
      put16(r, a.head_size);
      put16(r, a.channels);
      put16(r, a.bottleneck);
      put16(r, a.head_kernel_size);
      put8(r, a.head_bias);
      put8(r, static_cast<unsigned>(a.dilations.size()));
      put16(r, a.groups_input);
      put16(r, a.groups_input_mixin);
      put8(r, a.layer1x1_params.active);
      put16(r, a.layer1x1_params.groups);
      put8(r, 0);
      put8(r, a.head1x1_params.active);
      put16(r, a.head1x1_params.out_channels);
      put16(r, a.head1x1_params.groups);
      put8(r, 0);
      // Inactive slots are written too, which keeps the fixed part at 60 bytes. A slot that is
      // active with shift has flags 1 + 2 = 3.
      for (int s = 0; s < 8; ++s) {
        const auto f = a.film(s);
        put8(r, (f.active ? 1 : 0) | (f.shift ? 2 : 0));
        put8(r, 0);
        put16(r, f.groups);
      }
      // The lists from here on carry no length of their own; the dilation count above is the only
      // one stored. Two dilations and two kernel sizes take 8 + 4 bytes.
      for (int d : a.dilations) put32(r, static_cast<std::uint32_t>(d));
      for (int k : a.kernel_sizes) put16(r, k);
      for (const auto& act : a.activation_configs) put_activation(r, act);
      for (auto g : a.gating_modes) put8(r, static_cast<unsigned>(g));
      for (const auto& act : a.secondary_activation_configs) put_activation(r, act);
    }
  } else {
    throw std::runtime_error("namb writer: no binary form for " + arch);
  }
  put8(b, id);
  put8(b, 0);
  // The length leaves out this 4-byte prefix and has 16 bits, so a body, nested condition record
  // included, must stay below 65536 bytes.
  put16(b, static_cast<unsigned>(r.size()));
  b.insert(b.end(), r.begin(), r.end());
  (void)start;
}

// Seals a file: total size, checksum.
inline void seal(Bytes& f) {
  // The size is set before the checksum is computed, so the checksum is taken with the final size
  // in place.
  set32(f, 8, static_cast<std::uint32_t>(f.size()));
  set32(f, 24, nam::namb::file_checksum(f.data(), f.size()));
}

// `padding` bytes go between the configuration record and the weights.
// `padding` bytes of 0xEE between the config and the weights (the loader takes any offset;
// the tests use this to place weights unaligned). With `worker_layout` the weights start
// at the next multiple of 4 after the config and the gap is zero, the layout the native
// model worker's asset check requires (an A2 Nano file thus has its weights at 496).
inline Bytes write(const json& doc, std::size_t padding = 0, bool worker_layout = false) {
  Bytes config;
  put_config(config, doc);
  const std::vector<float> weights = flat_weights(doc);
  // Replaces any padding passed in. A 22-byte config ends at 102, so 4 - 2 = 2 zero bytes bring
  // the weights to 104; the outer % 4 turns a gap of 4 into 0.
  if (worker_layout) padding = (4 - (80 + config.size()) % 4) % 4;
  Bytes f;
  // The fields from here to the metadata take 32 bytes and the metadata 48, which is why the
  // config starts at 80. Adding a field would shift the offsets that seal patches.
  put32(f, nam::namb::kMagic);
  put16(f, 1);
  put16(f, 0);
  put32(f, 0);  // total, set by seal
  put32(f, static_cast<std::uint32_t>(80 + config.size() + padding));
  put32(f, static_cast<std::uint32_t>(weights.size()));
  put32(f, static_cast<std::uint32_t>(config.size()));
  put32(f, 0);  // checksum
  put32(f, 0);
  put_metadata(f, doc);
  f.insert(f.end(), config.begin(), config.end());
  f.insert(f.end(), padding, worker_layout ? 0x00 : 0xEE);
  for (float w : weights) putf(f, w);
  seal(f);
  return f;
}

// The binary twin of `doc` in the layout the native model worker accepts.
inline Bytes write_for_worker(const json& doc) { return write(doc, 0, true); }

}  // namespace namb_test
