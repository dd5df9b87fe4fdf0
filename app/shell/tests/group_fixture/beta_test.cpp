// The other suite of the grouped-program check: a test of its would fail any run of the
// first suite that took it in.
#include <gtest/gtest.h>

#include <cstdlib>

TEST(GroupBeta, runs_only_as_its_own_suite) {
    const char* sources = std::getenv("ORVEX_TEST_SOURCES");
    ASSERT_NE(sources, nullptr);
    EXPECT_NE(std::string(sources).find("beta_test.cpp"), std::string::npos) << sources;
}
