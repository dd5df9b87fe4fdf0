// orvex-plugin-service-boundary: the per-user engine service.

#include <iostream>
#include <string_view>
#include <vector>

#include "service/program/service_program.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto factory = orvex::service::make_default_engine_factory();
    return orvex::service::run_service_program(arguments, *factory, std::cout, std::cerr);
}
