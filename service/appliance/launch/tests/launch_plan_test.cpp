/*
 * Tests how make_launch_plan turns verified artifacts, session material and options into an argv,
 * an executable and, on macOS, a sandbox profile. The fixture supplies a valid set of all three,
 * and a test changes the part it is about. Several tests address argv by position, so adding or
 * moving an argument shifts the indexes and sizes used throughout. Refusals are compared by their
 * full message, which also fixes the order of some checks. The profile is read back through
 * parse_sandbox_profile to compare its grants rather than its text.
 */
#include "service/appliance/launch/process.hpp"
#include "service/appliance/launch/sandbox/sandbox_profile.hpp"

#include "test_release.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace orvex::appliance {
namespace {

using testing::TestRelease;
namespace fs = std::filesystem;

// Catches std::exception, so it reports the message whichever standard exception type a check
// throws. "<no failure>" marks a call that returned.
std::string failure_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no failure>";
}

// GoogleTest builds a new fixture object for each test, so a test may damage its release or erase
// its auth file without touching the others.
class LaunchPlanTest : public ::testing::Test {
protected:
    // Valid options without an audio workgroup. The platform can be chosen, but the executable
    // stays the aarch64 one, so tests for other hosts set their own.
    LaunchOptions options(HostPlatform platform = HostPlatform::macos_arm64) const {
        LaunchOptions o;
        o.platform = platform;
        o.qemu_executable = "/opt/orvex/bin/qemu-system-aarch64";
        o.memory_mib = 2048;
        o.vcpus = 4;
        return o;
    }
    // Verifies the release anew at each call and throws if it is broken. Tests that damage the
    // release take their set first.
    ArtifactSet artifacts() const { return verify_artifacts(release.dir(), HostPlatform::macos_arm64); }

    TestRelease release;
    SessionMaterial material = create_session_material(HostPlatform::macos_arm64);
};

TEST_F(LaunchPlanTest, builds_the_apple_silicon_command_line) {
    const LaunchPlan plan = make_launch_plan(artifacts(), material, options());
    const fs::path dir = fs::canonical(release.dir());
    // The reference order for the positions used below: QEMU at 6, memory at 19, processors at 21,
    // machine at 23, serial device at 29, random device at 31 and kernel at 39.
    const std::vector<std::string> expected{
        "/usr/sbin/taskpolicy", "-a", "-t", "0", "-l", "0", "/opt/orvex/bin/qemu-system-aarch64",
        "-no-user-config", "-nodefaults", "-display", "none", "-monitor", "none", "-serial", "null", "-no-reboot",
        "-nic", "none", "-m", "2048M", "-smp", "4", "-machine", "virt,highmem=off", "-accel", "hvf", "-cpu", "host",
        "-device", "virtio-serial-device,id=kovabus,packed=off,in_order=off", "-device",
        "virtio-rng-device,packed=off,in_order=off,max-bytes=4096,period=1000", "-chardev",
        "socket,id=kova,path=" + material.kova_endpoint() + ",server=on,wait=off", "-device",
        "virtserialport,bus=kovabus.0,chardev=kova,name=org.orvexaudio.kova", "-fw_cfg",
        "name=opt/orvex/auth,file=" + material.auth_file(), "-kernel", (dir / "vmlinuz").string(), "-initrd",
        (dir / "initramfs.cpio.gz").string(), "-append", "console=tty0 panic=-1 quiet loglevel=3 rdinit=/init"};
    EXPECT_EQ(plan.argv, expected);
    EXPECT_EQ(plan.argv.size(), 44u);
    EXPECT_EQ(plan.executable, "/usr/sbin/taskpolicy");
    EXPECT_EQ(plan.audio_workgroup_port, 0u);
    // Compares just the beginning: deny by default, then execution of exactly two programs,
    // taskpolicy and the QEMU it starts.
    EXPECT_TRUE(plan.sandbox_profile.starts_with("(version 1)(deny default)(allow process-exec (literal "
                                                 "\"/usr/sbin/taskpolicy\") (literal \"/opt/orvex/bin/"
                                                 "qemu-system-aarch64\"))"));
}

