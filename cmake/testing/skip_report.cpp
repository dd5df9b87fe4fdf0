// Linked into every test program: when a run passes with tests skipped (GTEST_SKIP), it
// prints one marker line that the test's SKIP_REGULAR_EXPRESSION matches, so CTest shows
// the program as skipped instead of passed. A run with a failure prints nothing here and
// fails as before.
#include <gtest/gtest.h>

#include <cstdio>

namespace orvex_test_skip_report {

inline constexpr const char* marker = "ORVEX-TESTS-SKIPPED";

class SkipReport final : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        if (!unit.Passed() || unit.skipped_test_count() == 0) return;
        std::printf("%s: %d of %d tests skipped\n", marker, unit.skipped_test_count(), unit.test_to_run_count());
        std::fflush(stdout);
    }
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReport);
    return true;
}();

}  // namespace orvex_test_skip_report
