// Real-time priority where the kernel refuses it to the process itself (no CAP_SYS_NICE,
// an rtprio limit of 0, as on a desktop): the thread policy then asks RealtimeKit, from a
// helper thread, and never waits for its answer on an audio turn. Each test starts a
// private bus of its own (dbus-daemon --session) with our RealtimeKit (fake_realtime_kit,
// path in argv[1]) on it, so any user runs them; one case asks the real daemon on the
// system bus where it runs.
//
// Each case runs in a child process that gives up CAP_SYS_NICE and its rtprio limit, so
// that the refusal is the kernel's own. Only a privileged stand-in can make another
// process's thread real-time: as another user it refuses what it cannot grant, and the
// cases that need a grant say so and skip; what never waits is checked either way.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/fair_operation_scheduler.hpp"
#ifdef ORVEX_REALTIME_KIT_SERVICE_TESTS
#include <filesystem>

#include "client/engine_client.hpp"
#include "gateway/pedalboard_gateway.hpp"
#include "recording_backend.hpp"
#include "service/probe_server.hpp"
#include "zero_cost_backend.hpp"
#endif
#include "platform/realtime_kit.hpp"
#include "platform/realtime_thread_policy.hpp"

namespace {

using namespace orvex::platform;

const char* g_fake = nullptr;  // the fake daemon's program

// As a desktop user: without CAP_SYS_NICE and with an rtprio limit of 0. True when the
// kernel now refuses SCHED_FIFO to this process.
bool become_refused() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned word = CAP_SYS_NICE / 32;
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
    sched_param param{};
    param.sched_priority = 1;
    return ::sched_setscheduler(0, SCHED_FIFO, &param) != 0 && errno == EPERM;
}

// Runs `body` in a refused child; its exit status (0 for success, 100 when the child could
// not be refused).
int in_refused_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!become_refused()) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

int policy_of_this_thread() { return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }
bool realtime_policy(int policy) { return policy == SCHED_RR || policy == SCHED_FIFO; }
pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The id of this process's thread named `name`, or 0.
pid_t thread_named(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = static_cast<pid_t>(std::stol(entry->d_name));
    }
    ::closedir(tasks);
    return found;
}

