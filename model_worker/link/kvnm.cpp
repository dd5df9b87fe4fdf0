#include "kvnm.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace orvex::service::native_model {

namespace {

constexpr std::uint32_t kMagic = 0x4D4E564Bu;  // "KVNM" read as a little-endian u32

std::uint32_t load_u32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t load_u64(const std::uint8_t* p) noexcept {
    return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
void store_u32(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store_u64(std::uint8_t* p, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Samples as little-endian IEEE-754 bit patterns, one pass.
void store_f32s(std::uint8_t* out, const float* samples, std::size_t count) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, samples, 4 * count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        store_u32(out + 4 * i, bits);
    }
}

// An exponent of all ones: infinity or NaN.
constexpr bool non_finite_bits(std::uint32_t bits) noexcept { return (bits & 0x7F800000u) == 0x7F800000u; }

bool knob_ok(float v) noexcept { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

void read_samples(Reader& r, std::uint16_t frames, float* samples, std::size_t capacity) {
    need(frames <= capacity);
    need(load_finite_f32s(r.take(4u * frames), samples, frames));
}

}  // namespace

bool all_finite(const float* samples, std::size_t count) noexcept {
    // One pass without an early exit, so that it vectorizes.
    bool bad = false;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        bad |= non_finite_bits(bits);
    }
    return !bad;
}

bool load_finite_f32s(const std::uint8_t* in, float* out, std::size_t count) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, in, 4 * count);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t bits = load_u32(in + 4 * i);
            std::memcpy(&out[i], &bits, sizeof bits);
        }
    }
    return all_finite(out, count);
}

void fail() { throw std::runtime_error(std::string(kProtocolError)); }
void need(bool condition) {
    if (!condition) fail();
}

std::array<std::uint8_t, kHeaderBytes> header(std::uint32_t command, std::uint32_t payload_bytes,
                                              std::uint64_t sequence) {
    need(payload_bytes <= kMaxPayloadBytes && sequence != 0);
    std::array<std::uint8_t, kHeaderBytes> out{};
    store_u32(out.data(), kMagic);
    store_u32(out.data() + 4, kVersion);
    store_u32(out.data() + 8, command);
    store_u32(out.data() + 12, payload_bytes);
    store_u64(out.data() + 16, sequence);
    return out;
}

Header parse_header(std::span<const std::uint8_t> bytes) {
    need(bytes.size() == kHeaderBytes);
    const std::uint8_t* p = bytes.data();
    need(load_u32(p) == kMagic && load_u32(p + 4) == kVersion);
    Header h;
    h.command = load_u32(p + 8);
    h.payload_bytes = load_u32(p + 12);
    h.sequence = load_u64(p + 16);
    need(h.payload_bytes <= kMaxPayloadBytes && h.sequence != 0);
    return h;
}

// ---- Writer / Reader ----------------------------------------------------------------------

void Writer::u16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Writer::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Writer::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Writer::f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
}
void Writer::text(std::string_view v) { bytes_.insert(bytes_.end(), v.begin(), v.end()); }
void Writer::raw(const std::uint8_t* data, std::size_t size) { bytes_.insert(bytes_.end(), data, data + size); }

