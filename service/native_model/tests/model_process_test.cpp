// The worker driver against the scripted fake worker: the start-up contract, the executable
// and asset checks, the load reply, every failure mapping, deadlines, cancellation and
// clean-up.
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "native_model/model_process.hpp"
#include "pedalboard/budget.hpp"
#include "engine/gateway/tests/allocation_counter.hpp"
#include "test_support.hpp"

namespace {

using namespace native_model_test;
using orvex::service::GraphPreparationCanceled;
using orvex::service::NativeModelUnsupported;
using orvex::service::native_model::ModelProcess;
namespace nm = orvex::service::native_model;

// One fake worker instance: its script, options and the report it writes at load.
struct FakeRun {
    Scratch scratch;
    fs::path report = scratch / "report";
    fs::path model = scratch / "model.nam";
    LiveEffectOptions options;

    explicit FakeRun(const std::string& script, std::uint16_t frames = 128) {
        write_file(model, script + "\nreport=" + report.string() + "\n");
        options = model_options(model, frames);
    }
    bool started() const { return fs::exists(report); }
    std::string field(const std::string& key) const {
        const std::string text = read_file(report);
        const std::size_t at = text.find(key + "=");
        if (at == std::string::npos) return {};
        const std::size_t end = text.find('\n', at);
        return text.substr(at + key.size() + 1, end - at - key.size() - 1);
    }
    fs::path directory() const { return nm::private_directory_path("/tmp", field("dir")); }
    pid_t pid() const { return static_cast<pid_t>(std::stoi(field("pid"))); }
};

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::unique_ptr<ModelProcess> start(const FakeRun& run, bool realtime = false, int timeout_ms = 2000,
                                    const ModelProcess::Cancel& cancel = {}) {
    return std::make_unique<ModelProcess>(helper_for(staged_worker(kFake), realtime), run.options,
                                          std::chrono::milliseconds(timeout_ms), cancel);
}

LiveProcessResult play(ModelProcess& p, std::span<const float> samples, std::chrono::steady_clock::time_point deadline) {
    ModelProcess::Ticket t = p.prepare(samples, p.frame_position(), p.block_index(), deadline);
    p.send_ticket(t);
    return p.receive(t);
}
LiveProcessResult play(ModelProcess& p, std::span<const float> samples) { return play(p, samples, soon()); }

// Runs `body` and expects the failure text (or a typed failure when `text` is empty).
template <typename Body>
std::string failure_of(Body&& body) {
    try {
        body();
    } catch (const NativeModelUnsupported& e) {
        return std::string("unsupported: ") + e.what();
    } catch (const GraphPreparationCanceled& e) {
        return std::string("canceled: ") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST(ModelProcess, plays_blocks_and_advances_its_counters) {
    FakeRun run("mode=serve");
    auto p = start(run);
    ASSERT_TRUE(p->running());
    EXPECT_EQ(p->frame_position(), 0u);
    EXPECT_EQ(p->block_index(), 1u);
    const std::vector<float> in = ramp(128);
    for (int block = 0; block < 3; ++block) {
        const LiveProcessResult r = play(*p, in);
        ASSERT_EQ(r.samples.size(), 128u);
        EXPECT_FLOAT_EQ(r.samples[5], in[5] * 0.5f);
        EXPECT_EQ(r.sample_position, 128u * static_cast<unsigned>(block));
        EXPECT_EQ(r.runtime_stamp, 42u);
        EXPECT_GT(r.round_trip_ns, 0);
        EXPECT_FALSE(r.bypassed);
    }
    EXPECT_EQ(p->frame_position(), 384u);
    EXPECT_EQ(p->block_index(), 4u);
}

// A block to the worker and back allocates nothing: the request is encoded in the ticket,
// the reply is read into the process's own buffer and the result holds its samples.
TEST(ModelProcess, a_block_round_trip_touches_no_heap) {
    if (!orvex::test::allocation_counting_available) GTEST_SKIP() << "the sanitizer runtime owns operator new";
    FakeRun run("mode=serve");
    auto p = start(run);
    const std::vector<float> in = ramp(128);
    for (int block = 0; block < 3; ++block) play(*p, in);  // warm
    const auto deadline = soon(10000);
    orvex::test::counted_allocations = 0;
    orvex::test::counting_allocations = true;
    for (int block = 0; block < 100; ++block) play(*p, in, deadline);
    orvex::test::counting_allocations = false;
    EXPECT_EQ(orvex::test::counted_allocations.load(), 0);
}

TEST(ModelProcess, starts_the_worker_with_only_its_link_model_and_null_standard_streams) {
    // A 256-frame worker is never asked for the real-time policy.
    for (const auto& [helper_realtime, frames] : {std::pair{false, std::uint16_t{128}}, std::pair{true, std::uint16_t{256}}}) {
        SCOPED_TRACE(std::to_string(helper_realtime) + " " + std::to_string(frames));
        FakeRun run("mode=inspect", frames);
        auto p = start(run, helper_realtime);
        EXPECT_FALSE(p->realtime_q128());
        const LiveProcessResult r = play(*p, ramp(frames));
        EXPECT_EQ(r.samples[0], 5.f) << "descriptors 0 to 4 only";
        EXPECT_EQ(r.samples[1], 1.f) << "argument count";
        EXPECT_EQ(r.samples[2], 1.f) << "environment entries";
        EXPECT_EQ(r.samples[3], 1.f) << "LANG=C";
        EXPECT_EQ(r.samples[4], 0.f) << "no real-time request";
        EXPECT_EQ(r.samples[5], 1.f) << "leads its own process group";
        EXPECT_EQ(r.samples[6], 1.f) << "standard streams on /dev/null";
        EXPECT_EQ(r.samples[7], 1.f) << "private directory mode 0700, owned by the user";
        EXPECT_EQ(r.samples[8], 1.f) << "descriptor 4 holds the model file";
    }
}

TEST(ModelProcess, asks_128_frame_workers_for_the_realtime_policy_through_the_environment) {
    // An inspecting worker that also answers with the real-time byte.
    Scratch s;
    const fs::path model = s / "model.nam";
    write_file(model, "mode=inspect\n");
    LiveEffectOptions options = model_options(model, 128);
    // Without the byte the driver asks RealtimeKit for the worker in the background (none
    // answers here), logs standard scheduling and goes on.
    testing::internal::CaptureStderr();
    {
        ModelProcess p(helper_for(staged_worker(kFake), true), options, std::chrono::milliseconds(2000), {});
        EXPECT_TRUE(p.realtime_q128());
        const LiveProcessResult r = play(p, ramp(128));
        EXPECT_EQ(r.samples[2], 2.f) << "LANG=C and the real-time request";
        EXPECT_EQ(r.samples[4], 1.f);
    }  // its stop waits for the answer, before the worker is reaped
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Native NAM worker using standard scheduling. Q128 Mach policy unavailable.\n"),
              std::string::npos);
}

TEST(ModelProcess, checks_the_load_reply) {
    struct Case {
        const char* variant;
        bool realtime;
        const char* expected;  // "" = accepted
        bool logs;
    };
    const Case cases[] = {
        {"rt-none", true, "", true}, {"rt-0", true, "", true},          {"rt-1", true, "", false},
        {"rt-2", true, kProtocol, false}, {"extra", true, kProtocol, false}, {"rt-1", false, kProtocol, false},
        {"status", false, kProtocol, false}, {"first-index", false, kProtocol, false},
        {"sequence", false, kProtocol, false}, {"command", false, kProtocol, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + (c.realtime ? " realtime" : ""));
        FakeRun run(std::string("mode=bad-load\nvariant=") + c.variant);
        testing::internal::CaptureStderr();
        const std::string failure = failure_of([&] { start(run, c.realtime); });
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(failure, *c.expected ? c.expected : "no failure");
        EXPECT_EQ(log.find("standard scheduling") != std::string::npos, c.logs);
        if (*c.expected) {
            EXPECT_FALSE(fs::exists(run.directory()));
            EXPECT_TRUE(reaped(run.pid()));
        }
    }
}

TEST(ModelProcess, maps_load_refusals_and_exit_statuses) {
    struct Case {
        const char* script;
        std::string expected;
    };
    const Case cases[] = {
        {"mode=refuse-load\nstage=4\nexit=68", "unsupported: This NAM model could not be loaded. Choose a different model."},
        {"mode=refuse-load\nstage=5\nexit=69", "unsupported: This NAM model could not be loaded. Choose a different model."},
        {"mode=refuse-load\nstage=6\nexit=70", "Native model helper exited stage 6"},
        {"mode=refuse-load\nstage=2\nexit=0", "Native model helper refused stage 2"},
        // Killed by SIGTERM while stopping: the refusal stays the reported failure.
        {"mode=refuse-load\nstage=3\nexit=hang", "Native model helper refused stage 3"},
        {"mode=refuse-load\nstage=15\nexit=79", kProtocol},
        {"mode=refuse-load\nstage=0\nexit=64", kProtocol},
        {"mode=exit-at-load\nexit=69", "unsupported: This NAM model could not be loaded. Choose a different model."},
        {"mode=exit-at-load\nexit=70", "Native model helper exited stage 6"},
        {"mode=exit-at-load\nexit=78", "Native model helper exited stage 14"},
        {"mode=exit-at-load\nexit=0", kProtocol},
        {"mode=exit-at-load\nexit=79", kProtocol},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        FakeRun run(c.script);
        EXPECT_EQ(failure_of([&] { start(run); }), c.expected);
        ASSERT_TRUE(run.started());
        EXPECT_FALSE(fs::exists(run.directory())) << "private directory removed";
        EXPECT_TRUE(reaped(run.pid()));
    }
}

TEST(ModelProcess, stops_a_worker_that_outgrows_its_memory_bound) {
    FakeRun run("mode=grow-at-load");
    // A generous time-out: touching the memory is the slow part on a loaded machine.
    EXPECT_EQ(failure_of([&] { start(run, false, 60000); }),
              "Native model helper exceeded its observed resident-memory budget");
    EXPECT_FALSE(fs::exists(run.directory()));
    EXPECT_TRUE(reaped(run.pid()));
}

// The memory guard runs before the first wait of every send and receive, not only between
// slices: a worker that outgrew its bound is stopped by the next block even when that
// block is due before a first slice of waiting would have ended (it would otherwise come
// back dry without a look at the worker).
TEST(ModelProcess, the_memory_guard_runs_before_the_first_wait_of_a_block) {
    FakeRun run("mode=grow-after-block");
    auto p = start(run);
    const std::vector<float> in = ramp(128);
    ASSERT_EQ(play(*p, in).samples.size(), 128u);
    // The worker's resident size passes the bound (a bounded wait: touching the memory is
    // slow on a loaded machine).
    const auto resident = [&] {
        std::ifstream statm("/proc/" + std::to_string(p->pid()) + "/statm");
        std::uint64_t size = 0, pages = 0;
        statm >> size >> pages;
        return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    };
    const auto waited = std::chrono::steady_clock::now();
    while (resident() <= nm::kWorkerResidentLimit && std::chrono::steady_clock::now() - waited < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(resident(), nm::kWorkerResidentLimit);
    // Each block is due 2 ms after it is prepared (a block held because the thread was
    // preempted past that is sent, and looked at, with a later one).
    std::string failure = "no failure";
    for (int block = 0; block < 20 && failure == "no failure"; ++block) {
        failure = failure_of([&] { play(*p, in, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)); });
    }
    EXPECT_EQ(failure, "Native model helper exceeded its observed resident-memory budget");
    EXPECT_FALSE(p->running());
}

TEST(ModelProcess, gives_up_on_a_load_that_never_answers) {
    FakeRun run("mode=stall-load");
    EXPECT_EQ(failure_of([&] { start(run, false, 100); }), kProtocol);
    if (run.started()) {  // the worker may not have come as far as its report
        EXPECT_FALSE(fs::exists(run.directory()));
        EXPECT_TRUE(reaped(run.pid()));
    }
}

TEST(ModelProcess, refuses_bad_executables_before_starting_anything) {
    Scratch s;
    const auto copy_into = [&](const std::string& dir, mode_t dir_mode) {
        const fs::path d = s / dir;
        fs::create_directory(d);
        fs::copy_file(staged_worker(kFake), d / "orvex-native-model-worker");
        ::chmod(d.c_str(), dir_mode);
        return d / "orvex-native-model-worker";
    };
    const fs::path good = copy_into("good", 0755);
    const fs::path group_writable = copy_into("group", 0775);
    const fs::path other_writable = copy_into("other", 0757);
    const fs::path linked = copy_into("linked", 0755);
    ::link(linked.c_str(), (s / "linked" / "second").c_str());
    const fs::path not_executable = copy_into("plain", 0755);
    ::chmod(not_executable.c_str(), 0644);
    fs::create_directory(s / "symlinked");
    fs::create_directory_symlink(s / "good", s / "symlinked" / "dir");
    fs::create_directory(s / "renamed");
    fs::copy_file(staged_worker(kFake), s / "renamed" / "model-worker");

    orvex::service::NativeModelHelper bad_digest = helper_for(good);
    bad_digest.sha256[0] = bad_digest.sha256[0] == '0' ? '1' : '0';
    orvex::service::NativeModelHelper upper_digest = helper_for(good);
    for (char& ch : upper_digest.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    orvex::service::NativeModelHelper short_digest = helper_for(good);
    short_digest.sha256.pop_back();

    struct Case {
        const char* name;
        orvex::service::NativeModelHelper helper;
    };
    const fs::path relative = good.lexically_relative(fs::current_path());
    const Case cases[] = {
        {"relative path", {relative, digest_of_file(good), false}},
        {"dot-dot in the path", {s / "group" / ".." / "good" / "orvex-native-model-worker", digest_of_file(good), false}},
        {"another file name", helper_for(s / "renamed" / "model-worker")},
        {"wrong digest", bad_digest},
        {"upper-case digest", upper_digest},
        {"short digest", short_digest},
        {"symbolic link on the path", helper_for(s / "symlinked" / "dir" / "orvex-native-model-worker")},
        {"group-writable directory", helper_for(group_writable)},
        {"other-writable directory", helper_for(other_writable)},
        {"two hard links", helper_for(linked)},
        {"no owner-execute bit", helper_for(not_executable)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRun run("mode=serve");
        EXPECT_EQ(failure_of([&] { ModelProcess(c.helper, run.options, std::chrono::milliseconds(2000), {}); }),
                  kProtocol);
        EXPECT_FALSE(run.started()) << "no worker was started";
    }
    FakeRun run("mode=serve");
    ModelProcess accepted(helper_for(good), run.options, std::chrono::milliseconds(2000), {});
    EXPECT_TRUE(accepted.running());
}

TEST(ModelProcess, walk_accepts_only_private_directories_and_one_executable_file) {
    namespace d = orvex::service::native_model::detail;
    const uid_t me = 1000;
    struct Case {
        const char* path;
        mode_t mode;
        uid_t owner;
        nlink_t links;
        bool executable;
        bool accepted;
    };
    const Case cases[] = {
        {"/opt/w/orvex-native-model-worker", S_IFREG | 0755, me, 1, true, true},
        {"/opt/w/orvex-native-model-worker", S_IFREG | 0755, 0, 1, true, true},
        {"/opt/w/orvex-native-model-worker", S_IFREG | 0755, 1001, 1, true, false},
        {"/opt/w/orvex-native-model-worker", S_IFREG | 0644, me, 1, true, false},
        {"/opt/w/orvex-native-model-worker", S_IFREG | 0755, me, 2, true, false},
        {"/opt/w/orvex-native-model-worker", S_IFREG | 0775, me, 1, true, false},
        {"/opt/w/orvex-native-model-worker", S_IFLNK | 0777, me, 1, true, false},
        {"/opt/w/orvex-native-model-worker", S_IFDIR | 0755, me, 1, true, false},
        {"/opt/w", S_IFDIR | 0755, 0, 3, false, true},
        {"/opt/w", S_IFREG | 0755, 0, 1, false, false},
        {"/opt/w", S_IFDIR | 0775, 0, 3, false, false},
        {"/opt/w", S_IFDIR | 0757, 0, 3, false, false},
        {"/Applications", S_IFDIR | 0775, 0, 3, false, true},
        {"/Applications", S_IFDIR | 0775, me, 3, false, false},
        {"/Applications", S_IFDIR | 0777, 0, 3, false, false},
        {"/", S_IFDIR | 0755, 0, 20, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
        EXPECT_EQ(d::walk_entry_acceptable(c.path, c.mode, c.owner, c.links, c.executable, me), c.accepted);
    }
}

TEST(ModelProcess, refuses_a_model_file_whose_size_differs_from_its_asset) {
    for (const std::int64_t delta : {-1, 1}) {
        FakeRun run("mode=serve");
        run.options.assets[0].size_bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(run.options.assets[0].size_bytes) + delta);
        EXPECT_EQ(failure_of([&] { start(run); }), kProtocol);
        EXPECT_FALSE(run.started());
    }
    FakeRun run("mode=serve");
    run.options.assets[0].sha256 = "not a digest";
    EXPECT_EQ(failure_of([&] { start(run); }), "Invalid asset hash");
    EXPECT_FALSE(run.started());
}

TEST(ModelProcess, stops_the_worker_on_every_block_fault) {
    struct Case {
        const char* script;
        std::string expected;
        int deadline_ms = 5000;
    };
    const Case cases[] = {
        {"mode=crash-in-block", kProtocol},
        {"mode=refuse-block\nstage=6\nexit=70", "Native model helper exited stage 6"},
        {"mode=refuse-block\nstage=4\nexit=68", "unsupported: This NAM model could not be loaded. Choose a different model."},
        {"mode=bad-block\nvariant=index", kProtocol},
        {"mode=bad-block\nvariant=position", kProtocol},
        {"mode=bad-block\nvariant=frames", kProtocol},
        {"mode=bad-block\nvariant=bypass", kProtocol},
        {"mode=bad-block\nvariant=nan", kProtocol},
        {"mode=bad-block\nvariant=trailing", kProtocol},
        {"mode=bad-block\nvariant=short", kProtocol},
        {"mode=bad-block\nvariant=half-header", kProtocol},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        FakeRun run(c.script);
        auto p = start(run);
        const std::vector<float> in = ramp(128);
        EXPECT_EQ(failure_of([&] { play(*p, in, soon(c.deadline_ms)); }), c.expected);
        EXPECT_FALSE(p->running());
        EXPECT_TRUE(reaped(run.pid()));
        EXPECT_EQ(p->frame_position(), 0u) << "counters unchanged";
        EXPECT_EQ(failure_of([&] { play(*p, in); }), kProtocol) << "a failed worker stays failed";
        EXPECT_TRUE(fs::exists(run.directory())) << "the directory goes with the owner";
        p.reset();
        EXPECT_FALSE(fs::exists(run.directory()));
    }
}

TEST(ModelProcess, refuses_bad_blocks_without_stopping_the_worker) {
    FakeRun run("mode=serve");
    auto p = start(run);
    const std::vector<float> good = ramp(128);
    std::vector<float> nan = good;
    nan[3] = std::nanf("");
    const std::vector<float> short_block = ramp(64);
    const std::vector<float> long_block = ramp(256);
    const auto deadline = soon();
    EXPECT_EQ(failure_of([&] { p->prepare(good, 1, 1, deadline); }), kProtocol) << "wrong position";
    EXPECT_EQ(failure_of([&] { p->prepare(good, 0, 2, deadline); }), kProtocol) << "wrong index";
    EXPECT_EQ(failure_of([&] { p->prepare(short_block, 0, 1, deadline); }), kProtocol) << "64 frames";
    EXPECT_EQ(failure_of([&] { p->prepare(long_block, 0, 1, deadline); }), kProtocol) << "above the maximum";
    EXPECT_EQ(failure_of([&] { p->prepare(nan, 0, 1, deadline); }), kProtocol) << "NaN sample";
    EXPECT_EQ(failure_of([&] { p->prepare({}, 0, 1, deadline); }), kProtocol) << "empty block";
    EXPECT_TRUE(p->running());
    EXPECT_EQ(play(*p, good).samples.size(), 128u);
}

TEST(ModelProcess, block_deadlines_depend_on_the_realtime_request) {
    const auto past = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    {
        // A real-time worker still gets 100 ms for a block whose deadline has passed.
        FakeRun run("mode=serve");
        testing::internal::CaptureStderr();
        auto p = start(run, true);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(play(*p, ramp(128), past).samples.size(), 128u);
    }
    {
        // Without it, such a block comes back dry at once and is held; the worker gets it
        // before the next block, whose answer is the model's again.
        FakeRun run("mode=serve");
        auto p = start(run, false);
        const std::vector<float> in = ramp(128);
        EXPECT_EQ(play(*p, in, past).samples, in);
        EXPECT_TRUE(p->running());
        EXPECT_TRUE(p->behind());
        EXPECT_EQ(p->answered_position(), 0u);
        const LiveProcessResult next = play(*p, in);
        EXPECT_FLOAT_EQ(next.samples[5], in[5] * 0.5f);
        EXPECT_EQ(next.sample_position, 128u);
        EXPECT_FALSE(p->behind());
        EXPECT_EQ(p->answered_position(), 256u);
    }
}

// A worker preempted in the middle of a stream (here: held by its script until the test
// lets it go) misses its block's deadline. That block and the ones that come while its
// reply is awaited are dry, and the worker keeps running; once it answers, the late reply
// is read as its own block's, the held blocks follow in order, and every later block is
// the model's output again.
TEST(ModelProcess, a_late_block_is_dry_and_the_blocks_after_it_are_processed_again) {
    Scratch scratch;
    const fs::path release = scratch / "release";
    for (const bool realtime : {false, true}) {
        SCOPED_TRACE(realtime ? "real-time" : "standard");
        fs::remove(release);
        FakeRun run("mode=serve\nhold_block=3\nrelease=" + release.string());
        testing::internal::CaptureStderr();
        auto p = start(run, realtime);
        testing::internal::GetCapturedStderr();
        const std::vector<float> in = ramp(128);
        for (int block = 1; block <= 2; ++block) EXPECT_FLOAT_EQ(play(*p, in).samples[7], in[7] * 0.5f);
        // Blocks 3 to 6 meet the held worker (a real-time block still waits its 100 ms).
        for (int block = 3; block <= 6; ++block) {
            const LiveProcessResult dry = play(*p, in, soon(5));
            EXPECT_EQ(dry.samples, in) << block;
            EXPECT_EQ(dry.sample_position, 128u * static_cast<unsigned>(block - 1));
            EXPECT_FALSE(dry.bypassed);
        }
        EXPECT_TRUE(p->running());
        EXPECT_TRUE(p->behind());
        EXPECT_EQ(p->answered_position(), 256u);
        EXPECT_EQ(p->frame_position(), 768u);
        EXPECT_EQ(p->dry_blocks(), 4u);
        write_file(release, "go");
        for (int block = 7; block <= 10; ++block) {
            const LiveProcessResult r = play(*p, in);
            EXPECT_FLOAT_EQ(r.samples[7], in[7] * 0.5f) << block;
            EXPECT_EQ(r.sample_position, 128u * static_cast<unsigned>(block - 1));
        }
        EXPECT_FALSE(p->behind());
        EXPECT_EQ(p->answered_position(), 1280u);
        EXPECT_EQ(p->dry_blocks(), 4u);
    }
}

// A control change waits for the late reply and the held blocks: they play with the old
// controls, and the change lands at the stream's next block.
TEST(ModelProcess, a_control_change_lets_the_held_blocks_go_first) {
    Scratch scratch;
    const fs::path release = scratch / "release";
    FakeRun run("mode=serve\nhold_block=2\nrelease=" + release.string());
    auto p = start(run);
    const std::vector<float> in = ramp(128);
    play(*p, in);
    EXPECT_EQ(play(*p, in, soon(5)).samples, in);
    EXPECT_EQ(play(*p, in, soon(5)).samples, in);
    ASSERT_TRUE(p->behind());
    write_file(release, "go");
    nm::Controls louder = p->controls();
    louder.knobs[0] = 1.0f;
    EXPECT_EQ(p->change_controls(louder, std::chrono::milliseconds(2000)), 2u);
    EXPECT_FALSE(p->behind());
    EXPECT_EQ(p->answered_position(), 384u);
    EXPECT_FLOAT_EQ(play(*p, in).samples[7], in[7]);
}

// A worker that never answers again is given up once the blocks held behind its late
// reply fill the backlog; from then on it is stopped for good.
TEST(ModelProcess, a_worker_that_never_answers_is_given_up_when_its_backlog_is_full) {
    for (const char* script : {"mode=hang-in-block", "mode=hang-stubborn"}) {
        SCOPED_TRACE(script);
        FakeRun run(script);
        auto p = start(run);
        const std::vector<float> in = ramp(128);
        for (std::size_t block = 1; block <= ModelProcess::kBacklogBlocks + 1; ++block) {
            ASSERT_EQ(play(*p, in, soon(1)).samples, in) << block;
        }
        EXPECT_TRUE(p->running());
        testing::internal::CaptureStderr();
        EXPECT_EQ(failure_of([&] { play(*p, in, soon(1)); }), kProtocol);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Native model worker left the block at sample 0 unanswered for "), std::string::npos) << log;
        EXPECT_NE(log.find(" s while 128 later blocks filled its backlog; the service stops the worker and fails the "
                           "block, so the pedal's graph faults until it is built again\n"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(p->running());
        EXPECT_TRUE(reaped(run.pid()));
        EXPECT_EQ(failure_of([&] { play(*p, in); }), kProtocol) << "a failed worker stays failed";
    }
}

// A real-time worker that stays silent is given up at its stuck limit of 2 s (every block
// meanwhile waited its 100 ms and came back dry), and the log names the cause, the limit
// and what the service did: the failure itself keeps the link's text.
TEST(ModelProcess, a_realtime_worker_silent_past_its_limit_is_given_up_and_the_log_says_why) {
    FakeRun run("mode=hang-in-block");
    testing::internal::CaptureStderr();
    auto p = start(run, true);
    const std::vector<float> in = ramp(128);
    std::string failure = "no failure";
    int blocks = 0;
    const auto started = std::chrono::steady_clock::now();
    while (failure == "no failure" && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
        failure = failure_of([&] { EXPECT_EQ(play(*p, in, soon(1)).samples, in); });
        ++blocks;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure, kProtocol);
    EXPECT_GE(blocks, 3);
    EXPECT_NE(log.find("Native model worker did not answer the block at sample 0 for 2.0"), std::string::npos) << log;
    EXPECT_NE(log.find(" s, past its limit of 2 s; the service stops the worker and fails the block"), std::string::npos)
        << log;
    EXPECT_FALSE(p->running());
}

TEST(ModelProcess, cancellation_during_start_leaves_nothing_behind) {
    {
        FakeRun run("mode=serve");
        int calls = 0;
        EXPECT_EQ(failure_of([&] { start(run, false, 2000, [&] { return ++calls == 1; }); }),
                  "canceled: Pedalboard preparation canceled");
        EXPECT_FALSE(run.started());
    }
    {
        // Canceled while the load is outstanding: once the worker has reported itself.
        FakeRun run("mode=stall-load");
        EXPECT_EQ(failure_of([&] { start(run, false, 5000, [&] { return run.started(); }); }),
                  "canceled: Pedalboard preparation canceled");
        ASSERT_TRUE(run.started());
        EXPECT_FALSE(fs::exists(run.directory()));
        EXPECT_TRUE(reaped(run.pid()));
    }
}

TEST(ModelProcess, destruction_stops_the_worker_and_removes_its_directory) {
    FakeRun run("mode=serve", 256);
    auto p = start(run);
    play(*p, ramp(256));
    const fs::path dir = p->directory_path();
    EXPECT_EQ(dir, run.directory());
    EXPECT_TRUE(fs::exists(dir / "asset.nam"));
    // The directory lies alone in a private parent, so the worker may remove nothing beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::status(dir.parent_path()).permissions(), fs::perms::owner_all);
    p.reset();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(dir.parent_path()));
    EXPECT_TRUE(reaped(run.pid()));
}

}  // namespace
