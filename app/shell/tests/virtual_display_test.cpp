// The tests' virtual display: an ended display gives its number back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/shell/tests/app_process.hpp"

namespace fs = std::filesystem;

namespace {

TEST(VirtualDisplay, an_ended_display_leaves_no_socket_behind) {
    std::string number;
    {
        orvex::plugin::app_test::VirtualDisplay display;
        ASSERT_EQ(':', display.name().front());
        number = display.name().substr(1);
        EXPECT_TRUE(fs::exists("/tmp/.X11-unix/X" + number));
    }
    // Left behind, the socket would keep every later server off this number.
    EXPECT_FALSE(fs::exists("/tmp/.X11-unix/X" + number));
}

}  // namespace
