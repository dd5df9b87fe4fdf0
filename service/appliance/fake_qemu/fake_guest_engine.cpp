/*
 * Serves one client over a connected socket, answering length-prefixed binary frames as a scripted
 * engine that can be told to fail in chosen ways. serve() builds a Connection for the call, and
 * its run() loop reads a frame, handles the handshake or picks a fault, then passes the request to
 * a handler that sends the answer. Handlers build on each other's state: a committed upload makes
 * an effect known, creating an instance needs that effect, and audio blocks and control changes
 * need the instance. That state lives and dies with the Connection, while the transcript belongs
 * to the engine, grows across connections and is guarded by its mutex.
 */
#include "fake_guest_engine.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "catalog/sha256.hpp"
#include "json/json.hpp"
#include "protocol/little_endian.hpp"

namespace orvex::appliance::fake {
namespace {

namespace le = orvex::engine::protocol::le;
using orvex::json::Value;

// Fills the text from the right, lowest four bits first, so short values keep their leading zeros:
// 0x100 becomes "0000000000000100". Ids in the JSON bodies use this form.
std::string hex16(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return text;
}

// Reverses hex16(). Wrong length, uppercase digits or any other character give 0, which callers
// need not check for: upload and instance ids count up from nonzero starts, so the lookup for 0
// simply finds nothing.
std::uint64_t parse_hex16(const std::string& text) {
    if (text.size() != 16) return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) return 0;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// A stream socket may deliver a frame in pieces, so this loops until size bytes are in. End of
// stream and errors both give false, even halfway through a frame; a size of 0 succeeds without
// touching the socket, which is how an empty payload passes.
bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::recv(fd, out + done, size - done, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an ordinary error return; without it
        // SIGPIPE could end the whole process. A short send just advances done and loops.
        const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

std::uint64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The added 1 keeps the stamp nonzero even if the clock reads zero: 2 s and 5 ns give
    // 2000000006.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec) + 1;
}

// State of one created effect. The revision starts at 1 because create() reports stateRevision 1,
// and set_controls() compares the client's expected revision with it.
struct Instance {
    float gain = 0.5f;
    bool bypass = false;
    std::uint64_t revision = 1;
    std::uint16_t channels = 1;
};

// An upload in progress: kind, sha256 and size are what the client declared at the start, bytes is
// what has arrived. The length of bytes doubles as the next offset blob_chunk() accepts.
struct Upload {
    std::string kind;
    std::string sha256;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
};

// Holds references to the behaviour, mutex and transcript, so their owner must outlive it. The
// descriptor is borrowed from the caller.
class Connection {
public:
    Connection(const Behaviour& behaviour, int fd, std::mutex& mutex, std::vector<ReceivedFrame>& transcript)
        : b_(behaviour), fd_(fd), mutex_(mutex), transcript_(transcript) {}

    // The result tells how the connection ended, not whether it went well: false is reserved for
    // the deliberate drop_link fault, and a closed peer, a bad frame or a refused handshake all
    // give true.
    bool run() {
        for (;;) {
            ReceivedFrame request;
            if (!receive(request)) return true;
            if (request.type == 1) {
                if (!hello(request)) return true;
                continue;
            }
            // Anything sent before a successful handshake ends the connection without an answer.
            if (!greeted_) return true;
            // Compared before counting, and handshake frames do not reach this point. With
            // fault_after = 2 the requests numbered 0 and 1 are served normally, and the third and
            // all later ones are faulty.
            const bool faulty = served_ >= b_.fault_after;
            ++served_;
            if (faulty && b_.fault == Fault::drop_link) return false;
            if (faulty && b_.fault == Fault::slow_reply) {
                // poll() only waits and consumes nothing, so whatever woke it is still there for
                // the next receive(). The delayed request is then dispatched and answered as
                // usual.
                pollfd entry{fd_, POLLIN, 0};
                // Returns early when the client closes the link (or sends more).
                (void)::poll(&entry, 1, static_cast<int>(b_.slow_reply_ms));
            }
            if (faulty && b_.fault == Fault::fault_events) {
                // The events use correlation 0 because they answer no request, and their instance
                // id is a fixed value, not one from instances_. The request itself is still
                // answered after them.
                for (int i = 0; i < 2; ++i) {
                    const std::string body = R"({"type":"instanceFault","instanceId":")" + hex16(0xfeedull) +
                                             R"(","code":"INSTANCE_FAULTED","message":"effect crashed","lastSequence":0})";
                    if (!send(768, 4, 0, 0, body)) return true;
                }
            }
            // Carries the decision to send(), which cannot see the local variable and needs it for
            // the wrong_sequence fault.
            faulty_ = faulty;
            // The request is not dispatched, so a refused create or control change leaves no trace
            // in the connection's state.
            if (faulty && b_.fault == Fault::error_reply) {
                if (!error(request, "INTERNAL_ERROR", "guest engine failure")) return true;
                continue;
            }
            if (!dispatch(request)) return true;
        }
    }

