// Errors, exit codes and JSON diagnostic lines of the guest effect host.
//
// fxguest keeps two output channels apart from anything the loaded effect prints: the
// result channel (one JSON line per run) and the diagnostic channel (JSON lines, one per
// event). Every anticipated failure is an orvex::host::Error, which `main` turns into one
// diagnostic line, one error result and the process exit code.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "json/json.hpp"

namespace orvex::host {

enum class ExitCode : int {
    Success = 0,
    Usage = 2,
    InvalidInput = 10,
    Io = 20,
    Load = 30,
    Abi = 31,
    EffectFailure = 40,
    Internal = 70,
};

// Exit codes outside the enumeration, used by the fatal-signal handler.
inline constexpr int kTimeoutExitCode = 124;
inline constexpr int kSignalExitBase = 128;

class Error : public std::runtime_error {
public:
    Error(ExitCode exitCode, std::string code, std::string message, json::Object fields)
        : std::runtime_error(std::move(message)), exitCode(exitCode), code(std::move(code)),
          fields(std::move(fields)) {}

    ExitCode exitCode;
    std::string code;
    json::Object fields;
};

[[noreturn]] void fail(ExitCode exitCode, std::string code, std::string message, json::Object details = {});

// text + ": " + strerror(errno), errno read at the moment of the call.
std::string errnoMessage(const std::string& text);

class DiagnosticSink {
public:
    explicit DiagnosticSink(int fd) : fd(fd) {}
    // Writes one diagnostic line; never throws and never reports a lost line.
    void emit(const char* severity, const char* stage, const std::string& code, const std::string& message,
              json::Object details = {}) const noexcept;

    int fd;
};

json::Value errorResult(const std::string& operation, const Error& error);
json::Value internalErrorResult(const std::string& operation, const std::string& message);

void validateIndex(long long index, unsigned count, const std::string& label);
void validateSwitchState(long long state, const std::string& label);
void requireOpenDescriptor(int fd, const std::string& label);

// Writes the whole text, retrying EINTR, giving up silently on any other failure or on a
// write of zero bytes. Async-signal-safe.
void rawWrite(int fd, const char* text, std::size_t length) noexcept;

}  // namespace orvex::host
