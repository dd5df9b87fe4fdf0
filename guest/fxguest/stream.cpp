// The stream operation: one effect, an open-ended series of mono blocks from a peer.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

#include "effect_timer.hpp"
#include "loaded_effect.hpp"
#include "output.hpp"
#include "run.hpp"
#include "stream_frames.hpp"

namespace orvex::host {
namespace {

using namespace orvex::stream;

constexpr std::uint64_t kU64Max = ~std::uint64_t{0};
const char kArmFailure[] = "cannot arm effect timeout: ";

std::string decimal(std::uint64_t value) { return std::to_string(static_cast<unsigned long long>(value)); }

std::uint64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

enum class ReadResult { Complete, EndOfInput };

ReadResult readExact(int fd, unsigned char* buffer, std::size_t count, const char* label) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, buffer + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(ExitCode::Io, "stream_read_failed",
                 std::string("cannot read stream ") + label + ": " + std::strerror(errno));
        }
        if (n == 0) {
            if (got == 0) return ReadResult::EndOfInput;
            fail(ExitCode::Io, "truncated_stream_frame", std::string("stream ended in the middle of a ") + label,
                 {{"expected_bytes", json::Value(static_cast<std::uint64_t>(count))},
                  {"received_bytes", json::Value(static_cast<std::uint64_t>(got))}});
        }
        got += static_cast<std::size_t>(n);
    }
    return ReadResult::Complete;
}

// All state of one stream; the buffers are allocated once, before the first block.
struct StreamState {
    int inputFd = -1;
    int outputFd = -1;
    std::uint64_t responseMessageId = 1;
    std::uint64_t expectedSequence = 1;
    std::uint64_t previousMessageId = 0;
    std::uint64_t streamSessionId = 0;
    std::uint64_t streamInstanceId = 0;
    std::uint64_t expectedPosition = 0;
    bool bypass = false;
    std::uint32_t blocks = 0;
    std::uint32_t frames = 0;
    std::uint32_t events = 0;
    std::uint32_t dispatches = 0;
    // Identity of the last header that passed the magic, version and size checks.
    std::uint64_t lastSessionId = 0;
    std::uint64_t lastMessageId = 0;
    std::uint64_t lastSequence = 0;

    unsigned char header[kHeaderBytes];
    unsigned char payload[kMaximumPayloadBytes];
    unsigned char reply[kHeaderBytes + kResultMaximumBytes];
    ProcessBlock block;
};

std::uint64_t takeStreamMessageId(StreamState& s) {
    if (s.responseMessageId == kU64Max) {
        fail(ExitCode::Internal, "stream_message_id_exhausted", "stream response message IDs are exhausted");
    }
    return s.responseMessageId++;
}

void writeStreamStatus(int fd, const json::Value& status, const Envelope& identity) {
    const std::string text = json::stringify(status);
    if (text.size() > kMaximumPayloadBytes) {
        fail(ExitCode::Internal, "stream_response_too_large", "stream response exceeds the payload limit");
    }
    Envelope e = identity;
    e.type = kTypeStreamStatus;
    e.payload_bytes = static_cast<std::uint32_t>(text.size());
    unsigned char header[kHeaderBytes];
    writeHeader(header, e);
    writeAll(fd, header, sizeof header);
    writeAll(fd, text.data(), text.size());
}

json::Object statusBase(const char* status) {
    return json::Object{{"schema_version", json::Value(1)},
                        {"operation", json::Value("stream")},
                        {"status", json::Value(status)}};
}

json::Value finalResult(const StreamState& s, const char* reason) {
    return json::Value(json::Object{{"schema_version", json::Value(1)},
                                    {"operation", json::Value("stream")},
                                    {"status", json::Value("ok")},
                                    {"reason", json::Value(reason)},
                                    {"blocks", json::Value(s.blocks)},
                                    {"frames", json::Value(s.frames)},
                                    {"events", json::Value(s.events)},
                                    {"dispatches", json::Value(s.dispatches)}});
}

