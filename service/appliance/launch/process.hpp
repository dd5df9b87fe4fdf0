#pragma once
// Launching the QEMU appliance: the launch plan (program, complete argument list, audio
// workgroup and the sandbox profile that confines QEMU on macOS-class hosts) and the
// handle that owns the one QEMU child of an appliance session.
//
// make_launch_plan verifies the artifact directory again and builds the plan from that
// fresh result alone; it starts nothing. ApplianceProcess::start runs the plan as a direct
// child: stdin from /dev/null, stdout and stderr appended to the session's QEMU log, no
// other inherited descriptor; with a profile the child is our sandbox launcher (the
// system's sandbox-exec stand-in) with an environment of exactly LANG=C and LC_ALL=C.

#include "artifacts.hpp"
#include "session_material.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvex::appliance {

struct LaunchOptions {
    HostPlatform platform = HostPlatform::macos_arm64;
    std::string qemu_executable;          // path of the QEMU program, required on every host
    std::uint32_t memory_mib = 0;         // 512 to 4096
    std::uint32_t vcpus = 0;              // 1 to 8
    // Audio workgroup policy: all four 0, or a port and
    // 1 <= computation <= constraint <= period <= 50 ms. Never on Windows.
    std::uint64_t audio_workgroup_port = 0;
    std::uint64_t audio_period_ns = 0;
    std::uint64_t audio_computation_ns = 0;
    std::uint64_t audio_constraint_ns = 0;
};

struct LaunchPlan {
    std::string executable;                 // "/usr/sbin/taskpolicy" on macOS-class hosts, else QEMU
    std::vector<std::string> argv;          // complete; argv[0] == executable
    std::uint64_t audio_workgroup_port = 0; // 0 = none
    std::string sandbox_profile;            // empty on Windows

    // The arguments on one line, the private session file hidden; the profile and the
    // sandbox program in front of the list are not part of it.
    std::string redacted_description() const;
};

// Failures are std::runtime_error with a fixed text, or the errors of verify_artifacts.
LaunchPlan make_launch_plan(const ArtifactSet& artifacts, const SessionMaterial& material,
                            const LaunchOptions& options);

// Serialises every change of the task's registered ports (audio workgroup hand-over).
std::mutex& registered_ports_mutex() noexcept;

class ApplianceProcess {
public:
    struct Impl;

    ApplianceProcess();
    ApplianceProcess(ApplianceProcess&& other) noexcept;
    ApplianceProcess& operator=(ApplianceProcess&&) = delete;
    ApplianceProcess(const ApplianceProcess&) = delete;
    ApplianceProcess& operator=(const ApplianceProcess&) = delete;
    // terminate(500), exceptions ignored.
    ~ApplianceProcess();

    // Starts the plan with stdout and stderr appended to `log_path` (which must exist).
    // Throws std::runtime_error "appliance process cannot be started in its current state"
    // with a child or an empty argv, std::system_error "start QEMU" (the spawn's code)
    // when the program or the log is missing, and the workgroup errors. After a failure
    // the handle has no child.
    void start(const LaunchPlan& plan, const std::string& log_path);
    // SIGTERM, up to `grace_ms` for the child to go, then SIGKILL; reaps it. Nothing
    // without a child.
    void terminate(std::uint32_t grace_ms);
    // Whether the child still runs; reaps it when it has exited.
    bool running() const;
    // The child's process id, -1 without a child.
    int pid() const noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::appliance
