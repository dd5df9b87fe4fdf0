// orvex-appliance-sandbox: runs a command under a sandbox profile.
//
//   orvex-appliance-sandbox -p <profile> [/usr/sbin/taskpolicy <options>] <program> [args...]
//
// The profile is applied to this process (see confine.hpp) and the program is executed
// in its place with the arguments and environment given. A leading taskpolicy call and its
// options are dropped: its scheduling tiers have no counterpart here. Every refusal is
// reported on standard error (the QEMU log) and ends the launcher with status 126; a
// program that cannot be run ends it with 127.
#include "confine.hpp"
#include "sandbox_profile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kRefused = 126;
constexpr int kCannotRun = 127;

int refuse(const char* why) {
    std::fprintf(stderr, "orvex-appliance-sandbox: %s\n", why);
    return kRefused;
}

bool is_taskpolicy(std::string_view program) {
    const auto slash = program.find_last_of('/');
    return program.substr(slash == std::string_view::npos ? 0 : slash + 1) == "taskpolicy";
}

// Index of the program that taskpolicy would run, or -1.
int skip_taskpolicy(int argc, char** argv, int at) {
    ++at;
    while (at < argc && argv[at][0] == '-') {
        const std::string_view option = argv[at];
        if (option == "--") return at + 1 < argc ? at + 1 : -1;
        if (option == "-a" || option == "-b" || option == "-B" || option == "-s") {
            ++at;
        } else if (option == "-c" || option == "-d" || option == "-g" || option == "-l" || option == "-t") {
            at += 2;
        } else {
            return -1;
        }
    }
    return at < argc ? at : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::string_view(argv[1]) != "-p") {
        return refuse("usage: orvex-appliance-sandbox -p <profile> <program> [arguments...]");
    }
    int program = 3;
    if (is_taskpolicy(argv[program])) {
        program = skip_taskpolicy(argc, argv, program);
        if (program < 0) return refuse("unsupported taskpolicy arguments");
    }
    try {
        const auto rules = orvex::appliance::sandbox::parse_sandbox_profile(argv[2]);
        std::string notice;
        const std::string why = orvex::appliance::sandbox::confine(rules, argv[program], notice);
        if (!why.empty()) return refuse(why.c_str());
        if (!notice.empty()) std::fprintf(stderr, "orvex-appliance-sandbox: %s\n", notice.c_str());
    } catch (const std::exception& error) {
        return refuse(error.what());
    }
    ::execve(argv[program], argv + program, environ);
    std::fprintf(stderr, "orvex-appliance-sandbox: cannot run %s: %s\n", argv[program], std::strerror(errno));
    return kCannotRun;
}
