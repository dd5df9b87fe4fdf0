// The sandbox launcher reads back exactly the profiles the worker writes.
#include <gtest/gtest.h>

#include "native_arm/sandbox/profile.hpp"
#include "native_arm/worker_launch.hpp"

namespace sb = orvex::service::native_arm::sandbox;

TEST(SandboxProfile, reads_the_worker_profile_into_its_rules) {
    const std::string text = orvex::service::native_arm::detail::sandbox_profile(
        "/opt/h/orvex-native-arm-worker", "/opt/sys \"root\"", "/tmp/orvex-arm-worker-abc");
    std::string why;
    const auto rules = sb::parse_profile(text, why);
    ASSERT_TRUE(rules) << why;
    EXPECT_EQ((std::vector<sb::PathFilter>{{false, "/opt/h/orvex-native-arm-worker"}}), rules->execute);
    EXPECT_EQ((std::vector<sb::PathFilter>{{false, "/dev/null"}}), rules->write);
    ASSERT_EQ(10u, rules->read.size());
    EXPECT_EQ((sb::PathFilter{true, "/opt/sys \"root\""}), rules->read[8]);
    EXPECT_EQ((sb::PathFilter{true, "/tmp/orvex-arm-worker-abc"}), rules->read[9]);
    EXPECT_TRUE(rules->signal_self);
    EXPECT_TRUE(rules->sysctl_read);
}

TEST(SandboxProfile, refuses_what_it_cannot_enforce) {
    const char* refused[] = {
        "(version 1)(allow default)",
        "(version 1)(deny default)(allow network*)",
        "(version 1)(deny default)(allow file-read* (regex \"/.*\"))",
        "(version 1)(deny default)(allow file-read* (literal \"relative\"))",
        "(version 1)(deny default)(allow file-read* (literal \"/unterminated))",
        "(version 1)(deny default)(allow file-write*)",
        "(version 1)(deny default)(allow file-read* (literal \"/a\\n\"))",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        std::string why;
        EXPECT_FALSE(sb::parse_profile(text, why));
        EXPECT_FALSE(why.empty());
    }
}
