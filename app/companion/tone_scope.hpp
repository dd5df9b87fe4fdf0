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

    std::shared_ptr<backend::CustomerAccount> account_;
    LocalEffectLibrary library_;
    std::mutex mutex_;
    backend::Tone3000Workflow workflow_;
    // The open pick and the tone it imported.
    std::optional<std::uint64_t> launch_;
    backend::TonePlatform platform_ = backend::TonePlatform::nam;
    std::optional<backend::ModelPack> pack_;
};

}  // namespace orvex::plugin::hosted_commerce::detail
