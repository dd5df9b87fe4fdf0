/*
 * Gives profile texts to parse_sandbox_profile and checks the rules it returns or the
 * std::invalid_argument it throws. A profile has to be refused as a whole when part of it cannot
 * be enforced, because a dropped rule would go unnoticed.
 */
#include "service/appliance/launch/sandbox/sandbox_profile.hpp"

#include <gtest/gtest.h>

namespace orvex::appliance::sandbox {
namespace {

// After the C++ escapes the profile holds "/a \"b\\c", and after the profile's own escapes the
// path is /a "b\c. The other allowances are accepted but leave no path rule behind.
TEST(ApplianceSandboxProfile, reads_escaped_literals_and_ignores_services_linux_lacks) {
    const SandboxRules rules = parse_sandbox_profile(
        "(version 1)(deny default)(allow sysctl-read)(allow mach-bootstrap)(allow file-read-metadata)"
        "(allow file-read-data (literal \"/a \\\"b\\\\c\"))"
        "(allow mach-lookup (global-name \"com.apple.logd\"))");
    ASSERT_EQ(rules.literals.size(), 1u);
    EXPECT_EQ(rules.literals[0].path, "/a \"b\\c");
    EXPECT_EQ(rules.literals[0].access, read_file);
    EXPECT_TRUE(rules.subpaths.empty());
    EXPECT_FALSE(rules.unix_sockets);
    EXPECT_FALSE(rules.process_info_self);
}

TEST(ApplianceSandboxProfile, refuses_what_it_cannot_enforce) {
    // The first four lack the version or the default denial. The others begin correctly and add
    // one unsupported or malformed item, among them a string and a list that are never closed.
    const char* profiles[] = {
        "",
        "(deny default)",
        "(version 1)",
        "(version 1)(allow default)",
        "(version 1)(deny default)(allow network-outbound)",
        "(version 1)(deny default)(allow file-read* (regex \"^/\"))",
        "(version 1)(deny default)(allow file-read* (literal \"relative\"))",
        "(version 1)(deny default)(allow process-info* (target others))",
        "(version 1)(deny default)(allow system-socket (socket-domain AF_INET))",
        "(version 1)(deny default)(deny file-read* (literal \"/etc\"))",
        "(version 1)(deny default)(allow file-read* (literal \"/etc)",
        "(version 1)(deny default)(allow file-read* (literal \"/etc\")",
        "(version 1)(deny default)(allow network-bind (local ip \"*:*\"))",
        "(version 1)(deny default)(allow mach-lookup (literal \"/x\"))",
        "(version 1)(deny default)(allow)",
    };
    for (const char* profile : profiles) {
        SCOPED_TRACE(profile);
        EXPECT_THROW(parse_sandbox_profile(profile), std::invalid_argument);
    }
}

}  // namespace
}  // namespace orvex::appliance::sandbox
