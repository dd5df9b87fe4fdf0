#include "gateway/service_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace orvex::service {
namespace {

LogLevel level_from_environment() noexcept {
    const char* value = std::getenv("ORVEX_SERVICE_LOG");
    return value != nullptr && std::strcmp(value, "debug") == 0 ? LogLevel::debug : LogLevel::standard;
}

std::atomic<LogLevel>& level_setting() noexcept {
    static std::atomic<LogLevel> level{level_from_environment()};
    return level;
}

thread_local std::shared_ptr<LogContext> current_context;

}  // namespace

LogLevel service_log_level() noexcept { return level_setting().load(std::memory_order_relaxed); }

void set_service_log_level(LogLevel level) noexcept { level_setting().store(level, std::memory_order_relaxed); }

void write_log_line(LogLevel level, std::string_view line) noexcept {
    if (level > service_log_level()) return;
    try {
        std::string text(line);
        text += '\n';
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    } catch (...) {
    }
}

std::shared_ptr<LogContext> current_log_context() noexcept { return current_context; }

ScopedLogContext::ScopedLogContext(std::shared_ptr<LogContext> context) noexcept
    : previous_(std::exchange(current_context, std::move(context))) {}

ScopedLogContext::~ScopedLogContext() { current_context = std::move(previous_); }

void log_policy_change(std::string_view line) noexcept {
    const std::shared_ptr<LogContext>& context = current_context;
    const bool first = !context || !context->policy_change_logged.exchange(true, std::memory_order_relaxed);
    write_log_line(first ? LogLevel::standard : LogLevel::debug, line);
}

}  // namespace orvex::service
