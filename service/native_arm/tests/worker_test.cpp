// The worker process driver against the fake translator inside the real sandbox launcher.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "gateway/effect_errors.hpp"
#include "gateway/service_log.hpp"
#include "platform/realtime_thread_policy.hpp"
#include "native_arm/worker.hpp"
#include "pedalboard/budget.hpp"
#include "pedalboard/model_renderers.hpp"
#include "protocol/little_endian.hpp"
#include "worker_fixture.hpp"
#include "error_of.hpp"
#include "allocation_counter.hpp"
#include "service/tests/worker_processes.hpp"

namespace na = orvex::service::native_arm;
namespace ap = orvex::appliance;
namespace fs = std::filesystem;
namespace le = orvex::engine::protocol::le;
using namespace na::testing;

namespace {

using Clock = std::chrono::steady_clock;
// Upper limit on the wait for a worker's readiness, passed to the constructor. It is generous
// because a real process starts behind it; the time-out test passes 50 ms instead.
constexpr auto kWorkerReady = std::chrono::milliseconds(5000);

using orvex::service::native_arm::testing::error_of;

// Gives each test its own scratch directory, an empty sysroot and the fake helper. The effect
// files the tests write are short scripts that tell the fake how to behave, so a fault is chosen
// by the text of the file.
class WorkerTest : public ::testing::Test {
protected:
    // The comma expression creates the sysroot before fake_helper is called with it, since that
    // path must exist by then.
    WorkerTest() : sysroot(scratch.path() / "sysroot"), helper((fs::create_directories(sysroot), fake_helper(sysroot))) {}

    // Builds the request the worker expects next, from its own id, position and sequence. Call it
    // again after each finished block: a request with an old position or sequence is refused by
    // prepare.
    ap::LiveProcessRequest block(const na::Worker& w, const std::vector<float>& samples) const {
        return {w.id(), samples, w.next_position(), w.next_sequence(), Clock::now() + std::chrono::seconds(1)};
    }
    // Takes one block through the whole cycle. The same ticket goes through all three calls, as it
    // holds the frame, the deadline and the state that receive matches the reply against.
    ap::LiveProcessResult run(na::Worker& w, const std::vector<float>& samples) {
        na::Ticket t = w.prepare(block(w, samples));
        w.send(t);
        return w.receive(t);
    }

    // Must stay declared before sysroot and helper: members are initialized in this order and both
    // depend on the scratch path. It is also destroyed last, which removes the files.
    Scratch scratch;
    fs::path sysroot;
    orvex::service::NativeArmHelper helper;
};

}  // namespace

TEST_F(WorkerTest, starts_a_sandboxed_isolated_guest_and_streams_blocks) {
    const StagedFile effect = scratch.file("gain.so", "expect_env=5\ncheck_isolation=1\n");
    na::Worker w(helper, options_for(effect), 7, kWorkerReady, {});
    EXPECT_GE(w.pid(), 1);
    EXPECT_EQ(2u, w.abi());
    // The staged copy of the effect is already gone once the constructor returns, while the
    // directory itself stays for the worker's life.
    EXPECT_FALSE(fs::exists(w.directory() + "/effect.so"));
    EXPECT_EQ(0u, w.directory().find("/tmp/orvex-arm-worker-"));

    const std::vector<float> in = ramp(64, 0.25f);
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        const ap::LiveProcessResult r = run(w, in);
        ASSERT_EQ(64u, r.samples.size());
        // Traced: in[5] is 0.25 + 5 * 0.001 = 0.255, so about 0.51 comes back. Doubling a float is
        // exact, which allows comparison without a tolerance.
        EXPECT_EQ(2.0f * in[5], r.samples[5]);  // default knob 0.5: gain 2
        // The reply carries the position of the block's first frame: 0, 64, then 128.
        EXPECT_EQ(static_cast<std::uint64_t>(64 * b), r.sample_position);
        EXPECT_NE(0u, r.runtime_stamp);
        EXPECT_FALSE(r.bypassed);
    }
    EXPECT_EQ(192u, w.next_position());
    // Sequences start at 1, not 0, so three blocks leave 4 as the next one; the position has moved
    // by 3 * 64 = 192 frames.
    EXPECT_EQ(4u, w.next_sequence());

    const std::string dir = w.directory();
    w.stop(Clock::now() + std::chrono::seconds(2));
    // Stopping asks for the end and reaping collects the process; only then does pid() read -1.
    EXPECT_TRUE(w.reap_before(Clock::now() + std::chrono::seconds(2)));
    EXPECT_EQ(-1, w.pid());
}

