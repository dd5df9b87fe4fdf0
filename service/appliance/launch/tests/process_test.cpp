/*
 * Starts a fake QEMU through ApplianceProcess and launch_appliance, then checks what the child can
 * see and reach, how it is stopped and what remains afterwards. A fixture pairs a release
 * directory with fresh session material, and the kernel text in that release carries the mode and
 * the sockets to try. A test takes the contained plan, or the direct plan cut from it, starts it,
 * waits for a log marker or for the exit, and only then compares log lines, because the child
 * writes them while the test runs.
 */
#include "service/appliance/launch/appliance_launch.hpp"
#include "service/appliance/launch/process.hpp"
#include "service/appliance/launch/platform/contained_spawn.hpp"
#include "service/appliance/launch/platform/registered_ports.hpp"
#include "service/appliance/launch/sandbox/confine.hpp"

#include "test_release.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvex::appliance {
namespace {

using testing::TestRelease;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds the waits and also serves as a long grace period for terminate. The waits return as soon
// as their event arrives, so the full ten seconds are spent only when something is wrong.
constexpr int kWaitMs = 10000;

// A file that cannot be opened yields an empty string, which callers see as text not found.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits, by file change notifications, until the log holds `text`.
bool wait_for_log(const std::string& log, const std::string& text) {
    // The watch exists before the first read of the log, so a write that lands between a read and
    // the poll leaves a queued event and is not missed. The log must already exist, or adding the
    // watch fails. Non-blocking mode lets the drain loop below end once the queue is empty.
    const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify < 0 || ::inotify_add_watch(notify, log.c_str(), IN_MODIFY) < 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    bool found = false;
    // An event tells only that the log changed, so the whole file is read again each round. The
    // text is looked for before the clock is checked, which gives a last look after a poll that
    // ran into the deadline.
    while (!(found = read_text(log).find(text) != std::string::npos) && Clock::now() < deadline) {
        pollfd p{notify, POLLIN, 0};
        // The deadline can pass between the loop test and this line. A negative timeout would make
        // poll wait without limit, so it is raised to 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        char drain[4096];
        // Discards the queued events; if they stayed, the next poll would return at once and the
        // loop would spin.
        while (::read(notify, drain, sizeof drain) > 0) {
        }
    }
    ::close(notify);
    return found;
}

// Waits until the process has exited (without reaping it).
bool wait_for_exit(int pid) {
    // A pidfd becomes readable when its process ends, and polling it leaves the exit status for
    // ApplianceProcess to collect. An id such as -1 makes the open fail, so the result is false.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Poll gives 1 for the exit, 0 for a timeout and -1 for an error, so just 1 counts as exited.
    const bool exited = ::poll(&p, 1, kWaitMs) == 1;
    ::close(fd);
    return exited;
}

// Returns the fake's own lines in log order, with the program name cut off and the prefix kept.
// Prefixes are passed with their trailing space, so that "fds " cannot match a longer word.
std::vector<std::string> fake_lines(const std::string& log, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(log));
    for (std::string line; std::getline(in, line);) {
        // 11 is the length of "fake-qemu: ", so "fake-qemu: fds 0 1 2" becomes "fds 0 1 2".
        if (line.starts_with("fake-qemu: " + prefix)) lines.push_back(line.substr(11));
    }
    return lines;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed lookup
// marks the test as failed and the comparison still runs.
std::vector<platform::PortName> registered_ports() {
    std::vector<platform::PortName> ports;
    EXPECT_TRUE(platform::lookup_registered_ports(ports));
    return ports;
}

// Googletest builds a new fixture for each test, so no log, token or endpoint is shared between
// tests. Derived fixtures pass another kernel text to change how the fake behaves.
class ApplianceProcessTest : public ::testing::Test {
protected:
    explicit ApplianceProcessTest(const char* kernel = "orvex-test-kernel\nmode=serve\n")
        : release("arm64", kernel) {
        platform::set_sandbox_program(ORVEX_TEST_SANDBOX_PROGRAM);
    }

