// Graph runtime: the private 1024-frame route. The audio thread hands a whole 1024-frame
// block to the worker through a single-slot mailbox and waits, inside the same callback,
// for the first 640 engine frames; output plays 384 frames late, the first 384 frames of
// each callback coming from the previous block's tail.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "app/processor/finite_samples.hpp"
#include "app/processor/graph_runtime.hpp"
#include "client/engine_client.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin {
namespace {

// Upper bound on one semaphore wait in the worker loops. After each slice they look at the stop or
// closed flags again, so a missing signal delays shutdown by about 2 ms instead of blocking it.
constexpr std::uint64_t kPollNs = 2000000;
// Three quanta: 3 * 128 = 384. A block holds 8 quanta, and the audio thread waits for the first 5
// (640 frames), so 1024 - 640 = 384 frames have to be carried into the next callback.
constexpr std::size_t kLatencyFrames = 384;
constexpr std::size_t kBlockFrames = 1024;
constexpr std::size_t kQuantum = 128;

// The offer word has three states: 0 means no worker is serving, kClaimed means the audio thread
// has taken the slot, and any other value is the ticket of the worker session offering it.
bool is_ticket(std::uint64_t offer) noexcept { return offer != 0 && offer != PrivateQ1024Mailbox::kClaimed; }

}  // namespace

// ---- mailbox ----------------------------------------------------------------------------

PrivateQ1024Mailbox::PrivateQ1024Mailbox() {
    // The four semaphores exist together or not at all; a failure on any of them drops the ones
    // already made and surfaces as a single error type.
    try {
        request_signal = std::make_unique<platform::Semaphore>();
        reply_signal = std::make_unique<platform::Semaphore>();
        verdict_signal = std::make_unique<platform::Semaphore>();
        release_signal = std::make_unique<platform::Semaphore>();
    } catch (...) {
        destroy_events();
        throw std::runtime_error("Could not allocate private Q1024 handoff");
    }
}

void PrivateQ1024Mailbox::destroy_events() noexcept {
    request_signal.reset();
    reply_signal.reset();
    verdict_signal.reset();
    release_signal.reset();
}

// Moves the slot from a ticket to kClaimed and returns the input buffer to fill, or nullptr if
// that can't be done before the absolute time w. After a successful claim the caller must post a
// request and later a verdict, because the worker waits for both.
float* PrivateQ1024Mailbox::claim_until(std::uint64_t w, std::uint64_t longest_wait_ns) noexcept {
    if (private_q1024_now_ns() >= w) return nullptr;
    std::uint64_t seen = offer.load(std::memory_order_acquire);
    bool claimed = false;
    if (!closed.load(std::memory_order_acquire) && is_ticket(seen))
        claimed = offer.compare_exchange_strong(seen, kClaimed, std::memory_order_acq_rel);
    if (!claimed) {
        // A failed exchange reloads seen, so this tests the current state. With 0, or a closed
        // mailbox, nobody is about to hand the slot back, and waiting would just burn callback
        // time.
        if (seen != kClaimed) return nullptr;
        // The worker still holds the previous block: wait for it to offer the slot again.
        release_waiting.store(true, std::memory_order_seq_cst);
        // The flag is raised before offer is read again, while the worker stores offer before it
        // looks at the flag. One side must therefore see the other, and a release can't slip by
        // unnoticed. A leftover token merely causes another pass through the loop.
        for (;;) {
            const std::uint64_t now = private_q1024_now_ns();
            if (offer.load(std::memory_order_seq_cst) != kClaimed || closed.load(std::memory_order_acquire) ||
                now >= w)
                break;
            if (!release_signal->wait_for(std::min(w - now, longest_wait_ns))) break;
        }
        release_waiting.store(false, std::memory_order_release);
        // Runs after a timeout too, since the slot may have come back at the last moment. Time,
        // closed flag and ticket are all tested again before the second exchange.
        seen = offer.load(std::memory_order_acquire);
        if (private_q1024_now_ns() >= w || closed.load(std::memory_order_acquire) || !is_ticket(seen) ||
            !offer.compare_exchange_strong(seen, kClaimed, std::memory_order_acq_rel))
            return nullptr;
    }
    // Remembers which session was claimed; the worker compares it with its own ticket, and the
    // reply must carry it back.
    ticket = seen;
    return input.data();
}

