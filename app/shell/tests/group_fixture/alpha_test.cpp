// One of the two suites of the grouped-program check (see this folder's CMakeLists.txt).
#include <gtest/gtest.h>

TEST(GroupAlpha, first) { SUCCEED(); }
TEST(GroupAlpha, second) { SUCCEED(); }