    // Verifies the release on disk at each call, so the plan reflects the artifacts as they are at
    // that moment.
    LaunchPlan contained_plan() const {
        LaunchOptions o;
        o.qemu_executable = ORVEX_TEST_FAKE_QEMU;
        o.memory_mib = 1024;
        o.vcpus = 2;
        return make_launch_plan(verify_artifacts(release.dir(), o.platform), material, o);
    }
    // The same QEMU command without taskpolicy and profile, in the service's environment.
    LaunchPlan direct_plan() const {
        LaunchPlan plan = contained_plan();
        // The first six arguments are the wrapper in front of QEMU. Once they are gone, the front
        // of argv is QEMU itself, which the next line relies on; the count must change together
        // with the prefix that make_launch_plan builds.
        plan.argv.erase(plan.argv.begin(), plan.argv.begin() + 6);
        plan.executable = plan.argv.front();
        plan.sandbox_profile.clear();
        return plan;
    }
    const std::string& log() const { return material.qemu_log(); }

    // The tests hold their ApplianceProcess as a local of the test body, so it is destroyed before
    // these members remove the files the child was using.
    TestRelease release;
    SessionMaterial material = create_session_material(HostPlatform::macos_arm64);
};

// The fake tries each access itself and logs the outcome. Each check compares the complete list of
// matching lines, so a missing, repeated or additional line fails as well as a wrong one.
TEST_F(ApplianceProcessTest, contained_qemu_sees_only_what_its_profile_grants) {
    if (sandbox::landlock_abi() < 1) GTEST_SKIP() << "Landlock is not available";
    ApplianceProcess process;
    process.start(contained_plan(), log());
    ASSERT_TRUE(wait_for_log(log(), "fake-qemu: ready")) << read_text(log());
    EXPECT_TRUE(process.running());
    // An exact list, not a search: a variable inherited from the test's own environment would
    // appear as a third line.
    EXPECT_EQ(fake_lines(log(), "env "), (std::vector<std::string>{"env LANG=C", "env LC_ALL=C"}));
    EXPECT_EQ(fake_lines(log(), "fds "), std::vector<std::string>{"fds 0 1 2"});
    EXPECT_EQ(fake_lines(log(), "outside-read "), std::vector<std::string>{"outside-read denied"});
    EXPECT_EQ(fake_lines(log(), "inet-socket "), std::vector<std::string>{"inet-socket denied"});
    EXPECT_EQ(fake_lines(log(), "signal-parent "), std::vector<std::string>{"signal-parent denied"});
    EXPECT_EQ(fake_lines(log(), "new-namespace "), std::vector<std::string>{"new-namespace denied"});
    // 64 is also the length of the hex token that the session material holds.
    EXPECT_EQ(fake_lines(log(), "auth "), std::vector<std::string>{"auth ok 64"});
    EXPECT_EQ(fake_lines(log(), "socket "), std::vector<std::string>{"socket ok"});
    EXPECT_TRUE(fs::is_socket(material.kova_endpoint()));

    // With a grace period of 10000 ms, returning sooner shows that the child ended on request and
    // was not killed when the time ran out.
    const auto begin = Clock::now();
    process.terminate(kWaitMs);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(kWaitMs));
    EXPECT_FALSE(process.running());
    EXPECT_EQ(process.pid(), -1);
}

TEST_F(ApplianceProcessTest, a_profile_the_launcher_cannot_enforce_never_runs_qemu) {
    LaunchPlan plan = contained_plan();
    // Allowing by default is the opposite of what the sandbox program insists on. The refusal
    // happens in the child, so start itself succeeds and the error appears as an exit and a log
    // line.
    plan.sandbox_profile = "(version 1)(allow default)";
    ApplianceProcess process;
    process.start(plan, log());
    // The id is used before running() is called, because running() gives it up once it has noticed
    // the exit.
    ASSERT_TRUE(wait_for_exit(process.pid()));
    EXPECT_FALSE(process.running());
    // Compares the whole log, so a single line from the fake QEMU would show that it ran after
    // all.
    EXPECT_EQ(read_text(log()), "orvex-appliance-sandbox: sandbox profile: must deny by default\n");
}