// Every reply field and output sample must be written before this call. The release store makes
// them visible to the audio thread, which tests reply_posted as well as the semaphore, so a stale
// token alone isn't taken for a reply.
void PrivateQ1024Mailbox::publish_reply() noexcept {
    reply_posted.store(true, std::memory_order_release);
    reply_signal->signal();
}

// Call this after storing offer, never before: the fence orders that store against the read of
// release_waiting. The exchange clears the flag, so one wait gets at most one signal.
void PrivateQ1024Mailbox::signal_release_if_waiting() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (release_waiting.exchange(false, std::memory_order_acq_rel)) release_signal->signal();
}

// Blocks until the audio thread has judged the reply or the mailbox closes; waited is true only in
// the first case. The verdict is consumed by the read. 2 means the reply arrived in time, 3 that
// the window had passed, 1 that it was rejected, 0 that none was left.
std::uint32_t PrivateQ1024Mailbox::take_verdict(bool& waited) noexcept {
    waited = false;
    while (!closed.load(std::memory_order_acquire)) {
        if (verdict_signal->wait_for(kPollNs)) {
            waited = true;
            break;
        }
    }
    const std::uint32_t v = verdict.exchange(0, std::memory_order_acq_rel);
    // If the audio thread timed out before the reply was posted, its token is still in the
    // semaphore. It is drained here, or the next request would wake at once on the old reply.
    if (v == 0 || !reply_taken) reply_signal->try_wait();
    return v;
}

// Collects the verdict for a reply already published and decides whether the session goes on.
// Verdict 3 still counts as good, because one late block need not end the session. Otherwise offer
// becomes 0 and later claims fail without waiting. No tail survives this path.
bool PrivateQ1024Mailbox::finish_reply(bool ok) noexcept {
    bool waited = false;
    const std::uint32_t v = take_verdict(waited);
    tail_ticket = 0;
    const bool good = waited && ok && !closed.load(std::memory_order_acquire) && (v == 2 || v == 3);
    offer.store(good ? ticket : 0, std::memory_order_seq_cst);
    signal_release_if_waiting();
    return good;
}

// Also false while the slot is claimed, so this reports a free slot rather than a running session.
bool GraphRuntime::private_route_offered() const noexcept {
    return q1024_mailbox_ && is_ticket(q1024_mailbox_->offer.load(std::memory_order_acquire));
}

// ---- audio thread -----------------------------------------------------------------------

