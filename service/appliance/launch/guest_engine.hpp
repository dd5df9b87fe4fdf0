#pragma once
// What the guest engine inside the appliance, the server end of the appliance link, finds
// in a launch. It reads the session's boot token from the firmware-configuration file
// "opt/orvex/auth" and listens on the virtio-serial port "org.orvexaudio.kova", whose
// host end is the session's endpoint; the service connects once per launch and may retry
// until the port exists. Everything it says on the link is the link's own business.
//
// read_guest_launch gives a stand-in QEMU (tests, tools) the same view from the QEMU
// argument list a launch plan builds.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvex::appliance {

inline constexpr std::string_view kKovaPortName = "org.orvexaudio.kova";
inline constexpr std::string_view kAuthFirmwareName = "opt/orvex/auth";

struct GuestLaunchView {
    std::string endpoint;    // host end of the port: the Unix socket path, or the pipe name
    bool named_pipe = false; // endpoint is a Windows pipe name
    std::string auth_file;   // the file shown to the guest as opt/orvex/auth
    std::string kernel;
    std::string initrd;
    std::string kernel_command_line;
    std::uint32_t memory_mib = 0;
    std::uint32_t vcpus = 0;
    bool audio_workgroup = false;  // -run-with audio-workgroup=on,...
};

// Reads QEMU's own arguments (element 0 is the QEMU program, options follow). Throws
// std::invalid_argument naming the first missing or malformed option: the KOVA character
// device, the port named org.orvexaudio.kova on it, the auth firmware file, the kernel,
// the initial RAM disk, the memory and processor counts.
GuestLaunchView read_guest_launch(std::span<const std::string> qemu_arguments);

}  // namespace orvex::appliance
