// The entry point of the standalone program.

#include "app/shell/standalone_app.hpp"

START_JUCE_APPLICATION(orvex::plugin::DesktopApplication)
