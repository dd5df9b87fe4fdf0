// The refusal text of a call, for tests that compare error messages.
#pragma once

#include <exception>
#include <string>

namespace orvex::test {

// The what() of the std::exception that `call` throws, or "" when it returns.
template <typename Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace orvex::test
