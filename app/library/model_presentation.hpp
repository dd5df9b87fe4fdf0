// Display data of an installed model that the model file itself does not hold (name,
// variant label, tone pack, author, gear and image references), one JSON file per model
// entry in the data root's "ModelPresentation" folder.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace orvex::plugin {

struct LocalEffectLibrary;
struct LibraryEffect;

struct ModelPresentation {
    std::string name;
    std::string label;
    std::string pack;
    std::string author;
    std::string gear;
    std::string cover;          // content name in the model image store, or empty
    std::string avatar;         // content name in the model image store, or empty
    std::string artworkSource;  // fingerprint of the artwork's source, or empty
    bool artworkReady = false;
    bool tone3000 = false;
    bool coverExpected = false;
    bool avatarExpected = false;

    bool operator==(const ModelPresentation&) const = default;
};

namespace backend {

// Every refusal of the functions below that is not a neighbour's own error.
inline constexpr const char* model_presentation_refused = "Model presentation is missing, unsupported or exceeds limits";
[[noreturn]] inline void refuse_model_presentation() { throw std::runtime_error(model_presentation_refused); }

// Stores the record of a model entry, replacing a stored one; throws on every failure,
// leaving the stored file unchanged.
void save_model_presentation(const LocalEffectLibrary& library, const LibraryEffect& entry,
                             const ModelPresentation& presentation);
// Compare-and-replace: writes `next` only when a stored record equals `expected`.
bool replace_model_presentation(const LocalEffectLibrary& library, const LibraryEffect& entry,
                                const ModelPresentation& expected, const ModelPresentation& next);
// The stored record of the entry, or null when there is none or it cannot be used.
std::shared_ptr<const ModelPresentation> load_model_presentation(const LocalEffectLibrary& library,
                                                                 const LibraryEffect& entry) noexcept;
// A model entry with a presentation whose tone3000 flag is false.
bool needs_tone3000_artwork_rehydration(const LibraryEffect& entry) noexcept;

}  // namespace backend
}  // namespace orvex::plugin