TEST_F(ApplianceProcessTest, a_served_socket_in_a_shared_folder_never_runs_qemu) {
    // The folder of a served socket is shown whole in the private view: /tmp would show
    // every socket in it.
    LaunchPlan plan = contained_plan();
    // Rebuilds the endpoint rule exactly as the profile writes it. If the generated form changes,
    // the assertion below stops the test before replace is called with npos.
    const std::string endpoint = "(path-literal \"" + material.kova_endpoint() + "\")";
    const auto at = plan.sandbox_profile.find(endpoint);
    ASSERT_NE(at, std::string::npos) << plan.sandbox_profile;
    plan.sandbox_profile.replace(at, endpoint.size(), "(path-literal \"/tmp/orvex-test-shared.sock\")");
    ApplianceProcess process;
    process.start(plan, log());
    // Waits for any message of the sandbox program, since which message comes decides whether the
    // test can go on: without a private view the folder check has nothing to protect, and the test
    // is skipped.
    ASSERT_TRUE(wait_for_log(log(), "orvex-appliance-sandbox: ")) << read_text(log());
    if (read_text(log()).find("no private file system view") != std::string::npos) {
        GTEST_SKIP() << "the system permits no private file system view";
    }
    ASSERT_TRUE(wait_for_exit(process.pid()));
    EXPECT_FALSE(process.running());
    EXPECT_EQ(read_text(log()), "orvex-appliance-sandbox: the folder of the socket in /tmp is not private\n");
}

TEST_F(ApplianceProcessTest, direct_qemu_keeps_the_service_environment_but_no_other_descriptor) {
    ::setenv("ORVEX_APPLIANCE_TEST_MARK", "1", 1);
    // This descriptor and the socket pair below would survive an exec if the spawn did not close
    // them. The expected "fds 0 1 2" shows that just the standard three reach the child.
    const int leaked_file = ::open(release.dir().c_str(), O_RDONLY | O_DIRECTORY);  // no close-on-exec
    int leaked_pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, leaked_pair), 0);
    ApplianceProcess process;
    process.start(direct_plan(), log());
    // The descriptors and the variable stay in place until the child reports ready, so they exist
    // throughout the spawn.
    ASSERT_TRUE(wait_for_log(log(), "fake-qemu: ready")) << read_text(log());
    ::close(leaked_file);
    ::close(leaked_pair[0]);
    ::close(leaked_pair[1]);
    ::unsetenv("ORVEX_APPLIANCE_TEST_MARK");
    EXPECT_EQ(fake_lines(log(), "fds "), std::vector<std::string>{"fds 0 1 2"});
    const auto env = fake_lines(log(), "env ");
    EXPECT_NE(std::find(env.begin(), env.end(), "env ORVEX_APPLIANCE_TEST_MARK=1"), env.end());
    // The same probes are denied under the contained plan. Their success here shows that those
    // denials come from the containment and not from probes that could never work.
    EXPECT_EQ(fake_lines(log(), "outside-read "), std::vector<std::string>{"outside-read ok"});
    EXPECT_EQ(fake_lines(log(), "signal-parent "), std::vector<std::string>{"signal-parent ok"});
}

TEST_F(ApplianceProcessTest, a_second_start_leaves_the_running_child_alone) {
    ApplianceProcess process;
    process.start(direct_plan(), log());
    const int pid = process.pid();
    try {
        process.start(direct_plan(), log());
        // ADD_FAILURE records a failure and does not throw, so the handler below cannot swallow
        // it.
        ADD_FAILURE() << "a second start succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "appliance process cannot be started in its current state");
    }
    // The refused start must leave the handle on its first child, with the same id and still
    // running.
    EXPECT_TRUE(process.running());
    EXPECT_EQ(process.pid(), pid);

    ApplianceProcess empty;
    // A plan without a program is refused even by a handle that has never started anything.
    EXPECT_THROW(empty.start(LaunchPlan{}, log()), std::runtime_error);
}

TEST_F(ApplianceProcessTest, a_missing_program_or_log_fails_the_spawn) {
    struct Case {
        const char* name;
        LaunchPlan plan;
        std::string log;
    };
    LaunchPlan missing = direct_plan();
    // Both fields change together so that neither still names the fake QEMU.
    missing.executable = missing.argv.front() = "/nonexistent/qemu-system-aarch64";
    // Both cases end in ENOENT, one for the program and one for the log. The second also shows
    // that start expects the log to exist and does not create it, as the last check of the test
    // confirms.
    const Case cases[] = {
        {"program", missing, log()},
        {"log", direct_plan(), material.private_directory() + "/missing.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceProcess process;
        try {
            process.start(c.plan, c.log);
            ADD_FAILURE() << "the spawn succeeded";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), ENOENT);
            EXPECT_NE(std::string(error.what()).find("start QEMU"), std::string::npos);
        }
        // After a failed spawn the handle must look as if nothing had been started.
        EXPECT_EQ(process.pid(), -1);
        EXPECT_FALSE(process.running());
    }
    EXPECT_FALSE(fs::exists(material.private_directory() + "/missing.log"));
}