void GraphRuntime::process_private_q1024(const AudioBufferView& buffer, bool bypass, std::uint64_t revision,
                                         std::uint64_t callback_ns) noexcept {
    PrivateQ1024Mailbox& m = *q1024_mailbox_;
    const std::size_t frames = static_cast<std::size_t>(buffer.num_samples);
    const std::size_t ch = channels_;
    const bool odd = frames != kBlockFrames;
    // Both entering and leaving an odd block size start a new generation. Blocks of 1024, 512,
    // 1024 raise it twice, and the worker has to serve the newest generation before requests
    // resume.
    if (q1024_odd_block_.exchange(odd, std::memory_order_acq_rel) != odd) {
        graph_live_.store(false, std::memory_order_release);
        stream_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    const std::uint64_t g = stream_generation_.load(std::memory_order_acquire);
    // The worker stores the revision last when it starts a session, so a callback that sees the
    // matching revision also sees that session's ticket and streamed flag.
    const bool ready = served_generation_.load(std::memory_order_acquire) == g &&
                       q1024_revision_.load(std::memory_order_acquire) == revision;
    const std::uint64_t worker_ticket = q1024_ticket_.load(std::memory_order_acquire);
    const PrivateQ1024Windows& windows = q1024_windows_;
    std::uint64_t budget = windows.reply_ns;
    // The first request of a streamed session gets its own reply window. Once a claim has stored
    // the ticket in q1024_claimed_ticket_, later blocks use the normal one.
    if (ready && !bypass && q1024_claimed_ticket_ != worker_ticket && q1024_streamed_.load(std::memory_order_acquire))
        budget = windows.first_streamed_reply_ns;
    // Absolute time after which the callback stops waiting. Claiming the slot and waiting for the
    // reply share this one limit, so a slow claim leaves less time for the reply.
    const std::uint64_t w = callback_ns + budget - windows.margin_ns;

    bool claimed = false;
    bool accepted = false;
    bool tail_usable = false;
    std::uint32_t verdict = 0;
    std::uint64_t decided = 0;
    // A callback time of 0 gives no basis for a deadline, so such a block plays dry. Bypass is not
    // tested here: bypassed blocks are still rendered, which keeps the engine's position
    // continuous for when bypass ends.
    if (callback_ns != 0 && !odd && ready && private_q1024_now_ns() < w) {
        float* input = m.claim_until(w, budget);
        if (input != nullptr) {
            claimed = true;
            // Interleaves by frame: with two channels, frame 3 of channel 1 lands at index 3 * 2 +
            // 1 = 7. Non-finite samples become zero before they reach the engine.
            for (std::size_t i = 0; i < kBlockFrames; ++i)
                for (std::size_t c = 0; c < ch; ++c) input[i * ch + c] = finite_or_zero(buffer.channels[c][i]);
            m.controls = controls_;
            ++q1024_requests_;
            m.request_number = q1024_requests_;
            m.generation = g;
            m.revision = revision;
            m.timeline = q1024_timeline_;
            m.deadline_ns = callback_ns + windows.block_ns;
            m.play = !bypass;
            q1024_claimed_ticket_ = m.ticket;

            // The old reply flag must be cleared before the request is posted, or it could erase a
            // fast new reply. The release store on request_pending then publishes all the request
            // fields above.
            m.reply_posted.store(false, std::memory_order_relaxed);
            m.request_pending.store(true, std::memory_order_release);
            m.request_signal->signal();
            const std::uint64_t now = private_q1024_now_ns();
            // With the window already over, the zero timeout still picks up a reply that has been
            // signalled.
            m.reply_taken = m.reply_signal->wait_for(now >= w ? 0 : std::min(w - now, budget));
            decided = private_q1024_now_ns();

            const bool same_generation = stream_generation_.load(std::memory_order_acquire) == g;
            if (!m.reply_taken || !m.reply_posted.load(std::memory_order_acquire)) {
                // Verdict 3 is kept for time really having run out in an unchanged stream. A wake
                // without a posted reply, or a new generation, gives 1, which makes the worker end
                // its session.
                verdict = same_generation && decided >= w ? 3 : 1;
            } else if (!m.reply_ok || m.reply_request_number != m.request_number || m.reply_ticket != m.ticket) {
                verdict = 1;
            } else if (!same_generation || m.reply_timeline != q1024_timeline_) {
                verdict = 1;
            } else if (m.completed_ns <= w && decided <= w) {
                verdict = 2;
            } else {
                verdict = decided < w ? 1 : 3;
            }
            accepted = verdict == 2 && !bypass;
            // The tail fits only if it comes from the request directly before this one in the same
            // session. Example: request 7 at timeline 6144 left a tail; request 8 at 7168 may use
            // it, as 7 + 1 = 8 and 7168 - 6144 = 1024.
            tail_usable = accepted && m.play && m.tail_ticket == m.ticket && m.tail_generation == m.generation &&
                          m.tail_revision == m.revision && m.tail_request_number + 1 == m.request_number &&
                          m.timeline - m.tail_timeline == kBlockFrames;
            if (!accepted && !bypass) {
                q1024_dry_callbacks_.fetch_add(1, std::memory_order_relaxed);
                q1024_underruns_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    // Counts as an underrun only when the route was ready; a block played dry because of its size
    // or a missing session is expected.
    if (!claimed && !bypass) {
        q1024_dry_callbacks_.fetch_add(1, std::memory_order_relaxed);
        if (!odd && ready) q1024_underruns_.fetch_add(1, std::memory_order_relaxed);
    }

    // The ring is a 384-frame delay line. Each slot is read before it is overwritten, so dry is
    // the input from 384 frames earlier. Engine audio has the same delay, so switching between the
    // two causes no time shift.
    std::uint64_t p = dry_ring_position_ % kLatencyFrames;
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < ch; ++c) {
            float& slot = dry_ring_[p * ch + c];
            const float dry = slot;
            const float in = buffer.channels[c][i];
            slot = finite_or_zero(in);
            float out = dry;
            // Output frame 384 takes engine frame 0 and frame 1023 takes engine frame 639. Frames
            // 0 to 383 come from the previous block's frames 640 to 1023, or stay dry if that tail
            // doesn't fit.
            if (accepted && i >= kLatencyFrames) out = m.output[(i - kLatencyFrames) * ch + c];
            else if (accepted && tail_usable) out = m.tail[i * ch + c];
            buffer.channels[c][i] = out;
        }
        p = (p + 1) % kLatencyFrames;
    }
    dry_ring_position_ = p;

    // Posted after the mix loop, because the worker may overwrite output and tail once it has the
    // verdict. Each successful claim must reach this point, or the worker keeps waiting.
    if (claimed) {
        m.decided_ns = decided;
        m.verdict.store(verdict, std::memory_order_release);
        m.verdict_signal->signal();
    }
    // Advances for blocks that were not sent as well. The worker then sees a gap in the timeline
    // and refuses to continue as if the audio were contiguous.
    q1024_timeline_ += frames;
    // Host channels beyond the graph's count receive a copy of the finished channel 0.
    for (int c = channels_; c < buffer.num_channels; ++c) std::copy_n(buffer.channels[0], frames, buffer.channels[c]);
}

// ---- worker -----------------------------------------------------------------------------

bool GraphRuntime::private_route_current(const GraphSelection& selection, std::uint64_t generation) const {
    return revision_source_() == selection.revision &&
           stream_generation_.load(std::memory_order_acquire) == generation &&
           !q1024_odd_block_.load(std::memory_order_acquire);
}

// Serves one session for one selection and generation until either changes or the worker stops.
// Returns normally in those cases and throws when a block fails while the route is still current.
// Both exits after the offer go through leave.
void GraphRuntime::run_private_q1024(service::EngineClient& client, const service::GraphInstanceInfo& graph,
                                     const GraphSelection& selection, std::uint64_t generation, bool streamed) {
    if (stopping_.load() || !private_route_current(selection, generation)) return;
    if (graph.block_frames != kQuantum || graph.channels != channels_)
        throw std::runtime_error("Engine graph changed its admitted audio format");
    PrivateQ1024Mailbox& m = *q1024_mailbox_;
    const std::size_t ch = channels_;
    // Adding 1 keeps the first ticket away from 0, which means no offer.
    const std::uint64_t ticket = graph_connections_.fetch_add(1) + 1;
    served_generation_.store(generation, std::memory_order_release);
    graph_live_.store(true, std::memory_order_release);
    m.offer.store(ticket, std::memory_order_seq_cst);
    m.signal_release_if_waiting();
    q1024_ticket_.store(ticket, std::memory_order_release);
    q1024_streamed_.store(streamed, std::memory_order_release);
    // Stored last on purpose: callbacks send nothing until this matches, and by then the
    // generation, offer, ticket and streamed flag are in place.
    q1024_revision_.store(selection.revision, std::memory_order_release);
    detail("Pedalboard ready");

    engine::GraphControlSnapshot last_sent;
    std::uint64_t quantum_sequence = 1;
    std::uint64_t frame_position = 0;
    bool have_base = false;
    std::uint64_t base = 0;
    platform::AudioWorkgroup workgroup;
    platform::AudioWorkgroup::Token workgroup_token;
    bool serving = false;
    bool posted_early = false;

    auto current = [&] { return !stopping_.load(std::memory_order_acquire) && private_route_current(selection, generation); };
    // A result that is late or of the wrong size is as bad as a faulted one. Work statistics
    // include accepted quanta only.
    auto good_result = [&](const service::GraphProcessResult& r, std::uint64_t deadline) {
        const bool good = r.status != service::GraphProcessStatus::faulted && r.completed_at <= deadline &&
                          r.samples.size() == kQuantum * ch;
        if (good) {
            graph_work_ns_.fetch_add(r.processing_ns);
            graph_quanta_.fetch_add(1);
        }
        return good;
    };
    // Runs quanta [first, last) into `out` (frame-major, 128 x ch per quantum).
    auto run_quanta = [&](std::size_t first, std::size_t last, float* out) -> bool {
        const std::uint64_t deadline = m.deadline_ns;
        if (streamed) {
            std::vector<pedalboard::BurstQuantum> quanta(last - first);
            for (std::size_t q = first; q < last; ++q) {
                quanta[q - first].samples = std::span<const float>(m.input.data() + q * kQuantum * ch, kQuantum * ch);
                quanta[q - first].deadline = static_cast<std::int64_t>(deadline);
            }
            const auto results = client.process_private_q128_graph(graph.generation, quantum_sequence + first,
                                                                   frame_position + first * kQuantum, quanta, {});
            if (results.size() != quanta.size())
                throw std::runtime_error("Private graph returned an incomplete Q1024 transaction");
            bool ok = true;
            for (std::size_t q = 0; q < results.size(); ++q) {
                if (!good_result(results[q], deadline)) {
                    ok = false;
                    continue;
                }
                std::copy(results[q].samples.begin(), results[q].samples.end(), out + q * kQuantum * ch);
            }
            return ok;
        }
        for (std::size_t q = first; q < last; ++q) {
            // Checked between quanta so that a stop, a changed route or a passed deadline ends the
            // block without further engine calls.
            if (stopping_.load() || !current() || private_q1024_now_ns() >= deadline) return false;
            service::GatewayProcessRequest request;
            request.instance_id = graph.instance_id;
            request.sequence = quantum_sequence + q;
            request.sample_position = frame_position + q * kQuantum;
            request.deadline = deadline;
            request.frames = kQuantum;
            request.channels = channels_;
            request.samples = std::span<const float>(m.input.data() + q * kQuantum * ch, kQuantum * ch);
            const service::GraphProcessResult r = client.process_graph(graph.generation, request);
            if (!good_result(r, deadline)) return false;
            std::copy(r.samples.begin(), r.samples.end(), out + (q - first) * kQuantum * ch);
        }
        return true;
    };

    // Withdraws the session. The revision goes first so new callbacks stop finding the route
    // ready; the exchange on offer then shows whether one had already claimed the slot.
    auto leave = [&] {
        workgroup_token.reset();
        q1024_revision_.store(kAllBits, std::memory_order_release);
        q1024_ticket_.store(0, std::memory_order_release);
        graph_live_.store(false, std::memory_order_release);
        const std::uint64_t old = m.offer.exchange(0, std::memory_order_seq_cst);
        m.signal_release_if_waiting();
        if (old != PrivateQ1024Mailbox::kClaimed) return;
        // The audio thread claimed the slot: answer its request with an empty reply.
        bool requested = false;
        // The claim precedes the request, so the request may not be posted yet. The pending flag
        // is tested before each wait because its semaphore token may already have been used up.
        while (!stopping_.load(std::memory_order_acquire) && !m.closed.load(std::memory_order_acquire)) {
            if (m.request_pending.exchange(false, std::memory_order_acq_rel)) {
                requested = true;
                break;
            }
            m.request_signal->wait_for(kPollNs);
        }
        if (!requested) return;
        m.reply_ticket = m.ticket;
        m.reply_request_number = m.request_number;
        m.reply_timeline = m.timeline;
        m.reply_ok = false;
        m.completed_ns = private_q1024_now_ns();
        m.output.fill(0.0f);
        m.publish_reply();
        bool waited = false;
        m.take_verdict(waited);
        m.tail_ticket = 0;
        m.offer.store(0, std::memory_order_seq_cst);
        m.signal_release_if_waiting();
    };

    try {
        while (!stopping_.load(std::memory_order_acquire)) {
            if (!private_route_current(selection, generation)) break;
            // The timeout returns to the top of the loop, so a changed selection is noticed even
            // when no audio arrives. A token without a pending request is ignored.
            if (!m.request_signal->wait_for(kPollNs)) continue;
            if (!m.request_pending.exchange(false, std::memory_order_acq_rel)) continue;
            // From here the audio thread is owed a reply. The catch block uses serving to know
            // that, and posted_early to know whether the reply has already gone out.
            serving = true;
            posted_early = false;
            m.reply_ticket = m.ticket;
            m.reply_request_number = m.request_number;
            m.reply_timeline = m.timeline;
            m.reply_ok = false;
            // The host timeline may start anywhere, while engine positions start at 0. If the
            // first request is at 5120, the next must be at 6144, since 6144 - 5120 equals the
            // frame_position of 1024 reached by then.
            if (!have_base) {
                base = m.timeline;
                have_base = true;
            }
            bool valid = current() && m.ticket == ticket && m.generation == generation &&
                         m.revision == selection.revision && m.timeline - base == frame_position &&
                         private_q1024_now_ns() < m.deadline_ns;

            if (valid) {
                const platform::AudioWorkgroup latest = workgroup_mailbox_.latest();
                // The old membership is dropped before the new group is joined, and only when the
                // group has changed.
                if (!(latest == workgroup)) {
                    workgroup_token.reset();
                    workgroup = latest;
                    if (workgroup.valid() && workgroup.join(workgroup_token)) workgroup_joins_.fetch_add(1);
                }
                // Controls go out before the block they belong to is rendered. last_sent moves on
                // even if no node changed, so the same revision isn't compared again.
                if (m.controls.revision != last_sent.revision) {
                    const service::GraphControlRequest request =
                        controls_for(graph, selection, m.controls, last_sent, frame_position);
                    if (!request.nodes.empty()) client.set_graph_controls(request);
                    last_sent = m.controls;
                }
            }

            bool run_ok = false;
            bool tail_good = false;
            // Filled locally because the audio thread may still be reading m.tail from the
            // previous block until its verdict arrives. The size allows for two channels at most.
            std::array<float, kLatencyFrames * 2> tail{};
            if (valid && private_q1024_now_ns() < m.deadline_ns) {
                const std::uint64_t deadline = m.deadline_ns;
                // A bypassed block has no early reply: all 8 quanta run first, and the audio
                // thread ignores the samples.
                if (!m.play) {
                    run_ok = run_quanta(0, 8, m.output.data());
                } else if (streamed) {
                    std::vector<pedalboard::BurstQuantum> quanta(8);
                    for (std::size_t q = 0; q < 8; ++q) {
                        quanta[q].samples = std::span<const float>(m.input.data() + q * kQuantum * ch, kQuantum * ch);
                        quanta[q].deadline = static_cast<std::int64_t>(deadline);
                    }
                    bool early_good = false;
                    // Replies from inside the client call once the first 5 quanta are in, so the
                    // audio thread can carry on while the call is still open. After publish_reply
                    // the worker must leave the reply fields and m.output alone until the verdict.
                    auto early = [&](std::span<const service::GraphProcessResult> first) {
                        bool good = first.size() == 5;
                        for (std::size_t q = 0; q < first.size() && q < 5; ++q) {
                            if (!good_result(first[q], deadline)) {
                                good = false;
                                continue;
                            }
                            std::copy(first[q].samples.begin(), first[q].samples.end(),
                                      m.output.data() + q * kQuantum * ch);
                        }
                        // Set before publishing, since the audio thread may read it immediately
                        // afterwards; the failure branch takes it back.
                        m.reply_ok = true;
                        m.completed_ns = private_q1024_now_ns();
                        if (good && m.completed_ns <= deadline && current()) {
                            early_good = true;
                            posted_early = true;
                            m.publish_reply();
                        } else {
                            m.reply_ok = false;
                        }
                    };
                    const auto results = client.process_private_q128_graph(graph.generation, quantum_sequence,
                                                                           frame_position, quanta, early);
                    if (results.size() != 8)
                        throw std::runtime_error("Private graph returned an incomplete Q1024 transaction");
                    run_ok = early_good;
                    if (posted_early && current()) {
                        bool good = true;
                        // The first five results were checked and counted in the callback, so just
                        // the last three are handled here. Quantum 5 goes to tail frame 0 and
                        // quantum 7 to frame 256.
                        for (std::size_t q = 5; q < 8; ++q) {
                            if (!good_result(results[q], deadline)) {
                                good = false;
                                continue;
                            }
                            std::copy(results[q].samples.begin(), results[q].samples.end(),
                                      tail.data() + (q - 5) * kQuantum * ch);
                        }
                        tail_good = good && private_q1024_now_ns() <= deadline;
                    }
                } else {
                    run_ok = run_quanta(0, 5, m.output.data());
                    m.completed_ns = private_q1024_now_ns();
                    if (run_ok && m.completed_ns <= deadline && current()) {
                        m.reply_ok = true;
                        posted_early = true;
                        m.publish_reply();
                        // The rest is rendered while the audio thread plays the first 640 frames.
                        // Any failure here leaves tail_good false and ends the session, even if
                        // the early reply was accepted.
                        if (current() && private_q1024_now_ns() < deadline) {
                            tail_good = run_quanta(5, 8, tail.data()) && private_q1024_now_ns() <= deadline &&
                                        current();
                        }
                    } else {
                        run_ok = false;
                    }
                }
            }

            bool continued = false;
            // Reached by bypassed blocks and by blocks that were invalid or failed before a reply.
            // They need an answer too, or the audio thread would wait out its whole window.
            if (!posted_early) {
                m.completed_ns = private_q1024_now_ns();
                const bool ok = valid && run_ok && m.completed_ns <= m.deadline_ns && current() &&
                                !q1024_odd_block_.load();
                m.reply_ok = ok;
                m.publish_reply();
                continued = m.finish_reply(ok);
            } else {
                bool waited = false;
                const std::uint32_t v = m.take_verdict(waited);
                // With verdict 3 this block played dry, yet the session goes on and its tail can
                // still serve the next callback.
                continued = waited && tail_good && (v == 2 || v == 3) && !m.closed.load() && !stopping_.load() &&
                            current();
                m.tail_ticket = 0;
                if (continued && m.play) {
                    // The slot is still claimed and the verdict is in, so the audio thread isn't
                    // reading m.tail. The offer store below publishes the tail and its identity to
                    // the next claim.
                    std::copy(tail.begin(), tail.end(), m.tail.begin());
                    m.tail_ticket = m.ticket;
                    m.tail_request_number = m.request_number;
                    m.tail_generation = m.generation;
                    m.tail_revision = m.revision;
                    m.tail_timeline = m.timeline;
                }
                m.offer.store(continued ? ticket : 0, std::memory_order_seq_cst);
                m.signal_release_if_waiting();
            }
            serving = false;
            if (!continued) {
                // A route that is no longer current ends quietly, as a new session is expected;
                // otherwise the lost block, 8 quanta, is counted and reported as an error.
                if (current()) {
                    skipped_blocks_.fetch_add(8);
                    throw std::runtime_error("The large audio buffer missed its render window");
                }
                break;
            }
            frame_position += kBlockFrames;
            quantum_sequence += 8;
        }
    } catch (...) {
        // An exception must not leave the audio side's request open. If the reply is already out,
        // only the verdict is still to be collected; a second reply would leave a stray token.
        if (serving) {
            if (posted_early) {
                m.finish_reply(false);
            } else {
                m.reply_ok = false;
                m.completed_ns = private_q1024_now_ns();
                m.complete(false);
            }
        }
        // Runs before the rethrow so that no offer from this dead session stays visible to the
        // audio thread.
        leave();
        throw;
    }
    leave();
}

}  // namespace orvex::plugin
