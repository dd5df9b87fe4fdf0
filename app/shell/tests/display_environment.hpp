// For GoogleTest programs whose tests need a display: including this starts a virtual
// display of the program's own before the first test (so before JUCE opens one) and ends
// it after the last.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/shell/tests/app_process.hpp"

namespace orvex::plugin::app_test {

class DisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        display.emplace();
        ::setenv("DISPLAY", display->name().c_str(), 1);
    }
    void TearDown() override { display.reset(); }
    std::optional<VirtualDisplay> display;
};

inline ::testing::Environment* const display_environment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

}  // namespace orvex::plugin::app_test
