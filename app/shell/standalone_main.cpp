// The entry point of the standalone program.

#include "app/shell/standalone_app.hpp"

juce::JUCEApplicationBase* juce_CreateApplication() { return new orvex::plugin::DesktopApplication(); }

int main(int argc, char* argv[]) {
    return orvex::plugin::run_desktop_application(argc, const_cast<char const**>(argv), &juce_CreateApplication);
}