TEST_F(LaunchPlanTest, hands_over_the_audio_workgroup_right_after_qemu) {
    LaunchOptions o = options();
    o.audio_workgroup_port = 0x1503;
    o.audio_period_ns = 2902494;
    o.audio_computation_ns = 800000;
    o.audio_constraint_ns = 2300000;
    const LaunchPlan plan = make_launch_plan(artifacts(), material, o);
    // The 44 arguments of the plain plan plus "-run-with" and its value. They take positions 7 and
    // 8 and push "-no-user-config" from 7 to 9.
    ASSERT_EQ(plan.argv.size(), 46u);
    EXPECT_EQ(plan.argv[7], "-run-with");
    EXPECT_EQ(plan.argv[8],
              "audio-workgroup=on,audio-period-ns=2902494,audio-computation-ns=800000,audio-constraint-ns=2300000");
    EXPECT_EQ(plan.argv[9], "-no-user-config");
    // The port travels in the plan and not in argv, whose audio argument holds only the switch and
    // the three timings.
    EXPECT_EQ(plan.audio_workgroup_port, 0x1503u);
}

TEST_F(LaunchPlanTest, intel_hosts_use_the_pc_machine_with_pci_devices) {
    TestRelease amd64("amd64");
    LaunchOptions o = options(HostPlatform::macos_x86_64);
    o.qemu_executable = "/opt/orvex/bin/qemu-system-x86_64";
    const LaunchPlan plan =
        make_launch_plan(verify_artifacts(amd64.dir(), HostPlatform::macos_x86_64), material, o);
    // Same length and positions as on Apple silicon; the machine type and the two virtio devices
    // differ. The material made for arm64 serves here too, since both macOS hosts use a socket
    // endpoint.
    ASSERT_EQ(plan.argv.size(), 44u);
    EXPECT_EQ(plan.argv[23], "q35");
    EXPECT_EQ(plan.argv[29], "virtio-serial-pci,id=kovabus,packed=off,in_order=off");
    EXPECT_EQ(plan.argv[31], "virtio-rng-pci,packed=off,in_order=off,max-bytes=4096,period=1000");
    EXPECT_FALSE(plan.sandbox_profile.empty());
}

TEST_F(LaunchPlanTest, windows_runs_packaged_qemu_on_a_named_pipe_without_profile) {
    TestRelease amd64("amd64");
    const SessionMaterial windows = create_session_material(HostPlatform::windows_x86_64);
    LaunchOptions o = options(HostPlatform::windows_x86_64);
    o.qemu_executable = R"(C:\Orvex\qemu\qemu-system-x86_64.exe)";
    const ArtifactSet set = verify_artifacts(amd64.dir(), HostPlatform::windows_x86_64);
    const LaunchPlan plan = make_launch_plan(set, windows, o);
    EXPECT_EQ(plan.executable, o.qemu_executable);
    EXPECT_EQ(plan.argv.front(), o.qemu_executable);
    EXPECT_TRUE(plan.sandbox_profile.empty());
    // With no taskpolicy prefix, positions are six lower than on macOS, so "-machine" moves from
    // 22 to 16. The slice covers ten arguments, from there up to the chardev value.
    const std::vector<std::string> tail(plan.argv.begin() + 16, plan.argv.begin() + 26);
    const std::vector<std::string> expected{"-machine", "q35", "-accel", "whpx", "-device",
                                            "virtio-serial-pci,id=kovabus", "-device", "virtio-rng-pci",
                                            "-chardev", "pipe,id=kova,path=" + windows.kova_endpoint().substr(9)};
    EXPECT_EQ(tail, expected);
    // 44 on macOS, less the six taskpolicy elements, less "-cpu host", gives 36.
    EXPECT_EQ(plan.argv.size(), 36u);

    // A socket endpoint is no named pipe.
    EXPECT_EQ(failure_of([&] { make_launch_plan(set, material, o); }), "invalid Windows KOVA named-pipe endpoint");
    o.qemu_executable.clear();
    EXPECT_EQ(failure_of([&] { make_launch_plan(set, windows, o); }),
              "Windows launch requires an explicit packaged QEMU executable path");
    o.qemu_executable = "qemu.exe";
    // One timing is enough for the refusal, even with the port left unset.
    o.audio_period_ns = 1;
    EXPECT_EQ(failure_of([&] { make_launch_plan(set, windows, o); }), "macOS Audio Workgroup cannot be used on Windows");
}

