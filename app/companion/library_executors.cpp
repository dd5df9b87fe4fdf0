// Preset dependencies (16), model artwork (17) and the mobile preset export (18).
//
// SEAM: the tone install of a preset dependency, the artwork job and the mobile export
// join here with the preset exchange and model library work they run on. Until then the
// requests are checked by their rules and answer "failed".
#include "app/companion/action_executors.hpp"

namespace orvex::plugin::hosted_commerce::detail {

namespace {
Reply failed() {
    Reply reply;
    reply.outcome = Outcome::failed;
    return reply;
}
}  // namespace

Reply restore_preset_dependency(const Request& request, const AccountPointer&, const LocalEffectLibrary&,
                                const CancelFlag&) {
    if (!valid_preset_dependency(request)) throw std::runtime_error("Invalid commerce operation");
    return failed();
}

Reply rehydrate_model_artwork(const Request& request, const AccountPointer&, const LocalEffectLibrary&,
                              const CancelFlag&) {
    validate_rehydration_request(request);
    return failed();
}

Reply export_mobile_presets(const Request& request, const AccountPointer&, const LocalEffectLibrary&,
                            const CancelFlag&) {
    if (request.action != Action::MobileExport || !request.mobileExport)
        throw std::runtime_error("Invalid commerce operation");
    return failed();
}

}  // namespace orvex::plugin::hosted_commerce::detail
