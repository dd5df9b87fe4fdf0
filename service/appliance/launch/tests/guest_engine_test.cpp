/*
 * Checks that read_guest_launch recovers from a QEMU command line what make_launch_plan put into
 * it, which keeps the writer and the reader of those arguments in step. Arguments lacking a needed
 * part must throw std::invalid_argument.
 */
#include "service/appliance/launch/guest_engine.hpp"
#include "service/appliance/launch/process.hpp"

#include "test_release.hpp"

#include <gtest/gtest.h>

namespace orvex::appliance {
namespace {

TEST(ApplianceGuestView, reads_what_the_guest_needs_from_a_plan) {
    testing::TestRelease release;
    const SessionMaterial material = create_session_material(HostPlatform::macos_arm64);
    LaunchOptions o;
    o.qemu_executable = "/opt/orvex/bin/qemu-system-aarch64";
    o.memory_mib = 1024;
    o.vcpus = 2;
    o.audio_workgroup_port = 9;
    // All three timings may be equal: the plan accepts computation up to constraint and constraint
    // up to period.
    o.audio_period_ns = o.audio_computation_ns = o.audio_constraint_ns = 1000;
    const LaunchPlan plan = make_launch_plan(verify_artifacts(release.dir(), o.platform), material, o);
    // Skips the six leading elements, taskpolicy with its options "-a -t 0 -l 0", so that the list
    // begins with the QEMU path as QEMU's own argv would.
    const std::vector<std::string> qemu_args(plan.argv.begin() + 6, plan.argv.end());
    const GuestLaunchView view = read_guest_launch(qemu_args);
    EXPECT_EQ(view.endpoint, material.kova_endpoint());
    EXPECT_FALSE(view.named_pipe);
    EXPECT_EQ(view.auth_file, material.auth_file());
    EXPECT_EQ(view.kernel, (std::filesystem::canonical(release.dir()) / "vmlinuz").string());
    EXPECT_EQ(view.memory_mib, 1024u);
    EXPECT_EQ(view.vcpus, 2u);
    EXPECT_TRUE(view.audio_workgroup);
    EXPECT_EQ(view.kernel_command_line, "console=tty0 panic=-1 quiet loglevel=3 rdinit=/init");

    std::vector<std::string> without_port = qemu_args;
    for (std::string& a : without_port) {
        // Changes only the port name; the argument count and the chardev stay the same, so the
        // name itself must be checked.
        if (a.starts_with("virtserialport,")) a = "virtserialport,bus=kovabus.0,chardev=kova,name=other";
    }
    EXPECT_THROW(read_guest_launch(without_port), std::invalid_argument);
    EXPECT_THROW(read_guest_launch(std::vector<std::string>{"qemu"}), std::invalid_argument);
}

}  // namespace
}  // namespace orvex::appliance
