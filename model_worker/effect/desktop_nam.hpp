// DesktopNAM: the model worker's effect. Knobs speak the native model link's 0 to 1 scale,
// the model is loaded synchronously by instanceConstants, and only 128-frame-aligned blocks
// are accepted. For a `.nam` asset it carries the record its validation produced.
#pragma once

#include <optional>

#include "asset_validation.hpp"
#include "nam_effect.hpp"

class DesktopNAM : public NAMEffect {
public:
    DesktopNAM() = default;
    explicit DesktopNAM(orvex::service::native_model::ValidatedModel validated) : validated_(std::move(validated)) {}

    // std::invalid_argument "Invalid normalized NAM control" unless 0 <= index <= 9 and the
    // value is a finite number from 0 to 1.
    void setKnob(int index, float value) override;
    // std::invalid_argument "Invalid NAM control index" unless 0 <= index <= 9.
    float getKnob(int index) override;
    // std::runtime_error with the effect's texts when the asset is refused or not loaded.
    void instanceConstants() override;
    // std::invalid_argument "Veltrix NAM requires 128-sample-aligned guest blocks" unless
    // 1 <= count <= 512 and a multiple of 128.
    void compute(int count, float* input, float* output) override;
    ~DesktopNAM() override = default;

private:
    std::optional<orvex::service::native_model::ValidatedModel> validated_;
};

namespace veltrix::desktop_nam {
// std::invalid_argument "Veltrix NAM requires 44100 Hz" for any other rate.
void check_sample_rate(int rate);
}  // namespace veltrix::desktop_nam
