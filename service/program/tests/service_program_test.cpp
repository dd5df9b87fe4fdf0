// The service program as a process: command-line refusals, the probe-only service with
// its listening line and clean stops, and lifecycle control of an installed-mode service
// run by an ordinary user.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/discovery.hpp"
#include "client/handshake.hpp"
#include "client/link.hpp"
#include "service/program/arguments.hpp"
#include "service/appliance/fake_qemu/fake_release.hpp"
#include "service/runtime/tests/runtime_tree.hpp"

namespace orvex::service {
namespace {

// Two strings of 64 hex characters, the length of a SHA-256 in hex. They differ so that a check of
// the runtime image digest against kA and the ARM host digest against kB would notice if the two
// were swapped.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// A child process with its standard output and error on pipes.
class Child {
public:
    // Forks and executes argv[0], which must be a path because execv does not search PATH. After
    // the fork the parent closes its copies of the write ends; if it kept them, reading would
    // never reach end of file after the child exits. When the exec fails, the child leaves with
    // 127, and wait() returns that number.
    explicit Child(std::vector<std::string> argv) {
        int out[2], err[2];
        // O_CLOEXEC keeps these descriptors out of the executed program, and out of other children
        // started while this object lives. The dup2 copies on 1 and 2 do not carry the flag, so
        // they alone survive the exec.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // The pointers refer to the strings of `argv`, which was taken by value and so stays
            // alive and writable up to the exec. execv finds the end of the list by the null
            // pointer.
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // A test that returns early, for example from a failed ASSERT, still leaves no running child
    // or zombie. After an earlier wait() pid_ is -1, so no signal goes to a process id the system
    // may have reused.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(out_);
        ::close(err_);
    }
    // Reads standard output until it holds `text` (or the child closes it).
    bool read_until(const std::string& text) {
        // The search covers everything read so far, so text that arrived in an earlier call is
        // found without reading again, and text split over two reads is still matched.
        while (stdout_.find(text) == std::string::npos) {
            // The ten seconds limit each wait for more output, not the whole call. Silence for
            // that long returns false, just as a closed pipe does.
            if (!read_some(out_, stdout_, 10000)) return false;
        }
        return true;
    }
    void signal(int number) { ::kill(pid_, number); }
    // Reads both pipes before reaping, so out() and err() hold the remaining output once this
    // returns. Call it before checking the full output. Reading first also matters because a pipe
    // has limited room: a child blocked on a full one could not exit.
    int wait() {
        while (read_some(out_, stdout_, 10000)) {
        }
        while (read_some(err_, stderr_, 10000)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child that ended by a signal gives -1, so a test expecting 0 after SIGTERM proves that
        // the program handled the signal and exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

private:
    // Appends at most one buffer of output to `into`. False means timeout, error or end of file
    // alike, and callers treat the three the same way.
    static bool read_some(int fd, std::string& into, int timeout_ms) {
        pollfd entry{fd, POLLIN, 0};
        // A closed write end also makes poll return a positive count; the read below then yields
        // 0, which is how end of file is noticed.
        if (::poll(&entry, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        // The length is passed explicitly because read() adds no terminating zero.
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string stdout_;
    std::string stderr_;
};

// The failure text of a refused start, and in `detail` the reason line that may follow it.
std::string failure_of(std::vector<std::string> args, std::string* detail = nullptr) {
    // Callers give only the options; the program path goes in front because Child executes
    // argv[0].
    args.insert(args.begin(), ORVEX_SERVICE_PROGRAM);
    Child child(std::move(args));
    const int status = child.wait();
    EXPECT_EQ(status, 1);
    // A refusal must leave standard output empty, so the error text cannot be mistaken for a
    // listening or ready line.
    EXPECT_EQ(child.out(), "");
    const std::string prefix = "Orvex Audio service boundary failed: ";
    const std::string& err = child.err();
    const std::size_t end = err.find('\n');
    // rfind with position 0 matches only at the start. A malformed message is returned whole
    // behind "unexpected: ", so the caller's comparison fails and shows what the program really
    // wrote.
    if (err.rfind(prefix, 0) != 0 || end == std::string::npos) return "unexpected: " + err;
    const std::string reason_prefix = "Orvex Audio service boundary refused because ";
    const std::string rest = err.substr(end + 1);
    // What follows the first line must be empty or exactly one reason line: the right prefix, a
    // newline as the last character, and no newline before that.
    if (!rest.empty() && (rest.rfind(reason_prefix, 0) != 0 || rest.back() != '\n' ||
                          rest.find('\n') != rest.size() - 1)) {
        return "unexpected: " + err;
    }
    // Cuts off the prefix and the final newline. "... refused because the effective user is root
    // (user id 0)\n" leaves "the effective user is root (user id 0)". Without a reason line
    // `detail` becomes empty, so a value from an earlier call does not linger.
    if (detail != nullptr) *detail = rest.empty() ? "" : rest.substr(reason_prefix.size(), rest.size() - reason_prefix.size() - 1);
    return err.substr(prefix.size(), end - prefix.size());
}

// Each table row pairs the options with the exact first-line text. Rows with several possible
// complaints also fix which one wins: "--qemu --appliance --effect-cache" is refused for a missing
// value, not for an incomplete engine. The number rows cover a sign, a blank, an empty value and
// 4294967296, which is one more than 32 unsigned bits can hold. The range rows step just outside
// each bound, such as 0 and 17 for 1..16.
TEST(ServiceProgram, refuses_command_lines_with_the_exact_texts) {
    const std::string usage(kServiceUsage);
    const std::string arm = "native ARM startup requires the signed helper, sealed sysroot and effect cache";
    const std::string shared = "shared engine startup requires --appliance, --qemu, and --effect-cache together";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, usage},
        {{"--runtime-image-sha256", kA}, usage},
        {{"--qemu"}, "every service option needs a value"},
        {{"--qemu", "a", "--qemu", "b"}, "duplicate service option"},
        {{"--bogus", "1"}, "unknown service option: --bogus"},
        {{"--qemu", "--appliance", "--effect-cache"}, "every service option needs a value"},
        {{"--lifecycle-control", "stop"}, "--lifecycle-control expects inspect or drain"},
        {{"--user-effect-library", "yes"}, "--user-effect-library expects 1"},
        {{"--user-effect-library", "1"}, "--user-effect-library requires --installed-runtime"},
        {{"--runtime-pool", "fixed"}, "Unsupported runtime pool policy"},
        {{"--native-arm-engine", "interp"}, "unknown service option: --native-arm-engine"},
        {{"--startup-timeout-ms", "+5"}, "--startup-timeout-ms expects an unsigned integer"},
        {{"--startup-timeout-ms", " 5"}, "--startup-timeout-ms expects an unsigned integer"},
        {{"--startup-timeout-ms", ""}, "--startup-timeout-ms expects an unsigned integer"},
        {{"--startup-timeout-ms", "4294967296"}, "--startup-timeout-ms expects an unsigned integer"},
        {{"--qemu", "/q"}, shared},
        {{"--native-arm-helper", "/h", "--native-arm-helper-sha256", kA, "--native-arm-sysroot", "/s"}, arm},
        {{"--native-arm-helper", "h", "--native-arm-helper-sha256", kA, "--native-arm-sysroot", "/s",
          "--native-arm-sysroot-manifest-sha256", kB, "--effect-cache", "/e"},
         arm},
        {{"--native-model-helper", "/m"}, "native model helper requires its exact SHA-256"},
        {{"--native-model-helper", "/m", "--native-model-helper-sha256", kA, "--runtime-image-sha256", kA,
          "--arm-host-sha256", kB},
         "native model helper requires an absolute path and complete engine configuration"},
        {{"--lifecycle-control", "inspect"}, "lifecycle control requires only the exact installed runtime and user library policy"},
        {{"--runtime-image-sha256", kA, "--arm-host-sha256", kB, "--maximum-realtime-clients", "0"},
         "--maximum-realtime-clients must be in 1..16"},
        {{"--runtime-image-sha256", kA, "--arm-host-sha256", kB, "--maximum-realtime-clients", "17"},
         "--maximum-realtime-clients must be in 1..16"},
        {{"--runtime-image-sha256", kA, "--arm-host-sha256", kB, "--maximum-recovery-attempts", "11"},
         "--maximum-recovery-attempts must be in 1..10"},
        {{"--runtime-image-sha256", kA, "--arm-host-sha256", kB, "--runtime-idle-timeout-ms", "99"},
         "--runtime-idle-timeout-ms must be in 100..600000"},
        {{"--runtime-image-sha256", kA, "--arm-host-sha256", kB, "--runtime-idle-timeout-ms", "600001"},
         "--runtime-idle-timeout-ms must be in 100..600000"},
        {{"--installed-runtime", "/nonexistent", "--user-effect-library", "1"},
         "installed engine must run as the logged-in user with its bundled policy"},
        // The engines are verified before anything is built.
        {{"--appliance", "/nonexistent-a", "--qemu", "/q", "--effect-cache", "/e"},
         "appliance artifact directory does not exist: /nonexistent-a"},
        {{"--native-arm-helper", "/h", "--native-arm-helper-sha256", kA, "--native-arm-sysroot", "/s",
          "--native-arm-sysroot-manifest-sha256", kB, "--effect-cache", "/e"},
         "Invalid signed native ARM helper path or digest"},
        {{"--runtime-image-sha256", kA, "--arm-host-sha256", kB, "--endpoint", "/nonexistent-parent/x/kova.sock",
          "--token-file", "/nonexistent-parent/x/auth-token"},
         "cannot create private service directory"},
    };
    for (const auto& [args, expected] : cases) {
        // Names the failing row by its arguments, since the comparison below is the same line for
        // the whole table.
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(failure_of(args), expected);
    }
    // Refusals of the running user also say, on a line of their own, which rule failed.
    if (::geteuid() == 0) {
        std::string detail;
        // The table already checks this first line for whichever user runs the tests. The reason
        // line depends on that user, so its text is compared only when running as root.
        EXPECT_EQ(failure_of({"--installed-runtime", "/nonexistent", "--user-effect-library", "1"}, &detail),
                  "installed engine must run as the logged-in user with its bundled policy");
        EXPECT_EQ(detail, "the effective user is root (user id 0)");
        EXPECT_EQ(failure_of({"--native-arm-helper", "/h", "--native-arm-helper-sha256", kA, "--native-arm-sysroot", "/s",
                              "--native-arm-sysroot-manifest-sha256", kB, "--effect-cache", "/e"},
                             &detail),
                  "Invalid signed native ARM helper path or digest");
        // This refusal is decided by the real user id, whereas the one above names the effective
        // user. Root has 0, which falls below the 500 in the message.
        EXPECT_EQ(detail, "the real user id 0 is below 500");
    }
    std::string detail;
    EXPECT_EQ(failure_of({"--runtime-image-sha256", kA, "--arm-host-sha256", kB, "--endpoint",
                          "/nonexistent-parent/x/kova.sock", "--token-file", "/nonexistent-parent/x/auth-token"},
                         &detail),
              "cannot create private service directory");
    // The reason names the directory that could not be made and the system's error text. The
    // directory /nonexistent-parent is absent, so creating "x" inside it fails with "No such file
    // or directory".
    EXPECT_EQ(detail, "/nonexistent-parent/x: No such file or directory");
}

// The help must come on standard output with status 0, unlike a refusal, which uses standard error
// and status 1.
TEST(ServiceProgram, help_lists_the_modes_and_options) {
    Child child({ORVEX_SERVICE_PROGRAM, "--help"});
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "");
    for (const char* text : {"usage: orvex-plugin-service-boundary", "--installed-runtime DIR --user-effect-library 1",
                             "--lifecycle-control inspect|drain", "--native-arm-helper PATH", "--appliance DIR",
                             "--runtime-image-sha256 HEX", "--maximum-realtime-clients N", "--endpoint PATH"}) {
        EXPECT_NE(child.out().find(text), std::string::npos) << text;
    }
    // Anywhere else it is an option without a value, as before.
    EXPECT_EQ(failure_of({"--endpoint", "/x", "--help"}), "every service option needs a value");
    // The numbers take leading zeros, and the bounds themselves are accepted.
    EXPECT_EQ(parse_unsigned("007", "--startup-timeout-ms"), 7u);
    // Accepted values are checked by calling the parser inside the test process, because the real
    // program would go on to start a service with them.
    for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
             {"--maximum-realtime-clients", "1"}, {"--maximum-realtime-clients", "16"},
             {"--maximum-recovery-attempts", "10"}, {"--runtime-idle-timeout-ms", "100"},
             {"--runtime-idle-timeout-ms", "600000"}}) {
        // The views do not own their text. They point into kA, kB and the list being looped over,
        // which outlive the calls below.
        const std::vector<std::string_view> args{"--runtime-image-sha256", kA, "--arm-host-sha256", kB, option, value};
        // The two digests without engine options are a complete command line that selects no
        // engine, which is the probe-only service.
        EXPECT_EQ(check_arguments(parse_command_line(args)), EngineKind::none);
    }
    // Native ARM workers always run translated: the command line has no choice of engine.
    EXPECT_EQ(child.out().find("--native-arm-engine"), std::string::npos);
    const std::vector<std::string_view> plain{"--runtime-image-sha256", kA, "--arm-host-sha256", kB};
    EXPECT_EQ(parse_command_line(plain).arguments.native_arm.translator_engine, "--dbt");
}

// Gives each test its own temporary directory `base`. `dir` is only a path inside it and is not
// created here, so the service has to make it and the tests can check how it did so.
class PrivatePlace : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and
        // `pattern` afterwards holds the real path.
        std::string pattern = "/tmp/orvex-program-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        // The name is private "quoted\" with a space, two quotes and a backslash, so that paths
        // are tested through the quoting of the listening line.
        dir = base / "private \"quoted\\\"";
    }
    void TearDown() override { std::filesystem::remove_all(base); }
    std::filesystem::path base;
    std::filesystem::path dir;
};

