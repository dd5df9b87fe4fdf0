#pragma once
// The engine service's log lines on standard error, at two levels: the default level, and
// the debug level (ORVEX_SERVICE_LOG=debug in the service's environment), which adds the
// lines a busy session would repeat.
//
// A connection logs in a context of its own: the connection's thread holds it
// (ScopedLogContext), and the fair scheduler carries it to its own thread for the operations
// it runs for that connection. A scheduling policy change that every worker of a connection
// would report (a worker left on standard scheduling) is written once per connection at the
// default level, and for the connection's other workers at the debug level only.

#include <atomic>
#include <memory>
#include <string_view>

namespace orvex::service {

enum class LogLevel : unsigned char { standard = 0, debug = 1 };

// The level lines are written up to; read from ORVEX_SERVICE_LOG when first asked.
LogLevel service_log_level() noexcept;
void set_service_log_level(LogLevel level) noexcept;

// Writes `line` and a newline to standard error in one write, when `level` is enabled.
void write_log_line(LogLevel level, std::string_view line) noexcept;

// What one connection has logged.
struct LogContext {
    std::atomic<bool> policy_change_logged{false};
};

// The context the calling thread logs in; empty outside a connection.
std::shared_ptr<LogContext> current_log_context() noexcept;

// Makes `context` the calling thread's until destroyed, then restores the one before.
class ScopedLogContext {
public:
    explicit ScopedLogContext(std::shared_ptr<LogContext> context) noexcept;
    ~ScopedLogContext();
    ScopedLogContext(const ScopedLogContext&) = delete;
    ScopedLogContext& operator=(const ScopedLogContext&) = delete;

private:
    std::shared_ptr<LogContext> previous_;
};

// A scheduling policy change: at the default level the first time in the current
// connection's context (and always outside a connection), at the debug level after that.
void log_policy_change(std::string_view line) noexcept;

}  // namespace orvex::service