// A translated worker plays 128-frame blocks under the real-time policy. Where its
// translator could not take the policy itself (its sandbox reaches no bus), the service
// asks RealtimeKit for the worker's thread, as for a model worker, and says once per
// connection when that fails too; a worker of other blocks is left as it is.
TEST_F(WorkerTest, a_128_frame_worker_left_on_standard_scheduling_is_asked_for_and_said_once) {
    // The policy mode outlives this test's objects, so the old value is kept here and put back at
    // the end, or later tests would run with the policy refused.
    const auto previous = orvex::platform::realtime_policy_mode();
    orvex::platform::set_realtime_policy_mode(orvex::platform::RealtimePolicyMode::refuse);
    const fs::path log = scratch.path() / "stderr.txt";
    // Keeps a second descriptor for the real stderr, as the dup2 below replaces descriptor 2 with
    // the log file.
    const int saved = ::dup(2);
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    {
        const StagedFile effect = scratch.file("gain.so", "\n");
        // One log context spans all three workers, which is what makes them one connection for the
        // once-only message. A context made inside the loop would start afresh for each worker.
        const orvex::service::ScopedLogContext connection(std::make_shared<orvex::service::LogContext>());
        // The 64-frame worker must say nothing, the first 128-frame worker says the line and the
        // second must not repeat it.
        for (const std::uint16_t frames : {64, 128, 128}) {
            na::Worker w(helper, options_for(effect, frames), 7, kWorkerReady, {});
            EXPECT_GE(w.pid(), 1);
        }
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    orvex::platform::set_realtime_policy_mode(previous);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string line = "Native ARM worker using standard scheduling. Q128 SCHED_FIFO policy unavailable.\n";
    // Compares the whole captured text, so a second copy of the line or any other output on stderr
    // fails too.
    EXPECT_EQ(text, line);
}

TEST_F(WorkerTest, builds_process_frames_of_the_documented_size_with_pending_events) {
    const StagedFile effect = scratch.file("gain.so", "\n");
    ap::LiveEffectOptions options = options_for(effect, 128);
    options.knobs = {{0, 0.25f}};
    na::Worker w(helper, options, 3, kWorkerReady, {});
    const std::vector<float> in = ramp(128, -0.5f);

    na::Ticket quiet = w.prepare(block(w, in));
    // The sizes add up: 128 samples of 4 bytes are 512, with 40 bytes of fixed fields before them
    // the payload is 552, and 48 more bytes make the 600 of the frame.
    EXPECT_EQ(600u, quiet.frame.length);
    EXPECT_EQ(552u, quiet.frame.fields().payload_bytes);
    const std::uint8_t* p = quiet.frame.payload.data();
    // The offsets read here are the wire layout: instance id at 0, frame count at 24, event count
    // at 28 and audio bytes at 32, all little-endian.
    EXPECT_EQ(3u, le::get64(p));
    EXPECT_EQ(128u, le::get16(p + 24));
    EXPECT_EQ(0u, le::get16(p + 28));
    EXPECT_EQ(512u, le::get32(p + 32));
    w.send(quiet);
    EXPECT_EQ(1.5f * in[7], w.receive(quiet).samples[7]);  // initial knob 0.25 from the command line

    na::Controls all;
    std::vector<ap::KnobValue> knobs;
    for (std::uint8_t i = 0; i < 10; ++i) knobs.push_back({i, 0.5f});
    std::vector<ap::SwitchValue> switches;
    for (std::uint8_t i = 0; i < 5; ++i) switches.push_back({i, 1});
    // Fills every kind of control at once: 10 knobs, 5 switches, the single optional value and the
    // bypass flag give 17 events.
    all.set({}, knobs, switches, std::uint8_t{1}, false);
    w.set_pending(all);
    na::Ticket busy = w.prepare(block(w, in));
    // Each event takes 12 bytes: 40 + 17 * 12 + 512 = 756. A change to the event layout shows up
    // here first.
    EXPECT_EQ(756u, busy.frame.fields().payload_bytes);
    EXPECT_EQ(17u, le::get16(busy.frame.payload.data() + 28));
    EXPECT_EQ(2u, busy.frame.fields().sequence);
    EXPECT_EQ(2u, busy.frame.fields().message_id);
    w.send(busy);
    // Sending empties the pending set, so the same events are not sent again with the next block.
    EXPECT_EQ(0u, w.pending().event_count());
    // Knob 0 went from 0.25 to 0.5 in this block's events, and the gain from 1.5 to 2 within the
    // same block: events apply before the audio they travel with.
    EXPECT_EQ(2.0f * in[7], w.receive(busy).samples[7]);
}

TEST_F(WorkerTest, a_pending_bypass_is_carried_by_the_ticket_and_stays) {
    const StagedFile effect = scratch.file("gain.so", "\n");
    ap::LiveEffectOptions options = options_for(effect);
    options.bypass = true;  // starts bypassed: the first block carries the bypass event
    na::Worker w(helper, options, 1, kWorkerReady, {});
    const std::vector<float> in = ramp(64, 0.1f);
    ap::LiveProcessResult r = run(w, in);
    EXPECT_TRUE(r.bypassed);
    // Bypassed audio comes back exactly equal to the input, not merely close to it.
    EXPECT_EQ(in, r.samples);
    // No new bypass event is pending for this block; the state set by the first one has to last on
    // both sides.
    r = run(w, in);
    EXPECT_TRUE(r.bypassed);
    EXPECT_TRUE(w.bypassed());

    na::Controls unbypass;
    // Empty lists and no optional value leave the bypass flag as the only change, so the knobs
    // keep their values and the gain is 2 again afterwards.
    unbypass.set({}, {}, {}, std::nullopt, false);
    w.set_pending(unbypass);
    r = run(w, in);
    EXPECT_FALSE(r.bypassed);
    EXPECT_EQ(2.0f * in[3], r.samples[3]);
}

TEST_F(WorkerTest, refuses_blocks_off_its_timeline_and_leaves_itself_unchanged) {
    const StagedFile effect = scratch.file("gain.so", "\n");
    na::Worker w(helper, options_for(effect), 9, kWorkerReady, {});
    const std::vector<float> in = ramp(64, 0.0f);
    const std::vector<float> too_long = ramp(65, 0.0f);
    std::vector<float> nan = in;
    nan[3] = std::nanf("");
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    // Each entry breaks one rule for a fresh worker with id 9, position 0, sequence 1 and 64-frame
    // blocks: in turn a foreign id, a skipped position, a skipped sequence, 65 samples, no samples
    // and a NaN sample.
    const ap::LiveProcessRequest bad[] = {
        {8, in, 0, 1, deadline},       {9, in, 64, 1, deadline},  {9, in, 0, 2, deadline},
        {9, too_long, 0, 1, deadline}, {9, {}, 0, 1, deadline},   {9, nan, 0, 1, deadline},
    };
    for (const ap::LiveProcessRequest& r : bad) {
        EXPECT_EQ("Invalid native ARM process timeline or audio", error_of([&] { w.prepare(r); }));
    }
    // A refused request must not move the timeline, otherwise the valid block that follows would
    // itself be refused.
    EXPECT_EQ(0u, w.next_position());
    EXPECT_EQ(1u, w.next_sequence());
    EXPECT_EQ(in.size(), run(w, in).samples.size());
}

TEST_F(WorkerTest, a_request_deadline_is_clamped_to_between_100_ms_and_2_s) {
    const StagedFile effect = scratch.file("gain.so", "\n");
    na::Worker w(helper, options_for(effect), 1, kWorkerReady, {});
    const std::vector<float> in = ramp(64, 0.0f);
    ap::LiveProcessRequest r = block(w, in);
    // A deadline already past still gets 100 ms. The bound is counted from the ticket's own start,
    // so the comparison is exact and does not depend on how fast the test runs.
    r.deadline = Clock::now() - std::chrono::seconds(1);
    na::Ticket past = w.prepare(r);
    EXPECT_EQ(past.start + std::chrono::milliseconds(100), past.deadline);
    r.deadline = Clock::now() + std::chrono::minutes(1);
    // The same position and sequence are accepted a second time because the first ticket was never
    // sent: preparing alone does not advance the timeline.
    na::Ticket far = w.prepare(r);
    EXPECT_EQ(far.start + std::chrono::seconds(2), far.deadline);
}

TEST_F(WorkerTest, refuses_replies_that_break_the_stream) {
    struct Case {
        const char* fault;
        const char* error;
    };
    const Case cases[] = {
        {"repeat_id", "Invalid native ARM worker process response"},
        {"bad_correlation", "Invalid native ARM worker process response"},
        {"wrong_bypass", "Invalid native ARM worker process response"},
        {"nan", "Native ARM worker returned nonfinite PCM"},
        {"oversized", "Oversized native ARM worker response"},
        {"close", "Could not read native ARM worker response"},
    };
    const std::vector<float> in = ramp(64, 0.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The fault is set for block 2, so the first run proves the worker healthy and the error
        // can only come from the faulty reply. Each fault has its own file name and thus its own
        // script.
        const StagedFile effect = scratch.file(std::string(c.fault) + ".so", std::string("fault=") + c.fault + "\nfault_block=2\n");
        na::Worker w(helper, options_for(effect), 1, kWorkerReady, {});
        run(w, in);
        EXPECT_EQ(c.error, error_of([&] { run(w, in); }));
    }
}

TEST_F(WorkerTest, readiness_outcomes) {
    struct Case {
        const char* name;
        std::string script;
        const char* error;
    };
    // The reported code and the exit status must agree: missing_create_symbol with 30 gives the
    // entrypoint message, but the same code with 40 falls back to the general rejection. An empty
    // error means the worker must start.
    const Case cases[] = {
        {"no create symbol", "status=error\ncode=missing_create_symbol\nexit_code=30\n",
         "A local effect does not have a supported Veltrix entrypoint or DSP version."},
        {"unsupported version", "status=error\ncode=unsupported_dsp_version\nexit_code=31\n",
         "A local effect does not have a supported Veltrix entrypoint or DSP version."},
        {"wrong exit code", "status=error\ncode=missing_create_symbol\nexit_code=40\n",
         "Native ARM worker rejected effect initialization"},
        {"initialization threw", "status=error\n", "Native ARM worker rejected effect initialization"},
        {"exits at once", "status=exit\n", "Could not read native ARM worker response"},
        {"unknown profile", "profile=direct_cpp_v3\n", "Native ARM worker reported an unsupported effect ABI"},
        {"capabilities", "max_frames=128\n", "Native ARM worker capabilities diverged"},
        {"environment of 128-frame blocks", "expect_env=7\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StagedFile effect = scratch.file(std::string(c.name) + ".so", c.script);
        // The block size is picked by the case name: only the last name contains 128. Renaming a
        // case can therefore change what it tests.
        const std::uint16_t frames = std::string(c.name).find("128") != std::string::npos ? 128 : 64;
        EXPECT_EQ(c.error, error_of([&] { na::Worker w(helper, options_for(effect, frames), 1, kWorkerReady, {}); }));
        // The worker lives only inside the lambda, so this also covers the case that starts well
        // and is then destroyed.
        EXPECT_TRUE(leftover_staging(effect.sha256).empty());
    }
    const StagedFile raw = scratch.file("raw.so", "status=error\ncode=missing_create_symbol\nexit_code=30\n");
    // The message checked above is shared by the table's cases; this pins the exception type,
    // which callers can catch by itself.
    EXPECT_THROW(na::Worker(helper, options_for(raw), 1, kWorkerReady, {}), orvex::service::RawEffectUnsupported);

    // With a file asset the refusal is the effect's own start-up failure, not a raw effect.
    ap::LiveEffectOptions with_asset = options_for(raw);
    const StagedFile ir = scratch.file("cab.wav", "RIFF....WAVE");
    with_asset.assets.push_back({0, ir.sha256, "ir", ir.size, ir.path});
    EXPECT_EQ("Native ARM worker rejected effect initialization",
              error_of([&] { na::Worker w(helper, with_asset, 1, kWorkerReady, {}); }));

    const StagedFile legacy = scratch.file("legacy.so", "profile=direct_cpp_legacy\n");
    ap::LiveEffectOptions wrong = options_for(legacy);
    // The guest reports a profile that is supported but is not the ABI asked for, which is a
    // different error from an unknown profile.
    wrong.abi = ap::EffectAbi::faust;
    EXPECT_EQ("Native ARM worker detected the wrong effect ABI",
              error_of([&] { na::Worker w(helper, wrong, 1, kWorkerReady, {}); }));
}

TEST_F(WorkerTest, a_silent_guest_times_out_or_is_canceled_and_leaves_nothing_behind) {
    const StagedFile effect = scratch.file("silent.so", "status=none\n");
    // The guest never reports a status, so the 50 ms limit is what ends the wait.
    EXPECT_EQ("Native ARM worker timed out",
              error_of([&] { na::Worker w(helper, options_for(effect), 1, std::chrono::milliseconds(50), {}); }));
    EXPECT_TRUE(leftover_staging(effect.sha256).empty());
    int polls = 0;
    // The callback answers true from its 21st call on, so the constructor must keep polling it
    // while it waits. Cancellation has its own exception type and must win over the 5 s limit.
    EXPECT_THROW(na::Worker(helper, options_for(effect), 1, kWorkerReady, [&] { return ++polls > 20; }),
                 orvex::service::GraphPreparationCanceled);
    EXPECT_TRUE(leftover_staging(effect.sha256).empty());
}

TEST_F(WorkerTest, refuses_unsupported_profiles_and_changed_inputs_before_starting) {
    const StagedFile effect = scratch.file("gain.so", "\n");
    struct Case {
        const char* name;
        std::function<void(ap::LiveEffectOptions&)> edit;
        const char* error;
    };
    // The first four cases fail on the options alone. The later ones have well-formed values that
    // do not match the file: 64 times 'e' passes as a digest and is refused only when compared
    // with the contents.
    const Case cases[] = {
        {"upper-case digest", [](auto& o) { o.effect_sha256[0] = 'A'; }, "Unsupported native ARM worker profile"},
        {"two channels", [](auto& o) { o.channels = 2; }, "Unsupported native ARM worker profile"},
        {"257 frames", [](auto& o) { o.block_frames = 257; }, "Unsupported native ARM worker profile"},
        {"too large", [](auto& o) { o.effect_size = na::kEffectSizeLimit + 1; }, "Unsupported native ARM worker profile"},
        {"other size", [](auto& o) { o.effect_size += 1; }, "Native ARM input is not its expected file"},
        {"other digest", [](auto& o) { o.effect_sha256 = std::string(64, 'e'); }, "Native ARM effect plaintext digest changed"},
        {"asset digest",
         [&](auto& o) {
             // Slot, size and path are valid here, so the digest is the only thing that can be
             // refused; the slot case below turns this round with a correct digest.
             o.assets.push_back({2, std::string(64, 'b'), "ir", effect.size, effect.path});
         },
         "Native ARM asset digest changed"},
        {"asset slot", [&](auto& o) { o.assets.push_back({5, effect.sha256, "ir", effect.size, effect.path}); },
         "Invalid asset slot or size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from valid options for each case, so that one edit does not carry over into the
        // next.
        ap::LiveEffectOptions options = options_for(effect);
        c.edit(options);
        EXPECT_EQ(c.error, error_of([&] { na::Worker w(helper, options, 1, kWorkerReady, {}); }));
    }
    EXPECT_TRUE(leftover_staging(effect.sha256).empty());
}

TEST_F(WorkerTest, stages_assets_under_their_slot_names_for_the_guest) {
    const StagedFile effect = scratch.file("gain.so", "\n");
    const StagedFile ir = scratch.file("cab.wav", "RIFF....WAVE");
    ap::LiveEffectOptions options = options_for(effect);
    options.assets.push_back({2, ir.sha256, "ir", ir.size, ir.path});
    na::Worker w(helper, options, 1, kWorkerReady, {});
    // Unlike the effect, an asset is still in the directory after the start. Slot 2 gives the name
    // asset-2, with the wav ending for this \"ir\" asset.
    EXPECT_TRUE(fs::exists(w.directory() + "/asset-2.wav"));
    EXPECT_FALSE(fs::exists(w.directory() + "/effect.so"));
    na::PrivateFiles files("/tmp/orvex-arm-worker-Ab12Cd");
    EXPECT_EQ("/tmp/orvex-arm-worker-Ab12Cd/asset-2.wav", files.guest("asset-2.wav"));
}

TEST_F(WorkerTest, terminate_kills_the_process_and_the_destructor_removes_the_directory) {
    const StagedFile effect = scratch.file("gain.so", "\n");
    std::string dir;
    {
        na::Worker w(helper, options_for(effect), 1, kWorkerReady, {});
        dir = w.directory();
        // Copied before terminate, which resets pid() to -1.
        const pid_t pid = w.pid();
        w.terminate();
        EXPECT_EQ(-1, w.pid());
        // Signal 0 only asks whether the process exists. A killed but unreaped child would still
        // answer 0, so this shows that terminate also reaped it.
        EXPECT_NE(0, ::kill(pid, 0));
        const std::vector<float> in = ramp(64, 0.0f);
        // A terminated worker refuses a block in prepare, with the timeline error, before anything
        // is written to it.
        EXPECT_EQ("Invalid native ARM process timeline or audio", error_of([&] { run(w, in); }));
    }
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(WorkerTest, the_sampled_memory_check_kills_a_worker_whose_process_has_exited) {
    // 226 * 17 = 3842 = 15 * 256 + 2: the low byte of (id * 17) XOR sequence is 0 for the
    // second block, which comes after the guest ended.
    const StagedFile effect = scratch.file("gone.so", "exit_after_blocks=1\n");
    na::Worker w(helper, options_for(effect), 226, kWorkerReady, {});
    const std::vector<float> in = ramp(64, 0.0f);
    // The first block is not sampled: 2 XOR 1 is 3. It lets the guest play its one block and exit.
    run(w, in);
    siginfo_t info{};
    // Waits for the exit so that the check cannot run too early. WNOWAIT leaves the status in
    // place, so the worker can still reap its own child.
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(w.pid()), &info, WEXITED | WNOWAIT));  // exited, not reaped
    // The check sits in prepare, so the error arrives before the block is sent, and the worker is
    // reaped by then.
    EXPECT_EQ("Native ARM worker exceeded its observed memory bound or exited", error_of([&] { w.prepare(block(w, in)); }));
    EXPECT_EQ(-1, w.pid());
}

// The sampled memory check runs on the audio path: reading the worker's resident size
// allocates nothing (one read of a view of the process held open since the start), nor
// does building and sending the block around it.
TEST_F(WorkerTest, the_sampled_memory_check_allocates_nothing) {
    if (!orvex::test::allocation_counting_available) GTEST_SKIP() << "the sanitizer runtime owns operator new";
    const StagedFile effect = scratch.file("gain.so", "\n");
    // As above: the second block of instance 226 is sampled.
    na::Worker w(helper, options_for(effect), 226, kWorkerReady, {});
    const std::vector<float> in = ramp(64, 0.1f);
    run(w, in);
    // Built before counting starts, so that only prepare and send are measured.
    const ap::LiveProcessRequest request = block(w, in);
    orvex::test::counted_allocations = 0;
    orvex::test::counting_allocations = true;
    na::Ticket sampled = w.prepare(request);
    w.send(sampled);
    // Counting ends before the assertions and receive, whose own allocations are not the subject
    // here.
    orvex::test::counting_allocations = false;
    EXPECT_EQ(orvex::test::counted_allocations.load(), 0);
    EXPECT_EQ(2.0f * in[5], w.receive(sampled).samples[5]);
}

// A stall allocates nothing on the audio path either: the ring that holds the blocks
// arriving while a late reply is awaited was made when the worker started.
TEST_F(WorkerTest, holding_blocks_for_a_stopped_worker_allocates_nothing) {
    if (!orvex::test::allocation_counting_available) GTEST_SKIP() << "the sanitizer runtime owns operator new";
    const StagedFile effect = scratch.file("gain.so", "\n");
    na::Worker w(helper, options_for(effect), 1, kWorkerReady, {});
    const std::vector<float> in = ramp(64, 0.1f);
    run(w, in);
    ASSERT_TRUE(orvex::test::stop_and_wait(w.pid()));
    // The deadline is the present moment, which prepare raises to 100 ms after the start; the
    // stopped worker cannot answer within it, and the test stays short.
    const auto due_now = [&] {
        return ap::LiveProcessRequest{w.id(), in, w.next_position(), w.next_sequence(), Clock::now()};
    };
    na::Ticket late = w.prepare(due_now());
    w.send(late);
    EXPECT_EQ(in, w.receive(late).samples);  // the worker is stopped: dry, its reply still due
    for (int n = 0; n < 3; ++n) {
        const ap::LiveProcessRequest request = due_now();
        orvex::test::counted_allocations = 0;
        orvex::test::counting_allocations = true;
        na::Ticket held = w.prepare(request);
        w.send(held);
        orvex::test::counting_allocations = false;
        EXPECT_EQ(orvex::test::counted_allocations.load(), 0) << n;
        // The ticket stays unsent because an earlier reply is still due; receive then hands back
        // the dry input for it.
        EXPECT_FALSE(held.sent);
        EXPECT_EQ(in, w.receive(held).samples) << n;
    }
    ASSERT_TRUE(orvex::test::continue_and_wait(w.pid()));
    // Once the worker runs again the audio is processed again: in[5] is 0.105 and comes back as
    // about 0.21, not dry.
    EXPECT_EQ(2.0f * in[5], run(w, in).samples[5]);
}

TEST_F(WorkerTest, the_nam_renderer_refusing_its_model_is_a_typed_rejection) {
    if (!fs::exists(NATIVE_ARM_NAM_RENDERER)) GTEST_SKIP() << "no built NAM renderer in this tree";
    const StagedFile renderer = scratch.copy("orvex-veltrix-nam.so", NATIVE_ARM_NAM_RENDERER);
    // The typed rejection depends on the effect being recognized by its digest, so a renderer with
    // another digest would test something else.
    if (!ap::model_renderers::is_nam_renderer(renderer.sha256)) GTEST_SKIP() << "renderer rebuilt since this test was linked";
    // The fake takes its behaviour from the model asset here.
    const StagedFile model = scratch.file(
        "model.nam",
        "status=error\ncode=effect_initialization_exception\nexit_code=40\n"
        "message=effect initialization threw an exception: Veltrix NAM requires a compatible A2 Nano asset\n");
    ap::LiveEffectOptions options = options_for(renderer);
    options.assets.push_back({0, model.sha256, "nam", model.size, model.path});
    // The same exit code 40 gave only the general rejection in the readiness cases; here the NAM
    // renderer, its asset and the reported code and message lead to the specific type.
    EXPECT_THROW(na::Worker(helper, options, 1, kWorkerReady, {}), orvex::service::NativeArmNamAssetRejected);
}
