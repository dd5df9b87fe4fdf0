/*
 * Sends audio blocks, control updates and pings through live sessions to the fake appliance and
 * checks both the results and the bytes on the wire. A block is submitted for a ticket and
 * received with that ticket, and process_block gives the result in one call. Input that does not
 * fit is refused before a frame is sent, while bad replies surface in the call that waits for
 * them. Frame 512 carries one block and 513 its result, 514 carries a mono pair, and 272 and 273
 * are a control update and its answer. The last test works on the pair envelope alone, with no
 * session.
 */
#include <bit>
#include <cmath>

#include "live_effect_session.hpp"
#include "live_session_impl.hpp"
#include "process_pair.hpp"
#include "session_fixture.hpp"
#include "shared_appliance_session.hpp"

namespace orvex::appliance::testing {
namespace {

namespace le = orvex::engine::protocol::le;
using std::chrono::milliseconds;

// Each sample differs from its neighbours by 0.001, so a shifted or repeated sample shows up in a
// comparison. A different start value tells two channels apart.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = start + 0.001f * static_cast<float>(i);
    return samples;
}

class ProcessingTest : public SessionTest {
protected:
    LiveEffectSession start(LiveEffectOptions options = {}) {
        // Options without an effect path are swapped for the fixture's effect, and of the caller's
        // values just block_frames is kept. A test that sets other members has to begin with
        // effect().
        if (options.effect_path.empty()) {
            const auto block = options.block_frames;
            options = effect();
            // 64 is read as "not chosen" and becomes 256. A test that really wants blocks of 64
            // must pass options with an effect path.
            options.block_frames = block == 64 ? 256 : block;
        }
        return LiveEffectSession(fake.launcher(), options, kStartup);
    }
    std::vector<fake::ReceivedFrame> sent(std::uint16_t type) { return frames_of(fake.engine->transcript(), type); }
};

TEST_F(ProcessingTest, a_block_goes_through_the_effect_on_its_own_timeline) {
    LiveEffectSession session = start();
    const std::vector<float> input = ramp(128);
    const auto deadline = soon();
    // Taken before the call, so the measured span encloses the round trip that the session times
    // itself and is an upper bound for it.
    const auto called = std::chrono::steady_clock::now();
    const LiveProcessResult first = session.process_block(input, 0, 1, deadline);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - called);
    ASSERT_EQ(first.samples.size(), 128u);
    // The fake effect halves its input unless a knob says otherwise, so the output shows that the
    // samples went through it and came back in order.
    for (std::size_t i = 0; i < input.size(); ++i) EXPECT_FLOAT_EQ(first.samples[i], 0.5f * input[i]);
    EXPECT_EQ(first.sample_position, 0u);
    EXPECT_NE(first.runtime_stamp, 0u);
    // The nanoseconds from sending the block to its result: some, and within the call.
    EXPECT_GT(first.round_trip_ns, 0);
    EXPECT_LE(first.round_trip_ns, took.count());
    EXPECT_FALSE(first.bypassed);
    // The position goes on where the first block ended, 0 + 128, and the sequence goes up by one.
    const LiveProcessResult second = session.process_block(input, 128, 2, deadline);
    EXPECT_EQ(second.sample_position, 128u);

    const auto blocks = sent(512);
    ASSERT_EQ(blocks.size(), 2u);
    // The caller's block sequence travels in the frame header, not in the payload.
    EXPECT_EQ(blocks[1].sequence, 2u);
    const auto& payload = blocks[0].payload;
    // 40 bytes of block header, then 128 samples of 4 bytes: 40 + 512.
    ASSERT_EQ(payload.size(), 40u + 512u);
    EXPECT_EQ(le::get64(payload.data()), session.info().instance_id);
    // The deadline is sent as nanoseconds of the steady clock since its epoch, an absolute time
    // and not a remaining span. It can be compared only against the same monotonic clock.
    EXPECT_EQ(le::get64(payload.data() + 16),
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count()));
    EXPECT_EQ(le::get16(payload.data() + 24), 128u);
    EXPECT_EQ(payload[26], 1u);
    EXPECT_EQ(payload[27], 1u);
    // The size of the audio in bytes, 128 * 4, next to the frame count at offset 24. The two have
    // to agree.
    EXPECT_EQ(le::get32(payload.data() + 32), 512u);
}