// Both rounds share `dir`. The first starts with no directory; the second finds the directory and
// token file left by the first, so a restart in an existing private place is covered too.
TEST_F(PrivatePlace, probe_only_service_listens_answers_and_stops_on_either_signal) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        Child child({ORVEX_SERVICE_PROGRAM, "--runtime-image-sha256", kA, "--arm-host-sha256", kB, "--endpoint",
                     (dir / "kova.sock").string(), "--token-file", (dir / "auth-token").string()});
        // Inside the printed quotes each quote and each backslash gets a backslash in front:
        // "quoted\" in the path appears as \"quoted\\\" in the line.
        const std::string listening = "Orvex Audio service boundary listening at \"" + base.string() +
                                      "/private \\\"quoted\\\\\\\"/kova.sock\"\n";
        ASSERT_TRUE(child.read_until(listening)) << child.out();
        EXPECT_EQ(child.out(), listening);  // no ready line in probe-only mode
        struct stat info {};
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so
        // equality with 0700 also rules out those extra bits.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        // A real client handshake over the socket, using the token file the service left in `dir`.
        // The answer must carry the two digests from the command line.
        const HelloAck ack = probe(Location{dir / "kova.sock", dir / "auth-token"}, 2000);
        EXPECT_EQ(ack.runtime_image_sha256, kA);
        EXPECT_EQ(ack.arm_host_sha256, kB);
        child.signal(number);
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(child.out(), listening);  // no summaries without a gateway
        // A clean stop removes the socket but keeps the token file.
        EXPECT_FALSE(std::filesystem::exists(dir / "kova.sock"));
        EXPECT_TRUE(std::filesystem::exists(dir / "auth-token"));
    }
    // An existing directory that is not mode 0700 is refused and left alone.
    ::chmod(dir.c_str(), 0750);
    EXPECT_EQ(failure_of({"--runtime-image-sha256", kA, "--arm-host-sha256", kB, "--endpoint", (dir / "kova.sock").string(),
                          "--token-file", (dir / "auth-token").string()}),
              "service directory must be an owner-controlled mode-0700 directory");
    struct stat info {};
    ::lstat(dir.c_str(), &info);
    // The mode is still 0750: the service refuses the directory instead of tightening its
    // permissions.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// Uses the test build of the program, which starts with engine paths such as /a and /q. The --qemu
