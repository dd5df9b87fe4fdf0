// A 32-bit ARM Linux C++ program: needs libstdc++ and libgcc_s (exceptions) from the
// guest sysroot.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    std::vector<std::string> args(argv, argv + argc);
    try {
        if (args.size() > 1) throw std::runtime_error("unwound " + args[1]);
    } catch (const std::exception &e) {
        std::printf("%s\n", e.what());
    }
    std::printf("guest program ok argc=%zu\n", args.size());
    return 0;
}