TEST_F(LaunchPlanTest, bounds_memory_and_processors) {
    const ArtifactSet set = artifacts();
    // Values sit on and just outside both limits, which are themselves allowed: 512 passes and 511
    // fails. A null expected means that the plan must be made.
    struct Case {
        std::uint32_t memory, vcpus;
        const char* expected;
    } cases[] = {
        {511, 4, "appliance memory must be between 512 and 4096 MiB"},
        {4097, 4, "appliance memory must be between 512 and 4096 MiB"},
        {2048, 0, "appliance vCPU count must be between 1 and 8"},
        {2048, 9, "appliance vCPU count must be between 1 and 8"},
        {512, 1, nullptr},
        {4096, 8, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.memory) + " MiB, " + std::to_string(c.vcpus) + " vCPUs");
        LaunchOptions o = options();
        o.memory_mib = c.memory;
        o.vcpus = c.vcpus;
        if (c.expected == nullptr) {
            const LaunchPlan plan = make_launch_plan(set, material, o);
            EXPECT_EQ(plan.argv[19], std::to_string(c.memory) + "M");
            EXPECT_EQ(plan.argv[21], std::to_string(c.vcpus));
        } else {
            EXPECT_EQ(failure_of([&] { make_launch_plan(set, material, o); }), c.expected);
        }
    }
}

// Either port and timings are all zero, as in options(), or the port is set and 0 < computation <=
// constraint <= period <= 50000000 ns. For example 800000 <= 2300000 <= 2902494 holds, while a
// period of 2000000 lies below the constraint and fails. Equal values pass, as the row of ones
// shows.
TEST_F(LaunchPlanTest, checks_the_audio_workgroup_deadline_policy) {
    const ArtifactSet set = artifacts();
    struct Case {
        std::uint64_t port, period, computation, constraint;
        bool valid;
    } cases[] = {
        {7, 0, 0, 0, false},                       // port without timings
        {0, 2902494, 800000, 2300000, false},      // timings without port
        {7, 2902494, 0, 2300000, false},           // computation 0
        {7, 2902494, 2300001, 2300000, false},     // computation above constraint
        {7, 2000000, 800000, 2300000, false},      // constraint above period
        {7, 50000001, 800000, 2300000, false},     // period above 50 ms
        {7, 50000000, 800000, 2300000, true},
        {7, 1, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.period) + "/" + std::to_string(c.computation) + "/" + std::to_string(c.constraint));
        LaunchOptions o = options();
        o.audio_workgroup_port = c.port;
        o.audio_period_ns = c.period;
        o.audio_computation_ns = c.computation;
        o.audio_constraint_ns = c.constraint;
        if (c.valid) {
            // The two extra arguments show that the workgroup was really passed on and not
            // silently dropped.
            EXPECT_EQ(make_launch_plan(set, material, o).argv.size(), 46u);
        } else {
            EXPECT_EQ(failure_of([&] { make_launch_plan(set, material, o); }),
                      "invalid macOS Audio Workgroup deadline policy");
        }
    }
}

TEST_F(LaunchPlanTest, contained_qemu_needs_an_explicit_absolute_path) {
    const ArtifactSet set = artifacts();
    testing::TempDir tools;
    fs::create_directories(tools.path() / "bin");
    testing::write_file(tools.path() / "bin" / "qemu-system-aarch64", "");
    const fs::path cwd = fs::current_path();
    // Makes "bin/qemu-system-aarch64" name an existing file, so it is refused for being relative
    // and not for being missing. The working directory belongs to the whole process, so it is put
    // back before the test goes on.
    fs::current_path(tools.path());
    // Absolute paths are refused as well when they contain ".." or a double slash, even though
    // these lead to the real file. An empty path and a bare program name are not looked up
    // anywhere.
    const std::string paths[] = {"bin/qemu-system-aarch64", (tools.path() / "bin/../bin/qemu-system-aarch64").string(),
                                 (tools.path() / "bin//qemu-system-aarch64").string(), "", "qemu-system-aarch64"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        LaunchOptions o = options();
        o.qemu_executable = path;
        EXPECT_EQ(failure_of([&] { make_launch_plan(set, material, o); }),
                  "Contained macOS QEMU requires explicit absolute paths");
    }
    fs::current_path(cwd);
    LaunchOptions o = options();
    // The path is absolute and in normal form, so it passes the check above and fails on its
    // control character, with a message of its own. The slash ends the \x01 escape, as it is no
    // hex digit.
    o.qemu_executable = "/opt/orvex\x01/bin/qemu-system-aarch64";
    EXPECT_EQ(failure_of([&] { make_launch_plan(set, material, o); }), "Invalid macOS QEMU containment path");
}