void checkHeader(StreamState& s, const RawHeader& h) {
    const Envelope& e = h.envelope;
    if (std::memcmp(h.magic, "KOVA", 4) != 0) {
        fail(ExitCode::InvalidInput, "invalid_stream_magic", "stream frame magic must be KOVA");
    }
    if (h.major != 1 || h.minor != 0) {
        fail(ExitCode::InvalidInput, "unsupported_stream_version", "unsupported stream protocol version",
             {{"major", json::Value(static_cast<int>(h.major))}, {"minor", json::Value(static_cast<int>(h.minor))}});
    }
    if (h.header_bytes != kHeaderBytes) {
        fail(ExitCode::InvalidInput, "invalid_stream_header_size", "stream header_bytes must be 48");
    }
    s.lastSessionId = e.session_id;
    s.lastMessageId = e.message_id;
    s.lastSequence = e.sequence;
    if (e.payload_bytes > kMaximumPayloadBytes) {
        fail(ExitCode::InvalidInput, "stream_payload_too_large", "stream payload exceeds the global limit",
             {{"maximum_bytes", json::Value(kMaximumPayloadBytes)}, {"actual_bytes", json::Value(e.payload_bytes)}});
    }
    if (e.flags != kFlagRequest) {
        fail(ExitCode::InvalidInput, "invalid_stream_flags", "guest stream accepts request frames only",
             {{"flags", json::Value(static_cast<int>(e.flags))}});
    }
    if (e.session_id == 0 || e.message_id == 0 || e.correlation_id != 0) {
        fail(ExitCode::InvalidInput, "invalid_stream_identity",
             "requests require non-zero session/message IDs and zero correlation ID");
    }
    if (e.message_id <= s.previousMessageId) {
        fail(ExitCode::InvalidInput, "nonmonotonic_stream_message_id", "request message IDs must be strictly increasing",
             {{"previous", json::Value(decimal(s.previousMessageId))}, {"actual", json::Value(decimal(e.message_id))}});
    }
    if (e.sequence != s.expectedSequence) {
        fail(ExitCode::InvalidInput, "nonmonotonic_stream_sequence",
             "request sequence must start at 1 and remain contiguous",
             {{"expected", json::Value(decimal(s.expectedSequence))}, {"actual", json::Value(decimal(e.sequence))}});
    }
    if (e.sequence == kU64Max) fail(ExitCode::InvalidInput, "stream_sequence_exhausted", "request sequence is exhausted");
    if (s.streamSessionId != 0 && e.session_id != s.streamSessionId) {
        fail(ExitCode::InvalidInput, "stream_session_changed", "session_id changed during a stream");
    }
}

// Runs the frames [from, to) of the block through the effect, or leaves them as they came
// while bypassed. Real-time: no allocation.
void runSegment(StreamState& s, LoadedEffect& effect, std::uint32_t from, std::uint32_t to, std::uint32_t& bypassed,
                std::uint32_t& dispatches) {
    if (to <= from) return;
    if (s.bypass) {
        bypassed += to - from;
        return;
    }
    const std::uint32_t chunk = effect.dispatchChunk(to - from);
    for (std::uint32_t pos = from; pos < to;) {
        const std::uint32_t n = std::min(chunk, to - pos);
        effect.process(s.block.samples + pos, n);
        ++dispatches;
        pos += n;
    }
}

// Runs one control call of the effect; what it throws becomes "effect_control_exception"
// with the fields that `fields` builds (only on failure).
template <typename Call, typename Fields>
void controlCall(const char* operation, Fields fields, Call call) {
    try {
        call();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        fail(ExitCode::EffectFailure, "effect_control_exception",
             std::string(operation) + " threw an exception: " + e.what(), fields());
    } catch (...) {
        fail(ExitCode::EffectFailure, "effect_control_exception",
             std::string(operation) + " threw a non-standard exception", fields());
    }
}

void applyEvent(StreamState& s, dsp& instance, const ControlEvent& event) {
    const int index = event.index;
    switch (static_cast<EventKind>(event.kind)) {
        case EventKind::Knob: {
            float value;
            std::memcpy(&value, &event.value, sizeof value);
            controlCall(
                "setKnob",
                [&] { return json::Object{{"kind", json::Value("knob")}, {"index", json::Value(index)}}; },
                [&] { instance.setKnob(index, value); });
            break;
        }
        case EventKind::Switch:
            controlCall(
                "setSwitch",
                [&] { return json::Object{{"kind", json::Value("switch")}, {"index", json::Value(index)}}; },
                [&] { instance.setSwitch(index, static_cast<dsp::SWITCH_STATE>(event.value)); });
            break;
        case EventKind::Stomp:
            controlCall(
                "setStompSwitch", [] { return json::Object{{"kind", json::Value("stomp")}}; },
                [&] { instance.setStompSwitch(static_cast<dsp::SWITCH_STATE>(event.value)); });
            break;
        case EventKind::Bypass:
            s.bypass = event.value != 0;
            break;
        default:
            fail(ExitCode::Internal, "unvalidated_stream_event", "stream event reached dispatch without validation");
    }
}

