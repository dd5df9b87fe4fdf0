/*
 * Decides by count alone whether a board's NAM nodes may run under an audio profile: workers are
 * model nodes times channels, held against a limit of one, or of four with dual_mono_nam, and a
 * refusal is thrown with text meant for the user.
 */
#include "app/processor/model_profile.hpp"

#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {

std::size_t count_nam_nodes(const pedalboard::Snapshot& snapshot) noexcept {
    std::size_t count = 0;
    for (const pedalboard::Node& node : snapshot.nodes())
        if (appliance::model_renderers::is_nam_renderer(node.effectSha256)) ++count;
    return count;
}

void validate_model_profile(const pedalboard::Snapshot& snapshot, const AudioProfile& profile, std::uint8_t channels,
                            bool dual_mono_nam) {
    const std::size_t models = count_nam_nodes(snapshot);
    if (models == 0) return;
    const bool fixed_size = profile.processing_mode == ProcessingMode::Mixing ||
                            profile.processing_mode == ProcessingMode::Fixed;
    // Comes before the worker count, so fixed-size offline rendering has no limit on models or
    // channels.
    if (fixed_size && profile.render_policy == RenderPolicy::non_realtime) return;
    if (!fixed_size)
        throw ModelProfileError(
            "NAM requires Mixing mode for fixed-size DSP blocks. Board retained; audio is dry fallback.");
    // Two models on two channels make 2 * 2 = 4 workers, which passes the limit of four but not
    // the limit of one.
    const std::size_t workers = models * channels;
    if (dual_mono_nam) {
        if (workers <= 4) return;
        throw ModelProfileError(
            "This engine can run up to four independent NAM workers in real time, including four mono models or "
            "two dual-mono models. Render larger NAM boards offline. Board retained; audio is dry fallback.");
    }
    if (workers <= 1) return;
    throw ModelProfileError(
        "This engine permits one mono NAM worker in real time. Render stereo or multiple NAMs offline. Board "
        "retained; audio is dry fallback.");
}

}  // namespace orvex::plugin
