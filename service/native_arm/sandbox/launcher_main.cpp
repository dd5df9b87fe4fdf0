// orvex-native-arm-sandbox: runs a program inside a worker sandbox profile, in this same
// process (the process id the service knows stays the worker's).
//
//   orvex-native-arm-sandbox [--emulator EMULATOR] -p PROFILE PROGRAM [ARGS...]
//
// With --emulator the program is run by the user-mode emulator (EMULATOR PROGRAM ARGS...),
// which may then be executed as well. Exit status 64 for a usage error, 71 when the
// sandbox cannot be applied, 127 when the program cannot be executed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "native_arm/platform/sandbox_apply.hpp"
#include "native_arm/sandbox/profile.hpp"

namespace {

int usage() {
    std::fputs("usage: orvex-native-arm-sandbox [--emulator EMULATOR] -p PROFILE PROGRAM [ARGS...]\n", stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    namespace na = orvex::service::native_arm;
    int i = 1;
    std::string emulator;
    if (i + 1 < argc && std::strcmp(argv[i], "--emulator") == 0) {
        emulator = argv[i + 1];
        i += 2;
        if (emulator.empty() || emulator.front() != '/') return usage();
    }
    if (i + 2 >= argc || std::strcmp(argv[i], "-p") != 0) return usage();
    const char* profile = argv[i + 1];
    i += 2;
    if (i >= argc || argv[i][0] != '/') return usage();

    std::string why;
    const auto rules = na::sandbox::parse_profile(profile, why);
    if (!rules) {
        std::fprintf(stderr, "orvex-native-arm-sandbox: %s\n", why.c_str());
        return 64;
    }
    std::vector<std::string> also_execute;
    if (!emulator.empty()) also_execute.push_back(emulator);
    if (!na::platform::apply_sandbox(*rules, also_execute, why)) {
        std::fprintf(stderr, "orvex-native-arm-sandbox: %s\n", why.c_str());
        return 71;
    }

    std::vector<char*> args;
    if (!emulator.empty()) args.push_back(emulator.data());
    for (int k = i; k < argc; ++k) args.push_back(argv[k]);
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::fprintf(stderr, "orvex-native-arm-sandbox: cannot execute %s: %s\n", args[0], std::strerror(errno));
    return 127;
}