// value decides what the stop prints: /recovering brings the recovery and scheduler summaries, /q
// does not.
TEST_F(PrivatePlace, an_engine_service_prints_its_ready_line_and_summary) {
    Child child({ORVEX_TEST_SERVICE_PROGRAM, "--appliance", "/a", "--qemu", "/q", "--effect-cache", "/e", "--endpoint",
                 (dir / "kova.sock").string(), "--token-file", (dir / "auth-token").string()});
    ASSERT_TRUE(child.read_until("listening at")) << child.err();
    // A result of 0 means that the output begins with the ready line, so it comes before the
    // listening line that read_until waited for.
    EXPECT_EQ(child.out().rfind("Shared appliance lifecycle ready: runtime=idle idle_timeout_ms=30000\n", 0), 0u);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(child.out().find("Pedalboard gateway summary: reserved_workers=0 reserved_memory_bytes=0 "
                               "reserved_processing_units=0 quarantined_workers=0 admitted_sessions=0 "
                               "scheduled_turns=0 failed_turns=0\n"),
              std::string::npos)
        << child.out();
    // A recovering shared gateway adds its recovery and scheduler summaries.
    Child recovering({ORVEX_TEST_SERVICE_PROGRAM, "--appliance", "/a", "--qemu", "/recovering", "--effect-cache", "/e",
                      "--endpoint", (dir / "kova.sock").string(), "--token-file", (dir / "auth-token").string()});
    ASSERT_TRUE(recovering.read_until("listening at")) << recovering.err();
    recovering.signal(SIGTERM);
    EXPECT_EQ(recovering.wait(), 0);
    // The leading newline in the expected text requires the recovery summary to start on a fresh
    // line, with the scheduler line directly after it.
    EXPECT_NE(recovering.out().find(
                  "\nShared recovery summary: runtime_generation=0 runtime_available=0 isolated_instance_failures=0 "
                  "shared_runtime_failures=0 recovery_attempts=0 recovery_successes=0 recovery_failures=0 "
                  "reconstructed_instances=0 circuit_rejections=0 cold_start_attempts=0 cold_start_successes=0 "
                  "cold_start_failures=0 idle_stop_arms=0 idle_stop_cancellations=0 idle_stop_completions=0 "
                  "active_instances=0 runtime_idle=1 idle_stop_armed=0 scheduled_operations=0 scheduler_failures=0\n"
                  "Native graph fair scheduler: activations=0 rejections=0 long_queue_waits=0 max_queue_ns=0\n"),
              std::string::npos)
        << recovering.out();
    // A missing gateway summary would give npos, the largest value, and fail here. A missing
    // recovery summary would pass this comparison, but the check above has already ruled that out.
    EXPECT_LT(recovering.out().find("Pedalboard gateway summary: "), recovering.out().find("Shared recovery summary: "));
    EXPECT_EQ(child.out().find("Shared recovery summary: "), std::string::npos);  // a plain backend has none

    // A requested digest that differs from the verified one fails before any directory is made.
    std::filesystem::remove_all(dir);
    // 63 ones and a final 2 make a digest of the proper 64 characters, so the refusal concerns its
    // value and not its form.
    Child refused({ORVEX_TEST_SERVICE_PROGRAM, "--appliance", "/a", "--qemu", "/q", "--effect-cache", "/e",
                   "--runtime-image-sha256", std::string(63, '1') + "2", "--endpoint", (dir / "kova.sock").string(),
                   "--token-file", (dir / "auth-token").string()});
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_EQ(refused.err(),
              "Orvex Audio service boundary failed: requested service provenance disagrees with the verified runtime\n");
    // The directory was deleted just before this start, so its absence shows that the refused
    // service did not create it.
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// Runs the real service program against a generated release and a fake QEMU. Only the runtime
// image digest is requested, and it matches the release.
TEST_F(PrivatePlace, the_service_starts_an_appliance_engine_from_a_verified_release) {
    testing::write_fake_release(base / "release");
    Child child({ORVEX_SERVICE_PROGRAM, "--appliance", (base / "release").string(), "--qemu", ORVEX_FAKE_QEMU,
                 "--effect-cache", (base / "Effects").string(), "--runtime-image-sha256", std::string(64, 'a'),
                 "--endpoint", (dir / "kova.sock").string(), "--token-file", (dir / "auth-token").string()});
    ASSERT_TRUE(child.read_until("listening at")) << child.err();
    EXPECT_EQ(child.out().rfind("Shared appliance lifecycle ready: runtime=idle idle_timeout_ms=30000\n", 0), 0u);
    // The handshake reports the release's verified digests.
    const HelloAck ack = probe(Location{dir / "kova.sock", dir / "auth-token"}, 2000);
    EXPECT_EQ(ack.runtime_image_sha256, std::string(64, 'a'));
    // This digest was not given on the command line, so it can only have come from the release
    // itself.
    EXPECT_EQ(ack.arm_host_sha256, std::string(64, 'b'));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
    // No appliance was started: the runtime starts on the first request.
    EXPECT_NE(child.out().find("Shared recovery summary: runtime_generation=0 runtime_available=0 "), std::string::npos)
        << child.out();
    // All these counters stay at zero although a client has connected: the handshake alone does
    // not start the runtime.
    EXPECT_NE(child.out().find(" cold_start_attempts=0 "), std::string::npos);
    EXPECT_NE(child.out().find("Native graph fair scheduler: activations=0 "), std::string::npos);
    // That wording belongs to the native ARM service, as the installed-mode test shows; the
    // appliance engine prints the fair scheduler line instead.
    EXPECT_EQ(child.out().find("Native graph request scheduling"), std::string::npos);
}

// An ordinary user for the installed mode, which refuses root.
bool test_user(uid_t& uid, gid_t& gid) {
    const char* name = "orvex-svc-test";
    if (::getpwnam(name) == nullptr) {
        if (std::system("useradd --system --no-create-home --home-dir /nonexistent-orvex orvex-svc-test "
                        ">/dev/null 2>&1") != 0) {
            return false;
        }
    }
    // Looked up again because the account may have been created only a moment ago.
    const passwd* entry = ::getpwnam(name);
    if (entry == nullptr) return false;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    return true;
}

// Root prepares the tree and the account, then starts the server and the control clients as that
// ordinary user. The order matters: the server must be listening before inspect, and drain comes
// last because it ends the server.
TEST(InstalledService, answers_inspect_and_drain_and_then_stops) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create and become the test user";
    uid_t uid = 0;
    gid_t gid = 0;
    if (!test_user(uid, gid)) GTEST_SKIP() << "cannot create the test user";
    testing::RuntimeTree tree(2);
    const auto service = tree.root() / "bin/orvex-plugin-service-boundary";
    // Puts the test build in the place of the tree's own service binary, so the program that runs
    // lies inside the runtime directory it is given.
    std::filesystem::copy_file(ORVEX_TEST_SERVICE_PROGRAM, service, std::filesystem::copy_options::overwrite_existing);
    ::chmod(service.c_str(), 0755);
    // Written after the binary is replaced, so that the manifest is made from the tree in its
    // final state.
    tree.write_manifest();
    // The installed mode is given no endpoint or token path here; its private directory is named
    // after the user id. Removing it first keeps the remains of an interrupted run from affecting
    // this one.
    const std::string private_dir = "/tmp/com.orvexaudio.engine-" + std::to_string(uid);
    std::filesystem::remove_all(private_dir);

    // setpriv changes user and group, drops root's supplementary groups and then executes the
    // service in the same process. The pid held by Child is therefore the service itself, and its
    // exit status arrives unchanged. The "--" ends setpriv's own options.
    const auto as_user = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(gid), "--clear-groups", "--", service.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    // Shared by the server and the control clients, since lifecycle control demands exactly the
    // installed runtime and user library options beside its own.
    const std::vector<std::string> installed{"--installed-runtime", tree.root().string(), "--user-effect-library", "1"};
    Child server(as_user(installed));
    ASSERT_TRUE(server.read_until("listening at")) << server.err();
    EXPECT_EQ(server.out().rfind("Native ARM lifecycle ready: runtime=idle idle_timeout_ms=30000\n", 0), 0u);

    // Runs a second copy of the program as a client and returns its JSON answer. It uses EXPECT
    // because the ASSERT macros return without a value and cannot be used in a function that
    // returns a string.
    auto control = [&](const std::string& operation) {
        std::vector<std::string> args{"--lifecycle-control", operation};
        args.insert(args.end(), installed.begin(), installed.end());
        Child client(as_user(args));
        EXPECT_EQ(client.wait(), 0) << client.err();
        return client.out();
    };
    const std::string inspect = control("inspect");
    EXPECT_NE(inspect.find("\"accepted\":true"), std::string::npos) << inspect;
    EXPECT_NE(inspect.find("\"activeClients\":0"), std::string::npos);
    // Inspect only reports: admission is still open afterwards, and the drain answer below shows
    // it stopped.
    EXPECT_NE(inspect.find("\"admissionStopped\":false"), std::string::npos);
    EXPECT_NE(inspect.find("\"operation\":\"inspect\""), std::string::npos);
    const std::string drain = control("drain");
    EXPECT_NE(drain.find("\"accepted\":true"), std::string::npos) << drain;
    EXPECT_NE(drain.find("\"admissionStopped\":true"), std::string::npos);
    // No signal is sent, so this exit with 0 is the result of the drain alone.
    EXPECT_EQ(server.wait(), 0);
    EXPECT_NE(server.out().find("Native graph request scheduling: activations=0 rejections=0\n"), std::string::npos);
    EXPECT_NE(server.out().find("Pedalboard gateway summary: "), std::string::npos);
    std::filesystem::remove_all(private_dir);

    // Root may not run the installed engine.
    Child root(std::vector<std::string>{service.string(), "--installed-runtime", tree.root().string(),
                                        "--user-effect-library", "1"});
    EXPECT_EQ(root.wait(), 1);
    // Compares the whole of standard error, so the general line and the reason line must both be
    // present, in this order, with nothing else.
    EXPECT_EQ(root.err(),
              "Orvex Audio service boundary failed: installed engine must run as the logged-in user with its bundled policy\n"
              "Orvex Audio service boundary refused because the effective user is root (user id 0)\n");
}

}  // namespace
}  // namespace orvex::service