TEST_F(LaunchPlanTest, the_profile_names_resolved_paths_and_parses_into_the_expected_grants) {
    testing::TempDir tools;
    fs::create_directories(tools.path() / "real" / "bin");
    testing::write_file(tools.path() / "real" / "bin" / "qemu-system-aarch64", "");
    // Reaches the same binary through a link, so the path as given and the resolved path differ
    // and the test can tell which one is used where.
    fs::create_directory_symlink(tools.path() / "real", tools.path() / "linked");
    LaunchOptions o = options();
    o.qemu_executable = (tools.path() / "linked" / "bin" / "qemu-system-aarch64").string();
    const LaunchPlan plan = make_launch_plan(artifacts(), material, o);
    const std::string real_qemu = (fs::canonical(tools.path()) / "real" / "bin" / "qemu-system-aarch64").string();
    // The lib directory beside bin is expected among the grants although it is never created here,
    // so the grant comes from the path of the binary alone.
    const std::string real_lib = (fs::canonical(tools.path()) / "real" / "lib").string();
    // argv keeps the path as given; the profile names what it resolves to.
    EXPECT_EQ(plan.argv[6], o.qemu_executable);
    // The second closing bracket ends the process-exec rule, so this finds the resolved binary as
    // the last program allowed to run.
    EXPECT_NE(plan.sandbox_profile.find("(literal \"" + real_qemu + "\"))"), std::string::npos);
    EXPECT_EQ(plan.sandbox_profile.find("linked"), std::string::npos);

    const fs::path dir = fs::canonical(release.dir());
    const sandbox::SandboxRules rules = sandbox::parse_sandbox_profile(plan.sandbox_profile);
    using sandbox::PathGrant;
    // Compared in order and with repeats. taskpolicy and QEMU occur twice because the parser keeps
    // one entry per mention instead of merging them. The log may be written but not read, and the
    // auth file read but not written.
    const std::vector<PathGrant> literals{
        {"/usr/sbin/taskpolicy", sandbox::read_file | sandbox::execute},
        {real_qemu, sandbox::read_file | sandbox::execute},
        {"/", sandbox::read_file},
        {"/System/Volumes/Preboot/Cryptexes/OS", sandbox::read_file},
        {"/usr/sbin/taskpolicy", sandbox::read_file | sandbox::execute},
        {real_qemu, sandbox::read_file | sandbox::execute},
        {(dir / "vmlinuz").string(), sandbox::read_file},
        {(dir / "initramfs.cpio.gz").string(), sandbox::read_file},
        {material.auth_file(), sandbox::read_file},
        {"/dev/random", sandbox::read_file},
        {"/dev/urandom", sandbox::read_file},
        {"/dev/null", sandbox::read_file | sandbox::write_file},
        {"/dev/zero", sandbox::read_file | sandbox::write_file},
        {material.qemu_log(), sandbox::write_file},
        {material.kova_endpoint(), sandbox::read_file | sandbox::write_file},
    };
    EXPECT_EQ(rules.literals, literals);
    // Code directories get read, listing and execute rights, but no write right.
    const std::uint32_t code = sandbox::read_file | sandbox::read_dir | sandbox::execute;
    const std::vector<PathGrant> subpaths{
        {"/System/Library", code},
        {"/usr/lib", code},
        {"/System/Volumes/Preboot/Cryptexes/OS/System/Library", code},
        {"/System/Volumes/Preboot/Cryptexes/OS/usr/lib", code},
        {real_lib, code},
    };
    EXPECT_EQ(rules.subpaths, subpaths);
    // The session's own endpoint is the sole socket path, so the general permission for Unix
    // sockets is narrowed to one address.
    EXPECT_EQ(rules.socket_paths, std::vector<std::string>{material.kova_endpoint()});
    EXPECT_TRUE(rules.process_info_self);
    EXPECT_TRUE(rules.unix_sockets);
}

