#include "desktop_ir.hpp"

#include <cmath>
#include <stdexcept>

void DesktopIR::setKnob(int index, float value) {
    // A negative index is refused as well: it would address memory before the knob array.
    if (index < 0 || index > 9 || !std::isfinite(value) || value < 0.0f || value > 1.0f)
        throw std::invalid_argument("Invalid normalized IR control");
    knobs[index] = value * 10.0f;
}

float DesktopIR::getKnob(int index) {
    if (index < 0 || index >= 10) throw std::invalid_argument("Invalid IR control index");
    return knobs[index] * 0.1f;
}

void DesktopIR::instanceConstants() {
    IREffect::instanceConstants();
    if (!isLoaded()) throw std::runtime_error("Veltrix IR asset could not be loaded");
}
