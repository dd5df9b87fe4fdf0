// The guest effect host's only contact with an effect shared object: binds the effect ABI,
// classifies its profile, creates the one effect object and forwards processing calls.
// Nothing is ever unloaded or destroyed: the object lives until the process ends.
#pragma once

#include <cstdint>
#include <string>

#include "dsp.hpp"
#include "error.hpp"
#include "invocation.hpp"

namespace orvex::host {

// The extension object of the FAUST adaptor profile (its virtual table, in slot order).
class EffectExtensions {
public:
    virtual const char* extensionName() = 0;
    virtual const char* extensionEffectId() = 0;
    virtual const char* extensionVersion() = 0;
    virtual std::uint32_t knobCount() = 0;
    virtual std::uint32_t switchCount() = 0;

protected:
    ~EffectExtensions() = default;
};

struct DspVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

// Parses MAJOR.MINOR.PATCH with canonical unsigned 32-bit components; false otherwise.
bool parseDspVersion(const std::string& text, DspVersion& version);

class LoadedEffect {
public:
    using CreateFn = dsp* (*)();
    // The extension object comes back as an untyped pointer; only its layout is known.
    using GetExtensionsFn = void* (*)(dsp*);
    using SetSampleRateFn = void (*)(int);

    static constexpr std::uint32_t kLegacyChunkFrames = 16;
    static constexpr std::uint32_t kDirectChunkFrames = 128;

    LoadedEffect(const std::string& effectPath, const DiagnosticSink& sink);
    LoadedEffect(const LoadedEffect&) = delete;
    LoadedEffect& operator=(const LoadedEffect&) = delete;

    void createAndInitialize(const AudioConfig& config);
    json::Value inspect(bool probe);
    // Real-time path: one in-place call of the effect's processing entry.
    void process(float* buffer, std::uint32_t frames);

    // Largest number of frames one processing call may carry.
    std::uint32_t dispatchChunk(std::uint32_t wanted) const {
        if (legacyDispatch) return kLegacyChunkFrames;
        if (hasGetExtensions || fileSlotsApplied) return wanted;
        return kDirectChunkFrames;
    }

    // The created effect object; only valid after createAndInitialize.
    dsp& effectObject() { return *instance; }
    const std::string& version() const { return dspVersion; }
    const std::string& profile() const { return abiProfile; }
    bool isLegacyDispatch() const { return legacyDispatch; }

private:
    const DiagnosticSink& sink;
    void* library = nullptr;
    CreateFn createFn = nullptr;
    GetExtensionsFn getExtensionsFn = nullptr;
    SetSampleRateFn setSampleRateFn = nullptr;
    dsp* instance = nullptr;
    std::string dspVersion;
    std::string abiProfile;
    bool hasDspVersion = false;
    bool hasGetExtensions = false;
    bool legacyDispatch = false;
    bool fileSlotsApplied = false;
};

}  // namespace orvex::host