private:
    // Reads the 48-byte little-endian header at the offsets send() writes, then the payload. False
    // means the stream can no longer be followed, and run() stops without replying.
    bool receive(ReceivedFrame& frame) {
        std::uint8_t header[48];
        if (!read_exact(fd_, header, sizeof header)) return false;
        if (std::memcmp(header, "KOVA", 4) != 0) return false;
        frame.type = le::get16(header + 8);
        frame.flags = le::get16(header + 10);
        const std::uint32_t size = le::get32(header + 12);
        frame.session_id = le::get64(header + 16);
        frame.message_id = le::get64(header + 24);
        frame.sequence = le::get64(header + 40);
        // Checked before the resize, so a size taken from the wire cannot force a larger
        // allocation. 65536 is still accepted, 65537 ends the connection.
        if (size > 65536) return false;
        frame.payload.resize(size);
        if (!read_exact(fd_, frame.payload.data(), size)) return false;
        // Recorded once the frame is complete but before it is handled, so refused handshakes and
        // requests that meet a fault show up in the transcript too. The lock covers just the
        // append and is not held while waiting on the socket.
        std::lock_guard lock(mutex_);
        transcript_.push_back(frame);
        return true;
    }

    // Builds header and payload in one buffer and writes it. Each frame, events and errors
    // included, takes a fresh message id from next_id_; correlation is the id of the request being
    // answered, or 0 for an event.
    bool send(std::uint16_t type, std::uint16_t flags, std::uint64_t correlation, std::uint64_t sequence,
              const std::vector<std::uint8_t>& payload, std::uint64_t session) {
        std::uint64_t id = next_id_++;
        // Flags value 2 marks replies, so events (4) are left alone. Audio replies 513 and 515 get
        // their sequence raised by one; other replies reuse the previous id. If the last frame
        // carried id 5, the next control reply draws 6 but goes out as 5, and since last_id_ stays
        // 5, so does the one after it.
        if (faulty_ && b_.fault == Fault::wrong_sequence && flags == 2) {
            if (type == 513 || type == 515) {
                sequence += 1;
            } else {
                id = last_id_;
            }
        }
        last_id_ = id;
        std::vector<std::uint8_t> bytes(48 + payload.size());
        std::memcpy(bytes.data(), "KOVA", 4);
        bytes[4] = 1;
        bytes[5] = 0;
        le::put16(bytes.data() + 6, 48);
        le::put16(bytes.data() + 8, type);
        le::put16(bytes.data() + 10, flags);
        le::put32(bytes.data() + 12, static_cast<std::uint32_t>(payload.size()));
        le::put64(bytes.data() + 16, session);
        le::put64(bytes.data() + 24, id);
        le::put64(bytes.data() + 32, correlation);
        le::put64(bytes.data() + 40, sequence);
        std::memcpy(bytes.data() + 48, payload.data(), payload.size());
        return write_all(fd_, bytes);
    }

    // Text form for frames within the session. The handshake refusal calls the other overload
    // directly because it needs session id 0.
    bool send(std::uint16_t type, std::uint16_t flags, std::uint64_t correlation, std::uint64_t sequence,
              const std::string& text) {
        return send(type, flags, correlation, sequence, std::vector<std::uint8_t>(text.begin(), text.end()),
                    b_.session_id);
    }

    // A reply's type is the request's type plus one, for example 288 answered by 289. The hook
    // runs before the header is built, so the length field matches the rewritten text. The
    // handshake answer and error() do not pass through here, so the hook does not see them.
    bool reply(const ReceivedFrame& request, std::string text) {
        const auto type = static_cast<std::uint16_t>(request.type + 1);
        if (b_.tamper_json) b_.tamper_json(type, text);
        return send(type, 2, request.message_id, 0, text);
    }

    // Unlike the JSON replies, which carry sequence 0, audio replies echo the request's sequence
    // so the client can match blocks.
    bool reply_binary(const ReceivedFrame& request, std::vector<std::uint8_t> payload) {
        const auto type = static_cast<std::uint16_t>(request.type + 1);
        if (b_.tamper_binary) b_.tamper_binary(type, payload);
        return send(type, 2, request.message_id, request.sequence, payload, b_.session_id);
    }

    // Code and message are pasted into the JSON unescaped, so they must contain no quotes or
    // backslashes. Handlers return this result directly: true means the error was sent and the
    // connection goes on, not that the request succeeded.
    bool error(const ReceivedFrame& request, const std::string& code, const std::string& message) {
        return send(3, 2, request.message_id, 0,
                    R"({"type":"error","code":")" + code + R"(","message":")" + message +
                        R"(","fatal":false,"retryable":false})");
    }

    // A false result ends the connection. The two handshake faults are tested here against
    // b_.fault directly, so fault_after does not delay them.
    bool hello(const ReceivedFrame& request) {
        Value body;
        try {
            body = orvex::json::parse(request.text(), 16);
        } catch (const std::exception&) {
            return false;
        }
        const auto& members = body.asObject();
        // The refusal is sent with session id 0, since no session has been granted, and the
        // connection ends whether or not the send worked.
        if (b_.fault == Fault::auth_error || members.at("authToken").asString() != b_.boot_token) {
            const std::string text =
                R"({"type":"error","code":"AUTH_FAILED","message":"boot token refused","fatal":true,"retryable":false})";
            (void)send(3, 2, request.message_id, 0, std::vector<std::uint8_t>(text.begin(), text.end()), 0);
            return false;
        }
        std::string capabilities = R"("engine.kova1","blob.sha256","effect.armv7.veltrix","audio.f32le.interleaved",)"
                                   R"("latency.fixed","worker.disposable")";
        if (b_.paired_mono) capabilities += R"(,"audio.paired-mono")";
        for (const auto& entry : members.at("requestedCapabilities").asArray()) {
            // rfind with position 0 is a prefix test: each requested entry starting with "abi." is
            // granted by echoing it back.
            if (entry.asString().rfind("abi.", 0) == 0) capabilities += ",\"" + entry.asString() + "\"";
            // Remembers the profile for create() to use when the client asks for "auto". If
            // several known ones are requested, the last in the array wins.
            if (entry.asString() == "abi.direct_cpp_v2") requested_abi_ = "direct_cpp_v2";
            if (entry.asString() == "abi.direct_cpp_legacy") requested_abi_ = "direct_cpp_legacy";
            if (entry.asString() == "abi.faust_adaptor") requested_abi_ = "faust_adaptor";
        }
        // Only the hash is falsified; the rest of the answer is well formed and the session opens,
        // so it is up to the client to notice the mismatch.
        const std::string runtime =
            b_.fault == Fault::bad_handshake ? std::string(64, 'e') : b_.runtime_content_sha256;
        // The limits come from the behaviour settings, so a test can announce others. The sample
        // rate of 44100 and latency of 256 are repeated in create()'s reply and must stay equal
        // there.
        const std::string text =
            R"({"type":"helloAck","selectedProtocol":{"major":1,"minor":0},"sessionId":")" + hex16(b_.session_id) +
            R"(","server":{"name":"fake-guest-engine","version":"1.0.0","runtimeImageSha256":")" + runtime +
            R"(","armHostSha256":")" + b_.arm_host_sha256 + R"("},"capabilities":[)" + capabilities +
            R"(],"limits":{"maxControlPayloadBytes":)" + std::to_string(b_.max_control_payload_bytes) +
            R"(,"maxProcessPayloadBytes":)" + std::to_string(b_.max_process_payload_bytes) + R"(,"maxBlockFrames":)" +
            std::to_string(b_.max_block_frames) + R"(,"maxEventsPerBlock":)" + std::to_string(b_.max_events_per_block) +
            R"(,"maxInstances":)" + std::to_string(b_.max_instances) + R"(,"maxInFlightPerInstance":)" +
            std::to_string(b_.max_in_flight) + R"(,"maxActiveUploads":4,"maxSessionBlobBytes":)" +
            std::to_string(b_.max_session_blob_bytes) + R"(},"audio":{"sampleRate":44100,"maxChannels":1,)" +
            R"("maxBlockFrames":)" + std::to_string(b_.max_block_frames) +
            R"(,"pipelineLatencySamples":256,"live":true,"monotonicClock":"guest-monotonic-nanoseconds"}})";
        // Opens the gate in run() for every other request type.
        greeted_ = true;
        return send(2, 2, request.message_id, 0, text);
    }

    // Returns whether the connection may continue. An unknown type is answered with an error and
    // the link stays up.
    bool dispatch(const ReceivedFrame& request) {
        switch (request.type) {
            case 4: return ping(request);
            case 288: return blob_begin(request);
            case 290: return blob_chunk(request);
            case 292: return blob_commit(request);
            case 256: return create(request);
            case 258: return destroy(request);
            case 272: return set_controls(request);
            case 512: return process(request);
            case 514: return process_pair(request);
            default: return error(request, "UNSUPPORTED_MESSAGE", "message type is not served");
        }
    }

    // Turns a parse exception into an empty result, so handlers can answer PROTOCOL_MALFORMED and
    // keep the connection, where the handshake ends it for the same mistake.
    static std::optional<Value> json_of(const ReceivedFrame& request) {
        try {
            return orvex::json::parse(request.text(), 16);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    bool ping(const ReceivedFrame& request) {
        const auto body = json_of(request);
        if (!body) return error(request, "PROTOCOL_MALFORMED", "bad ping");
        return reply(request, R"({"type":"pong","nonce":")" + body->asObject().at("nonce").asString() + "\"}");
    }

    bool blob_begin(const ReceivedFrame& request) {
        const auto body = json_of(request);
        if (!body) return error(request, "PROTOCOL_MALFORMED", "bad blobBegin");
        const auto& m = body->asObject();
        Upload upload;
        upload.kind = m.at("kind").asString();
        upload.sha256 = m.at("sha256").asString();
        upload.size = static_cast<std::uint64_t>(m.at("sizeBytes").asNumber());
        const std::uint64_t id = next_upload_++;
        // The upload is moved into the map here, so the reply reads its size back from there.
        // Nothing is allocated for the declared size; bytes grows as chunks arrive.
        uploads_[id] = std::move(upload);
        return reply(request, R"({"type":"blobBeginResult","uploadId":")" + hex16(id) +
                                  R"(","nextOffset":0,"reservedBytes":)" + std::to_string(uploads_[id].size) + "}");
    }

    bool blob_chunk(const ReceivedFrame& request) {
        // A chunk is binary: upload id at 0, offset at 8, a 16-bit length at 16, data from byte
        // 24. The size test must come before these reads.
        if (request.payload.size() < 24) return error(request, "PROTOCOL_MALFORMED", "short chunk");
        const std::uint64_t id = le::get64(request.payload.data());
        const std::uint64_t offset = le::get64(request.payload.data() + 8);
        const std::uint16_t length = le::get16(request.payload.data() + 16);
        const auto found = uploads_.find(id);
        if (found == uploads_.end()) return error(request, "UPLOAD_NOT_FOUND", "unknown upload");
        // Chunks must arrive in order without gaps or repeats. After a first chunk of 1000 bytes
        // only offset 1000 is accepted; sending offset 0 again gives UPLOAD_STATE and leaves the
        // upload as it was. The last test keeps the total within the declared size.
        if (offset != found->second.bytes.size() || request.payload.size() != 24u + length ||
            offset + length > found->second.size) {
            return error(request, "UPLOAD_STATE", "chunk out of order");
        }
        found->second.bytes.insert(found->second.bytes.end(), request.payload.begin() + 24, request.payload.end());
        return reply(request, R"({"type":"blobChunkResult","uploadId":")" + hex16(id) + R"(","nextOffset":)" +
                                  std::to_string(offset + length) + "}");
    }

    bool blob_commit(const ReceivedFrame& request) {
        const auto body = json_of(request);
        if (!body) return error(request, "PROTOCOL_MALFORMED", "bad blobCommit");
        const std::uint64_t id = parse_hex16(body->asObject().at("uploadId").asString());
        const auto found = uploads_.find(id);
        if (found == uploads_.end()) return error(request, "UPLOAD_NOT_FOUND", "unknown upload");
        // Taken out of the map before it is verified, so a failed commit also ends the upload and
        // the client has to begin again under a new id.
        Upload upload = std::move(found->second);
        uploads_.erase(found);
        const std::string digest = detail::hex_lower(detail::sha256_bytes(std::span<const std::uint8_t>(upload.bytes)));
        if (upload.bytes.size() != upload.size || digest != upload.sha256) {
            return error(request, "HASH_MISMATCH", "uploaded bytes do not match");
        }
        // Only "kind:digest" is kept, and the bytes are released on return. insert() reports false
        // when the key was already there, which is what marks a repeated upload as deduplicated.
        const bool deduplicated = !blobs_.insert(upload.kind + ":" + digest).second;
        return reply(request, R"({"type":"blobCommitResult","uploadId":")" + hex16(id) + R"(","blob":{"kind":")" +
                                  upload.kind + R"(","sha256":")" + digest + R"(","sizeBytes":)" +
                                  std::to_string(upload.size) + R"(},"deduplicated":)" +
                                  (deduplicated ? "true" : "false") + "}");
    }

    bool create(const ReceivedFrame& request) {
        const auto body = json_of(request);
        if (!body) return error(request, "PROTOCOL_MALFORMED", "bad createInstance");
        const auto& m = body->asObject();
        const auto& effect = m.at("effect").asObject();
        const std::string sha = effect.at("sha256").asString();
        // The key must be built exactly as blob_commit() builds it, so the effect has to have been
        // committed on this connection with kind "effect".
        if (!blobs_.contains("effect:" + sha)) return error(request, "BLOB_NOT_FOUND", "effect blob is unknown");
        // Counts live instances: with a limit of 16 the 17th is refused until one is destroyed.
        if (instances_.size() >= b_.max_instances) return error(request, "RESOURCE_LIMIT", "too many instances");
        Instance instance;
        // The configured gain is a default. Knob 0 in the initial state overrides it, the last
        // such entry winning, and other knobs have no effect.
        instance.gain = b_.gain;
        const auto& state = m.at("initialState").asObject();
        for (const auto& knob : state.at("knobs").asArray()) {
            if (knob.asObject().at("index").asNumber() == 0) {
                instance.gain = static_cast<float>(knob.asObject().at("value").asNumber());
            }
        }
        instance.bypass = state.at("bypass").asBool();
        const auto& audio = m.at("audio").asObject();
        instance.channels = static_cast<std::uint16_t>(audio.at("channels").asNumber());
        std::string abi = m.at("abiProfile").asString();
        // "auto" resolves to the profile remembered from the handshake, or direct_cpp_v2 if none
        // was requested. An explicit profile is reported back as given.
        if (abi == "auto") abi = requested_abi_.empty() ? "direct_cpp_v2" : requested_abi_;
        const std::uint64_t id = next_instance_++;
        instances_[id] = instance;
        return reply(request, R"({"type":"createResult","instanceId":")" + hex16(id) + R"(","effectSha256":")" + sha +
                                  R"(","compatibilityProfile":"veltrix-v4-armhf","abiProfile":")" + abi +
                                  R"(","stateRevision":1,"audio":{"sampleRate":44100,"channels":)" +
                                  std::to_string(instance.channels) + R"(,"maxBlockFrames":)" +
                                  std::to_string(static_cast<std::uint64_t>(audio.at("maxBlockFrames").asNumber())) +
                                  R"(},"pipelineLatencySamples":256})");
    }

    bool destroy(const ReceivedFrame& request) {
        const auto body = json_of(request);
        if (!body) return error(request, "PROTOCOL_MALFORMED", "bad destroyInstance");
        const std::string text = body->asObject().at("instanceId").asString();
        // A malformed id parses to 0 and erases nothing, so it gets the same answer as an unknown
        // one.
        if (instances_.erase(parse_hex16(text)) == 0) return error(request, "INSTANCE_NOT_FOUND", "unknown instance");
        return reply(request, R"({"type":"destroyResult","instanceId":")" + text + "\"}");
    }

    bool set_controls(const ReceivedFrame& request) {
        const auto body = json_of(request);
        if (!body) return error(request, "PROTOCOL_MALFORMED", "bad setControls");
        const auto& m = body->asObject();
        const std::string text = m.at("instanceId").asString();
        const auto found = instances_.find(parse_hex16(text));
        if (found == instances_.end()) return error(request, "INSTANCE_NOT_FOUND", "unknown instance");
        Instance& instance = found->second;
        // Guards against lost updates, and comes before any change so a refused request alters
        // nothing. On a new instance, expectedRevision 1 succeeds and moves it to 2; sending 1
        // again gives REVISION_CONFLICT.
        if (static_cast<std::uint64_t>(m.at("expectedRevision").asNumber()) != instance.revision) {
            return error(request, "REVISION_CONFLICT", "stale revision");
        }
        for (const auto& knob : m.at("knobs").asArray()) {
            if (knob.asObject().at("index").asNumber() == 0) {
                instance.gain = static_cast<float>(knob.asObject().at("value").asNumber());
            }
        }
        // A value that is not a boolean, such as null, means "leave bypass as it is".
        if (m.at("bypass").isBool()) instance.bypass = m.at("bypass").asBool();
        // Rises on each accepted request, even if no value changed. Control events inside audio
        // blocks change gain and bypass without touching it.
        instance.revision += 1;
        const Value& position = m.at("effectiveSamplePosition");
        // The position is only echoed, or reported as 0 if it is not a number; the new values
        // already apply to the next block.
        const std::uint64_t effective = position.isNumber() ? static_cast<std::uint64_t>(position.asNumber()) : 0;
        return reply(request, R"({"type":"controlResult","instanceId":")" + text + R"(","stateRevision":)" +
                                  std::to_string(instance.revision) + R"(,"effectiveSamplePosition":)" +
                                  std::to_string(effective) + "}");
    }

    // Runs one PROCESS payload; empty on a malformed block.
    std::vector<std::uint8_t> run_block(const std::vector<std::uint8_t>& in) {
        // Input is a 40-byte head (instance id at 0, frames at 24, channels at 26, event count at
        // 28, audio bytes at 32), then 12-byte events, then 32-bit float samples. Since a good
        // result holds at least its own 40-byte head, an empty vector can stand for failure,
        // including an unknown instance.
        if (in.size() < 40) return {};
        const std::uint64_t id = le::get64(in.data());
        const auto found = instances_.find(id);
        if (found == instances_.end()) return {};
        Instance& instance = found->second;
        const std::uint16_t frames = le::get16(in.data() + 24);
        const std::uint8_t channels = in[26];
        const std::uint16_t events = le::get16(in.data() + 28);
        const std::uint32_t audio = le::get32(in.data() + 32);
        const std::size_t samples = static_cast<std::size_t>(frames) * channels;
        // Both sizes must agree exactly: 64 mono frames with 2 events need 256 audio bytes and 40
        // + 24 + 256 = 320 in total. The pointer arithmetic below relies on this, and because it
        // precedes the events, a malformed block does not change the instance.
        if (audio != 4 * samples || in.size() != 40 + 12u * events + audio) return {};
        // All events are applied in order before the first sample, so the last setting governs the
        // whole block, and it persists into later blocks.
        for (std::uint16_t e = 0; e < events; ++e) {
            const std::uint8_t* event = in.data() + 40 + 12 * e;
            if (event[2] == 1 && event[3] == 0) instance.gain = std::bit_cast<float>(le::get32(event + 4));
            if (event[2] == 4) instance.bypass = le::get32(event + 4) != 0;
        }
        // The output has no event section, so its samples start at byte 40: 64 mono frames give
        // 296 bytes. Bytes not written below stay zero.
        std::vector<std::uint8_t> out(40 + 4 * samples);
        le::put64(out.data(), id);
        // Copied through unchanged from the request.
        le::put64(out.data() + 8, le::get64(in.data() + 8));
        le::put64(out.data() + 16, monotonic_ns());
        le::put16(out.data() + 24, frames);
        out[26] = channels;
        out[27] = 1;
        le::put16(out.data() + 28, instance.bypass ? 1 : 0);
        le::put32(out.data() + 32, static_cast<std::uint32_t>(4 * samples));
        const std::uint8_t* source = in.data() + 40 + 12 * events;
        for (std::size_t i = 0; i < samples; ++i) {
            // Going through get32 and bit_cast avoids depending on the host's byte order or on the
            // buffer's alignment. Under bypass the sample is not multiplied; otherwise 0.8 at gain
            // 0.5 comes out as 0.4.
            float sample = std::bit_cast<float>(le::get32(source + 4 * i));
            if (!instance.bypass) sample *= instance.gain;
            le::put32(out.data() + 40 + 4 * i, std::bit_cast<std::uint32_t>(sample));
        }
        return out;
    }

    bool process(const ReceivedFrame& request) {
        std::vector<std::uint8_t> out = run_block(request.payload);
        if (out.empty()) return error(request, "INVALID_AUDIO", "block does not fit the instance");
        return reply_binary(request, std::move(out));
    }

    bool process_pair(const ReceivedFrame& request) {
        const auto& in = request.payload;
        // A pair has a 32-byte head with the count 2 at byte 0 and the child sizes at 8 and 12,
        // followed by two complete single blocks.
        if (in.size() < 32 || le::get32(in.data()) != 2) return error(request, "INVALID_AUDIO", "bad pair");
        const std::uint32_t n0 = le::get32(in.data() + 8);
        const std::uint32_t n1 = le::get32(in.data() + 12);
        // The sum is taken in 64 bits, so two large 32-bit sizes cannot wrap around to a matching
        // total. The iterator ranges below depend on this check.
        if (32ull + n0 + n1 != in.size()) return error(request, "INVALID_AUDIO", "bad pair");
        const std::vector<std::uint8_t> child0(in.begin() + 32, in.begin() + 32 + n0);
        const std::vector<std::uint8_t> child1(in.begin() + 32 + n0, in.end());
        // Child 0 runs first, so if both name the same instance, child 1 sees the gain and bypass
        // that child 0's events left behind. Both run before either result is checked, so events
        // in a valid child take effect even when the other fails.
        const std::vector<std::uint8_t> out0 = run_block(child0);
        const std::vector<std::uint8_t> out1 = run_block(child1);
        if (out0.empty() || out1.empty()) return error(request, "INVALID_AUDIO", "bad pair child");
        std::vector<std::uint8_t> out(32 + out0.size() + out1.size());
        le::put32(out.data(), 2);
        le::put32(out.data() + 8, static_cast<std::uint32_t>(out0.size()));
        le::put32(out.data() + 12, static_cast<std::uint32_t>(out1.size()));
        le::put64(out.data() + 16, le::get64(in.data() + 16));
        le::put64(out.data() + 24, le::get64(in.data() + 24));
        std::memcpy(out.data() + 32, out0.data(), out0.size());
        std::memcpy(out.data() + 32 + out0.size(), out1.data(), out1.size());
        return reply_binary(request, std::move(out));
    }

    const Behaviour& b_;
    int fd_;
    std::mutex& mutex_;
    std::vector<ReceivedFrame>& transcript_;
    bool greeted_ = false;
    bool faulty_ = false;
    // Requests seen since the handshake. It belongs to the connection, so fault_after counts anew
    // on each one.
    std::uint32_t served_ = 0;
    std::uint64_t next_id_ = 1;
    std::uint64_t last_id_ = 0;
    // Starts above 0, as does next_instance_, so the 0 that parse_hex16() returns for bad text
    // matches no entry.
    std::uint64_t next_upload_ = 0x100;
    std::uint64_t next_instance_ = 0x1000;
    std::string requested_abi_;
    std::map<std::uint64_t, Upload> uploads_;
    // Keys of the form "kind:digest" for committed blobs.
    std::set<std::string> blobs_;
    std::map<std::uint64_t, Instance> instances_;
};

}  // namespace