TEST_F(ProcessingTest, control_events_ride_in_the_block_knobs_first_and_bypass_last) {
    LiveEffectSession session = start();
    LiveProcessControls controls;
    // One offset serves all events of the block: knobs and bypass take effect at frame 5.
    controls.event_frame_offset = 5;
    // Knob 4 is listed ahead of knob 0 on purpose: the events keep the caller's order and are not
    // sorted by index.
    controls.knobs = {{4, 0.75f}, {0, 1.0f}};
    controls.bypass = true;
    const std::vector<float> input = ramp(256);
    const LiveProcessTicket ticket = session.submit_process_block(input, 0, 1, soon(), controls);
    const LiveProcessResult result = session.receive_process_block(ticket);
    EXPECT_TRUE(result.bypassed);
    const auto payload = sent(512).at(0).payload;
    // 40 bytes of header, three events of 12 bytes and 256 samples of 4 bytes: 40 + 36 + 1024 =
    // 1100.
    ASSERT_EQ(payload.size(), 1100u);
    EXPECT_EQ(le::get16(payload.data() + 28), 3u);
    // Events sit between the header and the samples. In each, the frame offset is at 0, the kind
    // at 2, the index at 3 and the value at 4. Kind 1 is a knob and kind 4 the bypass.
    const std::uint8_t* e = payload.data() + 40;
    EXPECT_EQ(le::get16(e), 5u);
    EXPECT_EQ(e[2], 1u);
    EXPECT_EQ(e[3], 4u);
    // A knob value is sent as the bit pattern of its float, so nothing is rounded on the way.
    EXPECT_EQ(le::get32(e + 4), std::bit_cast<std::uint32_t>(0.75f));
    EXPECT_EQ(e[12 + 3], 0u);
    EXPECT_EQ(e[24 + 2], 4u);
    EXPECT_EQ(e[24 + 3], 0u);
    // Byte 28 is the value of the third event, 24 + 4. Bypass on is the integer 1, not a float.
    EXPECT_EQ(le::get32(e + 28), 1u);
}

