/*
 * Puts strict argument checks in front of NAMEffect and controls which model file it may load.
 * Knobs are 0 to 1 outside and ten times that in the base class. instanceConstants loads and
 * prepares the model before handing it to the base, and bad input or a failed load throws.
 */
#include "desktop_nam.hpp"

#include <cmath>
#include <stdexcept>

#include "engine_seam.hpp"
#include "nam_path.hpp"

void DesktopNAM::setKnob(int index, float value) {
    // NaN would pass both range comparisons, hence the isfinite test.
    if (index < 0 || index >= kKnobCount || !std::isfinite(value) || value < 0.0f || value > 1.0f) {
        throw std::invalid_argument("Invalid normalized NAM control");
    }
    NAMEffect::setKnob(index, value * 10.0f);
}

float DesktopNAM::getKnob(int index) {
    if (index < 0 || index >= kKnobCount) throw std::invalid_argument("Invalid NAM control index");
    return knobs[index] * 0.1f;
}

void DesktopNAM::compute(int count, float* input, float* output) {
    if (count < 1 || count > kMaxCount || count % kChunk != 0) {
        throw std::invalid_argument("Veltrix NAM requires 128-sample-aligned guest blocks");
    }
    NAMEffect::compute(count, input, output);
}

void DesktopNAM::instanceConstants() {
    const std::string path = filePaths[0];
    bool allowed = false;
    if (!path.empty()) {
        // With a validated asset only that path is accepted, compared as written and not resolved
        // on disk; otherwise the file is checked for compatibility. An empty path is refused.
        allowed = validated_ ? std::filesystem::path(path) == validated_->path
                             : veltrix::nam_path::isA2NanoCompatible(path);
    }
    if (!allowed) throw std::runtime_error("Veltrix NAM requires a compatible A2 Nano asset");
    std::unique_ptr<nam::DSP> model = veltrix::nam_path::loadDsp(path);
    if (!model) throw std::runtime_error("Veltrix NAM asset could not be loaded");
    model->Reset(44100.0, kMaxCount);
    model->prewarm();
    veltrix::engine_seam::select_smallest_size(*model);
    // Ownership moves here, so every step that uses *model has to come earlier.
    attachLoadedModel(std::move(model));
    NAMEffect::instanceConstants();
    if (!ready()) throw std::runtime_error("Veltrix NAM asset is not ready");
}

namespace veltrix::desktop_nam {
void check_sample_rate(int rate) {
    if (rate != 44100) throw std::invalid_argument("Veltrix NAM requires 44100 Hz");
}
}  // namespace veltrix::desktop_nam
