#include "guest_engine.hpp"

#include <charconv>
#include <stdexcept>

namespace orvex::appliance {
namespace {

[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("QEMU arguments lack " + what);
}

// Requires the suffix, then a plain decimal number that uses up the rest: "2048M" with "M" gives
// 2048. from_chars takes no sign or leading space for an unsigned type and reports overflow as an
// error, and the end test refuses "20x". Zero is accepted.
std::uint32_t parse_count(std::string_view text, std::string_view suffix, const char* what) {
    if (!suffix.empty()) {
        if (!text.ends_with(suffix)) refuse(what);
        text.remove_suffix(suffix.size());
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) refuse(what);
    return value;
}

}  // namespace

GuestLaunchView read_guest_launch(std::span<const std::string> args) {
    GuestLaunchView view;
    // Presence is tracked apart from the values, because a parsed 0 would look the same as the
    // view's default.
    bool port = false;
    bool memory = false;
    bool processors = false;
    // Starts after the program name and stops one short of the end, so args[i + 1] exists; a last
    // argument is not read as an option.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        if (option == "-chardev") {
            constexpr std::string_view socket = "socket,id=kova,path=";
            constexpr std::string_view socket_end = ",server=on,wait=off";
            constexpr std::string_view pipe = "pipe,id=kova,path=";
            // The size test demands a non-empty path and keeps prefix and suffix from overlapping.
            // They take 20 and 19 characters, so a 45-character value leaves the 6 from offset 20,
            // such as "/tmp/k".
            if (value.starts_with(socket) && value.ends_with(socket_end) &&
                value.size() > socket.size() + socket_end.size()) {
                view.endpoint = value.substr(socket.size(), value.size() - socket.size() - socket_end.size());
                view.named_pipe = false;
            } else if (value.starts_with(pipe) && value.size() > pipe.size()) {
                view.endpoint = value.substr(pipe.size());
                view.named_pipe = true;
            }
        } else if (option == "-device" && value.starts_with("virtserialport,") &&
                   value.ends_with(",chardev=kova,name=" + std::string(kKovaPortName))) {
            port = true;
        } else if (option == "-fw_cfg") {
            const std::string prefix = "name=" + std::string(kAuthFirmwareName) + ",file=";
            // Other -fw_cfg entries leave auth_file alone, but their value is still skipped below.
            if (value.starts_with(prefix) && value.size() > prefix.size()) view.auth_file = value.substr(prefix.size());
        } else if (option == "-kernel") {
            view.kernel = value;
        } else if (option == "-initrd") {
            view.initrd = value;
        } else if (option == "-append") {
            view.kernel_command_line = value;
        } else if (option == "-m") {
            view.memory_mib = parse_count(value, "M", "a memory size (-m)");
            memory = true;
        } else if (option == "-smp") {
            view.vcpus = parse_count(value, "", "a processor count (-smp)");
            processors = true;
        } else if (option == "-run-with" && value.starts_with("audio-workgroup=on,")) {
            view.audio_workgroup = true;
        } else {
            // Moves on by one argument only, since it is unknown whether this option takes a
            // value. In "-nographic -m 512M", skipping two would lose the memory size.
            continue;
        }
        ++i;  // the option's value
    }
    // Missing options are reported in this fixed order, whatever their order on the command line.
    // A malformed count is reported earlier, during the pass.
    if (view.endpoint.empty()) refuse("the KOVA character device (-chardev)");
    if (!port) refuse(std::string("the virtio-serial port ") + std::string(kKovaPortName));
    if (view.auth_file.empty()) refuse("the auth firmware file (-fw_cfg)");
    if (view.kernel.empty()) refuse("a kernel (-kernel)");
    if (view.initrd.empty()) refuse("an initial RAM disk (-initrd)");
    if (!memory) refuse("a memory size (-m)");
    if (!processors) refuse("a processor count (-smp)");
    return view;
}

}  // namespace orvex::appliance