TEST_F(ProcessingTest, refuses_blocks_that_do_not_fit_before_sending) {
    LiveEffectSession session = start();
    const std::vector<float> ok = ramp(64);
    const std::vector<float> too_long = ramp(257);
    std::vector<float> nan_block = ramp(64);
    nan_block[3] = std::nanf("");
    // A default time point is zero on the steady clock, which the session does not accept as a
    // deadline.
    const auto epoch = std::chrono::steady_clock::time_point{};
    LiveProcessControls late;
    // A 64-frame block has frames 0 to 63, so 64 is one too far. Stomp 2 is a valid value; it is
    // there to give the block an event, without which the offset would not matter.
    late.event_frame_offset = 64;
    late.stomp = 2;
    LiveProcessControls bad_stomp;
    bad_stomp.stomp = 3;
    const struct {
        const char* name;
        std::function<void()> submit;
        std::string error;
    } cases[] = {
        {"empty", [&] { (void)session.submit_process_block({}, 0, 1, soon(), {}); },
         "live PROCESS input does not match the active instance"},
        {"too long", [&] { (void)session.submit_process_block(too_long, 0, 1, soon(), {}); },
         "live PROCESS input does not match the active instance"},
        {"sequence 0", [&] { (void)session.submit_process_block(ok, 0, 0, soon(), {}); },
         "live PROCESS input does not match the active instance"},
        {"deadline at the epoch", [&] { (void)session.submit_process_block(ok, 0, 1, epoch, {}); },
         "host monotonic clock cannot represent a live deadline"},
        {"non-finite sample", [&] { (void)session.submit_process_block(nan_block, 0, 1, soon(), {}); },
         "live PROCESS input contains a non-finite sample"},
        {"event at the block's end", [&] { (void)session.submit_process_block(ok, 0, 1, soon(), late); },
         "live PROCESS controls exceed the active instance"},
        {"stomp 3", [&] { (void)session.submit_process_block(ok, 0, 1, soon(), bad_stomp); },
         "live PROCESS controls exceed the active instance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.submit), c.error);
    }
    // None of the refused blocks reached the appliance. They did not use up their sequence either,
    // as the block sent below takes sequence 1 again.
    EXPECT_TRUE(sent(512).empty());
    // An offset at the block's end is fine when the block carries no event.
    LiveProcessControls quiet;
    quiet.event_frame_offset = 64;
    EXPECT_NO_THROW(session.receive_process_block(session.submit_process_block(ok, 0, 1, soon(), quiet)));
}

TEST_F(ProcessingTest, the_in_flight_window_bounds_outstanding_blocks) {
    // Set before the start, because the session takes its window from the handshake. Two blocks
    // may be outstanding and the third is refused.
    fake.behaviour.max_in_flight = 2;
    LiveEffectSession session = start();
    const std::vector<float> input = ramp(32);
    const LiveProcessTicket t1 = session.submit_process_block(input, 0, 1, soon(), {});
    const LiveProcessTicket t2 = session.submit_process_block(input, 32, 2, soon(), {});
    EXPECT_EQ(error_of([&] { (void)session.submit_process_block(input, 64, 3, soon(), {}); }), "live PROCESS window is full");
    // A ping needs an empty window, so it is refused here on account of the two open blocks and
    // not for its time-out.
    EXPECT_EQ(error_of([&] { (void)session.ping(milliseconds(100)); }), "live PING requires a drained PROCESS window");
    EXPECT_EQ(session.receive_process_block(t1).sample_position, 0u);
    // Receiving the first result freed one place. The block that was refused above goes out now
    // with the same position and sequence.
    const LiveProcessTicket t3 = session.submit_process_block(input, 64, 3, soon(), {});
    EXPECT_EQ(session.receive_process_block(t2).sample_position, 32u);
    EXPECT_EQ(session.receive_process_block(t3).sample_position, 64u);
    // A ticket is good for one receive. Its result has been taken, so using it again is an error
    // instead of a wait.
    EXPECT_EQ(error_of([&] { (void)session.receive_process_block(t3); }),
              "live PROCESS ticket does not match the active instance");
}

TEST_F(ProcessingTest, knob_events_widen_the_active_mask_under_a_raw_mapping) {
    LiveEffectOptions options = effect();
    options.active_knobs = 0x001;
    options.knobs = {{0, 0.5f}};
    LiveEffectSession session = start(options);
    LiveProcessControls controls;
    controls.knobs = {{7, 0.25f}};
    (void)session.receive_process_block(session.submit_process_block(ramp(16), 0, 1, soon(), controls));
    // Knob 7 was not in the mask at the start. Sending an event for it sets bit 7: 0x001 | 0x080 =
    // 0x081.
    EXPECT_EQ(session.info().active_knobs, 0x081);
    EXPECT_EQ(le::get16(sent(512).at(0).payload.data() + 28), 1u);

    LiveEffectOptions ranged = effect();
    ranged.control_mapping.mode = ControlMappingMode::catalog_ranges;
    ranged.control_mapping.effectSha256 = ranged.effect_sha256;
    ranged.control_mapping.catalogGuid = "guid";
    // Knob 0 alone has a range. The event for knob 7 cannot be converted, so the block is refused
    // instead of widening the mask as the raw mapping does.
    ranged.control_mapping.ranges = {{0, 0.0f, 1.0f}};
    ranged.active_knobs = 0x001;
    ranged.knobs = {{0, 0.5f}};
    LiveEffectSession mapped = start(ranged);
    EXPECT_THROW((void)mapped.submit_process_block(ramp(16), 0, 1, soon(), controls), std::invalid_argument);
}

TEST_F(ProcessingTest, refuses_process_results_that_do_not_answer_the_block) {
    // Each row damages the payload of a result that answers 16 samples at position 0. Four more
    // bytes are one float too many, position 9 is not the one asked for, and a stamp of 0 is
    // refused. 0x7FC00000 is the bit pattern of a float NaN, which gets a message of its own
    // because the fault lies in the audio and not in the reply's form.
    const struct {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> tamper;
        std::string error;
    } cases[] = {
        {"four bytes too long", [](std::vector<std::uint8_t>& p) { p.resize(p.size() + 4); },
         "appliance returned an invalid live PROCESS_RESULT size"},
        {"bypass flag 2", [](std::vector<std::uint8_t>& p) { le::put16(p.data() + 28, 2); },
         "appliance returned an invalid live PROCESS_RESULT"},
        {"other position", [](std::vector<std::uint8_t>& p) { le::put64(p.data() + 8, 9); },
         "appliance returned an invalid live PROCESS_RESULT"},
        {"zero stamp", [](std::vector<std::uint8_t>& p) { le::put64(p.data() + 16, 0); },
         "appliance returned an invalid live PROCESS_RESULT"},
        {"NaN sample", [](std::vector<std::uint8_t>& p) { le::put32(p.data() + 44, 0x7FC00000u); },
         "effect emitted non-finite live audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Edits results of type 513 alone, so the upload, the CREATE and the ping pass unchanged.
        // It has to be in place before the session starts.
        fake.behaviour.tamper_binary = [&](std::uint16_t type, std::vector<std::uint8_t>& payload) {
            if (type == 513) c.tamper(payload);
        };
        LiveEffectSession session = start();
        EXPECT_EQ(error_of([&] { (void)session.process_block(ramp(16), 0, 1, soon()); }), c.error);
        // The window is free again after a failed receive.
        EXPECT_EQ(error_of([&] { (void)session.ping(milliseconds(1000)); }), "no error");
    }
}

TEST_F(ProcessingTest, a_guest_reply_with_the_wrong_sequence_is_refused) {
    fake.behaviour.fault = fake::Fault::wrong_sequence;
    fake.behaviour.fault_after = 4;  // the upload and CREATE go through
    LiveEffectSession session = start();
    // Requests after the handshake are counted: three for the upload and one for the CREATE. The
    // block is the fifth, the first one to get the wrong sequence.
    EXPECT_EQ(error_of([&] { (void)session.process_block(ramp(16), 0, 1, soon()); }),
              "appliance returned an unexpected KOVA response type or sequence");
}

TEST_F(ProcessingTest, fault_events_while_waiting_are_skipped) {
    fake.behaviour.fault = fake::Fault::fault_events;
    // The events begin after the start-up requests, so they meet the block and then the control
    // update. Both waits have to pass over them and still find their own reply.
    fake.behaviour.fault_after = 4;
    LiveEffectSession session = start();
    EXPECT_EQ(session.process_block(ramp(16), 0, 1, soon()).samples.size(), 16u);
    EXPECT_EQ(session.set_controls({}, {}, std::nullopt, std::nullopt, std::nullopt, milliseconds(1000)), 2u);
}

TEST_F(ProcessingTest, set_controls_raises_the_revision_by_exactly_one) {
    LiveEffectSession session = start();
    // One step outside each end of the accepted range, 1 to 30000 ms; the upper end itself is used
    // successfully below.
    for (const auto timeout : {milliseconds(0), milliseconds(30001)}) {
        EXPECT_EQ(error_of([&] { (void)session.set_controls({}, {}, std::nullopt, std::nullopt, std::nullopt, timeout); }),
                  "invalid live control update");
    }
    EXPECT_EQ(error_of([&] { (void)session.set_controls({}, {}, std::uint8_t{3}, std::nullopt, std::nullopt, milliseconds(100)); }),
              "invalid live control update");
    // An update that changes nothing still counts, so the revision goes from 1 to 2. The refused
    // calls above did not move it.
    EXPECT_EQ(session.set_controls({}, {}, std::nullopt, std::nullopt, std::nullopt, milliseconds(30000)), 2u);
    const std::vector<KnobValue> knobs = {{0, 0.125f}};
    const std::vector<SwitchValue> switches = {{2, 1}};
    EXPECT_EQ(session.set_controls(knobs, switches, std::uint8_t{2}, true, 512, milliseconds(1000)), 3u);
    const auto updates = sent(272);
    ASSERT_EQ(updates.size(), 2u);
    const std::string id = "0000000000001000";
    // Controls that were not given are written as null or as empty lists, not left out.
    // expectedRevision is the revision the session held before the update: 1 here and 2 in the
    // next one.
    EXPECT_EQ(updates[0].text(), R"({"type":"setControls","instanceId":")" + id +
                                     R"(","expectedRevision":1,"effectiveSamplePosition":null,"knobs":[],"switches":[],)"
                                     R"("stomp":null,"bypass":null,"files":[]})");
    EXPECT_EQ(updates[1].text(), R"({"type":"setControls","instanceId":")" + id +
                                     R"(","expectedRevision":2,"effectiveSamplePosition":512,"knobs":[{"index":0,"value":0.125}],)"
                                     R"("switches":[{"index":2,"value":1}],"stomp":2,"bypass":true,"files":[]})");
    // The guest applied the knob (its gain) and the bypass.
    EXPECT_TRUE(session.process_block(ramp(8, 1.0f), 0, 1, soon()).bypassed);
    EXPECT_EQ(session.info().state_revision, 3u);

    // After revision 1 the answer must be 2. Both 3 and 5 are refused, so a skipped revision
    // counts as an error and not as progress.
    for (const char* revision : {R"("stateRevision":3)", R"("stateRevision":5)"}) {
        fake.behaviour.tamper_json = [revision](std::uint16_t type, std::string& json) {
            if (type == 273) json.replace(json.find(R"("stateRevision":2)"), 17, revision);
        };
        LiveEffectSession other = start();
        EXPECT_EQ(error_of([&] { (void)other.set_controls({}, {}, std::nullopt, std::nullopt, std::nullopt, milliseconds(1000)); }),
                  "appliance returned an invalid CONTROL_RESULT");
        // A refused answer leaves the host's revision where it was.
        EXPECT_EQ(other.info().state_revision, 1u);
    }
}

