// The bounded reads and publications of the libraries' small metadata files.
#pragma once

#include <cstdint>
#include <vector>

#include <juce_core/juce_core.h>

namespace orvex::plugin::metadata_files {

// The whole content of a regular, unlinked file of 1 to `limit` bytes; throws
// "Cache file is missing, linked or oversized" or "Could not read bounded cache file".
std::vector<std::uint8_t> read(const juce::File& file, std::uint64_t limit);
// Creates the parent folder (0700) when missing and atomically replaces the file (0600).
void publish(const juce::File& file, const std::vector<std::uint8_t>& bytes);

}  // namespace orvex::plugin::metadata_files
