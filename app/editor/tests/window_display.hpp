// A virtual display of the program's own for the editor's window suites, started before
// JUCE opens one. JUCE installs its X error handler only in an application object; this
// installs one of the same kind (a display without a window manager lacks some atoms that
// a window's properties name). A suite registers it with
// ::testing::AddGlobalTestEnvironment(new editor_test::WindowDisplay).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/shell/tests/app_process.hpp"

// Xlib's handler hook, declared here: Xlib's header defines names (KeyPress) that JUCE's use.
extern "C" {
using XErrorHandlerFunction = int (*)(void*, void*);
XErrorHandlerFunction XSetErrorHandler(XErrorHandlerFunction);
}

namespace orvex::plugin::editor_test {

class WindowDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        // No session bus: without one the toolkit's settings would start a bus of the display's
        // own, which ends with the display and takes this program with it (its SIGTERM).
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        display.emplace();
        ::setenv("DISPLAY", display->name().c_str(), 1);
        XSetErrorHandler([](void*, void*) { return 0; });
    }
    void TearDown() override { display.reset(); }
    std::optional<app_test::VirtualDisplay> display;
};

}  // namespace orvex::plugin::editor_test