TEST_F(ProcessingTest, encodes_knob_values_with_nine_significant_digits) {
    const std::vector<KnobValue> knobs = {{0, 0.5f}, {1, 0.1f}, {2, 20000.0f}};
    // Nine significant digits are enough to get any float back exactly. 0.1f therefore prints as
    // 0.100000001, while 0.5 and 20000 need no more digits than shown. The result is a fragment:
    // it starts inside the knob list and ends with the switch list open, so the caller writes the
    // surrounding brackets.
    EXPECT_EQ(detail::controls_json(knobs, {}),
              R"({"index":0,"value":0.5},{"index":1,"value":0.100000001},{"index":2,"value":20000}],"switches":[)");
    // Ten knobs exist, so eleven entries are refused for their count. The line after next tries a
    // single knob with index 10, one past the last, and gets an exception as well.
    const std::vector<KnobValue> eleven(11);
    EXPECT_EQ(error_of([&] { (void)detail::controls_json(eleven, {}); }), "control update exceeds the Veltrix control surface");
    EXPECT_THROW((void)detail::raw_knobs(std::vector<KnobValue>{{10, 0.0f}}, ControlMapping{}, 0x3FF), std::invalid_argument);
}

TEST_F(ProcessingTest, ping_checks_its_timeout_and_the_echoed_nonce) {
    LiveEffectSession session = start();
    const auto called = std::chrono::steady_clock::now();
    const std::uint64_t round_trip = session.ping(milliseconds(1000));
    // The ping reports milliseconds, while a block's round trip is in nanoseconds. The outer span
    // is cut down to whole milliseconds too, so the comparison holds even for a ping shorter than
    // one.
    EXPECT_LE(round_trip, static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(
                              std::chrono::steady_clock::now() - called).count()))
        << "the milliseconds the ping took";
    EXPECT_EQ(error_of([&] { (void)session.ping(milliseconds(30001)); }), "invalid live PING timeout");
    EXPECT_EQ(error_of([&] { (void)session.ping(milliseconds(0)); }), "invalid live PING timeout");
    fake.behaviour.tamper_json = [](std::uint16_t type, std::string& json) {
        // Changes one character near the end and keeps the length, so the frame itself stays well
        // formed and the check of the PONG body has to catch it.
        if (type == 5) json.replace(json.size() - 3, 1, "x");
    };
    LiveEffectSession other = start();
    EXPECT_EQ(error_of([&] { (void)other.ping(milliseconds(1000)); }), "appliance returned an invalid PONG body");
}

