// Live effect session: audio blocks, control updates, ping and dual-mono pairs.
//
// PROCESS payload (request 512; little-endian), n events, s interleaved samples:
//
//   offset size field
//        0    8 instance id
//        8    8 sample position of the block's first frame
//       16    8 deadline, steady-clock nanoseconds (> 0)
//       24    2 frames (s / channels)
//       26    1 channels
//       27    1 format 1 (f32 little-endian)
//       28    2 event count n
//       30    2 0
//       32    4 audio bytes 4 * s
//       36    4 0
//       40 12*n events: u16 frame offset, u8 kind (1 knob, 2 switch, 3 stomp, 4 bypass),
//                      u8 index, u32 value (knob: float bits), u32 0
//  40+12n  4*s samples
//
// PROCESS_RESULT (513) has the same fixed part without events: offset 16 is the guest's
// stamp (non-zero), offset 28 the bypassed flag (0 or 1), offset 36 unchecked.

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "json_cursor.hpp"
#include "live_session_impl.hpp"
#include "process_pair.hpp"
#include "protocol/little_endian.hpp"

namespace orvex::appliance {
namespace {

namespace le = orvex::engine::protocol::le;
using detail::JsonCursor;
using detail::MemberMap;
using Clock = std::chrono::steady_clock;

// The least time the host waits for an audio reply, however near the caller's own deadline is.
constexpr auto kMinimumAudioWindow = std::chrono::seconds(2);

[[noreturn]] void fail_processing(const char* text) { throw std::runtime_error(text); }

// Gives the window slot back when the scope ends, also when reading or checking the reply throws.
// Without it a failed block would occupy the window for good.
struct InFlightRelease {
    std::atomic<std::uint16_t>& count;
    ~InFlightRelease() { count.fetch_sub(1, std::memory_order_release); }
};

}  // namespace

// Checks a block against the current instance and encodes it. Nothing in the session changes here:
// the new knob mask goes out through effective_mask, and the caller stores it once the block is
// sent.
std::vector<std::uint8_t> LiveEffectSession::Impl::make_process_payload(std::span<const float> samples,
                                                                        std::uint64_t sample_position,
                                                                        std::uint64_t sequence, Deadline deadline,
                                                                        const LiveProcessControls& controls,
                                                                        std::uint16_t* effective_mask) {
    const std::uint64_t channels = current.channels;
    // The zero test on channels must stay ahead of the modulo and the division. A partial frame is
    // refused, for example 5 samples on 2 channels.
    if (sequence == 0 || !current_active || samples.empty() || channels == 0 || samples.size() % channels != 0 ||
        samples.size() / channels > current.max_block_frames) {
        fail_processing("live PROCESS input does not match the active instance");
    }
    const auto frames = static_cast<std::uint16_t>(samples.size() / channels);

    detail::validate_controls(controls.knobs, controls.switches);
    // The mask combines the knobs already active with those of this block, and the mapping is
    // checked against that result before raw_knobs uses it to convert the values.
    const std::uint16_t mask = detail::mask_with_knobs(current.active_knobs, controls.knobs);
    validate_control_mapping(current.control_mapping, current.effect_sha256, mask);
    const std::vector<KnobValue> knobs = detail::raw_knobs(controls.knobs, current.control_mapping, mask);

    // Counts the list returned by raw_knobs, not the caller's, because that list is written below.
    // The count sizes the buffer, so the two must agree.
    const std::size_t events = knobs.size() + controls.switches.size() + (controls.stomp ? 1 : 0) +
                               (controls.bypass ? 1 : 0);
    // The offset matters only when there are events, so an empty control set passes with any
    // offset. With 64 frames the last valid offset is 63.
    if ((controls.stomp && *controls.stomp > 2) || (events > 0 && controls.event_frame_offset >= frames) ||
        events > current.max_events_per_block) {
        fail_processing("live PROCESS controls exceed the active instance");
    }
    const auto deadline_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (deadline_ns <= 0) fail_processing("host monotonic clock cannot represent a live deadline");

    // The vector starts out zeroed, which is what fills the reserved fields at offsets 30 and 36.
    // One event and 64 mono samples take 40 + 12 + 256 = 308 bytes.
    std::vector<std::uint8_t> payload(40 + 12 * events + 4 * samples.size());
    std::uint8_t* out = payload.data();
    le::put64(out, current.instance_id);
    le::put64(out + 8, sample_position);
    le::put64(out + 16, static_cast<std::uint64_t>(deadline_ns));
    le::put16(out + 24, frames);
    out[26] = static_cast<std::uint8_t>(channels);
    out[27] = 1;
    le::put16(out + 28, static_cast<std::uint16_t>(events));
    le::put32(out + 32, static_cast<std::uint32_t>(4 * samples.size()));
    std::uint8_t* event = out + 40;
    // Writes one 12-byte event and advances the shared pointer, so the calls must run before the
    // samples: after the last event the pointer stands where the audio begins.
    const auto put_event = [&](std::uint8_t kind, std::uint8_t index, std::uint32_t value) {
        le::put16(event, controls.event_frame_offset);
        event[2] = kind;
        event[3] = index;
        le::put32(event + 4, value);
        le::put32(event + 8, 0);
        event += 12;
    };
    for (const auto& knob : knobs) put_event(1, knob.index, std::bit_cast<std::uint32_t>(knob.value));
    for (const auto& entry : controls.switches) put_event(2, entry.index, entry.state);
    if (controls.stomp) put_event(3, 0, *controls.stomp);
    if (controls.bypass) put_event(4, 0, *controls.bypass ? 1 : 0);
    for (const float sample : samples) {
        // A single NaN or infinity rejects the whole block before any of it is sent.
        if (!std::isfinite(sample)) fail_processing("live PROCESS input contains a non-finite sample");
        le::put32(event, std::bit_cast<std::uint32_t>(sample));
        event += 4;
    }
    if (effective_mask != nullptr) *effective_mask = mask;
    return payload;
}

LiveProcessTicket LiveEffectSession::Impl::submit_process_block(std::span<const float> samples,
                                                                std::uint64_t sample_position, std::uint64_t sequence,
                                                                Deadline deadline,
                                                                const LiveProcessControls& controls) {
    std::uint16_t mask = 0;
    // Built before the window is tested, so bad input is reported even when the window is full.
    // Neither failure uses up a message id.
    const std::vector<std::uint8_t> payload =
        make_process_payload(samples, sample_position, sequence, deadline, controls, &mask);
    if (in_flight.load(std::memory_order_acquire) >= current.max_in_flight) fail_processing("live PROCESS window is full");

    LiveProcessTicket ticket;
    const auto now = Clock::now();
    // Only the host's wait is stretched; the payload keeps the deadline the caller gave. With a
    // deadline 20 ms away the guest is told 20 ms, while the reply is awaited for 2 s.
    ticket.deadline = std::max(deadline, now + kMinimumAudioWindow);
    ticket.sent_at = now;
    // Taken before sending, so a failed send still uses up the id and a later block does not
    // repeat it.
    ticket.message_id = next_message_id++;
    ticket.sequence = sequence;
    ticket.sample_position = sample_position;
    ticket.samples = samples.size();
    ticket.frames = static_cast<std::uint16_t>(samples.size() / current.channels);
    detail::send_request(stream, detail::link_type::process, handshake.session_id, ticket.message_id, sequence,
                         payload, handshake.max_process_payload_bytes, ticket.deadline);
    // Mask and window count change only after the send returned. If it throws, the session still
    // describes the last block that went out, and no slot is taken.
    current.active_knobs = mask;
    in_flight.fetch_add(1, std::memory_order_release);
    return ticket;
}

LiveProcessResult LiveEffectSession::Impl::receive_process_block(const LiveProcessTicket& ticket) {
    // A default-constructed ticket has message id 0 and is refused. The test for an empty window
    // has to come before the release guard exists, because decrementing a count of 0 would wrap to
    // 65535.
    if (!current_active || ticket.message_id == 0 || ticket.sequence == 0 || ticket.frames < 1 ||
        ticket.frames > current.max_block_frames ||
        ticket.samples != static_cast<std::uint64_t>(ticket.frames) * current.channels ||
        in_flight.load(std::memory_order_acquire) == 0) {
        fail_processing("live PROCESS ticket does not match the active instance");
    }
    InFlightRelease release{in_flight};
    const detail::Frame reply = detail::read_correlated_response(
        stream, detail::link_type::process_result, handshake.session_id, ticket.message_id, ticket.sequence,
        handshake.last_peer_message_id, handshake.max_control_payload_bytes, handshake.max_process_payload_bytes,
        ticket.deadline);
    // The arrival time is taken before the samples are decoded, so decoding does not count towards
    // the round trip.
    return parse_process_result(reply.payload, ticket, Clock::now());
}

// Compares the reply with both the ticket and current, so the instance that sent the block must be
// the current one. The result is returned only when every check and every sample has passed.
LiveProcessResult LiveEffectSession::Impl::parse_process_result(std::span<const std::uint8_t> payload,
                                                                const LiveProcessTicket& ticket,
                                                                Clock::time_point received_at) const {
    // The exact size is settled first; the reads at fixed offsets and the sample loop below depend
    // on it.
    if (payload.size() != 40 + 4 * ticket.samples) fail_processing("appliance returned an invalid live PROCESS_RESULT size");
    const std::uint8_t* in = payload.data();
    const std::uint16_t bypassed = le::get16(in + 28);
    if (le::get64(in) != current.instance_id || le::get64(in + 8) != ticket.sample_position || le::get64(in + 16) == 0 ||
        le::get16(in + 24) != ticket.frames || in[26] != current.channels || in[27] != 1 || bypassed > 1 ||
        le::get16(in + 30) != 0 || le::get32(in + 32) != 4 * ticket.samples) {
        fail_processing("appliance returned an invalid live PROCESS_RESULT");
    }
    LiveProcessResult result;
    result.samples.resize(ticket.samples);
    for (std::size_t i = 0; i < ticket.samples; ++i) {
        const float sample = std::bit_cast<float>(le::get32(in + 40 + 4 * i));
        if (!std::isfinite(sample)) fail_processing("effect emitted non-finite live audio");
        result.samples[i] = sample;
    }
    result.sample_position = ticket.sample_position;
    result.runtime_stamp = le::get64(in + 16);
    result.round_trip_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(received_at - ticket.sent_at).count();
    result.bypassed = bypassed == 1;
    return result;
}

// Sends one update and waits for its answer. The request names the revision it builds on, and the
// answer must carry the next one: from revision 7 only 8 is accepted.
std::uint64_t LiveEffectSession::Impl::set_controls(std::span<const KnobValue> knobs,
                                                    std::span<const SwitchValue> switches,
                                                    std::optional<std::uint8_t> stomp, std::optional<bool> bypass,
                                                    std::optional<std::uint64_t> effective_sample_position,
                                                    std::chrono::milliseconds timeout) {
    // Refused while blocks are in flight, since their PROCESS_RESULT replies would still be due on
    // the stream where this call awaits its own answer.
    if (!current_active || timeout < std::chrono::milliseconds(1) || timeout > std::chrono::milliseconds(30000) ||
        (stomp && *stomp > 2) || in_flight.load(std::memory_order_acquire) != 0) {
        fail_processing("invalid live control update");
    }
    detail::validate_controls(knobs, switches);
    const std::uint16_t mask = detail::mask_with_knobs(current.active_knobs, knobs);
    validate_control_mapping(current.control_mapping, current.effect_sha256, mask);
    const std::vector<KnobValue> raw = detail::raw_knobs(knobs, current.control_mapping, mask);

    const std::string id = detail::session_id_text(current.instance_id);
    // An absent option is written as null, which is distinct from stomp 0 or bypass false. The
    // text from controls_json has to fit between the bracket opened after knobs and the one closed
    // before stomp.
    const std::string body =
        R"({"type":"setControls","instanceId":")" + id + R"(","expectedRevision":)" +
        std::to_string(current.state_revision) + R"(,"effectiveSamplePosition":)" +
        (effective_sample_position ? std::to_string(*effective_sample_position) : std::string("null")) +
        R"(,"knobs":[)" + detail::controls_json(raw, switches) + R"(],"stomp":)" +
        (stomp ? std::to_string(*stomp) : std::string("null")) + R"(,"bypass":)" +
        (bypass ? (*bypass ? "true" : "false") : "null") + R"(,"files":[]})";
    const detail::Frame reply = exchange(detail::link_type::set_controls, body, Clock::now() + timeout);
    // Stands outside the try block, so a malformed object keeps its own JSON error. Only wrong
    // values inside a well-formed object become the CONTROL_RESULT error.
    const MemberMap members = JsonCursor(reply.text()).constrained_top_level_values(
        {"type", "instanceId", "stateRevision", "effectiveSamplePosition"}, {});
    bool valid = false;
    try {
        valid = detail::scalar_string(members, "type") == "controlResult" &&
                detail::scalar_string(members, "instanceId") == id &&
                detail::scalar_unsigned(members, "stateRevision") == current.state_revision + 1;
        (void)detail::scalar_unsigned(members, "effectiveSamplePosition");
    } catch (const std::runtime_error&) {
        valid = false;
    }
    if (!valid) fail_processing("appliance returned an invalid CONTROL_RESULT");
    // Revision and mask move together, and only after a valid answer, so a rejected reply leaves
    // both as they were.
    current.state_revision += 1;
    current.active_knobs = mask;
    return current.state_revision;
}

std::uint64_t LiveEffectSession::Impl::ping(std::chrono::milliseconds timeout) {
    if (timeout < std::chrono::milliseconds(1) || timeout > std::chrono::milliseconds(30000)) {
        fail_processing("invalid live PING timeout");
    }
    if (in_flight.load(std::memory_order_acquire) != 0) fail_processing("live PING requires a drained PROCESS window");
    // The nonce ties the answer to this request: check_pong receives the same text that was sent.
    const std::string nonce = detail::make_ping_nonce();
    const auto start = Clock::now();
    const detail::Frame reply = exchange(detail::link_type::ping, detail::ping_payload(nonce), start + timeout);
    detail::check_pong(reply, nonce);
    // The cast truncates, so a round trip of 0.9 ms is reported as 0.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Runs one block on each of two mono instances, in a single message if the handshake allows it and
// otherwise one after the other. Results keep the order of the requests.
std::array<LiveProcessResult, 2> LiveEffectSession::Impl::process_pair(const std::array<LiveProcessRequest, 2>& requests) {
    if (requests[0].instance_id == requests[1].instance_id) fail_processing("paired processing requires distinct instances");

    std::array<std::vector<std::uint8_t>, 2> children;
    std::array<LiveProcessTicket, 2> tickets;
    // Both requests are validated and encoded before anything is sent, so a fault in the second
    // also stops the first. Each runs inside with_effect because make_process_payload reads
    // current.
    for (std::size_t i = 0; i < 2; ++i) {
        const LiveProcessRequest& request = requests[i];
        with_effect(request.instance_id, [&] {
            if (current.channels != 1) fail_processing("paired processing requires mono instances");
            children[i] = make_process_payload(request.samples, request.sample_position, request.sequence,
                                               request.deadline, {}, nullptr);
        });
        tickets[i].sequence = request.sequence;
        tickets[i].sample_position = request.sample_position;
        tickets[i].samples = request.samples.size();
        // Samples equal frames here because the instance was just found to be mono. The message id
        // stays 0, since these tickets serve only to check the paired reply.
        tickets[i].frames = static_cast<std::uint16_t>(request.samples.size());
    }
    if (tickets[0].frames != tickets[1].frames) fail_processing("paired processing frame counts differ");

    std::array<LiveProcessResult, 2> results;
    if (handshake.paired_mono) {
        engine::protocol::PairedProcess pair;
        pair.sequence0 = tickets[0].sequence;
        pair.sequence1 = tickets[1].sequence;
        pair.child0 = std::move(children[0]);
        pair.child1 = std::move(children[1]);
        const std::vector<std::uint8_t> payload =
            engine::protocol::encode_process_pair(pair, handshake.max_process_payload_bytes);
        // The pair goes through exchange and takes no window slot, so it has to find the window
        // empty.
        if (in_flight.load(std::memory_order_acquire) != 0) fail_processing("paired processing requires an idle shared session");
        const auto now = Clock::now();
        // Both blocks share one message, so the wait lasts until the later of the two deadlines,
        // or the minimum window if that is longer.
        const Deadline deadline = std::max({requests[0].deadline, requests[1].deadline, now + kMinimumAudioWindow});
        tickets[0].sent_at = tickets[1].sent_at = now;
        const detail::Frame reply =
            exchange(detail::link_type::process_pair, pair.sequence0, payload, handshake.max_process_payload_bytes,
                     deadline);
        const auto received = Clock::now();
        const engine::protocol::PairedProcess answer =
            engine::protocol::decode_process_pair(reply.payload.data(), reply.payload.size(),
                                                  handshake.max_process_payload_bytes);
        // Sequences are compared before either child is decoded, so swapped answers are not
        // credited to the wrong instance.
        if (answer.sequence0 != pair.sequence0 || answer.sequence1 != pair.sequence1) {
            fail_processing("paired PROCESS_RESULT sequence changed");
        }
        // Parsed under the matching instance, because parse_process_result compares the instance
        // id and channel count with current.
        with_effect(requests[0].instance_id,
                    [&] { results[0] = parse_process_result(answer.child0, tickets[0], received); });
        with_effect(requests[1].instance_id,
                    [&] { results[1] = parse_process_result(answer.child1, tickets[1], received); });
        return results;
    }
    // Here the payloads encoded above served only as validation; submit_process_block encodes each
    // block again. The first reply is read before the second block is sent, so a window of one is
    // enough.
    for (std::size_t i = 0; i < 2; ++i) {
        const LiveProcessRequest& request = requests[i];
        with_effect(request.instance_id, [&] {
            const LiveProcessTicket ticket = submit_process_block(request.samples, request.sample_position,
                                                                  request.sequence, request.deadline, {});
            results[i] = receive_process_block(ticket);
        });
    }
    return results;
}

}  // namespace orvex::appliance
