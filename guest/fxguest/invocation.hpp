// The fxguest command line: operation word, options, and the checked invocation.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orvex::host {

struct AudioConfig {
    int sampleRate = 44100;
    int channels = 1;
    std::uint32_t blockFrames = 128;
    std::uint32_t frames = 0;
    bool hasFrames = false;
    int stomp = 1;
    bool bypass = false;
    bool bypassSpecified = false;
    std::map<int, float> knobs;
    std::map<int, int> switches;
    std::map<int, std::string> files;
};

struct Invocation {
    std::string operation;
    std::string effectPath;
    std::string inputPath;
    std::string outputPath;
    std::string descriptorPath;
    std::string resultJsonPath;
    int timeoutMs = 30000;
    int streamInputFd = 0;
    int streamOutputFd = -1;
    bool probe = false;
    AudioConfig audio;
};

inline constexpr std::uint32_t kStreamMaximumBlockFrames = 256;
inline constexpr std::uint32_t kProcessMaximumBlockFrames = 1048576;
inline constexpr std::uint32_t kMaximumFrames = 104857600;
inline constexpr int kMaximumTimeoutMs = 86400000;

// Throws orvex::host::Error; nothing is loaded for a rejected invocation.
Invocation parseInvocation(int argc, const char* const* argv);

int parseInt(const std::string& text, const std::string& name);
std::uint32_t parseSize(const std::string& text, const std::string& name);
// Splits INDEX=VALUE; the index goes through parseInt with the option name.
std::pair<int, std::string> parseAssignment(const std::string& text, const std::string& option);
void validateInvocation(const Invocation& invocation);

// Reads, checks and applies an effect descriptor file to the audio configuration.
void applyDescriptor(const std::string& path, AudioConfig& audio);

}  // namespace orvex::host