TEST_F(ProcessingTest, a_slow_guest_runs_the_reply_into_its_deadline) {
    fake.behaviour.fault = fake::Fault::slow_reply;
    // The delay starts after the four start-up requests; otherwise the session might not come up
    // at all. The ping then has 20 ms, which the slow reply exceeds.
    fake.behaviour.fault_after = 4;
    LiveEffectSession session = start();
    EXPECT_EQ(error_of([&] { (void)session.ping(milliseconds(20)); }), "KOVA I/O deadline expired");
}

TEST_F(ProcessingTest, mono_pairs_travel_in_one_frame_when_the_guest_offers_it) {
    SharedApplianceSession shared(fake.launcher(), kStartup);
    LiveEffectOptions options = effect();
    options.block_frames = 128;
    const LiveEffectInfo a = shared.create_instance(options, kStartup);
    const LiveEffectInfo b = shared.create_instance(options, kStartup);
    const std::vector<float> left = ramp(128);
    // Starts at 0.5 so that swapped channels would show: sample 5 is 0.005 on the left and 0.505
    // on the right.
    const std::vector<float> right = ramp(128, 0.5f);
    const auto results = shared.process_pair({LiveProcessRequest{a.instance_id, left, 0, 1, soon()},
                                              LiveProcessRequest{b.instance_id, right, 0, 1, soon()}});
    EXPECT_FLOAT_EQ(results[0].samples[5], 0.5f * left[5]);
    EXPECT_FLOAT_EQ(results[1].samples[5], 0.5f * right[5]);
    const auto pairs = sent(514);
    ASSERT_EQ(pairs.size(), 1u);
    // A 32-byte envelope and two whole block payloads: 32 + 2 * (40 + 512) = 1136.
    EXPECT_EQ(pairs[0].payload.size(), 1136u);
    EXPECT_TRUE(sent(512).empty());

    const std::vector<float> short_block = ramp(96);
    // Both requests are valid blocks by themselves. They are refused as a pair because one frame
    // count, 96, differs from the other, 128.
    EXPECT_EQ(error_of([&] {
                  (void)shared.process_pair({LiveProcessRequest{a.instance_id, short_block, 128, 2, soon()},
                                             LiveProcessRequest{b.instance_id, right, 128, 2, soon()}});
              }),
              "paired processing frame counts differ");
    // The same instance in both places is refused, even though the lengths match.
    EXPECT_EQ(error_of([&] {
                  (void)shared.process_pair({LiveProcessRequest{a.instance_id, left, 128, 2, soon()},
                                             LiveProcessRequest{a.instance_id, right, 128, 2, soon()}});
              }),
              "paired processing requires distinct instances");
}