TEST_F(ApplianceProcessTest, the_workgroup_port_is_registered_only_during_the_spawn) {
    // The registered ports are a list of the whole process, not of one launch. Starting from a
    // known list makes a port left behind, or an entry lost, visible in a plain comparison.
    const std::vector<platform::PortName> before{5, 6, 0};
    ASSERT_TRUE(platform::register_ports(before));
    LaunchPlan plan = direct_plan();
    plan.audio_workgroup_port = 0x1234;
    {
        ApplianceProcess process;
        process.start(plan, log());
        // Checked while the child may still run, so the old list has to be back when start returns
        // and not just after terminate.
        EXPECT_EQ(registered_ports(), before);
        process.terminate(kWaitMs);
    }
    LaunchPlan missing = plan;
    missing.executable = "/nonexistent/qemu";
    ApplianceProcess failed;
    // The failing path needs its own check, because the list must be restored even when the spawn
    // throws.
    EXPECT_THROW(failed.start(missing, log()), std::system_error);
    EXPECT_EQ(registered_ports(), before);

    // This is 2 to the power of 32, the first value that does not fit in 32 bits. Cutting it down
    // would give port 0, so it has to be refused and not narrowed.
    plan.audio_workgroup_port = 0x1'0000'0000ULL;
    try {
        failed.start(plan, log());
        ADD_FAILURE() << "a port wider than 32 bits was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "invalid macOS Audio Workgroup port");
    }
    EXPECT_EQ(failed.pid(), -1);
    EXPECT_EQ(registered_ports(), before);
    // Leaves an empty list, so that later tests in this process do not inherit these ports.
    ASSERT_TRUE(platform::register_ports(std::vector<platform::PortName>{}));
}

// Saving, changing and restoring the shared list must not interleave. If one launch registered
// 0x100 and a second saved the list at that moment, the second would put 0x100 back after the
// first had already restored 5, 6, 0.
TEST_F(ApplianceProcessTest, concurrent_workgroup_launches_never_leave_each_others_port_behind) {
    const std::vector<platform::PortName> before{5, 6, 0};
    ASSERT_TRUE(platform::register_ports(before));
    const LaunchPlan base = direct_plan();
    std::vector<std::thread> launchers;
    std::atomic<int> started{0};
    for (std::uint64_t port = 0x100; port < 0x104; ++port) {
        // The port is captured by value because the loop variable changes while the threads run.
        // The rest is captured by reference and outlives the threads, which are joined below.
        launchers.emplace_back([&, port] {
            LaunchPlan plan = base;
            plan.audio_workgroup_port = port;
            ApplianceProcess process;
            process.start(plan, log());
            started.fetch_add(1);
            process.terminate(kWaitMs);
        });
    }
    for (std::thread& t : launchers) t.join();
    // Ports 0x100 to 0x103 make four launches; the count shows that each start returned, so the
    // list check covers all of them.
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(registered_ports(), before);
    ASSERT_TRUE(platform::register_ports(std::vector<platform::PortName>{}));
}

TEST_F(ApplianceProcessTest, terminate_and_running_handle_every_state) {
    ApplianceProcess process;
    process.terminate(0);  // no child
    EXPECT_FALSE(process.running());
    process.start(direct_plan(), log());
    ASSERT_TRUE(wait_for_log(log(), "fake-qemu: ready"));
    process.terminate(0);  // SIGKILL right after SIGTERM
    EXPECT_EQ(process.pid(), -1);
    process.terminate(0);  // a second terminate does nothing

    ApplianceProcess moved_from;
    // Moves a handle that never had a child. The source must still answer running() and accept
    // terminate, which finds nothing to stop.
    ApplianceProcess owner(std::move(moved_from));
    EXPECT_FALSE(moved_from.running());
    moved_from.terminate(10);
}