TEST_F(LaunchPlanTest, describes_the_plan_with_the_private_file_hidden) {
    testing::TempDir tools;
    // Makes the directory but no binary: a plan can be made for a QEMU path that does not exist.
    // The space in the name forces quoting in the description.
    fs::create_directories(tools.path() / "my tools" / "bin");
    LaunchOptions o = options();
    o.qemu_executable = (tools.path() / "my tools" / "bin" / "qemu-system-aarch64").string();
    const LaunchPlan plan = make_launch_plan(artifacts(), material, o);
    const std::string line = plan.redacted_description();
    EXPECT_TRUE(line.starts_with("/usr/sbin/taskpolicy -a -t 0 -l 0 \"" + o.qemu_executable + "\" -no-user-config"))
        << line;
    // The whole value after "-fw_cfg" is replaced, so the path of the auth file does not reach a
    // log. The new text is quoted, while the chardev value with its commas and equals signs is
    // not.
    EXPECT_NE(line.find(" -fw_cfg \"name=opt/orvex/auth,file=<private-session-file>\" -kernel "), std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(" -append \"console=tty0 panic=-1 quiet loglevel=3 rdinit=/init\"")) << line;
    EXPECT_NE(line.find(" -chardev socket,id=kova,path=" + material.kova_endpoint() + ",server=on,wait=off "),
              std::string::npos);
    EXPECT_EQ(line.find(material.auth_file()), std::string::npos);

    LaunchPlan odd;
    // Hand-made arguments for the edge cases. The value after "-fw_cfg" is replaced whatever it
    // was, a"b\c is quoted with its quote and backslash escaped, the empty argument leaves two
    // spaces in a row, and a final "-fw_cfg" without a value is printed as it is.
    odd.argv = {"q", "-fw_cfg", "opt/other", "a\"b\\c", "", "-fw_cfg"};
    EXPECT_EQ(odd.redacted_description(),
              "q -fw_cfg \"name=opt/orvex/auth,file=<private-session-file>\" \"a\\\"b\\\\c\"  -fw_cfg");
}

TEST_F(LaunchPlanTest, refuses_incomplete_material_and_a_leaked_token) {
    const ArtifactSet set = artifacts();
    LaunchOptions o = options();
    // The executable path is copied into argv, which makes it an easy way to bring the token
    // there. Other users of a machine can often read a process's arguments, so a plan containing
    // it must not be made.
    o.qemu_executable = "/opt/" + material.auth_token_hex() + "/qemu-system-aarch64";
    EXPECT_EQ(failure_of([&] { make_launch_plan(set, material, o); }), "authentication token leaked into QEMU argv");

    EXPECT_EQ(failure_of([&] { make_launch_plan(set, SessionMaterial(), options()); }), "session material is empty");
    // Comes last because it changes the fixture's material for good. Material with its auth file
    // erased is told apart from material that was never created.
    material.erase_auth_file();
    EXPECT_EQ(failure_of([&] { make_launch_plan(set, material, options()); }), "session material is incomplete");
}

TEST_F(LaunchPlanTest, verifies_the_artifacts_again_before_anything_else) {
    ArtifactSet set = artifacts();
    // Passing false keeps the old digest list, so the file no longer matches it.
    release.set("vmlinuz", "replaced after verification", false);
    LaunchOptions o = options();
    // Also invalid, so the hash message shows that the artifacts are verified before the memory
    // limit is checked.
    o.memory_mib = 1;
    EXPECT_EQ(failure_of([&] { make_launch_plan(set, material, o); }), "artifact hash mismatch: vmlinuz");
    // Lists the digest of the replaced kernel, which makes the release valid again. The platform
    // becomes the next thing that can fail.
    release.write_sums();
    o = options(static_cast<HostPlatform>(9));
    EXPECT_EQ(failure_of([&] { make_launch_plan(set, material, o); }), "unknown host platform");
    // Only the directory of the given set counts.
    set.kernel = "/elsewhere/vmlinuz";
    // Position 39 is the value of "-kernel". It comes from verifying the directory again, not from
    // the path changed above.
    EXPECT_EQ(make_launch_plan(set, material, options()).argv[39], (fs::canonical(release.dir()) / "vmlinuz").string());
}

}  // namespace
}  // namespace orvex::appliance
