// A description handed over by the preset builder: checked against the account's saved
// draft in the background, confirmed by the user, then claimed as a new build.

#include "app/backend/errors.hpp"
#include "app/fx_builder/fx_builder_panel.hpp"

namespace orvex::plugin {

void FxBuilderPanel::offer_prompt(backend::PresetFxHandoffOffer offer) {
    offered = offer;
    if (!standalone || !workflow || !isVisible()) return;
    if (busy) {
        set_status("Finish or stop waiting for the current FX Builder request, then reopen this description.");
        return;
    }
    try {
        std::string body = backend::prompt_analysis_body(offer.prompt);
        backend::clear_secret(body);
    } catch (...) {
        set_status("This description needs between 1 and 4096 UTF-8 bytes.");
        return;
    }
    if (queue(Queue::offer).getNumJobs() >= 8) {
        set_status("FX Builder is finishing an earlier request. Try again shortly.");
        return;
    }
    cancel();
    cancelled = std::make_shared<std::atomic<bool>>(false);
    busy = true;
    checking_offer = true;
    set_status("Checking your saved draft before opening this description...");
    update();
    juce::Component::SafePointer<FxBuilderPanel> page(this);
    queue(Queue::offer).addJob([page, workflow = workflow, flag = cancelled, gen = generation, text = prompt.getText(),
                          offer = std::move(offer)]() mutable {
        std::optional<backend::BuildView> shown;
        bool signed_out = false;
        try {
            shown = workflow->inspect(flag, nullptr);
        } catch (backend::HttpFailure const& failure) {
            signed_out = failure.status == 401;
        } catch (...) {
        }
        juce::MessageManager::callAsync([page, flag, gen, text, offer = std::move(offer), shown = std::move(shown),
                                         signed_out]() mutable {
            FxBuilderPanel* self = page.getComponent();
            if (self == nullptr || flag->load() || self->generation != gen || !self->isVisible()) return;
            self->busy = false;
            self->checking_offer = false;
            if (signed_out) {
                self->invalidate_account();
                if (self->on_session_rejected) self->on_session_rejected();
                return;
            }
            if (!shown || shown->epoch != offer.epoch) {
                self->set_status("Sign in and check your saved draft, then reopen this description.");
                self->update();
                return;
            }
            self->view = shown;
            self->update();
            if (shown->record) {
                self->set_status("You already have a saved FX draft. Follow its next step before reopening this description.");
                return;
            }
            if (!self->show_dialog) {
                self->set_status("Return to Preset Builder to reopen this description.");
                return;
            }
            self->set_status({});
            auto options =
                juce::MessageBoxOptions()
                    .withIconType(juce::MessageBoxIconType::QuestionIcon)
                    .withAssociatedComponent(self)
                    .withTitle("Build this effect?")
                    .withMessage(juce::String(text.trim().isEmpty()
                                                  ? "Build the effect described in Preset Builder?"
                                                  : "Replace the current composer description with the one from Preset "
                                                    "Builder and start the build?") +
                                 " You can review any prompt warning before continuing.")
                    .withButton("Build effect")
                    .withButton("Cancel");
            auto answered = std::make_shared<std::atomic<bool>>(false);
            self->show_dialog(options, [page, gen, text, copy = *shown, offer, answered](int result) {
                if (answered->exchange(true)) return;
                FxBuilderPanel* panel = page.getComponent();
                if (panel == nullptr || panel->busy || panel->generation != gen || !panel->isVisible() ||
                    panel->prompt.getText() != text)
                    return;
                if (result == 1) {
                    panel->offer_baseline = text;
                    panel->request_build(Action::claim_offer, copy, {}, 1, offer);
                } else {
                    panel->set_status("Description dismissed.");
                }
            });
        });
    });
}

}  // namespace orvex::plugin
