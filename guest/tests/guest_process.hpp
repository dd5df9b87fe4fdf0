// Starting fxguest from tests: directly on the host, through qemu-arm in the armhf tree.
#pragma once

#include <string>
#include <vector>

#include "json/json.hpp"

namespace orvex::test {

struct GuestRun {
    int exitCode = -1;  // exit status, or -1 when the process died from a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// The fxguest command line with the emulator in front when the tree needs one.
std::vector<std::string> guestCommand(const std::vector<std::string>& args);
std::string effectPath(const std::string& name);

// Runs fxguest to completion with stdout and stderr captured (stdin is /dev/null).
// `closeStdout` starts it with descriptor 1 closed.
GuestRun runGuest(const std::vector<std::string>& args, bool closeStdout = false);

// Starts fxguest with `fd` as its standard input and output, stderr into `errPath`.
int spawnGuest(const std::vector<std::string>& args, int fd, const std::string& errPath);
// Waits for the child; returns its exit status, or 128 + signal.
int waitGuest(int pid);

std::vector<json::Value> jsonLines(const std::string& text);
// The first diagnostic line with that code, or null.
json::Value findDiagnostic(const std::string& err, const std::string& code);
std::string readText(const std::string& path);
// The member `key` of object `v`; a null value when `v` is not an object or has no such member.
const json::Value& member(const json::Value& v, const std::string& key);

}  // namespace orvex::test
