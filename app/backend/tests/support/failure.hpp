#pragma once
// The message of what `f` throws, or "accepted" when it throws nothing.

#include <exception>
#include <functional>
#include <string>

namespace orvex::plugin::backend::testing {

inline std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "accepted";
}

}  // namespace orvex::plugin::backend::testing
