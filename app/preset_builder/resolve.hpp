#pragma once
// Resolving a chosen proposal exactly against this computer: every asset its plan names
// installed in exactly the offered version and hash, with controls that agree with the
// installed catalog record or the renderers' fixed knobs; then the exact candidate for the
// engine check, and the exact board once a desktop review vouches for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/preset_builder/dependencies.hpp"
#include "app/preset_builder/materialize.hpp"

namespace orvex::plugin::preset_builder {

// The exact candidate before the engine check.
struct UnqualifiedLocalCandidate {
    std::shared_ptr<pedalboard::Snapshot const> graph;
    std::string owner;
    std::string engine_sha256;
    std::string account;
    std::string input_fingerprint;
    std::uint64_t epoch = 0;
    Binding binding;
    std::vector<LocalAssetObservation> observations;
};

// Both throw only LocalResolutionError.
UnqualifiedLocalCandidate prepare_local_candidate(backend::PresetBuilderSelection const& selection,
                                                  LocalEffectLibrary const& library, LibraryScan const& scan,
                                                  std::string const& owner, std::string const& engine_sha256,
                                                  std::uint8_t channels, float input_gain_db, float output_gain_db);
pedalboard::Preset resolve_local_plan(backend::PresetBuilderSelection const& selection, DesktopReview const& review,
                                      std::vector<DesktopAssetEvidence> const& evidence, LocalEffectLibrary const& library,
                                      LibraryScan const& scan, std::string const& owner, std::string const& engine_sha256,
                                      std::int64_t now, std::uint8_t channels, float input_gain_db, float output_gain_db);

}  // namespace orvex::plugin::preset_builder