void handleProcess(StreamState& s, LoadedEffect& effect, dsp& instance, const Invocation& inv, const Envelope& request) {
    decodeProcess(request, s.payload, inv.audio.blockFrames, s.block);
    ProcessBlock& b = s.block;
    if (s.streamInstanceId != 0 && b.instance_id != s.streamInstanceId) {
        fail(ExitCode::InvalidInput, "stream_instance_changed", "instance_id changed during a stream");
    }
    if (b.sample_position != s.expectedPosition) {
        fail(ExitCode::InvalidInput, "noncontiguous_sample_position",
             "PROCESS sample positions must form one contiguous timeline",
             {{"expected", json::Value(decimal(s.expectedPosition))}, {"actual", json::Value(decimal(b.sample_position))}});
    }
    if (kU64Max - s.expectedPosition < b.frames) {
        fail(ExitCode::InvalidInput, "sample_position_exhausted", "PROCESS sample timeline is exhausted");
    }

    const std::uint64_t start = monotonicNs();
    std::uint32_t bypassed = 0;
    std::uint32_t dispatches = 0;
    {
        EffectTimer timer(inv.timeoutMs, kArmFailure);
        std::uint32_t pos = 0;
        for (std::uint32_t i = 0; i < b.event_count;) {
            const std::uint32_t offset = b.events[i].offset;
            runSegment(s, effect, pos, offset, bypassed, dispatches);
            pos = offset;
            for (; i < b.event_count && b.events[i].offset == offset; ++i) applyEvent(s, instance, b.events[i]);
        }
        runSegment(s, effect, pos, b.frames, bypassed, dispatches);
    }
    const std::uint64_t end = monotonicNs();
    const std::uint64_t elapsed = end >= start ? end - start : 0;

    const std::uint64_t replyId = takeStreamMessageId(s);
    for (std::uint32_t i = 0; i < b.frames; ++i) {
        if (!std::isfinite(b.samples[i])) {
            fail(ExitCode::EffectFailure, "nonfinite_output", "effect emitted NaN or infinity", {{"frame", json::Value(i)}});
        }
    }
    const std::uint32_t resultBytes = kProcessFixedBytes + 4u * b.frames;
    unsigned char* payload = s.reply + kHeaderBytes;
    std::memset(payload, 0, kProcessFixedBytes);
    storeU64(payload + 0, b.instance_id);
    storeU64(payload + 8, b.sample_position);
    storeU64(payload + 16, end);
    storeU16(payload + 24, b.frames);
    payload[26] = b.channels;
    payload[27] = b.format;
    payload[28] = bypassed == b.frames ? 1 : 0;
    storeU32(payload + 32, 4u * b.frames);
    storeU32(payload + 36, elapsed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(elapsed));
    for (std::uint32_t i = 0; i < b.frames; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &b.samples[i], sizeof bits);
        storeU32(payload + kProcessFixedBytes + 4 * i, bits);
    }
    Envelope reply;
    reply.type = kTypeProcessResult;
    reply.flags = kFlagResponse;
    reply.payload_bytes = resultBytes;
    reply.session_id = request.session_id;
    reply.message_id = replyId;
    reply.correlation_id = request.message_id;
    reply.sequence = request.sequence;
    writeHeader(s.reply, reply);
    writeAll(s.outputFd, s.reply, kHeaderBytes + resultBytes);

    s.dispatches += dispatches;
    s.expectedSequence += 1;
    s.streamInstanceId = b.instance_id;
    s.previousMessageId = request.message_id;
    s.streamSessionId = request.session_id;
    s.events += b.event_count;
    s.frames += b.frames;
    s.expectedPosition += b.frames;
    s.blocks = static_cast<std::uint32_t>(s.expectedSequence - 1);
}

