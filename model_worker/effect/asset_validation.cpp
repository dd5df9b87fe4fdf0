/*
 * Decides whether the bytes of a model match one of a closed set of shapes, and throws through
 * need() at the first mismatch. For JSON text, validate_nam_json runs the lexical scan, parses,
 * picks one model and returns profile 0 if the engine seam recognises it with 3 channels, or else
 * the id of the table row that fits its weight count and config. The binary check, validate_namb,
 * builds no tree: it reads fixed offsets, and its early size checks keep the later reads in
 * bounds. Both share the limits on weight count and magnitude.
 */
#include "asset_validation.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine_seam.hpp"

namespace orvex::service::native_model {

namespace {

using nlohmann::json;

[[noreturn]] void refuse() { throw std::runtime_error("Invalid native model helper protocol"); }
void need(bool condition) {
    if (!condition) refuse();
}

constexpr std::size_t kMaxTextBytes = 4194304;
constexpr int kMaxDepth = 32;
constexpr std::size_t kMaxTokens = 65536;
constexpr std::size_t kMaxStringBytes = 65536;
constexpr std::size_t kMaxTotalStringBytes = 524288;
constexpr std::size_t kMaxBareToken = 64;
constexpr std::size_t kMaxSubmodels = 16;
constexpr std::size_t kMaxWeights = 16384;
constexpr double kMaxWeightMagnitude = 1000000.0;

bool weight_ok(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxWeightMagnitude; }

// Numbers compare by value whatever their JSON number type.
bool number_equals(const json& v, double expected) { return v.is_number() && v.get<double>() == expected; }

}  // namespace

namespace profile_detail {
namespace {
constexpr int standard_dilations[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
constexpr int reduced_first[] = {1, 2, 4, 8, 16, 32, 64};
constexpr int reduced_second[] = {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
constexpr int forward[] = {1, 3, 9, 27, 81, 243, 729};
constexpr int reverse[] = {729, 243, 81, 27, 9, 3, 1};
// Fills two fields at once, the pointer and the element count, so they cannot disagree. The
// argument must be a real array: sizeof on a pointer would give a wrong count.
#define ORVEX_DILATIONS(list) list, sizeof(list) / sizeof(list[0])
constexpr LayerArrayShape standard_16_8[] = {{1, 8, 16, 3, ORVEX_DILATIONS(standard_dilations), false},
                                             {16, 1, 8, 3, ORVEX_DILATIONS(standard_dilations), true}};
constexpr LayerArrayShape standard_12_6[] = {{1, 6, 12, 3, ORVEX_DILATIONS(reduced_first), false},
                                             {12, 1, 6, 3, ORVEX_DILATIONS(reduced_second), true}};
constexpr LayerArrayShape standard_8_4[] = {{1, 4, 8, 3, ORVEX_DILATIONS(reduced_first), false},
                                            {8, 1, 4, 3, ORVEX_DILATIONS(reduced_second), true}};
constexpr LayerArrayShape four_forward[] = {{1, 8, 8, 6, ORVEX_DILATIONS(forward), false},
                                            {8, 8, 8, 6, ORVEX_DILATIONS(forward), false},
                                            {8, 8, 8, 6, ORVEX_DILATIONS(forward), false},
                                            {8, 1, 8, 6, ORVEX_DILATIONS(forward), true}};
constexpr LayerArrayShape four_reverse[] = {{1, 8, 8, 6, ORVEX_DILATIONS(reverse), false},
                                            {8, 8, 8, 6, ORVEX_DILATIONS(reverse), false},
                                            {8, 8, 8, 6, ORVEX_DILATIONS(reverse), false},
                                            {8, 1, 8, 6, ORVEX_DILATIONS(reverse), true}};
#undef ORVEX_DILATIONS
}  // namespace

// The weight count follows from the layer shapes, plus one for head_scale. For id 3 the first
// array holds 8 + 7 * 280 + 32 = 2000 and the second 32 + 13 * 76 + 5 = 1025, so 2000 + 1025 + 1 =
// 3026. Ids 4 and 5 share 13618 and differ only in the order of their dilations. A change to a
// shape therefore needs a new count.
const WaveNetShape shapes[5] = {
    {1, 13802, standard_16_8, 2, true}, {2, 6554, standard_12_6, 2, true}, {3, 3026, standard_8_4, 2, true},
    {4, 13618, four_forward, 4, false}, {5, 13618, four_reverse, 4, false},
};

bool matches(const json& config, const WaveNetShape& shape) {
    // The exact size together with the three lookups rules out any extra key; the layer objects
    // are held to nine keys in the same way.
    if (!config.is_object() || config.size() != 3) return false;
    if (!config.contains("layers") || !config.contains("head") || !config.contains("head_scale")) return false;
    if (!config.at("head").is_null()) return false;
    const json& scale = config.at("head_scale");
    // The limit is the largest finite float, so the scale converts to float without overflow.
    if (!scale.is_number() || !(std::fabs(scale.get<double>()) <= 3.4028234663852886e38)) return false;
    const json& layers = config.at("layers");
    if (!layers.is_array() || layers.size() != shape.layer_count) return false;
    for (std::size_t i = 0; i < shape.layer_count; ++i) {
        const json& l = layers.at(i);
        const LayerArrayShape& s = shape.layers[i];
        if (!l.is_object() || l.size() != 9) return false;
        for (const char* key : {"input_size", "head_size", "channels", "kernel_size", "condition_size", "activation",
                                "gated", "head_bias", "dilations"}) {
            if (!l.contains(key)) return false;
        }
        if (!number_equals(l.at("input_size"), s.input_size) || !number_equals(l.at("head_size"), s.head_size) ||
            !number_equals(l.at("channels"), s.channels) || !number_equals(l.at("kernel_size"), s.kernel_size) ||
            !number_equals(l.at("condition_size"), 1)) {
            return false;
        }
        // The type is tested before get, which would throw on another type where this function has
        // to answer false.
        if (!l.at("activation").is_string() || l.at("activation").get<std::string>() != "Tanh") return false;
        if (!l.at("gated").is_boolean() || l.at("gated").get<bool>()) return false;
        if (!l.at("head_bias").is_boolean() || l.at("head_bias").get<bool>() != s.head_bias) return false;
        const json& d = l.at("dilations");
        if (!d.is_array() || d.size() != s.dilation_count) return false;
        for (std::size_t k = 0; k < s.dilation_count; ++k) {
            if (!number_equals(d.at(k), s.dilations[k])) return false;
        }
    }
    return true;
}

}  // namespace profile_detail

// One pass with a few counters and no allocation. Only nesting depth is tracked, not the kind of
// bracket, so `[}` passes here and is left for the parser to reject.
void bounded_json(std::span<const std::uint8_t> bytes) {
    need(!bytes.empty() && bytes.size() <= kMaxTextBytes);
    int depth = 0;
    std::size_t tokens = 0, string_length = 0, total_string = 0, bare = 0;
    bool in_string = false, escape = false;
    for (const std::uint8_t byte : bytes) {
        if (in_string) {
            // Raw bytes are counted, including backslashes and the closing quote: "ab" counts as
            // 3.
            need(++string_length <= kMaxStringBytes);
            need(++total_string <= kMaxTotalStringBytes);
            // The byte after a backslash is consumed unread, so an escaped quote does not end the
            // string.
            if (escape) {
                escape = false;
            } else if (byte == '\\') {
                escape = true;
            } else if (byte == '"') {
                in_string = false;
            }
            continue;
        }
        switch (byte) {
            case '"':
                need(++tokens <= kMaxTokens);
                bare = 0;
                string_length = 0;
                in_string = true;
                break;
            case ']':
            case '}':
                // Tested before the decrement, so depth never goes negative and a stray closer
                // fails at once.
                need(depth > 0);
                --depth;
                bare = 0;
                break;
            case '[':
            case '{':
                need(++depth <= kMaxDepth);
                need(++tokens <= kMaxTokens);
                bare = 0;
                break;
            case '\t':
            case '\n':
            case '\r':
            case ' ':
                bare = 0;
                break;
            case ',':
            case ':':
                // Openers, string starts, commas and colons count as tokens; closers and bare
                // values do not. {"a":1} therefore counts 3: the brace, the string and the colon.
                need(++tokens <= kMaxTokens);
                bare = 0;
                break;
            default:
                // Any other byte extends a run such as a number or literal; whitespace,
                // punctuation or a quote ends the run and resets the count.
                need(++bare <= kMaxBareToken);
                break;
        }
    }
    need(!in_string && !escape && depth == 0);
}

// The scan has to come before the parse, so that the parser only meets text within the limits. The
// path is merely carried into the result; no file is opened here.
ValidatedModel validate_nam_json(std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
    need(!path.empty());
    bounded_json(bytes);
    const json root = json::parse(bytes.begin(), bytes.end(), nullptr, true, false);

    // Gives an empty string when the field is absent or not a string, so the comparisons below
    // simply fail instead of throwing.
    const auto architecture = [](const json& model) {
        return model.is_object() && model.contains("architecture") && model.at("architecture").is_string()
                   ? model.at("architecture").get<std::string>()
                   : std::string();
    };

    // Points into root, which must stay alive and unchanged while the chosen model is in use.
    const json* chosen = &root;
    bool from_container = false;
    if (architecture(root) == "SlimmableContainer") {
        const json& submodels = root.at("config").at("submodels");
        need(submodels.is_array() && !submodels.empty() && submodels.size() <= kMaxSubmodels);
        double smallest = std::numeric_limits<double>::infinity();
        chosen = nullptr;
        for (const json& element : submodels) {
            const double max_value = element.at("max_value").get<double>();
            need(std::isfinite(max_value));
            // Strictly less, so the first of equal values wins: 0.5, 0.25, 0.25 selects the second
            // element. Any finite value is below the initial infinity, so the first element always
            // sets chosen.
            if (max_value < smallest) {
                smallest = max_value;
                chosen = &element.at("model");
            }
        }
        need(chosen != nullptr);
        from_container = true;
    }
    const json& model = *chosen;
    // The chosen submodel must itself be a WaveNet, which also refuses a container inside a
    // container.
    need(architecture(model) == "WaveNet");

    const json& config = model.at("config");
    if (config.is_object() && config.contains("condition_dsp")) need(config.at("condition_dsp").is_null());

    const json& weights = model.at("weights");
    need(weights.is_array() && !weights.empty() && weights.size() <= kMaxWeights);
    for (const json& w : weights) need(w.is_number() && weight_ok(w.get<double>()));

    int channels = 0;
    // Returns before the version and sample rate rules, which therefore apply to profiles 1 to 5
    // only.
    if (veltrix::engine_seam::is_a2_shape(config, &channels) && channels == 3) return ValidatedModel{0, path};
    // A container is accepted only for profile 0. From here on the model is root itself, so
    // reading version and sample_rate from root reads the model's own fields.
    need(!from_container);

    const profile_detail::WaveNetShape* match = nullptr;
    for (const profile_detail::WaveNetShape& shape : profile_detail::shapes) {
        // The count is a cheap first filter but not enough alone, since ids 4 and 5 have the same
        // one.
        if (static_cast<std::size_t>(shape.weight_count) == weights.size() && profile_detail::matches(config, shape)) {
            match = &shape;
            break;
        }
    }
    need(match != nullptr);

    const std::string version = root.at("version").get<std::string>();
    const bool legacy_version = version == "0.5.0" || version == "0.5.1" || version == "0.5.2" || version == "0.5.3";
    // Profiles 1 to 3 accept 0.5.0 to 0.5.4, profiles 4 and 5 only 0.5.4.
    need(version == "0.5.4" || (match->legacy_versions && legacy_version));

    if (root.is_object() && root.contains("sample_rate")) {
        need(number_equals(root.at("sample_rate"), 48000.0));
    } else {
        // Only 0.5.0 and 0.5.1 may omit the sample rate; a rate that is present must be 48000
        // whatever the version.
        need(match->legacy_versions && (version == "0.5.0" || version == "0.5.1"));
    }
    return ValidatedModel{match->id, path};
}

// ---- .namb --------------------------------------------------------------------------------

namespace {

// Eight shift steps of the reflected CRC for one byte value. For n = 128, seven shifts bring the
// bit down to 1 and the eighth yields 0xEDB88320.
std::uint32_t crc_table_entry(std::uint32_t n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
}

struct CrcTable {
    std::uint32_t entries[256];
    CrcTable() {
        for (std::uint32_t n = 0; n < 256; ++n) entries[n] = crc_table_entry(n);
    }
};

// The readers take the low byte first and check no bounds; the caller must know that all bytes
// from o on exist.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t o) {
    return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t o) {
    // Widened before shifting, because a byte of 128 or more shifted by 24 would overflow a signed
    // int.
    return static_cast<std::uint32_t>(b[o]) | (static_cast<std::uint32_t>(b[o + 1]) << 8) |
           (static_cast<std::uint32_t>(b[o + 2]) << 16) | (static_cast<std::uint32_t>(b[o + 3]) << 24);
}
float f32_at(std::span<const std::uint8_t> b, std::size_t o) {
    const std::uint32_t bits = u32_at(b, o);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

constexpr std::uint32_t kNambMagic = 0x4E414D42u;
constexpr std::size_t kNambMinimum = 286;

}  // namespace

std::uint32_t namb_checksum(std::span<const std::uint8_t> bytes) {
    // Built once, on the first call, and shared by later calls.
    static const CrcTable table;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The field holds the checksum itself. Its bytes are skipped, not fed in as zeros, which
        // would give a different result, so a writer must skip them too.
        if (i >= 24 && i < 28) continue;
        crc = table.entries[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

void validate_namb(std::span<const std::uint8_t> b) {
    // Covers every fixed offset read before the activation records: the last is 240 + 2 * 22 + 1 =
    // 285.
    need(b.size() >= kNambMinimum);
    const std::uint64_t size = b.size();
    need(u32_at(b, 0) == kNambMagic);
    need(u16_at(b, 4) == 1);
    need(u32_at(b, 8) == size);
    const std::uint64_t w = u32_at(b, 12);
    need(w >= 286 && w <= 65536 && w % 4 == 0);
    const std::uint64_t n = u32_at(b, 16);
    // Ties the weights to the exact end of the file, so w never exceeds the size and the weight
    // loop at the end stays in bounds.
    need(n >= 1 && n <= kMaxWeights && w + 4 * n == size);
    const std::uint64_t c = u32_at(b, 20);
    // w is at least 286 here, so w - 80 cannot wrap. The block of c bytes starts at 80 and may be
    // followed by at most 3 bytes of padding.
    need(c != 0 && (w - 80) >= c && (w - 80) - c <= 3);
    need(u32_at(b, 24) == namb_checksum(b));

    need(b[80] == 3);
    need(u16_at(b, 82) == c - 4);
    need(b[84] == 1 && b[85] == 0 && b[86] == 1 && b[87] == 0);
    need(u16_at(b, 88) == 1 && u16_at(b, 90) == 1 && u16_at(b, 92) == 1);
    need(u16_at(b, 94) == 3 && u16_at(b, 96) == 3 && u16_at(b, 98) == 16);
    need(b[100] == 1 && b[101] == 23);
    need(u16_at(b, 102) == 1 && u16_at(b, 104) == 1);
    need(b[106] == 1 && u16_at(b, 107) == 1);
    need(b[110] == 0);
    const std::uint16_t head_out = u16_at(b, 111);
    need(head_out >= 1 && head_out <= 8 && u16_at(b, 113) == 1);
    for (std::size_t f = 0; f < 8; ++f) {
        // Eight records of 4 bytes fill 116 to 147. The 23 dilations then run from 148 to 239 and
        // the 23 kernel sizes from 240 to 285.
        const std::size_t o = 116 + 4 * f;
        need((b[o] & 1u) == 0 && u16_at(b, o + 2) == 1);
    }
    for (std::size_t i = 0; i < 23; ++i) {
        need(static_cast<std::int32_t>(u32_at(b, 148 + 4 * i)) == veltrix::engine_seam::kA2Dilations[i]);
    }
    for (std::size_t i = 0; i < 23; ++i) need(u16_at(b, 240 + 2 * i) == veltrix::engine_seam::kA2KernelSizes[i]);
    // The activation records and everything after them lie beyond offset 286, which the
    // weights offset check above guarantees exists up to W.
    for (std::size_t i = 0; i < 23; ++i) {
        const std::size_t o = 286 + 6 * i;
        // These records lie past the minimum size, so each is checked against w before it is read.
        // The last one ends at 286 + 6 * 23 = 424.
        need(o + 6 <= w);
        need(b[o] == 4 && b[o + 1] == 1);
        const float slope = f32_at(b, o + 2);
        // A tolerance is needed because 0.01 has no exact float representation.
        need(std::isfinite(slope) && std::fabs(static_cast<double>(slope) - 0.01) < 1e-7);
    }
    // Bounds both loops below, which read 424 to 446 and 447 to 492.
    need(447 + 46 <= w);
    for (std::size_t i = 0; i < 23; ++i) need(b[424 + i] == 0);
    for (std::size_t i = 0; i < 23; ++i) need(b[447 + 2 * i] == 0 && b[447 + 2 * i + 1] == 0);
    const std::size_t record_end = 493;
    // Fixes c at 413. With w a multiple of 4 and at most 3 bytes of padding, w can only be 496,
    // and bytes 493 to 495 must be zero.
    need(80 + c == record_end);
    for (std::size_t o = record_end; o < w; ++o) need(b[o] == 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        const float v = f32_at(b, static_cast<std::size_t>(w + 4 * i));
        need(weight_ok(static_cast<double>(v)));
    }
}

}  // namespace orvex::service::native_model