const std::uint8_t* Reader::take(std::size_t n) {
    need(size_ - pos_ >= n);
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
}
std::uint8_t Reader::u8() { return *take(1); }
std::uint16_t Reader::u16() {
    const std::uint8_t* p = take(2);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Reader::u32() { return load_u32(take(4)); }
std::uint64_t Reader::u64() { return load_u64(take(8)); }
float Reader::f32() {
    const std::uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
void Reader::done() const { need(pos_ == size_); }

// ---- Controls ----------------------------------------------------------------------------

void write_controls(Writer& w, const Controls& c) {
    for (float k : c.knobs) need(knob_ok(k));
    for (std::uint8_t s : c.switches) need(s <= 2);
    need(c.stomp <= 2);
    for (float k : c.knobs) w.f32(k);
    for (std::uint8_t s : c.switches) w.u8(s);
    w.u8(c.stomp);
    w.u8(c.bypass);
}

Controls read_controls(Reader& r) {
    Controls c;
    for (float& k : c.knobs) {
        k = r.f32();
        need(knob_ok(k));
    }
    for (std::uint8_t& s : c.switches) {
        s = r.u8();
        need(s <= 2);
    }
    c.stomp = r.u8();
    need(c.stomp <= 2);
    c.bypass = r.u8();
    need(c.bypass <= 1);
    return c;
}

// ---- load --------------------------------------------------------------------------------

void write_load_request(Writer& w, const LoadRequest& q) {
    need(q.asset_sha256.size() == kDigestChars);
    need(q.private_dir_name.size() <= 0xFFFF);
    w.u64(q.asset_bytes);
    w.text(q.asset_sha256);
    w.u16(q.max_block_frames);
    w.u8(q.asset_kind);
    write_controls(w, q.controls);
    w.u16(static_cast<std::uint16_t>(q.private_dir_name.size()));
    w.text(q.private_dir_name);
}

LoadRequest read_load_request(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    LoadRequest q;
    q.asset_bytes = r.u64();
    q.asset_sha256.resize(kDigestChars);
    for (char& ch : q.asset_sha256) ch = static_cast<char>(r.u8());
    q.max_block_frames = r.u16();
    q.asset_kind = r.u8();
    q.controls = read_controls(r);
    need(q.max_block_frames >= 1 && q.max_block_frames <= kMaxBlockFrames && q.max_block_frames % 128 == 0);
    need(q.asset_kind == 1 || q.asset_kind == 2);
    need(r.u16() == kPrivateDirNameBytes);
    q.private_dir_name.resize(kPrivateDirNameBytes);
    for (char& ch : q.private_dir_name) ch = static_cast<char>(r.u8());
    r.done();
    return q;
}

void write_load_reply(Writer& w, const LoadReply& a) {
    w.u32(a.load_status);
    w.u64(a.first_block_index);
    if (a.has_realtime) w.u8(a.realtime_applied);
}

LoadReply read_load_reply(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    LoadReply a;
    a.load_status = r.u32();
    a.first_block_index = r.u64();
    need(a.load_status == 1 && a.first_block_index == 1);
    if (r.remaining() > 0) {
        a.has_realtime = true;
        a.realtime_applied = r.u8();
        need(a.realtime_applied <= 1);
    }
    r.done();
    return a;
}

// ---- process -----------------------------------------------------------------------------

std::size_t encode_process_request(std::uint8_t* out, const ProcessFields& f, const float* samples) {
    store_u64(out, f.block_index);
    store_u64(out + 8, f.frame_position);
    out[16] = static_cast<std::uint8_t>(f.frames);
    out[17] = static_cast<std::uint8_t>(f.frames >> 8);
    store_f32s(out + kProcessRequestFixedBytes, samples, f.frames);
    return kProcessRequestFixedBytes + 4u * f.frames;
}

void write_process_request(Writer& w, const ProcessFields& f, const float* samples) {
    std::uint8_t bytes[kMaxProcessRequestBytes];
    need(f.frames <= kMaxBlockFrames);
    w.raw(bytes, encode_process_request(bytes, f, samples));
}

ProcessFields read_process_request(std::span<const std::uint8_t> payload, float* samples, std::size_t capacity) {
    Reader r(payload);
    ProcessFields f;
    f.block_index = r.u64();
    f.frame_position = r.u64();
    f.frames = r.u16();
    read_samples(r, f.frames, samples, capacity);
    r.done();
    return f;
}

std::size_t encode_process_reply(std::uint8_t* out, const ProcessReplyFields& f, const float* samples) {
    need(all_finite(samples, f.frames));
    store_u64(out, f.block_index);
    store_u64(out + 8, f.frame_position);
    store_u64(out + 16, f.end_time_ns);
    store_u64(out + 24, f.elapsed_ns);
    out[32] = static_cast<std::uint8_t>(f.frames);
    out[33] = static_cast<std::uint8_t>(f.frames >> 8);
    out[34] = f.bypass;
    store_f32s(out + kProcessReplyFixedBytes, samples, f.frames);
    return kProcessReplyFixedBytes + 4u * f.frames;
}

void write_process_reply(Writer& w, const ProcessReplyFields& f, const float* samples) {
    std::uint8_t bytes[kMaxProcessReplyBytes];
    need(f.frames <= kMaxBlockFrames);
    w.raw(bytes, encode_process_reply(bytes, f, samples));
}

ProcessReplyFields read_process_reply(std::span<const std::uint8_t> payload, float* samples, std::size_t capacity) {
    Reader r(payload);
    ProcessReplyFields f;
    f.block_index = r.u64();
    f.frame_position = r.u64();
    f.end_time_ns = r.u64();
    f.elapsed_ns = r.u64();
    f.frames = r.u16();
    f.bypass = r.u8();
    need(f.bypass <= 1);
    read_samples(r, f.frames, samples, capacity);
    r.done();
    return f;
}

// ---- controls ----------------------------------------------------------------------------

void write_controls_request(Writer& w, const ControlsRequest& q) {
    w.u64(q.frame_position);
    write_controls(w, q.controls);
}

ControlsRequest read_controls_request(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    ControlsRequest q;
    q.frame_position = r.u64();
    q.controls = read_controls(r);
    r.done();
    return q;
}

void write_controls_reply(Writer& w, const ControlsReply& a) {
    w.u64(a.control_generation);
    w.u64(a.frame_position);
}

ControlsReply read_controls_reply(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    ControlsReply a;
    a.control_generation = r.u64();
    a.frame_position = r.u64();
    r.done();
    return a;
}

}  // namespace orvex::service::native_model
