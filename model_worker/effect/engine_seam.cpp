#include "engine_seam.hpp"

#include "nam/a2/a2_fast.hpp"
#include "nam/namb.hpp"
#include "nam/slimmable.hpp"

namespace veltrix::engine_seam {

bool is_a2_shape(const nlohmann::json& config, int* channels) {
    return nam::wavenet::a2_fast::is_a2_shape(config, channels);
}

std::unique_ptr<nam::DSP> load_namb(const std::filesystem::path& path) { return nam::get_dsp_namb(path); }

void select_smallest_size(nam::DSP& model) {
    if (auto* slimmable = dynamic_cast<nam::SlimmableModel*>(&model)) slimmable->SetSlimmableSize(0.0);
}

}  // namespace veltrix::engine_seam
