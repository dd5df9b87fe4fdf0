// The impulse-response effect as the pedal's effect format sees it: normalised knobs
// (0 to 1) over the stored values, and a load failure reported at initialisation.
#pragma once

#include "ir_effect.hpp"

class DesktopIR : public IREffect {
public:
    void setKnob(int index, float value) override;
    float getKnob(int index) override;
    void instanceConstants() override;
    ~DesktopIR() override = default;
};