TEST_F(ApplianceProcessTest, launches_from_the_release_to_a_serving_qemu_and_cleans_up) {
    if (sandbox::landlock_abi() < 1) GTEST_SKIP() << "Landlock is not available";
    LaunchOptions o;
    o.qemu_executable = ORVEX_TEST_FAKE_QEMU;
    o.memory_mib = 512;
    o.vcpus = 1;
    std::string dir;
    {
        ApplianceLaunch launch = launch_appliance(release.dir(), o);
        dir = launch.material.private_directory();
        EXPECT_EQ(launch.artifacts.runtime_content_sha256, release.runtime_content());
        ASSERT_TRUE(wait_for_log(launch.material.qemu_log(), "fake-qemu: ready"));
        EXPECT_TRUE(launch.process.running());
        EXPECT_TRUE(fs::is_socket(launch.material.kova_endpoint()));
        EXPECT_NE(launch.description.find("<private-session-file>"), std::string::npos);
        const int pid = launch.process.pid();
        // The move hands over the running child, so its id is unchanged. At the end of the scope
        // both objects are destroyed, and the session folder must then be gone.
        ApplianceLaunch moved(std::move(launch));
        EXPECT_EQ(moved.process.pid(), pid);
    }
    EXPECT_FALSE(fs::exists(dir));

    // Passing false leaves the old digest of vmlinuz in SHA256SUMS, so the file no longer matches
    // the list and the launch must throw.
    release.set("vmlinuz", "tampered", false);
    EXPECT_THROW(launch_appliance(release.dir(), o), std::runtime_error);
}

// Listening sockets that are not the contained QEMU's own: the engine service's (in a
// private folder of this user, as the service keeps it), one directly in /tmp that anyone
// may connect to, and an abstract one.
class ForeignSockets {
protected:
    // The sockets must be listening before the fake QEMU tries them; otherwise a failed connection
    // would say nothing about the containment.
    ForeignSockets() {
        char folder[] = "/tmp/com.orvexaudio.engine-test-XXXXXX";
        if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
        service_folder_ = folder;
        service_ = service_folder_ + "/kova.sock";
        char name[] = "/tmp/orvex-test-foreign-XXXXXX";
        // The temporary file serves to obtain a unique name. It is removed again, and the socket
        // is bound to that name with ".sock" added.
        const int placeholder = ::mkstemp(name);
        if (placeholder < 0) throw std::runtime_error("mkstemp");
        ::close(placeholder);
        ::unlink(name);
        other_ = std::string(name) + ".sock";
        // Takes the last six characters that mkstemp filled in. With process id 4242 and a name
        // ending in a1B2c3, the result is "@orvex-test-foreign-4242-a1B2c3".
        abstract_ = "@orvex-test-foreign-" + std::to_string(::getpid()) + "-" + (name + std::strlen(name) - 6);
        // Connecting to a socket file needs write permission on it, so the mode set after this
        // loop keeps file permissions from being the cause of a refusal on other_.
        for (const std::string& path : {service_, other_, abstract_}) listeners_.push_back(listen_on(path));
        ::chmod(other_.c_str(), 0777);
    }
    // The abstract socket has no file and vanishes when its descriptor is closed. The folder goes
    // last because rmdir needs it empty.
    ~ForeignSockets() {
        for (const int fd : listeners_) ::close(fd);
        ::unlink(service_.c_str());
        ::unlink(other_.c_str());
        ::rmdir(service_folder_.c_str());
    }

    // One reach= line per socket; their order is the order in which the results are expected in
    // the log.
    std::string kernel_lines() const {
        return "orvex-test-kernel\nmode=serve\nreach=" + service_ + "\nreach=" + other_ + "\nreach=" + abstract_ + "\n";
    }

    // A leading "@" stands for the zero byte that marks an abstract address. The size covers
    // exactly the bytes of the path, because in an abstract name trailing zeros would count as
    // part of it: "@ab" gives three bytes after the offset of sun_path. The path must fit into
    // sun_path.
    static sockaddr_un address_of(const std::string& path, socklen_t& size) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.data(), path.size());
        if (path.starts_with("@")) a.sun_path[0] = '\0';
        size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        return a;
    }
    // The caller owns the returned descriptor and has to keep it open for as long as the socket
    // should accept connections.
    static int listen_on(const std::string& path) {
        socklen_t size = 0;
        const sockaddr_un a = address_of(path, size);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), size) != 0 || ::listen(fd, 4) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
        return fd;
    }
    // True as soon as the listener's queue takes the connection; nobody has to call accept.
    static bool connects(const std::string& path) {
        socklen_t size = 0;
        const sockaddr_un a = address_of(path, size);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), size) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }

    std::string service_folder_;
    std::string service_;
    std::string other_;
    std::string abstract_;
    std::vector<int> listeners_;
};

