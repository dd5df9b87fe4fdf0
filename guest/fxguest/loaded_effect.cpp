#include "loaded_effect.hpp"

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <exception>

namespace orvex::host {
namespace {

constexpr std::size_t kVersionBound = 128;
constexpr std::size_t kExtensionTextBound = 1024;

std::string boundedText(const char* text, std::size_t bound, const std::string& label) {
    if (text == nullptr) return std::string();
    const std::size_t length = ::strnlen(text, bound);
    if (length == bound) fail(ExitCode::Abi, "unterminated_abi_string", label + " exceeds its maximum length");
    return std::string(text, length);
}

bool parseComponent(const std::string& part, std::uint32_t& out) {
    if (part.empty() || (part[0] == '0' && part.size() > 1)) return false;
    std::uint32_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        const std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
        if (value > 429496729u) return false;
        const std::uint32_t next = value * 10u + digit;
        if (next < value * 10u) return false;  // wrapped
        value = next;
    }
    out = value;
    return true;
}

// Runs an effect call, turning anything it throws into the given failure; host errors pass.
template <typename Call>
void guarded(ExitCode exitCode, const char* code, const char* prefix, const char* nonStandard, Call call) {
    // Texts are built only after a throw, so the normal path allocates nothing.
    try {
        call();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        fail(exitCode, code, std::string(prefix) + e.what());
    } catch (...) {
        fail(exitCode, code, nonStandard);
    }
}

// The extension object is known to the host only by its virtual-table layout, never by its
// C++ type, so the calls go through a class the effect never heard of: exempt from the
// sanitizer's dynamic-type check, which compares type names.
__attribute__((no_sanitize("vptr"))) void readExtensions(EffectExtensions* extensions, json::Object& probe) {
    probe["name"] = json::Value(boundedText(extensions->extensionName(), kExtensionTextBound, "extension name"));
    probe["effect_id"] =
        json::Value(boundedText(extensions->extensionEffectId(), kExtensionTextBound, "extension effect ID"));
    probe["extension_version"] =
        json::Value(boundedText(extensions->extensionVersion(), kExtensionTextBound, "extension version"));
    probe["knob_count"] = json::Value(extensions->knobCount());
    probe["switch_count"] = json::Value(extensions->switchCount());
}

}  // namespace

bool parseDspVersion(const std::string& text, DspVersion& version) {
    const auto first = text.find('.');
    if (first == std::string::npos) return false;
    const auto second = text.find('.', first + 1);
    if (second == std::string::npos || text.find('.', second + 1) != std::string::npos) return false;
    return parseComponent(text.substr(0, first), version.major) &&
           parseComponent(text.substr(first + 1, second - first - 1), version.minor) &&
           parseComponent(text.substr(second + 1), version.patch);
}

LoadedEffect::LoadedEffect(const std::string& effectPath, const DiagnosticSink& sink) : sink(sink) {
    sink.emit("info", "load", "dlopen_started", "loading effect", {{"path", json::Value(effectPath)}});
    (void)::dlerror();
    library = ::dlopen(effectPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        fail(ExitCode::Load, "dlopen_failed", reason != nullptr ? reason : "dlopen failed without a diagnostic",
             {{"path", json::Value(effectPath)}});
    }
    createFn = reinterpret_cast<CreateFn>(::dlsym(library, "create"));
    if (createFn == nullptr) {
        fail(ExitCode::Load, "missing_create_symbol", "effect does not export create",
             {{"symbol", json::Value("create")}});
    }
    void* versionSymbol = ::dlsym(library, "dsp_version");
    hasDspVersion = versionSymbol != nullptr;
    if (hasDspVersion) {
        dspVersion = boundedText(*static_cast<const char* const*>(versionSymbol), kVersionBound, "dsp_version");
        if (dspVersion.empty()) fail(ExitCode::Abi, "empty_dsp_version", "dsp_version points to an empty string");
    } else {
        dspVersion = "1.0.0";
    }
    getExtensionsFn = reinterpret_cast<GetExtensionsFn>(::dlsym(library, "getExtensions"));
    hasGetExtensions = getExtensionsFn != nullptr;

    DspVersion parsed;
    if (!parseDspVersion(dspVersion, parsed)) {
        fail(ExitCode::Abi, "invalid_dsp_version", "dsp_version must contain three canonical unsigned decimal components",
             {{"dsp_version", json::Value(dspVersion)}, {"expected_format", json::Value("MAJOR.MINOR.PATCH")}});
    }
    if (parsed.major >= 10) {
        fail(ExitCode::Abi, "unsupported_dsp_version", "dsp_version declares an unsupported ABI major version",
             {{"dsp_version", json::Value(dspVersion)},
              {"abi_major", json::Value(parsed.major)},
              {"supported_abi_majors", json::Value("1 (legacy), 0 and 2-9 (direct-C++ v2)")}});
    }
    legacyDispatch = parsed.major == 1;

    setSampleRateFn = reinterpret_cast<SetSampleRateFn>(::dlsym(library, "setSampleRate"));
    if (dspVersion == "2.0.0") {
        if (setSampleRateFn != nullptr) {
            guarded(ExitCode::Abi, "set_sample_rate_exception", "setSampleRate threw an exception: ",
                    "setSampleRate threw a non-standard exception", [&] { setSampleRateFn(44100); });
            sink.emit("info", "initialize", "set_sample_rate_called", "called exported setSampleRate",
                      {{"sample_rate", json::Value(44100)}});
        } else {
            sink.emit("warning", "initialize", "set_sample_rate_missing", "v2 effect does not export setSampleRate");
        }
    }
    abiProfile = hasGetExtensions ? "faust_adaptor" : (legacyDispatch ? "direct_cpp_legacy" : "direct_cpp_v2");
    sink.emit("info", "load", "effect_loaded", "effect ABI detected",
              {{"abi_profile", json::Value(abiProfile)},
               {"dsp_version", json::Value(dspVersion)},
               {"legacy_dispatch", json::Value(legacyDispatch)},
               {"has_get_extensions", json::Value(hasGetExtensions)}});
}

