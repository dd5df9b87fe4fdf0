/*
 * Carries failures from the point of detection to the host's JSON output. Checks call fail, which
 * throws an Error; errorResult turns that Error into a result object, and internalErrorResult
 * builds the same shape from a bare message. DiagnosticSink::emit writes event lines separately,
 * through rawWrite.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orvex::host {

void fail(ExitCode exitCode, std::string code, std::string message, json::Object details) {
    throw Error(exitCode, std::move(code), std::move(message), std::move(details));
}

std::string errnoMessage(const std::string& text) {
    // Copied first, because building the string may allocate and change errno.
    const int saved = errno;
    return text + ": " + std::strerror(saved);
}

void rawWrite(int fd, const char* text, std::size_t length) noexcept {
    while (length > 0) {
        // A write may take only part of the text: if 40 of 100 bytes go out, the next round starts
        // at byte 40 with 60 left.
        const ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void DiagnosticSink::emit(const char* severity, const char* stage, const std::string& code,
                          const std::string& message, json::Object details) const noexcept {
    // The whole line is built in memory before the first byte is written. An exception therefore
    // comes before any output, and the fallback never follows half a line.
    try {
        json::Object line{{"schema_version", json::Value(1)},
                          {"severity", json::Value(severity)},
                          {"stage", json::Value(stage)},
                          {"code", json::Value(code)},
                          {"message", json::Value(message)}};
        if (!details.empty()) line.emplace("fields", json::Value(std::move(details)));
        std::string text = json::stringify(json::Value(std::move(line)));
        text.push_back('\n');
        rawWrite(fd, text.data(), text.size());
    } catch (...) {
        // A constant text, since the failure may be a lack of memory. The size less one leaves out
        // the terminating NUL.
        static const char kFallback[] =
            "{\"schema_version\":1,\"severity\":\"error\",\"stage\":\"host\","
            "\"code\":\"diagnostic_serialization_failed\",\"message\":\"diagnostic unavailable\"}\n";
        rawWrite(fd, kFallback, sizeof kFallback - 1);
    }
}

namespace {

json::Value resultShell(const std::string& operation, const char* status, json::Object error) {
    return json::Value(json::Object{{"schema_version", json::Value(1)},
                                    {"operation", json::Value(operation.empty() ? std::string("unknown") : operation)},
                                    {"status", json::Value(status)},
                                    {"error", json::Value(std::move(error))}});
}

}  // namespace

json::Value errorResult(const std::string& operation, const Error& error) {
    json::Object body{{"code", json::Value(error.code)},
                      {"message", json::Value(error.what())},
                      {"exit_code", json::Value(static_cast<int>(error.exitCode))}};
    if (!error.fields.empty()) body.emplace("details", json::Value(error.fields));
    // "rejected" means the request was at fault (exit codes 2 and 10); the other codes, such as 20
    // for Io, give "error".
    const bool rejected = error.exitCode == ExitCode::Usage || error.exitCode == ExitCode::InvalidInput;
    return resultShell(operation, rejected ? "rejected" : "error", std::move(body));
}

json::Value internalErrorResult(const std::string& operation, const std::string& message) {
    json::Object body{{"code", json::Value("unhandled_host_exception")},
                      {"message", json::Value(message)},
                      {"exit_code", json::Value(static_cast<int>(ExitCode::Internal))}};
    return resultShell(operation, "error", std::move(body));
}

void validateIndex(long long index, unsigned count, const std::string& label) {
    // `count` is a number of entries, not the last index: with 10, indexes 0 to 9 pass and the
    // error reports 9 as the maximum.
    if (index < 0 || static_cast<unsigned long long>(index) >= count) {
        fail(ExitCode::InvalidInput, "control_index_out_of_range", label + " index is out of range",
             {{"index", json::Value(index)}, {"maximum_index", json::Value(static_cast<int>(count) - 1)}});
    }
}

void validateSwitchState(long long state, const std::string& label) {
    // The same three values as dsp::SWITCH_STATE: off, on and alt.
    if (state < 0 || state > 2) {
        fail(ExitCode::InvalidInput, "switch_state_out_of_range", label + " must be 0, 1, or 2",
             {{"value", json::Value(state)}});
    }
}

void requireOpenDescriptor(int fd, const std::string& label) {
    // F_GETFD reads only the descriptor's flags, so the stream itself is not touched. It shows
    // that `fd` is open, not that it can be read or written.
    if (fd < 0 || ::fcntl(fd, F_GETFD) == -1) {
        fail(ExitCode::Usage, "invalid_stream_descriptor", label + " is not an open descriptor",
             {{"fd", json::Value(fd)}});
    }
}

}  // namespace orvex::host
