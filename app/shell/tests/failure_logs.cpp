// Linked into the application's end-to-end suites: at a test's first failed expectation,
// prints the end of the logs of the programs it started and still holds (the application
// and its engine service, jackd, Xvfb), so that a failure says what those programs said.

#include <gtest/gtest.h>

#include <iostream>

#include "app/shell/tests/app_process.hpp"

namespace orvex::plugin::app_test {
namespace {

// Prints the live logs under a test's first failed expectation.
class FailureLogs : public ::testing::EmptyTestEventListener {
    void OnTestStart(::testing::TestInfo const&) override { printed_ = false; }
    void OnTestPartResult(::testing::TestPartResult const& result) override {
        if (!result.failed() || printed_) return;
        printed_ = true;
        auto const logs = app_test::live_logs();
        if (!logs.empty()) std::cout << "Logs of the programs this test started:\n" << logs << std::flush;
    }
    bool printed_ = false;
};

[[maybe_unused]] bool const failure_logs_listened = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureLogs);
    return true;
}();

}  // namespace
}  // namespace orvex::plugin::app_test
