#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "loaded_effect.hpp"
#include "output.hpp"

namespace orvex::host {
namespace {

constexpr const char* kFormat = "f32le";

json::Value effectObject(const Invocation& inv) { return json::Value(json::Object{{"path", json::Value(inv.effectPath)}}); }

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

json::Value processAudio(const Invocation& inv, const DiagnosticSink& sink, LoadedEffect& effect) {
    const AudioConfig& audio = inv.audio;
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(inv.inputPath, ec);
    if (ec) {
        fail(ExitCode::Io, "input_stat_failed", "cannot stat input audio: " + ec.message(),
             {{"path", json::Value(inv.inputPath)}});
    }
    if (bytes == 0 || bytes % 4 != 0) {
        fail(ExitCode::InvalidInput, "invalid_audio_size", "input must contain a non-empty whole number of f32le samples",
             {{"bytes", json::Value(static_cast<std::uint64_t>(bytes))}});
    }
    const std::uint64_t totalFrames = bytes / 4;
    if (totalFrames > kMaximumFrames) {
        fail(ExitCode::InvalidInput, "audio_too_large", "input exceeds the frame limit",
             {{"frames", json::Value(totalFrames)}, {"maximum", json::Value(kMaximumFrames)}});
    }
    if (audio.hasFrames && audio.frames != totalFrames) {
        fail(ExitCode::InvalidInput, "frame_count_mismatch", "--frames does not match input size",
             {{"declared_frames", json::Value(audio.frames)}, {"input_frames", json::Value(totalFrames)}});
    }
    std::unique_ptr<std::FILE, FileCloser> input(std::fopen(inv.inputPath.c_str(), "rb"));
    if (!input) fail(ExitCode::Io, "input_open_failed", "cannot open input audio", {{"path", json::Value(inv.inputPath)}});
    AtomicWriter output(inv.outputPath);
    effect.createAndInitialize(audio);

    const std::uint32_t frameCount = static_cast<std::uint32_t>(totalFrames);
    const std::uint32_t bufferFrames = std::min(audio.blockFrames, frameCount);
    std::vector<unsigned char> bytesBuffer(static_cast<std::size_t>(bufferFrames) * 4, 0);
    std::vector<float> samples(bufferFrames, 0.0f);
    const auto start = std::chrono::steady_clock::now();
    double peak = 0.0;
    double sumSquares = 0.0;
    std::uint64_t callbacks = 0;
    std::uint64_t dispatches = 0;
    const std::uint32_t chunk = effect.dispatchChunk(audio.blockFrames);

    for (std::uint32_t done = 0; done < frameCount;) {
        const std::uint32_t n = std::min(audio.blockFrames, frameCount - done);
        if (std::fread(bytesBuffer.data(), 1, static_cast<std::size_t>(n) * 4, input.get()) !=
            static_cast<std::size_t>(n) * 4) {
            fail(ExitCode::Io, "input_read_failed", "input audio ended unexpectedly");
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const unsigned char* b = bytesBuffer.data() + 4 * static_cast<std::size_t>(i);
            const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                       (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            if (!std::isfinite(value)) {
                fail(ExitCode::InvalidInput, "nonfinite_input", "input audio contains NaN or infinity",
                     {{"frame", json::Value(static_cast<std::uint64_t>(done) + i)}});
            }
            samples[i] = value;
        }
        for (std::uint32_t offset = 0; offset < n;) {
            const std::uint32_t piece = std::min(chunk, n - offset);
            effect.process(samples.data() + offset, piece);
            ++dispatches;
            offset += piece;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const float value = samples[i];
            if (!std::isfinite(value)) {
                fail(ExitCode::EffectFailure, "nonfinite_output", "effect emitted NaN or infinity",
                     {{"frame", json::Value(static_cast<std::uint64_t>(done) + i)}});
            }
            std::uint32_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            unsigned char* b = bytesBuffer.data() + 4 * static_cast<std::size_t>(i);
            b[0] = static_cast<unsigned char>(bits);
            b[1] = static_cast<unsigned char>(bits >> 8);
            b[2] = static_cast<unsigned char>(bits >> 16);
            b[3] = static_cast<unsigned char>(bits >> 24);
            const double magnitude = std::fabs(static_cast<double>(value));
            if (magnitude > peak) peak = magnitude;
            sumSquares += static_cast<double>(value) * value;
        }
        writeAll(output.descriptor(), bytesBuffer.data(), static_cast<std::size_t>(n) * 4);
        ++callbacks;
        done += n;
    }
    const auto end = std::chrono::steady_clock::now();
    output.commit();
    const double elapsedMs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1000000.0;
    const double rms = std::sqrt(sumSquares / static_cast<double>(frameCount));
    sink.emit("info", "process", "processing_complete", "audio processing completed",
              {{"frames", json::Value(frameCount)},
               {"callbacks", json::Value(callbacks)},
               {"dispatches", json::Value(dispatches)},
               {"elapsed_ms", json::Value(elapsedMs)}});

    const bool legacy = effect.isLegacyDispatch();
    return json::Value(json::Object{
        {"abi", json::Value(json::Object{
                    {"dsp_version", json::Value(effect.version())},
                    {"legacy_chunk_frames",
                     legacy ? json::Value(static_cast<int>(LoadedEffect::kLegacyChunkFrames)) : json::Value()},
                    {"legacy_dispatch", json::Value(legacy)},
                    {"profile", json::Value(effect.profile())}})},
        {"audio", json::Value(json::Object{{"block_frames", json::Value(audio.blockFrames)},
                                           {"callback_count", json::Value(callbacks)},
                                           {"channels", json::Value(audio.channels)},
                                           {"dispatch_count", json::Value(dispatches)},
                                           {"format", json::Value(kFormat)},
                                           {"frames", json::Value(frameCount)},
                                           {"sample_rate", json::Value(audio.sampleRate)}})},
        {"controls", json::Value(json::Object{{"file_count_applied", json::Value(audio.files.size())},
                                              {"knob_count_applied", json::Value(audio.knobs.size())},
                                              {"switch_count_applied", json::Value(audio.switches.size())},
                                              {"stomp", json::Value(audio.stomp)}})},
        {"effect", effectObject(inv)},
        {"operation", json::Value("process")},
        {"output", json::Value(json::Object{
                       {"path", json::Value(inv.outputPath)},
                       {"statistics", json::Value(json::Object{{"elapsed_ms", json::Value(elapsedMs)},
                                                               {"finite", json::Value(true)},
                                                               {"peak_absolute", json::Value(peak)},
                                                               {"rms", json::Value(rms)}})}})},
        {"schema_version", json::Value(1)},
        {"status", json::Value("ok")}});
}

}  // namespace

json::Value run(const Invocation& inv, const DiagnosticSink& sink, int resultFd) {
    if (inv.operation == "stream") return streamAudio(inv, sink, resultFd);
    LoadedEffect effect(inv.effectPath, sink);
    if (inv.operation == "inspect") {
        json::Value abi = effect.inspect(inv.probe);
        json::Value result(json::Object{{"abi", std::move(abi)},
                                        {"effect", effectObject(inv)},
                                        {"operation", json::Value("inspect")},
                                        {"schema_version", json::Value(1)},
                                        {"status", json::Value("ok")}});
        sink.emit("info", "inspect", "inspection_complete", "effect inspection completed");
        return result;
    }
    return processAudio(inv, sink, effect);
}

}  // namespace orvex::host
