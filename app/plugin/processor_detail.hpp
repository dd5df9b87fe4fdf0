// Small helpers shared by the processor's sources.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace orvex::plugin::detail {

// The calling thread as a nonzero number (zero stands for "no thread").
inline std::uint64_t this_thread_id() noexcept {
    return static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())) | 1u;
}

inline std::uint64_t steady_now_ns() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The automation slot named `id`, or slots.size() when none is.
template <std::size_t N>
std::size_t slot_of(const std::array<std::string, N>& slots, const std::string& id) {
    for (std::size_t s = 0; s < slots.size(); ++s)
        if (slots[s] == id) return s;
    return slots.size();
}

}  // namespace orvex::plugin::detail
