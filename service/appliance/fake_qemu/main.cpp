// qemu-system-aarch64 stand-in for tests: takes the appliance's QEMU command line, serves
// the link's Unix socket (the "-chardev socket,...,path=<endpoint>,server=on" argument)
// with the fake guest engine, and authenticates HELLO with the token of the "-fw_cfg
// name=opt/orvex/auth,file=<path>" argument. The identities it reports are read from the
// "-kernel" file's directory (runtime-content.sha256, arm-host.sha256) when present.
//
// Misbehaviour, by argument or environment (arguments win):
//   --fake-fault=<none|bad-handshake|auth-error|drop-link|wrong-sequence|slow-reply|
//                 fault-events|error-reply>          ORVEX_FAKE_QEMU_FAULT
//   --fake-fault-after=<requests served first>       ORVEX_FAKE_QEMU_FAULT_AFTER
//   --fake-gain=<float>                              ORVEX_FAKE_QEMU_GAIN
//   --fake-max-instances=<n>                         ORVEX_FAKE_QEMU_MAX_INSTANCES
//   --fake-no-paired-mono                            ORVEX_FAKE_QEMU_NO_PAIRED_MONO=1
//   --fake-runtime-sha256=<hex>, --fake-arm-host-sha256=<hex>
//
// Exits 0 on SIGTERM, 1 after dropping the link on purpose, 2 on a bad command line.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "fake_guest_engine.hpp"