// ForeignSockets comes first because bases are constructed in the order listed, and the kernel
// text passed to the second base needs the socket paths to be set.
class ReachingQemuTest : protected ForeignSockets, public ApplianceProcessTest {
protected:
    ReachingQemuTest() : ApplianceProcessTest(kernel_lines().c_str()) {}
};

TEST_F(ReachingQemuTest, contained_qemu_serves_its_own_endpoint_and_reaches_no_other_socket) {
    if (sandbox::landlock_abi() < 1) GTEST_SKIP() << "Landlock is not available";
    // A control: this process can connect to all three, so a refusal seen by the child is due to
    // its containment.
    for (const std::string& path : {service_, other_, abstract_}) ASSERT_TRUE(connects(path)) << path;
    ApplianceProcess process;
    process.start(contained_plan(), log());
    ASSERT_TRUE(wait_for_log(log(), "fake-qemu: ready")) << read_text(log());
    EXPECT_EQ(fake_lines(log(), "socket "), std::vector<std::string>{"socket ok"});
    EXPECT_TRUE(connects(material.kova_endpoint())) << "its own endpoint serves the service";

    // Where the system permits namespaces, the socket files are not even there; connecting
    // is refused everywhere.
    const bool private_view = read_text(log()).find("no private file system view") == std::string::npos;
    // Without a private view the files remain visible, yet connecting must fail all the same. The
    // text is that of EPERM; looking up a hidden file would give a "no such file" error instead.
    // The abstract socket has no file, hence its "-".
    const std::string hidden = private_view ? "visible=no" : "visible=yes";
    const std::vector<std::string> expected{
        "reach " + service_ + " " + hidden + " connect=Operation not permitted",
        "reach " + other_ + " " + hidden + " connect=Operation not permitted",
        "reach " + abstract_ + " visible=- connect=Operation not permitted",
    };
    EXPECT_EQ(fake_lines(log(), "reach "), expected) << read_text(log());
    process.terminate(kWaitMs);
}

class IgnoringQemuTest : public ApplianceProcessTest {
protected:
    IgnoringQemuTest() : ApplianceProcessTest("orvex-test-kernel\nmode=ignore-term\n") {}
};

TEST_F(IgnoringQemuTest, a_child_that_ignores_sigterm_is_killed_after_the_grace_period) {
    ApplianceProcess process;
    process.start(direct_plan(), log());
    ASSERT_TRUE(wait_for_log(log(), "fake-qemu: ready")) << read_text(log());
    // Kept aside because terminate resets the handle's id to -1.
    const int pid = process.pid();
    process.terminate(50);
    EXPECT_EQ(process.pid(), -1);
    // Signal 0 delivers nothing and just tests whether the id exists. It would still succeed for a
    // zombie, so a failure shows that the child was collected as well as killed.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the id names no process of ours any more
}

class ExitingQemuTest : public ApplianceProcessTest {
protected:
    ExitingQemuTest() : ApplianceProcessTest("orvex-test-kernel\nmode=exit\n") {}
};

TEST_F(ExitingQemuTest, running_turns_false_when_qemu_exits_and_the_handle_can_start_again) {
    ApplianceProcess process;
    // The second round works only if running() took the exit into account in the first, since a
    // handle with a live child refuses to start.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        process.start(direct_plan(), log());
        ASSERT_TRUE(wait_for_exit(process.pid()));
        EXPECT_FALSE(process.running());
        EXPECT_EQ(process.pid(), -1);
    }
    // This time running() is not called, so terminate is the first to find that the child has
    // exited.
    process.start(direct_plan(), log());
    ASSERT_TRUE(wait_for_exit(process.pid()));
    process.terminate(kWaitMs);  // already exited: reaped without waiting out the grace
    EXPECT_EQ(process.pid(), -1);
}

}  // namespace
}  // namespace orvex::appliance
