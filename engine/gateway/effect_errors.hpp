// Typed refusals of an effect runtime that the engine link reports with their own
// rejection codes.
#pragma once

#include <stdexcept>

namespace orvex::service {

class RawEffectUnsupported : public std::runtime_error {
public:
    RawEffectUnsupported() : std::runtime_error("A local effect does not have a supported Veltrix entrypoint or DSP version.") {}
};

class NativeModelUnsupported : public std::runtime_error {
public:
    NativeModelUnsupported() : std::runtime_error("This NAM model could not be loaded. Choose a different model.") {}
};

}  // namespace orvex::service
