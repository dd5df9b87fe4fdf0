// The service's log levels and connection contexts: a scheduling policy change is written
// once per connection at the default level (every time outside a connection) and in full at
// the debug level, and the fair scheduler runs a caller's operation in the caller's context.
#include "gateway/service_log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "gateway/fair_operation_scheduler.hpp"

using namespace orvex::service;

namespace {

constexpr const char* kLine = "worker left on standard scheduling";

std::size_t logged_lines(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t count = 0;
    for (std::size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) ++count;
    return count;
}

void changes(int n) {
    for (int i = 0; i < n; ++i) log_policy_change(kLine);
}

class LevelGuard {
public:
    explicit LevelGuard(LogLevel level) : previous_(service_log_level()) { set_service_log_level(level); }
    ~LevelGuard() { set_service_log_level(previous_); }

private:
    LogLevel previous_;
};

}  // namespace

TEST(ServiceLog, a_policy_change_is_written_once_per_connection_and_in_full_at_the_debug_level) {
    struct Case {
        const char* name;
        LogLevel level;
        std::function<void()> body;
        std::size_t expected;
    };
    const Case cases[] = {
        {"outside a connection", LogLevel::standard, [] { changes(3); }, 3},
        {"one connection", LogLevel::standard,
         [] {
             const ScopedLogContext connection(std::make_shared<LogContext>());
             changes(3);
         },
         1},
        {"two connections", LogLevel::standard,
         [] {
             for (int c = 0; c < 2; ++c) {
                 const ScopedLogContext connection(std::make_shared<LogContext>());
                 changes(2);
             }
         },
         2},
        {"an inner context gives the outer one back", LogLevel::standard,
         [] {
             const ScopedLogContext outer(std::make_shared<LogContext>());
             changes(1);
             {
                 const ScopedLogContext inner(std::make_shared<LogContext>());
                 changes(2);
             }
             changes(2);
         },
         2},
        {"one connection at the debug level", LogLevel::debug,
         [] {
             const ScopedLogContext connection(std::make_shared<LogContext>());
             changes(3);
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LevelGuard level(c.level);
        EXPECT_EQ(logged_lines(c.body), c.expected);
    }
    EXPECT_EQ(current_log_context(), nullptr);
}

TEST(ServiceLog, debug_lines_are_dropped_at_the_default_level) {
    const LevelGuard level(LogLevel::standard);
    EXPECT_EQ(logged_lines([] { write_log_line(LogLevel::debug, kLine); }), 0u);
    EXPECT_EQ(logged_lines([] { write_log_line(LogLevel::standard, kLine); }), 1u);
}

TEST(ServiceLog, the_scheduler_runs_an_operation_in_its_callers_context) {
    const LevelGuard level(LogLevel::standard);
    FairOperationScheduler scheduler({4, 1, 4});
    scheduler.admit(1);
    const auto run = [&] {
        scheduler.invoke(1, FairOperationScheduler::Clock::now() + std::chrono::seconds(10), [] { changes(1); });
    };
    // A caller outside a connection: each change is its own.
    EXPECT_EQ(logged_lines([&] {
                  run();
                  run();
              }),
              2u);
    // A connection's operations share its context on the scheduler's thread.
    const auto context = std::make_shared<LogContext>();
    const ScopedLogContext connection(context);
    std::shared_ptr<LogContext> seen;
    scheduler.invoke(1, FairOperationScheduler::Clock::now() + std::chrono::seconds(10),
                     [&] { seen = current_log_context(); });
    EXPECT_EQ(seen, context);
    EXPECT_EQ(logged_lines([&] {
                  run();
                  run();
                  run();
              }),
              1u);
    scheduler.release(1);
}
