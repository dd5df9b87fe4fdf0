/*
 * Decodes the first channel of a RIFF/WAVE file into floats, nominally -1 to 1 for PCM. The file
 * reader loads the bytes into memory and hands them to the parser, which walks the chunks, checks
 * the format and then converts frame by frame. Format checks wait until the walk ends, so the data
 * chunk may come before the format chunk.
 */
#include "wav_reader.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace orvex::ir {
namespace {

std::uint16_t u16At(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before shifting, since a top byte of 128 or more shifted by 24 would
// overflow a signed int.
std::uint32_t u32At(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

struct Format {
    bool found = false;
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bits = 0;
};

}  // namespace

bool parseWavChannel0(const std::uint8_t* data, std::size_t size, std::vector<float>& out, int& rate,
                      std::size_t maxFrames) {
    out.clear();
    rate = 0;
    if (data == nullptr || size < 12) return false;
    // 20 bytes is the 12-byte RIFF header plus one 8-byte chunk header.
    if (size < 20 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) return false;

    // 64-bit offsets: a chunk size near 4 GiB must not wrap on a 32-bit target.
    const std::uint64_t end = size;
    Format format;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t pos = 12;
    while (pos + 8 <= end) {
        const std::uint8_t* header = data + pos;
        const std::uint64_t bodySize = u32At(header + 4);
        const std::uint64_t body = pos + 8;
        const bool overruns = body + bodySize > end;
        // A format chunk that runs past the end is ignored. If a chunk type repeats, the later one
        // wins.
        if (std::memcmp(header, "fmt ", 4) == 0 && bodySize >= 16 && !overruns) {
            const std::uint8_t* f = data + body;
            format.found = true;
            format.tag = u16At(f + 0);
            format.channels = u16At(f + 2);
            format.rate = u32At(f + 4);
            format.blockAlign = u16At(f + 12);
            format.bits = u16At(f + 14);
            // An extensible format keeps the real sample tag in the first two bytes of its
            // subformat field, at offset 24.
            if (bodySize >= 40 && format.tag == kTagExtensible) format.tag = u16At(f + 24);
        } else if (std::memcmp(header, "data", 4) == 0) {
            dataOffset = body;
            // A data chunk cut short by the end of the file is still used, up to the bytes
            // present.
            dataSize = overruns ? end - body : bodySize;
        }
        if (overruns) break;
        // Chunk bodies are padded to an even length: a 5-byte body at offset 20 puts the next
        // header at 26.
        pos = body + bodySize + (bodySize & 1u);
    }

    if (!format.found || dataOffset == 0 || dataSize == 0) return false;
    if (format.channels < 1 || format.channels > 8) return false;
    if (format.rate < 8000 || format.rate > 192000) return false;
    if (format.tag == kTagFloat) {
        if (format.bits != 32) return false;
    } else if (format.tag == kTagPcm) {
        if (format.bits != 8 && format.bits != 16 && format.bits != 24 && format.bits != 32) return false;
    } else {
        return false;
    }

    const std::uint64_t sampleBytes = format.bits / 8u;
    std::uint64_t frameSize = sampleBytes * format.channels;
    // blockAlign can widen the stride but not shrink it below the real sample size. 24-bit stereo
    // gives 6 bytes; a blockAlign of 8 skips 2 more per frame.
    if (format.blockAlign > frameSize) frameSize = format.blockAlign;
    std::uint64_t frames = dataSize / frameSize;
    if (frames > maxFrames) frames = maxFrames;

    out.reserve(static_cast<std::size_t>(frames));
    for (std::uint64_t i = 0; i < frames; ++i) {
        // i < dataSize / frameSize keeps the whole frame inside the data chunk.
        const std::uint8_t* s = data + dataOffset + i * frameSize;
        float value = 0.0f;
        if (format.tag == kTagFloat) {
            std::uint32_t bits = u32At(s);
            std::memcpy(&value, &bits, sizeof value);
            // One NaN or infinity would otherwise spread through all later sums.
            if (!std::isfinite(value)) value = 0.0f;
        } else if (format.bits == 32) {
            value = static_cast<float>(static_cast<std::int32_t>(u32At(s))) * 0x1p-31f;
        } else if (format.bits == 24) {
            std::int32_t v = static_cast<std::int32_t>(s[0] | (s[1] << 8) | (s[2] << 16));
            // Sign-extends 24 bits: 0xFFFFFF becomes -1, and 0x800000 becomes -8388608, which
            // scales to -1.0.
            if (v & 0x800000) v -= 0x1000000;
            value = static_cast<float>(v) * 0x1p-23f;
        } else if (format.bits == 16) {
            value = static_cast<float>(static_cast<std::int16_t>(u16At(s))) * 0x1p-15f;
        } else {
            // 8-bit WAV samples are unsigned with silence at 128, so 0 maps to -1.0 and 255 to
            // 0.9921875.
            value = static_cast<float>(static_cast<int>(s[0]) - 128) * 0x1p-7f;
        }
        out.push_back(value);
    }
    rate = static_cast<int>(format.rate);
    // False when the data holds less than one whole frame or maxFrames is 0.
    return !out.empty();
}

bool readWavFileChannel0(const std::string& path, std::vector<float>& out, int& rate, std::size_t maxFrames) {
    out.clear();
    rate = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::vector<std::uint8_t> bytes;
    constexpr std::size_t kPiece = 4096;
    // The limit is tested before each piece, so the buffer can pass it by less than 4096 bytes. A
    // longer file is cut there, and the parser treats its data chunk as truncated.
    while (bytes.size() < kWavReadLimitBytes) {
        const std::size_t old = bytes.size();
        bytes.resize(old + kPiece);
        const std::size_t got = std::fread(bytes.data() + old, 1, kPiece, file);
        bytes.resize(old + got);
        if (got < kPiece) break;  // end of file or a read error
    }
    std::fclose(file);
    return parseWavChannel0(bytes.data(), bytes.size(), out, rate, maxFrames);
}

}  // namespace orvex::ir
