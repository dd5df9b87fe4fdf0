// The web view's child program that a plug-in starts in the forked copy of its host (the
// standalone application is its own child program): web_view_child.hpp.
#include "app/tone3000/web_view_child.hpp"

int main(int argc, const char* argv[]) {
    const auto code = orvex::plugin::web_child::run_from_arguments(argc, argv);
    return code ? *code : 2;
}