Fault parse_fault(const std::string& name) {
    // Built once, on the first call. Names must match exactly: "bad-handshake" is found, while the
    // enumerator's spelling "bad_handshake" throws.
    static const std::map<std::string, Fault> names = {
        {"none", Fault::none},
        {"bad-handshake", Fault::bad_handshake},
        {"auth-error", Fault::auth_error},
        {"drop-link", Fault::drop_link},
        {"wrong-sequence", Fault::wrong_sequence},
        {"slow-reply", Fault::slow_reply},
        {"fault-events", Fault::fault_events},
        {"error-reply", Fault::error_reply},
    };
    const auto found = names.find(name);
    if (found == names.end()) throw std::invalid_argument("unknown fake appliance fault: " + name);
    return found->second;
}

FakeGuestEngine::FakeGuestEngine(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}

bool FakeGuestEngine::serve(int fd) {
    // A new Connection per call means ids, uploads, instances and the fault count start afresh,
    // while the transcript keeps growing.
    Connection connection(behaviour_, fd, mutex_, transcript_);
    return connection.run();
}

std::vector<ReceivedFrame> FakeGuestEngine::transcript() const {
    // Copies under the lock, so a test can inspect the frames while another thread is still
    // serving.
    std::lock_guard lock(mutex_);
    return transcript_;
}

}  // namespace orvex::appliance::fake
