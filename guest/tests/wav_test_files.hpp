// WAV files built by the tests, and the reference response the effect should install.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::test {

struct WavSpec {
    std::uint16_t tag = 1;  // 1 PCM, 3 float; written as extensible when `extensible`
    std::uint16_t channels = 1;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    bool extensible = false;
};

// Interleaved samples in [-1, 1]; `decodedChannel0` receives the exact values a reader
// must produce for channel 0 after quantisation.
std::vector<std::uint8_t> makeWav(const WavSpec& spec, const std::vector<double>& interleaved,
                                  std::vector<double>* decodedChannel0 = nullptr);

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A decaying noise burst, deterministic.
std::vector<double> testResponse(std::size_t frames, unsigned seed);

// Straightforward double-precision preparation of a response (resample to 44100 with the
// windowed sinc, trim to 1024 taps with the fade, unit energy) and convolution.
std::vector<double> referenceResponse(const std::vector<double>& channel0, int rate);
std::vector<double> referenceConvolve(const std::vector<double>& response, const std::vector<float>& input,
                                      double wet, double dry);

}  // namespace orvex::test
