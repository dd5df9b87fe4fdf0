// The in-process executor of the companion link's tone actions (12, 13, 14) on one
// TONE3000 workflow: the standalone application's direct add runs through it, and its
// effects service answers plug-ins with it. One request at a time under its own mutex;
// every call blocks its (background) thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "app/companion/tone_actions.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/library/model_library_records.hpp"
#include "app/tone3000/tone3000_workflow.hpp"

namespace orvex::plugin::hosted_commerce::detail {

class ToneScope {
public:
    ToneScope(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library,
              backend::Tone3000Workflow::Entropy entropy = backend::tone3000_secure_entropy);

    // Throws "Invalid commerce operation" for any action but 12, 13 and 14.
    Reply execute(const Request& request, const backend::CancelFlag& cancel);

private:
    Reply run(const Request& request, const backend::CancelFlag& cancel);
    Reply begin(const Request& request, const backend::CancelFlag& cancel);
    Reply complete(const Request& request, const backend::CancelFlag& cancel);
    Reply download(const Request& request, const backend::CancelFlag& cancel);
    // True for a failed action 13 whose server result could not be confirmed.
    bool unconfirmed(std::int32_t action) const;

    std::shared_ptr<backend::CustomerAccount> account_;
    LocalEffectLibrary library_;
    std::mutex mutex_;
    backend::Tone3000Workflow workflow_;
    // The launch of the open pick (0: none), the kind it picks and the model library view
    // holding only the pack that the last completed pick imported.
    std::uint64_t pending_ = 0;
    backend::TonePlatform platform_ = backend::TonePlatform::nam;
    std::optional<backend::ModelLibraryView> picked_;
};

}  // namespace orvex::plugin::hosted_commerce::detail
