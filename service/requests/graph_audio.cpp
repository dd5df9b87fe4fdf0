// Graph audio on a gateway session: GRAPH_PROCESS blocks (with the connection thread's
// real-time policy for imminent 128-frame blocks) and Q128 bursts answered in one frame
// or, with the streamed prefix marker, in two.

#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include "client/messages.hpp"
#include "platform/realtime_thread_policy.hpp"
#include "platform/thread_qos.hpp"
#include "service/requests/gateway_session.hpp"

namespace orvex::service::requests {

using MT = proto::MessageType;

namespace {

// These three nanosecond values go to arm() together: 0.2 ms of computation within a 2.3 ms
// constraint in each 2.9 ms period. Computation stays below the constraint, and the constraint
// below the period.
constexpr std::uint64_t kPolicyPeriodNs = 2902494;
constexpr std::uint64_t kPolicyComputationNs = 200000;
constexpr std::uint64_t kPolicyConstraintNs = 2300000;
// A deadline at most 10 ms ahead counts as imminent, a little over three block periods.
constexpr std::uint64_t kImminenceNs = 10000000;
// Longer than one period (4.0 against 2.9 ms), so in a steady stream a hold renewed after one
// reply is still valid when the next block is due.
constexpr std::uint64_t kHoldNs = 4000000;
constexpr std::uint16_t kQuantumFrames = 128;

// Request deadlines are compared with this value directly, so clients must take them from the same
// steady clock.
std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Reads the little-endian 64-bit deadline that lies 16 bytes after `at`, most significant byte
// first: bytes 01 02 followed by six zeros give 513. There is no length check here, so the payload
// must have been parsed before.
std::uint64_t payload_deadline(const std::vector<std::uint8_t>& payload, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | payload[at + 16 + static_cast<std::size_t>(i)];
    return value;
}

}  // namespace

// ---- GRAPH_PROCESS -------------------------------------------------------------------------

GatewaySession::Next GatewaySession::graph_process() {
    // A nonzero q128_channels_ marks a graph made for bursts, which is served by q128_burst
    // instead. This throw ends the session, unlike the refusals further down.
    if (!graph_ || owned_instance_ == 0 || owned_generation_ == 0 || q128_channels_ != 0) {
        throw IncompatibleError("graph PROCESS has no owned standard graph");
    }
    // A block that is not played is answered with the reason; the graph stays owned and
    // unchanged, and the client may send its next block.
    GraphProcessResult block;  // holds the samples the request views
    GatewayProcessRequest request;
    try {
        block = link::parse_graph_audio(request_, owned_instance_, false);
        // Thrown inside the try block, so a stale generation is answered as a refused block and
        // does not end the session.
        if (block.generation != owned_generation_) throw IncompatibleError("graph PROCESS has a stale generation");
        request.instance_id = owned_instance_;
        request.sequence = request_.header.sequence;
        request.sample_position = block.sample_position;
        request.deadline = payload_deadline(request_.payload, 0);
        request.frames = block.frames;
        request.channels = block.channels;
        request.samples = block.samples;
    } catch (const std::exception& error) {
        // The hold is given back first, so that logging and sending the refusal do not run under
        // the real-time policy.
        priority_.hold.release();
        return refuse(link::kGraphProcessRefused, "refused a graph block", error);
    }

    const std::uint64_t now = steady_ns();
    if (native_priority_enabled_) {
        // A block that is already late does not qualify. With now at 100 ms, a deadline of 105 ms
        // is imminent, while 100 ms and 150 ms are not.
        const bool imminent = request.frames == kQuantumFrames && now < request.deadline &&
                              request.deadline <= now + kImminenceNs;
        if (imminent) {
            // Arming happens once and lasts until the policy is given back. `unavailable` is never
            // cleared here, so a final refusal is counted once and not retried for each block.
            if (!priority_.armed() && !priority_.unavailable) {
                if (priority_.policy.arm(kPolicyPeriodNs, kPolicyComputationNs, kPolicyConstraintNs)) {
                    server_.graph_activations.fetch_add(1, std::memory_order_relaxed);
                } else if (!orvex::platform::realtime_answer_pending()) {
                    // Refused for good. While RealtimeKit has not answered for this thread
                    // yet (asked by its helper thread just now, when the policy was given
                    // back), the block plays under the standard policy and a later one
                    // takes the grant.
                    priority_.unavailable = true;
                    server_.graph_rejections.fetch_add(1, std::memory_order_relaxed);
                }
            }
            // Recomputed for each imminent block because the attempt above may have changed either
            // part. The end of this method extends the hold only while this is set.
            priority_.hold.armed = priority_.armed() || orvex::platform::realtime_answer_pending();
        } else {
            priority_.hold.release();
        }
    }
    // Fallback for a thread that is not armed. It also covers late blocks, other block sizes and
    // graphs without native priority. Being declared at method level, the override lasts through
    // processing and the reply.
    std::optional<orvex::platform::ScopedQosOverride> reply_priority;
    if (!priority_.armed() && request.deadline <= now + kImminenceNs) {
        reply_priority.emplace(orvex::platform::QosClass::user_interactive);
    }

    GraphProcessResult result;
    try {
        result = graph_->process_graph(owned_generation_, request);
    } catch (const std::exception& error) {
        priority_.hold.release();
        return refuse(link::kGraphProcessRefused, "refused a graph block", error);
    }
    // The result must echo the block it answers, carry a completion time, and be marked bypassed
    // exactly when its status is not processed; a faulted result with bypassed false fails. A
    // mismatch ends the session, since the client could otherwise play audio at the wrong place in
    // its timeline.
    if (result.generation != owned_generation_ || result.sequence != request.sequence ||
        result.sample_position != request.sample_position || result.frames != request.frames ||
        result.channels != request.channels || result.completed_at == 0 ||
        result.bypassed != (result.status != GraphProcessStatus::processed) ||
        result.samples.size() != request.samples.size()) {
        throw IncompatibleError("graph backend returned invalid audio identity");
    }
    // Starts as a copy of the request to keep the instance, deadline, frame count and channels.
    // The samples come from `result`, which must stay alive until the payload has been written.
    GatewayProcessRequest answer = request;
    answer.sequence = result.sequence;
    answer.sample_position = result.sample_position;
    answer.samples = result.samples;
    // clear() keeps the capacity, so equal-sized blocks need no new allocation. The payload must
    // be appended before its result fields can be set, and the trailer goes last.
    response_bytes_.clear();
    link::append_process_payload(response_bytes_, answer);
    link::set_process_result_fields(response_bytes_, result.completed_at, result.processing_ns, result.bypassed);
    link::append_graph_trailer(response_bytes_, result.generation, result.status);
    send_response(MT::GRAPH_PROCESS_RESULT, response_bytes_);
    if (native_priority_enabled_) {
        if (result.status == GraphProcessStatus::faulted) {
            priority_.hold.release();
        } else if (priority_.hold.armed) {
            // Counted from after the send, so the time spent on the reply does not shorten the
            // hold. A faulted block gives the hold back instead.
            priority_.hold.hold_until_ns = steady_ns() + kHoldNs;
        }
    }
    return Next::more;
}

// ---- Q128_BURST ----------------------------------------------------------------------------

void GatewaySession::send_burst_results(std::span<const pedalboard::BlockResult> results, std::size_t base,
                                        std::uint64_t burst_sequence, std::uint64_t burst_position,
                                        std::span<const std::int64_t> deadlines,
                                        std::span<const std::vector<float>> inputs) {
    // One completion time is stamped on all blocks of this frame. `base` is the index in the burst
    // of the first result: with base 5 and burst sequence 1, that block must carry sequence 6 and
    // position burst_position + 640.
    const std::uint64_t t = steady_ns();
    std::vector<std::uint8_t> payload = link::burst_head(static_cast<std::uint8_t>(results.size()), 0);
    const std::size_t samples = std::size_t{q128_channels_} * kQuantumFrames;
    // The first block sets the status that the rest of the frame must share, so a frame never
    // mixes processed and faulted blocks. An empty span counts as faulted and yields a head
    // without blocks.
    const std::uint32_t status = results.empty() ? pedalboard::block_faulted : results.front().status;
    if (status != pedalboard::block_processed && status != pedalboard::block_faulted) {
        throw IncompatibleError("Backend changed private PCM or timeline");
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::size_t j = base + i;
        const pedalboard::BlockResult& r = results[i];
        const bool faulted = r.status == pedalboard::block_faulted;
        // Sequence and position must continue the burst without a gap. A faulted block must return
        // its input bit for bit; memcmp compares bytes, so even 0.0 and -0.0 differ.
        if (r.status != status || r.generation != owned_generation_ || r.sequence != burst_sequence + j ||
            r.sample_position != burst_position + 128u * j || r.frames != kQuantumFrames ||
            r.channels != q128_channels_ ||
            (faulted && std::memcmp(r.samples.data(), inputs[j].data(), samples * sizeof(float)) != 0)) {
            throw IncompatibleError("Backend changed private PCM or timeline");
        }
        GatewayProcessRequest block;
        block.instance_id = owned_instance_;
        block.sequence = r.sequence;
        block.sample_position = r.sample_position;
        block.deadline = static_cast<std::uint64_t>(deadlines[j]);
        block.frames = kQuantumFrames;
        block.channels = q128_channels_;
        block.samples = std::span<const float>(r.samples.data(), samples);
        std::vector<std::uint8_t> bytes = link::process_payload(block);
        link::set_process_result_fields(bytes, t, r.service_work_ns, faulted);
        bytes = link::graph_audio_payload(std::move(bytes), owned_generation_,
                                          faulted ? GraphProcessStatus::faulted : GraphProcessStatus::processed);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
    }
    proto::FrameHeader header = response_header(MT::Q128_BURST_RESULT);
    // The frame carries the sequence of its first block, which places a streamed tail after its
    // prefix.
    header.sequence = burst_sequence + base;
    link::write_frame(descriptor_, header, payload, false);
}

GatewaySession::Next GatewaySession::q128_burst() {
    if (!pedalboard_ || owned_instance_ == 0 || owned_generation_ == 0 || q128_channels_ == 0) {
        throw IncompatibleError("Private Q128 audio has no owned graph");
    }
    // A parse failure is not caught here and ends the session, whereas graph_process answers a bad
    // block. The code below relies on the parser returning at least one block.
    const std::vector<PrivateBurstBlock> blocks =
        link::parse_private_burst(request_, owned_instance_, owned_generation_, q128_channels_, false);
    const std::size_t count = blocks.size();
    const std::uint64_t sequence = request_.header.sequence;
    const std::uint64_t position = blocks.front().result.sample_position;
    // The input copies must stay in place until the replies are sent: the quanta view them, and
    // send_burst_results compares faulted blocks with them.
    std::vector<std::int64_t> deadlines(count);
    std::vector<std::vector<float>> inputs(count);
    std::vector<pedalboard::BurstQuantum> quanta(count);
    for (std::size_t j = 0; j < count; ++j) {
        deadlines[j] = static_cast<std::int64_t>(blocks[j].deadline);
        inputs[j].assign(blocks[j].result.samples.begin(), blocks[j].result.samples.end());
        quanta[j].samples = inputs[j];
        quanta[j].deadline = deadlines[j];
    }
    const auto& options = server_.options;
    // Only a first burst of eight quanta is logged, which also makes indexes 4 and 7 valid. The
    // ready times are written through pointers to locals, so the backend must be done with them
    // when its call returns.
    const bool logged = count == 8 && sequence == 1 &&
                        (q128_burst_requested_ || (q128_stream_requested_ && options.require_pinned_graph));
    std::uint64_t prefix_ready = 0;
    std::uint64_t full_ready = 0;
    if (logged) {
        quanta[4].ready_ns = &prefix_ready;
        quanta[7].ready_ns = &full_ready;
    }
    // Number of leading quanta answered in a frame of their own. For eight quanta, 5 gives frames
    // of five and three blocks, and 0 gives a single frame of eight.
    const std::uint8_t marker = request_.payload[1];

    bool delivered = false;
    std::exception_ptr delivery_error;
    pedalboard::PreparedGraph::BurstPrefix prefix;
    prefix.quanta = marker;
    prefix.deliver = [&](std::span<const pedalboard::BlockResult> results) {
        try {
            send_burst_results(results, 0, sequence, position, deadlines, inputs);
            delivered = true;
        } catch (...) {
            // Kept as well as rethrown, so that a failed send is still known after the backend
            // call, whatever the backend does with the exception.
            delivery_error = std::current_exception();
            throw;
        }
    };
    const std::vector<pedalboard::BlockResult> results = pedalboard_->process_private_q128_graph(
        owned_instance_, owned_generation_, sequence, position, quanta, &server_.stop_requested,
        marker != 0 ? &prefix : nullptr);
    // Tested before anything else is sent, because a failed prefix may have left a partial frame
    // on the socket.
    if (delivery_error) std::rethrow_exception(delivery_error);
    if (results.size() != count) throw IncompatibleError("Backend changed the private quantum count");
    const bool last_faulted = results.back().status == pedalboard::block_faulted;
    const std::span<const pedalboard::BlockResult> all(results);
    // The backend can return without having called deliver. The prefix is then sent here, so the
    // client still receives the two frames it asked for.
    if (marker != 0 && !delivered) send_burst_results(all.first(marker), 0, sequence, position, deadlines, inputs);
    send_burst_results(all.subspan(marker), marker, sequence, position, deadlines, inputs);
    const std::uint64_t complete = steady_ns();
    if (logged) {
        if (q128_stream_requested_) {
            std::cerr << "STREAM_Q1024_OWNER q128StreamNegotiated=1 sequence=" << sequence << " position=" << position
                      << " quanta=" << count << " prefix_count=" << unsigned{marker} << " prefix_ready_ns=" << prefix_ready
                      << " full_ready_ns=" << full_ready << " burst_complete_ns=" << complete
                      << " faulted=" << (last_faulted ? 1 : 0) << '\n';
        } else {
            std::cerr << "PRIVATE_Q1024_OWNER prefix_ready_ns=" << prefix_ready << " full_ready_ns=" << full_ready
                      << " burst_complete_ns=" << complete << " faulted=" << (last_faulted ? 1 : 0) << '\n';
        }
    }
    // A burst that ends in a fault closes the session once its results are out, while a faulted
    // GRAPH_PROCESS block lets the session go on.
    return last_faulted ? Next::end : Next::more;
}

}  // namespace orvex::service::requests