void LoadedEffect::createAndInitialize(const AudioConfig& config) {
    dsp* created = nullptr;
    guarded(ExitCode::Load, "factory_exception", "effect create factory threw an exception: ",
            "effect create factory threw a non-standard exception", [&] { created = createFn(); });
    if (created == nullptr) fail(ExitCode::Load, "factory_returned_null", "effect create factory returned null");
    instance = created;

    guarded(ExitCode::EffectFailure, "effect_initialization_exception", "effect initialization threw an exception: ",
            "effect initialization threw a non-standard exception", [&] {
                if (!config.files.empty()) {
                    if (hasGetExtensions || legacyDispatch) {
                        fail(ExitCode::Abi, "file_slots_require_direct_v2",
                             "file slots are layout-safe only for a direct-C++ v2 effect",
                             {{"abi_profile", json::Value(abiProfile)}});
                    }
                    for (const auto& [slot, path] : config.files) instance->filePaths[slot] = path;
                    sink.emit("info", "initialize", "file_slots_applied", "applied v2 file paths before initialization",
                              {{"count", json::Value(config.files.size())}});
                }
                fileSlotsApplied = !config.files.empty();
                if (hasGetExtensions) {
                    sink.emit("info", "initialize", "instance_constants_skipped",
                              "skipped instanceConstants for FAUST adaptor profile");
                } else {
                    instance->instanceConstants();
                    sink.emit("info", "initialize", "instance_constants_called", "called direct-C++ instanceConstants");
                }
                for (const auto& [index, value] : config.knobs) instance->setKnob(index, value);
                for (const auto& [index, state] : config.switches)
                    instance->setSwitch(index, static_cast<dsp::SWITCH_STATE>(state));
                instance->setStompSwitch(static_cast<dsp::SWITCH_STATE>(config.stomp));
            });
    sink.emit("info", "initialize", "controls_applied", "effect controls initialized",
              {{"knobs", json::Value(config.knobs.size())},
               {"switches", json::Value(config.switches.size())},
               {"files", json::Value(config.files.size())},
               {"stomp", json::Value(config.stomp)}});
}

json::Value LoadedEffect::inspect(bool probe) {
    json::Object report{
        {"exports", json::Value(json::Object{{"create", json::Value(true)},
                                             {"dsp_version", json::Value(hasDspVersion)},
                                             {"getExtensions", json::Value(hasGetExtensions)},
                                             {"setSampleRate", json::Value(setSampleRateFn != nullptr)}})},
        {"profile", json::Value(abiProfile)},
        {"dsp_version", json::Value(dspVersion)},
        {"legacy_dispatch", json::Value(legacyDispatch)},
        {"legacy_chunk_frames", legacyDispatch ? json::Value(static_cast<int>(kLegacyChunkFrames)) : json::Value()}};
    if (!probe) return json::Value(std::move(report));

    createAndInitialize(AudioConfig{});
    json::Object probeReport{{"factory_created", json::Value(true)}};
    if (hasGetExtensions) {
        EffectExtensions* extensions = nullptr;
        guarded(ExitCode::Abi, "extensions_exception", "FAUST extension probe threw an exception: ",
                "FAUST extension probe threw a non-standard exception", [&] {
                    extensions = static_cast<EffectExtensions*>(getExtensionsFn(instance));
                    if (extensions == nullptr) {
                        fail(ExitCode::Abi, "extensions_factory_returned_null", "getExtensions returned null");
                    }
                    readExtensions(extensions, probeReport);
                });
    }
    report["probe"] = json::Value(std::move(probeReport));
    return json::Value(std::move(report));
}

void LoadedEffect::process(float* buffer, std::uint32_t frames) {
    if (instance == nullptr) fail(ExitCode::Internal, "instance_not_created", "effect instance is not initialized");
    if (frames > static_cast<std::uint32_t>(INT_MAX)) {
        fail(ExitCode::Internal, "block_too_large", "processing block exceeds the ABI integer range");
    }
    guarded(ExitCode::EffectFailure, "effect_processing_exception", "stompSwitchPressed threw an exception: ",
            "stompSwitchPressed threw a non-standard exception",
            [&] { instance->stompSwitchPressed(static_cast<int>(frames), buffer, buffer); });
}

}  // namespace orvex::host
