// Typed refusals of an effect runtime that the engine link reports with their own
// rejection codes.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace orvex::service {

class RawEffectUnsupported : public std::runtime_error {
public:
    RawEffectUnsupported() : std::runtime_error(kText) {}
    // The same, knowing which effect and why (for the service's log and its refusal's text).
    explicit RawEffectUnsupported(std::string detail) : std::runtime_error(kText), detail_(std::move(detail)) {}
    const std::string& detail() const noexcept { return detail_; }

private:
    static constexpr const char* kText = "A local effect does not have a supported Veltrix entrypoint or DSP version.";
    std::string detail_;
};

class NativeModelUnsupported : public std::runtime_error {
public:
    NativeModelUnsupported() : std::runtime_error("This NAM model could not be loaded. Choose a different model.") {}
};

}  // namespace orvex::service