json::Value serve(StreamState& s, const Invocation& inv, const DiagnosticSink& sink) {
    std::unique_ptr<LoadedEffect> effect;
    {
        EffectTimer timer(inv.timeoutMs, kArmFailure);
        effect = std::make_unique<LoadedEffect>(inv.effectPath, sink);
        effect->createAndInitialize(inv.audio);
    }
    dsp& instance = effect->effectObject();
    {
        json::Object ready = statusBase("ready");
        ready["protocol"] = json::Value(json::Object{{"magic", json::Value("KOVA")},
                                                     {"major", json::Value(1)},
                                                     {"minor", json::Value(0)},
                                                     {"maximum_block_frames", json::Value(kProtocolMaximumFrames)},
                                                     {"maximum_events", json::Value(kMaximumEvents)}});
        ready["abi"] = json::Value(json::Object{{"profile", json::Value(effect->profile())},
                                                {"dsp_version", json::Value(effect->version())},
                                                {"legacy_dispatch", json::Value(effect->isLegacyDispatch())}});
        Envelope identity;
        identity.flags = kFlagEvent;
        identity.message_id = takeStreamMessageId(s);
        writeStreamStatus(s.outputFd, json::Value(std::move(ready)), identity);
    }

    for (;;) {
        if (readExact(s.inputFd, s.header, kHeaderBytes, "header") == ReadResult::EndOfInput) {
            json::Object eof = statusBase("eof");
            eof["blocks"] = json::Value(s.blocks);
            eof["frames"] = json::Value(s.frames);
            Envelope identity;
            identity.flags = kFlagEvent;
            identity.message_id = takeStreamMessageId(s);
            identity.session_id = s.streamSessionId;
            identity.sequence = s.expectedSequence - 1;
            writeStreamStatus(s.outputFd, json::Value(std::move(eof)), identity);
            sink.emit("info", "stream", "stream_eof", "stream input closed cleanly",
                      {{"blocks", json::Value(s.blocks)}, {"frames", json::Value(s.frames)}});
            return finalResult(s, "eof");
        }
        const RawHeader header = readHeader(s.header);
        checkHeader(s, header);
        const Envelope& request = header.envelope;
        if (request.type == kTypeStop) {
            if (request.payload_bytes != 0) {
                fail(ExitCode::InvalidInput, "invalid_stop_payload", "guest STOP payload must be empty");
            }
            json::Object stopped = statusBase("stopped");
            stopped["blocks"] = json::Value(s.blocks);
            stopped["frames"] = json::Value(s.frames);
            Envelope identity;
            identity.flags = kFlagResponse;
            identity.message_id = takeStreamMessageId(s);
            identity.session_id = request.session_id;
            identity.correlation_id = request.message_id;
            identity.sequence = request.sequence;
            writeStreamStatus(s.outputFd, json::Value(std::move(stopped)), identity);
            sink.emit("info", "stream", "stream_stopped", "stream stopped by peer",
                      {{"blocks", json::Value(s.blocks)}, {"frames", json::Value(s.frames)}});
            return finalResult(s, "stopped");
        }
        if (request.type == kTypeProcess) {
            if (request.payload_bytes < kProcessMinimumPayload || request.payload_bytes > kProcessMaximumPayload) {
                fail(ExitCode::InvalidInput, "invalid_process_payload_size",
                     "PROCESS payload is outside the bounded size range");
            }
            if (readExact(s.inputFd, s.payload, request.payload_bytes, "payload") == ReadResult::EndOfInput) {
                fail(ExitCode::Io, "truncated_stream_frame", "stream ended before a PROCESS payload");
            }
            handleProcess(s, *effect, instance, inv, request);
            continue;
        }
        fail(ExitCode::InvalidInput, "unknown_stream_frame_type", "unsupported guest stream frame type",
             {{"type", json::Value(static_cast<int>(request.type))}});
    }
}

}  // namespace

json::Value streamAudio(const Invocation& inv, const DiagnosticSink& sink, int resultFd) {
    auto state = std::make_unique<StreamState>();
    StreamState& s = *state;
    s.inputFd = inv.streamInputFd;
    s.outputFd = inv.streamOutputFd >= 0 && inv.streamOutputFd != 1 ? inv.streamOutputFd : resultFd;
    requireOpenDescriptor(s.inputFd, "--stream-input-fd");
    requireOpenDescriptor(s.outputFd, "--stream-output-fd");
    if (s.inputFd == s.outputFd) {
        fail(ExitCode::Usage, "stream_descriptor_collision", "stream input and output descriptors must differ",
             {{"fd", json::Value(s.outputFd)}});
    }
    s.bypass = inv.audio.bypassSpecified && inv.audio.bypass;

    // Any failure from here on is reported in one last status frame before it propagates.
    auto sendFailure = [&s](const json::Value& status) {
        disarmEffectTimer();
        Envelope identity;
        identity.flags = kFlagEvent;
        identity.message_id = s.responseMessageId;
        identity.session_id = s.lastSessionId;
        identity.correlation_id = s.lastMessageId;
        identity.sequence = s.lastSequence;
        try {
            writeStreamStatus(s.outputFd, status, identity);
        } catch (...) {
            // The peer may be gone; the error itself still reaches the entry point.
        }
    };
    try {
        return serve(s, inv, sink);
    } catch (const Error& error) {
        sendFailure(errorResult("stream", error));
        throw;
    } catch (...) {
        sendFailure(internalErrorResult("stream", "unhandled stream exception"));
        throw;
    }
}

}  // namespace orvex::host
