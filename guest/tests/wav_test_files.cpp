/*
 * Builds WAV images in memory and computes, in plain double arithmetic, the response and output
 * that an effect can be compared with. makeWav quantises samples and can hand back channel 0 as
 * decoded from the stored codes. That vector can feed referenceResponse, whose result is the h
 * that referenceConvolve takes. testResponse stays within 0.9 of zero, so its signal passes
 * makeWav's clamp unchanged. The functions share no state.
 */
#include "wav_test_files.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace orvex::test {
namespace {

// Low byte first, as RIFF requires: 0x1234 becomes 34 12. Bits above 16 are dropped.
void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void putTag(std::vector<std::uint8_t>& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag[i]));
}

}  // namespace

std::vector<std::uint8_t> makeWav(const WavSpec& spec, const std::vector<double>& interleaved,
                                  std::vector<double>* decoded) {
    std::vector<std::uint8_t> data;
    if (decoded) decoded->clear();
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
        // Without the clamp, an input beyond full scale would wrap to a wrong code in the integer
        // formats.
        const double x = std::max(-1.0, std::min(1.0, interleaved[i]));
        double value = 0.0;
        // The tag is tested before the width, so a float sample takes four bytes whatever
        // spec.bits says; the header agrees only when bits is 32.
        if (spec.tag == 3) {
            const float f = static_cast<float>(x);
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            put32(data, bits);
            value = f;
        } else if (spec.bits == 8) {
            // 8-bit WAV is unsigned with silence at 128. Input -1 gives code 1, which decodes to
            // -127/128, not -1.
            const int code = static_cast<int>(std::lround(x * 127.0)) + 128;
            data.push_back(static_cast<std::uint8_t>(code));
            value = (code - 128) / 128.0;
        } else if (spec.bits == 16) {
            const int code = static_cast<int>(std::lround(x * 32767.0));
            put16(data, static_cast<std::uint16_t>(code));
            value = code / 32768.0;
        } else if (spec.bits == 24) {
            const int code = static_cast<int>(std::lround(x * 8388607.0));
            const std::uint32_t u = static_cast<std::uint32_t>(code);
            data.push_back(static_cast<std::uint8_t>(u));
            data.push_back(static_cast<std::uint8_t>(u >> 8));
            data.push_back(static_cast<std::uint8_t>(u >> 16));
            value = code / 8388608.0;
        } else if (spec.bits == 32) {
            const long long code = std::llround(x * 2147483647.0);
            put32(data, static_cast<std::uint32_t>(code));
            // Passing through float mirrors single-precision decoding: full scale 2147483647
            // rounds up to 2147483648 and gives exactly 1.0.
            value = static_cast<double>(static_cast<float>(static_cast<std::int32_t>(code))) / 2147483648.0;
        } else {
            // Unusual widths (for refusal tests): whole bytes of zeros.
            for (int k = 0; k < (spec.bits + 7) / 8; ++k) data.push_back(0);
        }
        if (decoded && i % spec.channels == 0) decoded->push_back(value);
    }
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(spec.channels * ((spec.bits + 7) / 8));
    std::vector<std::uint8_t> fmt;
    put16(fmt, spec.extensible ? 0xFFFE : spec.tag);
    put16(fmt, spec.channels);
    put32(fmt, spec.rate);
    put32(fmt, spec.rate * blockAlign);
    put16(fmt, blockAlign);
    put16(fmt, spec.bits);
    if (spec.extensible) {
        // Counts the bytes after this field: 2 + 4 + 2 + 14. The whole fmt chunk grows from 16 to
        // 40 bytes.
        put16(fmt, 22);           // extension size
        put16(fmt, spec.bits);    // valid bits
        put32(fmt, 0);            // channel mask
        put16(fmt, spec.tag);     // sub-format GUID starts with the format tag
        const std::uint8_t guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), guidTail, guidTail + 14);
    }
    std::vector<std::uint8_t> file;
    putTag(file, "RIFF");
    // Excludes the 8-byte RIFF header but includes the pad byte, which the data chunk's own size
    // leaves out. Two 16-bit mono samples give 4 + 8 + 16 + 8 + 4 = 40.
    put32(file, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data.size() + (data.size() & 1)));
    putTag(file, "WAVE");
    putTag(file, "fmt ");
    put32(file, static_cast<std::uint32_t>(fmt.size()));
    file.insert(file.end(), fmt.begin(), fmt.end());
    putTag(file, "data");
    put32(file, static_cast<std::uint32_t>(data.size()));
    file.insert(file.end(), data.begin(), data.end());
    if (data.size() & 1) file.push_back(0);
    return file;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends here, since writing to a failed stream leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<double> testResponse(std::size_t frames, unsigned seed) {
    std::vector<double> out(frames);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state map to [-1, 1).
        const double noise = (static_cast<double>(state >> 8) / 16777216.0) * 2.0 - 1.0;
        out[i] = 0.9 * noise * std::exp(-static_cast<double>(i) / (0.2 * static_cast<double>(frames) + 1.0));
    }
    return out;
}

