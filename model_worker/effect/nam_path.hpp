// File operations of the model effect: finding a model by name, loading it by extension
// and the quick test whether a file holds an A2 Nano model.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "nam/dsp.hpp"

namespace veltrix::nam_path {

// base + name + ".namb" when something exists there, else base + name + ".nam" when that
// exists, else an empty text.
std::string resolveModelPath(const std::string& base, const std::string& name);
bool modelFileExists(const std::string& base, const std::string& name);

// ".namb" and ".nam" (compared exactly); any other extension throws std::runtime_error.
std::unique_ptr<nam::DSP> loadDsp(const std::filesystem::path& path);

// True when the file describes the A2 shape with 3 channels. A malformed `.nam` text
// raises the JSON reader's error, one nested past the loader's bound its refusal.
bool isA2NanoCompatible(const std::filesystem::path& path);

}  // namespace veltrix::nam_path