TEST_F(ProcessingTest, pairs_go_as_two_blocks_without_the_paired_capability) {
    // Has to be switched off before the launch, because the session learns in the handshake
    // whether pairs are offered.
    fake.behaviour.paired_mono = false;
    SharedApplianceSession shared(fake.launcher(), kStartup);
    const LiveEffectInfo a = shared.create_instance(effect(), kStartup);
    const LiveEffectInfo b = shared.create_instance(effect(), kStartup);
    const std::vector<float> block = ramp(64);
    // b comes first although its instance was created second. The two blocks go out, as the checks
    // below show, in the order of the requests and not of creation.
    const auto results = shared.process_pair({LiveProcessRequest{b.instance_id, block, 0, 1, soon()},
                                              LiveProcessRequest{a.instance_id, block, 0, 1, soon()}});
    EXPECT_EQ(results[1].samples.size(), 64u);
    const auto blocks = sent(512);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(le::get64(blocks[0].payload.data()), b.instance_id);
    EXPECT_EQ(le::get64(blocks[1].payload.data()), a.instance_id);
    EXPECT_TRUE(sent(514).empty());
}

TEST(ProcessPair, decodes_only_well_formed_envelopes) {
    using engine::protocol::decode_process_pair;
    using engine::protocol::encode_process_pair;
    // The sequences come first, then the two children. 44 bytes is a 40-byte block header with a
    // single sample.
    engine::protocol::PairedProcess pair{1, 2, std::vector<std::uint8_t>(44, 1), std::vector<std::uint8_t>(44, 2)};
    std::vector<std::uint8_t> bytes = encode_process_pair(pair, 4096);
    // 32 bytes of envelope and two children of 44.
    ASSERT_EQ(bytes.size(), 120u);
    const auto decoded = decode_process_pair(bytes.data(), bytes.size(), 4096);
    EXPECT_EQ(decoded.child1, pair.child1);
    EXPECT_EQ(decoded.sequence1, 2u);
    // Works on its own copy of the bytes and returns "accepted" if nothing was thrown, so a
    // wrongly accepted envelope shows up as a failed comparison.
    auto error = [](std::vector<std::uint8_t> b) {
        try {
            (void)decode_process_pair(b.data(), b.size(), 4096);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    std::vector<std::uint8_t> short_one(bytes.begin(), bytes.end() - 1);
    EXPECT_EQ(error(short_one), "invalid paired PROCESS envelope");
    std::vector<std::uint8_t> word1 = bytes;
    le::put32(word1.data(), 1);
    EXPECT_EQ(error(word1), "invalid paired PROCESS envelope");
    std::vector<std::uint8_t> small_child = bytes;
    // The lengths of the children are at offsets 8 and 12. 43 + 45 still makes 88, so the total
    // fits the envelope and it is the child of 43 bytes that gets refused.
    le::put32(small_child.data() + 8, 43);
    le::put32(small_child.data() + 12, 45);
    EXPECT_EQ(error(small_child), "invalid paired PROCESS children");
    std::vector<std::uint8_t> zero_sequence = bytes;
    // The first child's sequence is at offset 16. Zero is not a valid sequence, here as for a
    // single block.
    le::put64(zero_sequence.data() + 16, 0);
    EXPECT_EQ(error(zero_sequence), "invalid paired PROCESS children");
    // The encoder keeps the same rule, so a zero sequence is stopped before it is sent.
    pair.sequence0 = 0;
    EXPECT_THROW((void)encode_process_pair(pair, 4096), std::runtime_error);
    // Makes the pair valid again, so that the next refusal comes from the limit: the envelope
    // needs 120 bytes and 119 is one short.
    pair.sequence0 = 1;
    EXPECT_THROW((void)encode_process_pair(pair, 119), std::runtime_error);
}

}  // namespace
}  // namespace orvex::appliance::testing
