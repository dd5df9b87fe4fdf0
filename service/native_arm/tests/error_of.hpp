#pragma once
// The message a call throws, or an empty text when it returns.

#include <exception>
#include <functional>
#include <string>

namespace orvex::service::native_arm::testing {

inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace orvex::service::native_arm::testing
