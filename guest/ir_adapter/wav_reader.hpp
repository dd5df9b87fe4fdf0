// Reads the first channel of a RIFF/WAVE file (integer PCM of 8/16/24/32 bits, 32-bit float,
// and the extensible forms of both). The file is outside input: every offset is checked
// against the bytes actually read and malformed files are refused, never partly trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::ir {

// The most bytes of a file that are read; the rest of a larger file is ignored.
inline constexpr std::size_t kWavReadLimitBytes = 8u * 1024u * 1024u;

// Parses WAV bytes already in memory. Clears `out`, sets `rate` to 0 on a refused layout or
// to the file's rate once its format is accepted, and returns whether at least one sample
// was taken (at most `maxFrames`).
bool parseWavChannel0(const std::uint8_t* data, std::size_t size, std::vector<float>& out, int& rate,
                      std::size_t maxFrames);

// Reads up to kWavReadLimitBytes of the file and parses them as above.
bool readWavFileChannel0(const std::string& path, std::vector<float>& out, int& rate, std::size_t maxFrames);

}  // namespace orvex::ir
