// Entry point of fxguest: isolates the two output channels from the loaded effect, turns
// fatal signals and the time limit into fixed diagnostic lines and exit codes, runs one
// operation and writes exactly one result line. Always ends through _exit.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "effect_timer.hpp"
#include "error.hpp"
#include "invocation.hpp"
#include "output.hpp"
#include "run.hpp"

namespace {

volatile int gDiagnosticFd = 2;

#define ORVEX_SIGNAL_LINE(code, message, number)                                                   \
    "{\"schema_version\":1,\"severity\":\"error\",\"stage\":\"effect\",\"code\":\"" code           \
    "\",\"message\":\"" message "\",\"fields\":{\"signal\":" #number "}}\n"

struct SignalLine {
    int signal;
    int exitCode;
    const char* text;
};

const SignalLine kSignalLines[] = {
    {SIGALRM, 124, ORVEX_SIGNAL_LINE("timeout", "effect host timed out", 14)},
    {SIGSEGV, 139, ORVEX_SIGNAL_LINE("effect_signal", "effect host received SIGSEGV", 11)},
    {SIGBUS, 135, ORVEX_SIGNAL_LINE("effect_signal", "effect host received SIGBUS", 7)},
    {SIGILL, 132, ORVEX_SIGNAL_LINE("effect_signal", "effect host received SIGILL", 4)},
    {SIGFPE, 136, ORVEX_SIGNAL_LINE("effect_signal", "effect host received SIGFPE", 8)},
    {SIGABRT, 134, ORVEX_SIGNAL_LINE("effect_signal", "effect host received SIGABRT", 6)},
};

// Async-signal-safe: only write and _exit.
void signalHandler(int number) {
    for (const SignalLine& line : kSignalLines) {
        if (line.signal == number) {
            orvex::host::rawWrite(gDiagnosticFd, line.text, std::strlen(line.text));
            _exit(line.exitCode);
        }
    }
    _exit(128 + number);
}

void installSignalHandlers() {
    for (const SignalLine& line : kSignalLines) {
        struct sigaction action {};
        action.sa_handler = signalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        if (::sigaction(line.signal, &action, nullptr) != 0) {
            orvex::host::fail(orvex::host::ExitCode::Internal, "signal_setup_failed",
                              std::string("cannot install signal handler: ") + std::strerror(errno));
        }
    }
}

void writeMessage(int fd, const char* text) { orvex::host::rawWrite(fd, text, std::strlen(text)); }

}  // namespace

int main(int argc, char** argv) {
    using namespace orvex::host;
    std::fflush(nullptr);
    const int resultFd = ::dup(1);
    const int diagnosticFd = ::dup(2);
    if (resultFd < 0 || diagnosticFd < 0) {
        writeMessage(2, "fxguest: cannot duplicate output descriptors\n");
        _exit(70);
    }
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0) {
        writeMessage(diagnosticFd, "fxguest: cannot isolate effect output\n");
        _exit(70);
    }
    if (devNull != 1 && devNull != 2) ::close(devNull);
    // The preserved channels must not leak into anything the effect starts.
    (void)::fcntl(resultFd, F_SETFD, FD_CLOEXEC);
    (void)::fcntl(diagnosticFd, F_SETFD, FD_CLOEXEC);
    gDiagnosticFd = diagnosticFd;
    const DiagnosticSink sink(diagnosticFd);

    const std::string operation = argc >= 2 && argv[1] != nullptr && argv[1][0] != '\0' ? argv[1] : "unknown";
    std::string resultPath;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--result-json") == 0) {
            resultPath = argv[i + 1];
            break;
        }
    }

    orvex::json::Value result;
    int exitCode = 0;
    try {
        installSignalHandlers();
        ::signal(SIGPIPE, SIG_IGN);
        Invocation invocation = parseInvocation(argc, argv);
        resultPath = invocation.resultJsonPath;
        if (invocation.operation != "stream" && !armEffectTimer(invocation.timeoutMs)) {
            fail(ExitCode::Internal, "timer_setup_failed", std::string("cannot arm timeout: ") + std::strerror(errno));
        }
        result = run(invocation, sink, resultFd);
        disarmEffectTimer();
        exitCode = 0;
    } catch (const Error& error) {
        disarmEffectTimer();
        sink.emit("error", "host", error.code, error.what(), error.fields);
        result = errorResult(operation, error);
        exitCode = static_cast<int>(error.exitCode);
    } catch (const std::exception& error) {
        disarmEffectTimer();
        sink.emit("error", "host", "unhandled_host_exception", error.what());
        result = internalErrorResult(operation, error.what());
        exitCode = 70;
    } catch (...) {
        disarmEffectTimer();
        sink.emit("error", "host", "unhandled_host_exception", "unknown exception");
        result = internalErrorResult(operation, "unknown exception");
        exitCode = 70;
    }

    if (operation != "stream" || !resultPath.empty()) {
        try {
            writeFinalResult(result, resultPath, resultFd);
        } catch (const std::exception& error) {
            sink.emit("error", "result", "result_write_failed", error.what());
            if (operation != "stream") {
                try {
                    writeFinalResult(
                        internalErrorResult(operation, std::string("failed to write authoritative result: ") + error.what()),
                        "", resultFd);
                } catch (...) {
                }
            }
            exitCode = 20;
        }
    }
    _exit(exitCode);
}