// Needs at least one non-zero sample, because the last step divides by the root of the energy.
std::vector<double> referenceResponse(const std::vector<double>& channel0, int rate) {
    std::vector<double> h = channel0;
    if (h.size() > 8192) h.resize(8192);
    if (rate != 44100) {
        // Lowers the cutoff when downsampling, to limit aliasing: 88200 gives 0.5, while 22050
        // stays at 1.
        const double fc = std::min(1.0, 44100.0 / rate);
        const double step = static_cast<double>(rate) / 44100.0;
        const long long n = static_cast<long long>(h.size());
        // Last output frame that still falls within the input: 8192 frames at 48000 give 7525, so
        // 7526 outputs.
        const long long last = (n - 1) * 44100 / rate;
        std::vector<double> r(static_cast<std::size_t>(last + 1));
        for (long long i = 0; i <= last; ++i) {
            const double t = static_cast<double>(i) * step;
            const long long b = static_cast<long long>(std::floor(t));
            double acc = 0.0, sum = 0.0;
            for (int k = -15; k <= 16; ++k) {
                const double x = static_cast<double>(b + k) - t;
                const double w = 0.5 * (1.0 + std::cos(std::numbers::pi * x / 16.0));
                const double s = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * fc * x) / (std::numbers::pi * fc * x);
                sum += w * fc * s;
                // Frames outside the response count as zeros, yet their weights stay in sum, so
                // the edges are not boosted.
                if (b + k >= 0 && b + k < n) acc += w * fc * s * h[static_cast<std::size_t>(b + k)];
            }
            r[static_cast<std::size_t>(i)] = sum == 0.0 ? 0.0 : acc / sum;
        }
        h = r;
    }
    if (h.size() > 1024) {
        h.resize(1024);
        // Fades taps 896 to 1023: tap 959 is halved and the last becomes 0. Exactly 1024 taps get
        // no fade.
        for (int j = 1; j <= 128; ++j) h[static_cast<std::size_t>(895 + j)] *= (std::cos(j * std::numbers::pi / 128) + 1) / 2;
    }
    double energy = 0.0;
    for (double v : h) energy += v * v;
    // Comes after the trim and fade, which change the energy. Taps 3 and 4 become 0.6 and 0.8.
    for (double& v : h) v /= std::sqrt(energy);
    return h;
}

std::vector<double> referenceConvolve(const std::vector<double>& h, const std::vector<float>& x, double wet, double dry) {
    std::vector<double> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        double acc = 0.0;
        // The i <= n test keeps n - i from wrapping; input before the start counts as silence.
        for (std::size_t i = 0; i < h.size() && i <= n; ++i) acc += h[i] * x[n - i];
        y[n] = dry * x[n] + wet * acc;
    }
    return y;
}

}  // namespace orvex::test