// Waits (polling, with a generous bound) until `thread` runs under the standard policy.
bool wait_until_standard(pid_t thread) {
    for (int i = 0; i < 20000; ++i) {
        if ((::sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits (polling, with a generous bound) until RealtimeKit has answered for this thread.
bool wait_for_answer() {
    for (int i = 0; i < 20000 && realtime_answer_pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !realtime_answer_pending();
}

// A private bus of the test's own (dbus-daemon --session), and our RealtimeKit on it,
// running until the fixture ends.
class RealtimeKitFixture : public ::testing::Test {
protected:
    void SetUp() override {
        start_bus();
        ASSERT_FALSE(bus_address_.empty()) << "dbus-daemon did not start";
        ::setenv("ORVEX_REALTIMEKIT_BUS", bus_address_.c_str(), 1);
        set_realtime_policy_mode(RealtimePolicyMode::system);
    }
    void TearDown() override {
        stop_daemon();
        ::unsetenv("ORVEX_REALTIMEKIT_BUS");
        if (bus_ > 0) {
            ::kill(bus_, SIGTERM);
            ::waitpid(bus_, nullptr, 0);
            bus_ = -1;
        }
    }

    // Whether the stand-in can make a thread of another process real-time (CAP_SYS_NICE).
    static bool stand_in_grants() { return ::geteuid() == 0; }

    void start_bus() {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        bus_ = ::fork();
        if (bus_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            // Its notes (a descriptor limit it may not raise, as another user) are no test's.
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) ::dup2(quiet, 2);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* address = ::fdopen(out[0], "r");
        char line[512];
        if (address != nullptr && std::fgets(line, sizeof line, address) != nullptr) {
            bus_address_ = line;
            if (!bus_address_.empty() && bus_address_.back() == '\n') bus_address_.pop_back();
        }
        if (address != nullptr) std::fclose(address);
    }

    // Starts the stand-in with its two limits, granting, refusing every request or holding
    // each answer until `answer` is called, and waits until it owns its name.
    enum class Daemon { grants, refuses, holds };
    void start_daemon(int max_priority, long rttime_max, Daemon kind = Daemon::grants) {
        int out[2];
        int in[2];
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::pipe(in), 0);
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            ::close(out[0]);
            ::close(in[1]);
            const std::string priority = std::to_string(max_priority);
            const std::string rttime = std::to_string(rttime_max);
            const char* mode = kind == Daemon::refuses ? "refuse" : kind == Daemon::holds ? "hold" : nullptr;
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
            ::execl(g_fake, g_fake, priority.c_str(), rttime.c_str(), mode, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        output_ = ::fdopen(out[0], "r");
        answers_ = in[1];
        ASSERT_EQ(next_line(), "ready");
    }
    // Lets a holding stand-in answer the request it holds (or the next one).
    void answer() { ASSERT_EQ(::write(answers_, "go\n", 3), 3); }
    std::string next_line() {
        char line[256];
        if (output_ == nullptr || std::fgets(line, sizeof line, output_) == nullptr) return "";
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    void stop_daemon() {
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
            daemon_ = -1;
        }
        if (output_ != nullptr) {
            std::fclose(output_);
            output_ = nullptr;
        }
        if (answers_ >= 0) {
            ::close(answers_);
            answers_ = -1;
        }
    }

    pid_t bus_ = -1;
    std::string bus_address_;
    pid_t daemon_ = -1;
    FILE* output_ = nullptr;
    int answers_ = -1;
};

// Lets a holding stand-in answer one question, from a child that inherited its input.
bool let_answer(int answers) { return ::write(answers, "go\n", 3) == 3; }

// The thread policy's calls (what the processor's worker thread and the service's sessions
// make): the thread asks when it starts (SCHED_FIFO refused, RealtimeKit asked in the
// background), then is granted within the daemon's limits. Restoring gives the policy back
// (a thread may always lower its own), and arming the thread again asks again.
int apply_policy_in_child(int expected_priority, long rttime_max) {
    prepare_realtime_thread();
    if (!wait_for_answer()) return 7;
    ArmedThreadPolicy armed;
    if (!apply_time_constraint_policy(2902494, 800000, 2300000, armed)) return 1;
    const int policy = policy_of_this_thread();
    if (policy != SCHED_RR && policy != SCHED_FIFO) return 2;
    sched_param param{};
    if (::sched_getparam(0, &param) != 0 || param.sched_priority != expected_priority) return 3;
    rlimit rttime{};
    if (::getrlimit(RLIMIT_RTTIME, &rttime) != 0 || rttime.rlim_max > static_cast<rlim_t>(rttime_max) ||
        rttime.rlim_cur > rttime.rlim_max) {
        return 4;
    }
    restore_standard_policy(armed);
    if (policy_of_this_thread() != SCHED_OTHER || current_thread_realtime()) return 5;
    ArmedThreadPolicy next;
    if (apply_time_constraint_policy(2902494, 800000, 2300000, next)) return 6;  // asked again, not waited for
    if (!realtime_answer_pending() || !wait_for_answer()) return 8;
    if (!apply_time_constraint_policy(2902494, 800000, 2300000, next) || !realtime_policy(policy_of_this_thread()))
        return 9;
    restore_standard_policy(next);
    return policy_of_this_thread() == SCHED_OTHER ? 0 : 10;
}

TEST_F(RealtimeKitFixture, a_refused_thread_is_made_real_time_by_realtimekit_within_its_limits) {
    if (!stand_in_grants()) GTEST_SKIP() << "the stand-in needs CAP_SYS_NICE to grant";
    struct Case {
        const char* name;
        int max_priority;
        int expected_priority;  // our fixed 70, lowered to the daemon's maximum
    };
    const Case cases[] = {{"desktop limits", 20, 20}, {"a generous daemon", 99, 70}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_daemon(c.max_priority, 200000);
        EXPECT_EQ(in_refused_child([&] { return apply_policy_in_child(c.expected_priority, 200000); }), 0);
        for (const char* which : {"first arming", "arming after the policy was given back"}) {
            SCOPED_TRACE(which);
            const std::string grant = next_line();
            EXPECT_EQ(grant.rfind("granted ", 0), 0u) << grant;
            EXPECT_TRUE(grant.ends_with(" " + std::to_string(c.expected_priority))) << grant;
        }
        ::kill(daemon_, SIGTERM);
        EXPECT_EQ(next_line(), "") << "the thread asked once for each arming";
        stop_daemon();
    }
}

TEST_F(RealtimeKitFixture, the_refusal_stands_when_realtimekit_is_absent_or_refuses_too) {
    // A thread that is not granted keeps its standard policy and the call says so, before
    // and after the answer.
    const auto refused = [] {
        ArmedThreadPolicy armed;
        if (apply_time_constraint_policy(2902494, 800000, 2300000, armed)) return 1;
        if (!wait_for_answer()) return 3;
        if (apply_time_constraint_policy(2902494, 800000, 2300000, armed)) return 4;
        return policy_of_this_thread() == SCHED_OTHER && armed.thread == 0 ? 0 : 2;
    };
    {
        SCOPED_TRACE("no daemon owns the name on the bus");
        EXPECT_EQ(in_refused_child(refused), 0);
    }
    {
        SCOPED_TRACE("no bus at the address");
        ::setenv("ORVEX_REALTIMEKIT_BUS", "unix:path=/nonexistent/orvex-no-bus", 1);
        EXPECT_EQ(in_refused_child(refused), 0);
        ::setenv("ORVEX_REALTIMEKIT_BUS", bus_address_.c_str(), 1);
    }
    {
        SCOPED_TRACE("a daemon that grants no real-time priority at all");
        start_daemon(0, 200000);
        EXPECT_EQ(in_refused_child(refused), 0);
        stop_daemon();
    }
    {
        SCOPED_TRACE("the refuse mode never asks");
        start_daemon(20, 200000);
        set_realtime_policy_mode(RealtimePolicyMode::refuse);
        EXPECT_EQ(in_refused_child(refused), 0);
        set_realtime_policy_mode(RealtimePolicyMode::system);
    }
}

// A daemon that refuses (no authorisation): each thread asks it once and never again, and
// the process reports the refusal once, with the daemon's own reason.
std::vector<std::string>* g_refusals = nullptr;
void note_refusal(std::string_view line) {
    if (g_refusals != nullptr) g_refusals->emplace_back(line);
}

TEST_F(RealtimeKitFixture, a_refusing_daemon_is_asked_once_per_thread_and_reported_once_with_its_reason) {
    start_daemon(20, 200000, Daemon::refuses);
    const int status = in_refused_child([] {
        std::vector<std::string> refusals;
        g_refusals = &refusals;
        set_realtime_refusal_log(note_refusal);
        const auto arm_three_times = [] {
            for (int i = 0; i < 3; ++i) {
                ArmedThreadPolicy armed;
                if (apply_time_constraint_policy(2902494, 800000, 2300000, armed)) return false;
                if (i == 1 && !wait_for_answer()) return false;
            }
            return true;
        };
        if (!arm_three_times()) return 1;
        bool other = false;
        std::thread second([&] { other = arm_three_times(); });
        second.join();
        if (!other) return 2;
        if (refusals.size() != 1) return 3;
        const std::string& line = refusals.front();
        if (line.find("org.freedesktop.DBus.Error.AccessDenied") == std::string::npos ||
            line.find("Operation not permitted") == std::string::npos) {
            std::fprintf(stderr, "refusal line: %s\n", line.c_str());
            return 4;
        }
        return policy_of_this_thread() == SCHED_OTHER ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
    // Two threads, one question each.
    EXPECT_EQ(next_line().rfind("refused ", 0), 0u);
    EXPECT_EQ(next_line().rfind("refused ", 0), 0u);
    ::kill(daemon_, SIGTERM);
    EXPECT_EQ(next_line(), "");
}

// The question is asked by the helper thread: the service's call returns while the daemon
// still holds its answer, and the grant comes afterwards.
TEST_F(RealtimeKitFixture, a_sandboxed_workers_thread_is_granted_from_the_service_without_a_wait) {
    if (!stand_in_grants()) GTEST_SKIP() << "the stand-in needs CAP_SYS_NICE to grant";
    start_daemon(20, 200000, Daemon::holds);
    // The worker: refused itself, it waits for its parent to say it has been asked for.
    int go[2];
    int done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t worker = ::fork();
    if (worker == 0) {
        char byte = 0;
        if (!become_refused()) ::_exit(100);
        if (::write(done[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(101);
        const int policy = policy_of_this_thread();
        rlimit rttime{};
        ::getrlimit(RLIMIT_RTTIME, &rttime);
        ::_exit((policy == SCHED_RR || policy == SCHED_FIFO) && rttime.rlim_max <= 200000 ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(done[0], &byte, 1), 1);
    const int asked = in_refused_child([&] {
        bool refused = false;
        WorkerRealtimeRequest request;
        request.ask(worker, [&] { refused = true; });
        // Back before the daemon may answer.
        if (!let_answer(answers_)) return 2;
        request.settle();
        return refused ? 1 : 0;
    });
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(worker, &status, 0), worker);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(next_line(), "asked " + std::to_string(worker) + " " + std::to_string(worker));
    EXPECT_EQ(next_line(), "granted " + std::to_string(worker) + " " + std::to_string(worker) + " 20");
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

// Waits (polling, with a generous bound) until `answered` holds, letting a holding daemon
// answer now and then: a question withdrawn while it was open (the caller paused past its
// 4 ms) is asked anew and needs an answer of its own.
template <typename Answered, typename Play>
bool until_answered(int answers, Answered answered, Play play) {
    if (!let_answer(answers)) return false;
    for (int i = 1; i < 20000 && !answered(); ++i) {
        if (!play()) return false;
        if (answered()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i % 250 == 0 && !let_answer(answers)) return false;
    }
    return answered();
}

// A daemon slow to answer never holds up audio: the scheduler thread's urgent block has
// the helper thread ask and runs at once (under the standard policy, nothing counted)
// while the daemon still holds the answer; once granted, a later urgent block arms it
// (where the stand-in cannot grant, its refusal is counted once instead). The grant is
// given back at each drop: after 4 ms without urgent work (read back from the thread), for
// a non-urgent operation and after an operation that threw; each time the next urgent
// block runs at once again, asks again, and a later one arms.
TEST_F(RealtimeKitFixture, a_slow_realtimekit_never_holds_up_an_audio_block) {
    using orvex::service::FairOperationScheduler;
    using Clock = FairOperationScheduler::Clock;
    start_daemon(20, 200000, Daemon::holds);
    const int answers = answers_;
    pid_t child = ::fork();
    if (child == 0) {
        if (!become_refused()) ::_exit(100);
        const int result = [&] {
            FairOperationScheduler scheduler({1, 1, 1});
            scheduler.admit(1);
            bool realtime = true;
            int policy = -1;
            pid_t thread = 0;
            const auto run = [&](bool urgent, bool fail = false) {
                try {
                    scheduler.invoke(1, Clock::now() + std::chrono::seconds(10), [&] {
                        realtime = current_thread_realtime();
                        policy = policy_of_this_thread();
                        thread = this_thread_id();
                        if (fail) throw std::runtime_error("block failed");
                    }, urgent ? Clock::now() + std::chrono::milliseconds(8) : Clock::time_point{});
                } catch (const std::runtime_error&) {
                }
                return true;
            };
            const auto activations = [&] { return scheduler.stats().realtime_activations; };
            // Runs an urgent block while the daemon holds the question it asks, then lets it
            // answer until a later urgent block arms the grant.
            const auto arm = [&](std::uint64_t before) {
                run(true);
                if (realtime || policy != SCHED_OTHER || activations() != before) return false;
                if (scheduler.stats().realtime_rejections != 0) return false;
                return until_answered(
                    answers,
                    [&] { return activations() > before || scheduler.stats().realtime_rejections != 0; },
                    [&] { return run(true); });
            };
            if (!arm(0)) return 1;
            if (!stand_in_grants()) {
                const auto refused = scheduler.stats();
                return refused.realtime_rejections == 1 && refused.realtime_activations == 0 && !realtime ? 0 : 2;
            }
            if (activations() != 1 || !realtime || !realtime_policy(policy)) return 3;
            // 4 ms without urgent work.
            if (!wait_until_standard(thread)) return 4;
            if (!arm(1) || activations() != 2 || !realtime_policy(policy)) return 5;
            // A non-urgent operation.
            run(false);
            if (policy != SCHED_OTHER || realtime) return 6;
            if (!arm(2) || activations() != 3) return 7;
            // An operation that threw: given back before its caller hears of it.
            run(true, true);
            if ((::sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return 8;
            if (!arm(3) || activations() != 4) return 9;
            return scheduler.stats().realtime_rejections == 0 ? 0 : 10;
        }();
        ::_exit(result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(next_line().rfind("asked " + std::to_string(child) + " ", 0), 0u);
}

#ifdef ORVEX_REALTIME_KIT_SERVICE_TESTS
// A session's graph the same way: nothing is asked at GRAPH_CREATE; the first imminent block
// has the helper thread ask RealtimeKit for the connection thread and plays at once while
// the daemon holds the answer (nothing counted); once granted, a later imminent block arms
// the policy. 4 ms without a block give it back (read back from the connection thread),
// and the next imminent block plays at once again, asks again and a later one arms.
TEST_F(RealtimeKitFixture, a_slow_realtimekit_never_holds_up_a_sessions_graph_block) {
    using namespace orvex::service;
    start_daemon(20, 200000, Daemon::holds);
    const int answers = answers_;
    pid_t child = ::fork();
    if (child == 0) {
        if (!become_refused()) ::_exit(100);
        std::string pattern = "/tmp/orvex-rtkit-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) ::_exit(101);
        const std::filesystem::path place = pattern;
        const int result = [&] {
            const Location location{place / "kova.sock", place / "auth-token"};
            ProbeServerOptions o;
            o.endpoint = location.endpoint;
            o.token_file = location.token_file;
            o.token = create_private_token_file(location.token_file);
            o.runtime_image_sha256 = std::string(64, 'a');
            o.arm_host_sha256 = std::string(64, 'b');
            o.gateway = std::make_shared<PedalboardGateway>(std::make_shared<orvex::test::ZeroCostBackend>(),
                                                            orvex::pedalboard::Resources{8, 8ull << 26, 8},
                                                            orvex::test::unit_cost, false, 8, true,
                                                            PedalboardGateway::BackendFactory{}, false);
            o.pooled_runtime = true;
            o.graph_routes_permitted = true;
            ProbeServer server(std::move(o));
            server.start();
            EngineClient client(location, 2000);
            client.negotiate_graph(false);
            const GraphInstanceInfo graph =
                client.create_graph(orvex::pedalboard::Snapshot::create(orvex::test::gain_chain(2), 1, 128), {});
            const pid_t connection = thread_named("engine-session");
            if (connection == 0) return 11;
            const std::vector<float> samples(128, 0.25f);
            std::uint64_t sequence = 0;
            const auto play = [&] {
                GatewayProcessRequest request;
                request.instance_id = graph.instance_id;
                request.sequence = ++sequence;
                request.sample_position = (sequence - 1) * 128;
                request.frames = 128;
                request.channels = 1;
                request.samples = samples;
                request.deadline = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    (std::chrono::steady_clock::now() + std::chrono::milliseconds(5)).time_since_epoch()).count());
                return client.process_graph(graph.generation, request).status == GraphProcessStatus::processed;
            };
            const auto counted = [&] { return server.stats().graph_activations + server.stats().graph_rejections; };
            // Blocks play while the daemon holds the question; then it may answer.
            const auto arm = [&](std::uint64_t before) {
                for (int i = 0; i < 3; ++i)
                    if (!play()) return false;
                if (counted() != before) return false;
                return until_answered(answers, [&] { return counted() > before; }, play);
            };
            if (!arm(0)) return 1;
            const ProbeServerStats granted = server.stats();
            if (!stand_in_grants()) {
                server.stop();
                return granted.graph_rejections == 1 && granted.graph_activations == 0 ? 0 : 2;
            }
            if (granted.graph_activations != 1 || granted.graph_rejections != 0) return 3;
            if (!wait_until_standard(connection)) return 4;
            if (!arm(1)) return 5;
            const ProbeServerStats again = server.stats();
            server.stop();
            return again.graph_activations == 2 && again.graph_rejections == 0 ? 0 : 6;
        }();
        std::filesystem::remove_all(place);
        ::_exit(result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(next_line().rfind("asked " + std::to_string(child) + " ", 0), 0u);
}
#endif

// The real daemon, where the rtkit package runs it on the system bus.
TEST(RealtimeKitDaemon, grants_a_refused_thread_on_the_system_bus) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give up CAP_SYS_NICE in a child";
    if (::access("/usr/libexec/rtkit-daemon", X_OK) != 0) GTEST_SKIP() << "the rtkit package is not installed";
    if (::access("/run/dbus/system_bus_socket", F_OK) != 0) GTEST_SKIP() << "no system bus runs here";
    ::unsetenv("ORVEX_REALTIMEKIT_BUS");
    set_realtime_policy_mode(RealtimePolicyMode::system);
    const int status = in_refused_child([] {
        prepare_realtime_thread();
        if (!wait_for_answer()) return 3;
        ArmedThreadPolicy armed;
        if (!apply_time_constraint_policy(2902494, 800000, 2300000, armed)) return 1;
        const int policy = policy_of_this_thread();
        restore_standard_policy(armed);
        return policy == SCHED_RR || policy == SCHED_FIFO ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvex_realtime_kit_tests FAKE_REALTIME_KIT [gtest options]\n");
        return 2;
    }
    g_fake = argv[1];
    return RUN_ALL_TESTS();
}