namespace {

using orvex::appliance::fake::Behaviour;

// Walks the comma-separated pieces and returns the text after "key=" of the first piece that
// starts with it. For "socket,id=kova,path=/tmp/k,server=on" and "path", the pieces "socket" and
// "id=kova" are passed over and "/tmp/k" comes back. Matching only at a piece's start keeps
// "xpath=" from answering for "path". A missing key gives an empty string, which main treats as a
// missing argument.
std::string option_value(const std::string& text, const std::string& key) {
    // "a=1,path=/x,server=on" -> value of key
    std::size_t start = 0;
    // After a trailing comma start equals the size; substr accepts that position and yields an
    // empty piece, so the loop ends normally.
    while (start <= text.size()) {
        const std::size_t end = text.find(',', start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.rfind(key + "=", 0) == 0) return piece.substr(key.size() + 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

// Returns at most count bytes. A file that cannot be opened gives an empty string and a short one
// gives what it holds, so callers judge success by the size.
std::string read_first(const std::filesystem::path& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string text(count, '\0');
    in.read(text.data(), static_cast<std::streamsize>(count));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

const char* env(const char* name) { return std::getenv(name); }

}  // namespace

// Settings are gathered in rising priority: environment, then arguments, then one check of the
// result before any socket exists. SIGPIPE is ignored first, so that writing to a peer that has
// closed the link returns an error and does not kill the process.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Behaviour behaviour;
    std::string endpoint;
    std::string auth_file;
    std::string kernel;
    // Kept as text until the arguments are read too, so that one parse_fault call judges the name
    // from either source.
    std::string fault = env("ORVEX_FAKE_QEMU_FAULT") ? env("ORVEX_FAKE_QEMU_FAULT") : "none";
    if (const char* v = env("ORVEX_FAKE_QEMU_FAULT_AFTER")) behaviour.fault_after = static_cast<std::uint32_t>(std::atoi(v));
    if (const char* v = env("ORVEX_FAKE_QEMU_GAIN")) behaviour.gain = std::strtof(v, nullptr);
    if (const char* v = env("ORVEX_FAKE_QEMU_MAX_INSTANCES")) behaviour.max_instances = static_cast<std::uint16_t>(std::atoi(v));
    if (const char* v = env("ORVEX_FAKE_QEMU_NO_PAIRED_MONO"); v && std::string(v) == "1") behaviour.paired_mono = false;
    std::string runtime_sha;
    std::string arm_sha;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Empty when the option is the last argument; an endpoint or token path read from it is
        // then empty and refused after the loop.
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "-chardev") {
            endpoint = option_value(next, "path");
            // Steps over the value so that it is not examined as an option itself. When an option
            // is repeated, the last one decides.
            ++i;
        } else if (arg == "-fw_cfg") {
            auth_file = option_value(next, "file");
            ++i;
        } else if (arg == "-kernel") {
            kernel = next;
            ++i;
        } else if (arg.rfind("--fake-fault=", 0) == 0) {
            // The number is the prefix length: "--fake-fault=" has 13 characters. Its "=" also
            // keeps "--fake-fault-after=" from matching this branch. Arguments that match no
            // branch are ignored, so the rest of a real QEMU command line passes through.
            fault = arg.substr(13);
        } else if (arg.rfind("--fake-fault-after=", 0) == 0) {
            behaviour.fault_after = static_cast<std::uint32_t>(std::atoi(arg.c_str() + 19));
        } else if (arg.rfind("--fake-gain=", 0) == 0) {
            behaviour.gain = std::strtof(arg.c_str() + 12, nullptr);
        } else if (arg.rfind("--fake-max-instances=", 0) == 0) {
            behaviour.max_instances = static_cast<std::uint16_t>(std::atoi(arg.c_str() + 21));
        } else if (arg == "--fake-no-paired-mono") {
            behaviour.paired_mono = false;
        } else if (arg.rfind("--fake-runtime-sha256=", 0) == 0) {
            runtime_sha = arg.substr(22);
        } else if (arg.rfind("--fake-arm-host-sha256=", 0) == 0) {
            arm_sha = arg.substr(23);
        }
    }
    try {
        behaviour.fault = orvex::appliance::fake::parse_fault(fault);
    } catch (const std::exception& e) {
        std::cerr << "fake qemu: " << e.what() << "\n";
        return 2;
    }
    // The path must be strictly shorter than sun_path to leave room for its terminating zero: with
    // the 108 bytes of Linux, 107 characters pass and 108 are refused.
    if (endpoint.empty() || auth_file.empty() || endpoint.size() >= sizeof(sockaddr_un{}.sun_path)) {
        std::cerr << "fake qemu: needs -chardev socket,...,path=<endpoint> and -fw_cfg name=...,file=<token file>\n";
        return 2;
    }
    // Reads only the first 64 bytes, so a line end after a 64-character token does not become part
    // of it.
    behaviour.boot_token = read_first(auth_file, 64);
    if (!kernel.empty()) {
        // The digest files hold 64 characters and a line end; reading 64 drops the line end. A
        // missing or shorter file fails the size test and leaves the default identity in place.
        const auto dir = std::filesystem::path(kernel).parent_path();
        // A contained QEMU may not read these; the defaults stay then.
        if (const std::string runtime = read_first(dir / "runtime-content.sha256", 64); runtime.size() == 64) {
            behaviour.runtime_content_sha256 = runtime;
        }
        if (const std::string arm = read_first(dir / "arm-host.sha256", 64); arm.size() == 64) {
            behaviour.arm_host_sha256 = arm;
        }
    }
    // Applied after the files, so an identity given as an argument replaces the one found beside
    // the kernel.
    if (!runtime_sha.empty()) behaviour.runtime_content_sha256 = runtime_sha;
    if (!arm_sha.empty()) behaviour.arm_host_sha256 = arm_sha;

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the path without its terminating zero; the zero-initialised address supplies it.
    std::memcpy(address.sun_path, endpoint.data(), endpoint.size());
    ::unlink(endpoint.c_str());
    // The old socket path is unlinked beforehand because bind fails on a path that already exists.
    // One test covers all three calls, since nothing before it uses the listener, and the short
    // circuit skips bind when socket has failed.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        std::perror("fake qemu: listen");
        return 2;
    }
    std::cerr << "fake qemu: serving " << endpoint << "\n";
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Connections are served one after another, each by a new engine built from the same
        // behaviour. When serve returns true the loop waits for the next connection; false ends
        // the process with status 1.
        orvex::appliance::fake::FakeGuestEngine engine(behaviour);
        const bool kept = engine.serve(fd);
        ::close(fd);
        if (!kept) {
            std::cerr << "fake qemu: dropped the link\n";
            return 1;
        }
    }
}
