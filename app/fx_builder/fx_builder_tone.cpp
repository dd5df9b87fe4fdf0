// The FX Builder page's side of a generation that waits for a TONE3000 capture: connect a
// TONE3000 account through the native sign-in window, or tell the server to go on without.

#include "app/backend/errors.hpp"
#include "app/fx_builder/fx_builder_panel.hpp"

namespace orvex::plugin {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

}  // namespace

void FxBuilderPanel::clear_tone() {
    tone_wait.reset();
    if (tone_cancelled) {
        tone_cancelled->store(true);
        tone_cancelled.reset();
    }
    auto close = std::move(tone_cancel);
    tone_cancel = nullptr;
    if (close) close();
    if (tone_workflow) tone_workflow->cancel(false);
}

void FxBuilderPanel::connect_tone() {
    if (!tone_workflow || !tone_wait || tone_cancelled || !busy || !isVisible()) return;
    tone_cancelled = std::make_shared<std::atomic<bool>>(false);
    set_status(juce::String::fromUTF8("Opening secure TONE3000 sign-in\xe2\x80\xa6"));
    update();
    juce::Component::SafePointer<FxBuilderPanel> page(this);
    queue(Queue::tone).addJob([page, tones = tone_workflow, epoch = tone_wait->epoch, flag = tone_cancelled] {
        std::optional<backend::ToneLaunch> launch;
        try {
            launch = tones->begin(backend::TonePlatform::nam, true, flag, epoch);
        } catch (...) {
        }
        juce::MessageManager::callAsync([page, flag, launch = std::move(launch)] {
            FxBuilderPanel* self = page.getComponent();
            if (self == nullptr || flag->load() || self->tone_cancelled != flag) return;
            if (!launch) {
                self->receive_tone_callback(0, ToneNativeReply{ToneNativeReply::failed, {}});
                return;
            }
            void* parent = self->getPeer() != nullptr ? self->getPeer()->getNativeHandle() : nullptr;
            auto answered = std::make_shared<std::atomic<bool>>(false);
            std::uint64_t const id = launch->id;
            auto reply = [page, flag, answered, id](ToneNativeReply answer) {
                if (answered->exchange(true)) {
                    backend::clear_secret(answer.callback_url);
                    return;
                }
                juce::MessageManager::callAsync([page, flag, id, answer = std::move(answer)]() mutable {
                    FxBuilderPanel* panel = page.getComponent();
                    if (panel == nullptr || flag->load() || panel->tone_cancelled != flag) {
                        backend::clear_secret(answer.callback_url);
                        return;
                    }
                    panel->receive_tone_callback(id, std::move(answer));
                });
            };
            bool started = false;
            if (self->tone_launcher) {
                try {
                    self->tone_cancel = self->tone_launcher(*launch, parent, reply);
                    started = true;
                } catch (...) {
                }
            }
            if (!started) self->receive_tone_callback(id, ToneNativeReply{ToneNativeReply::failed, {}});
        });
    });
}

void FxBuilderPanel::receive_tone_callback(std::uint64_t launch_id, ToneNativeReply reply) {
    tone_cancel = nullptr;
    if (reply.kind != ToneNativeReply::callback) {
        backend::clear_secret(reply.callback_url);
        if (tone_workflow) tone_workflow->cancel(false);
        tone_cancelled.reset();
        set_status(juce::String::fromUTF8("TONE3000 sign-in didn\xe2\x80\x99t complete. Try again or let the build continue."));
        update();
        return;
    }
    set_status(juce::String::fromUTF8("Linking TONE3000\xe2\x80\xa6"));
    juce::Component::SafePointer<FxBuilderPanel> page(this);
    queue(Queue::tone).addJob([page, tones = tone_workflow, flag = tone_cancelled, launch_id,
                         url = std::move(reply.callback_url)]() mutable {
        bool linked = false;
        try {
            linked = tones && tones->complete(launch_id, url, flag).linked;
        } catch (...) {
        }
        backend::clear_secret(url);
        juce::MessageManager::callAsync([page, flag, linked] {
            FxBuilderPanel* self = page.getComponent();
            if (self == nullptr || !flag || flag->load() || self->tone_cancelled != flag) return;
            if (!linked) self->tone_cancelled.reset();
            self->set_status(linked ? juce::String::fromUTF8("TONE3000 is connected. Waiting for your build to continue\xe2\x80\xa6")
                                    : juce::String::fromUTF8("Couldn\xe2\x80\x99t connect TONE3000. Try again or let the build continue."));
            self->update();
        });
    });
}

void FxBuilderPanel::skip_tone() {
    if (!tone_wait || tone_wait->wait.wait_id.empty() || tone_cancelled || !busy || !isVisible()) return;
    tone_cancelled = std::make_shared<std::atomic<bool>>(false);
    set_status(juce::String::fromUTF8("Continuing this build without TONE3000\xe2\x80\xa6"));
    update();
    juce::Component::SafePointer<FxBuilderPanel> page(this);
    queue(Queue::tone).addJob([page, builds = workflow, epoch = tone_wait->epoch, wait = tone_wait->wait, flag = tone_cancelled] {
        int outcome = 0;  // 0 success, 1 expired, 2 failure
        try {
            builds->skip_tone(wait, epoch, flag);
        } catch (backend::HttpFailure const& failure) {
            outcome = failure.status == 404 ? 1 : 2;
        } catch (...) {
            outcome = 2;
        }
        juce::MessageManager::callAsync([page, flag, outcome] {
            FxBuilderPanel* self = page.getComponent();
            if (self == nullptr || flag->load() || self->tone_cancelled != flag) return;
            if (outcome == 1) {
                self->clear_tone();
                self->set_status(juce::String::fromUTF8("The TONE3000 choice has expired. Waiting for your build\xe2\x80\xa6"));
            } else if (outcome == 2) {
                self->tone_cancelled.reset();
                self->set_status(juce::String::fromUTF8("Couldn\xe2\x80\x99t confirm Skip. Try again or wait for the build to continue."));
            } else {
                self->set_status(juce::String::fromUTF8("Building without TONE3000\xe2\x80\xa6"));
            }
            self->update();
        });
    });
}

}  // namespace orvex::plugin
