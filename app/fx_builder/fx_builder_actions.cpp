// The FX Builder page's jobs: the prompt review, confirmations, the build actions with
// their automatic continuation, and the saved builds. Each job runs on a one-thread queue
// of its own and reports back once on the message thread.

#include <stdexcept>

#include "app/backend/errors.hpp"
#include "app/fx_builder/fx_builder_panel.hpp"

namespace orvex::plugin {
namespace {

using backend::BuildPhase;
using backend::BuildView;
using backend::HttpFailure;

using Flag = std::shared_ptr<std::atomic<bool>>;

bool refused_body(std::string const& description) {
    try {
        std::string body = backend::prompt_analysis_body(description);
        backend::clear_secret(body);
        return false;
    } catch (...) {
        return true;
    }
}

std::optional<BuildPhase> phase_of(std::optional<BuildView> const& v) {
    if (v && v->record) return v->record->phase;
    return std::nullopt;
}

}  // namespace

struct FxBuilderPanel::Result {
    Flag cancelled;
    std::uint64_t generation = 0;
    std::optional<BuildView> view;
    juce::String message;
    bool sign_in_needed = false;
    bool confirm = false;
    std::uint64_t signed_out_epoch = 0;
    std::optional<backend::PromptReview> review;
    std::optional<std::uint64_t> board_revision;
    Action action = Action::generate;
    std::string description;
    int finish = 1;
};

// ---- review ---------------------------------------------------------------------------

void FxBuilderPanel::request() {
    if (!standalone || !has_session() || busy || !isVisible()) return;
    std::string description = composer_utf8();
    if (refused_body(description)) {
        set_status("Enter a description of at most 4096 UTF-8 bytes before review.");
        return;
    }
    if (queue(Queue::review).getNumJobs() >= 8) {
        set_status("Builder request queue is full. Try again shortly.");
        return;
    }
    cancel();
    cancelled = std::make_shared<std::atomic<bool>>(false);
    busy = true;
    reviewing = true;
    review.reset();
    set_status("Reviewing your description. No build generation requested...");
    update();
    juce::Component::SafePointer<FxBuilderPanel> page(this);
    queue(Queue::review).addJob([page, account = account, flag = cancelled, gen = generation,
                           description = std::move(description)]() mutable {
        Result result;
        result.cancelled = flag;
        result.generation = gen;
        std::uint64_t commit_epoch = 0;
        backend::CustomerSession session;
        bool have_session = false;
        try {
            session = account->session_snapshot(flag);
            have_session = true;
            backend::PromptReview reviewed = backend::review_prompt(description, session, account->fetch, flag);
            if (account->session_is_current(session)) {
                result.review = std::move(reviewed);
                commit_epoch = session.epoch;
            } else {
                result.message = "Account changed. Open FX Builder again to review your description.";
            }
        } catch (HttpFailure const& failure) {
            bool handled = false;
            if (failure.status == 401 && !backend::cancelled(flag)) {
                if (!have_session) {
                    result.sign_in_needed = true;
                    handled = true;
                } else if (account->reject_if_current(session)) {
                    result.sign_in_needed = true;
                    result.confirm = true;
                    result.signed_out_epoch = session.epoch + 1;
                    handled = true;
                }
            }
            result.message = handled ? "Sign in through My account, then try again."
                                     : "Builder request was rejected. Check your account or retry later. No generation "
                                       "was requested.";
        } catch (...) {
            result.message =
                "Builder request failed, was cancelled, or returned unsupported data. Try again; no generation was "
                "requested.";
        }
        backend::clear_secret(session.access_token);
        backend::clear_secret(description);
        juce::MessageManager::callAsync([page, account, commit_epoch, result = std::move(result)]() mutable {
            FxBuilderPanel* self = page.getComponent();
            if (self == nullptr || result.cancelled->load() || self->generation != result.generation) return;
            self->busy = false;
            self->reviewing = false;
            if (result.confirm && !account->try_confirm_signed_out_epoch(result.signed_out_epoch)) {
                result.sign_in_needed = false;
                result.message = "Couldn't show the review. Choose Review prompt to try again.";
            }
            if (result.sign_in_needed) {
                self->review.reset();
                if (self->on_session_rejected) self->on_session_rejected();
            }
            if (result.review) {
                bool const stored = account->try_commit_prepared(commit_epoch, [&] {
                    self->review = std::move(result.review);
                    return true;
                });
                if (!stored) result.message = "Couldn't show the review. Choose Review prompt to try again.";
            }
            self->set_status(result.message.isEmpty() ? juce::String("Review complete.") : result.message);
            self->update();
        });
    });
}

// ---- confirmation ---------------------------------------------------------------------

void FxBuilderPanel::confirm_build(Action action, BuildView const& shown) {
    if (!standalone || busy || !isVisible()) return;
    if (!show_dialog) {
        set_status("Confirmation service unavailable; no build or publication was sent.");
        return;
    }
    bool const publish = action == Action::publish;
    auto options =
        juce::MessageBoxOptions()
            .withIconType(juce::MessageBoxIconType::InfoIcon)
            .withAssociatedComponent(this)
            .withTitle(publish ? "Publish this effect privately?" : "Start a new effect?")
            .withMessage(publish ? "Compile this generated draft and publish it to your private Orvex Audio library? This "
                                   "may take several minutes.\n\nNo public sharing or Pedalboard change is requested. "
                                   "Download and Add are separate actions."
                                 : "Start with a fresh description and finish? Your saved draft and any downloaded "
                                   "effects will stay in your library.")
            .withButton(publish ? "Publish privately" : "New effect")
            .withButton("Cancel");
    juce::Component::SafePointer<FxBuilderPanel> page(this);
    auto once = std::make_shared<std::atomic<bool>>(false);
    show_dialog(options, [page, gen = generation, action, shown, once](int answer) {
        if (once->exchange(true)) return;
        FxBuilderPanel* self = page.getComponent();
        if (self == nullptr || answer != 1 || self->generation != gen || !self->isVisible()) return;
        self->request_build(action, shown, {}, 1, std::nullopt);
    });
}

// ---- build actions --------------------------------------------------------------------

void FxBuilderPanel::request_build(Action action, std::optional<BuildView> shown, std::string description,
                                   int finish_id, std::optional<backend::PresetFxHandoffOffer> offer) {
    if (!standalone || !workflow || !has_session() || busy || !isVisible()) return;
    if (action == Action::generate && refused_body(description)) {
        set_status("Enter a description of at most 4096 UTF-8 bytes before Generate.");
        return;
    }
    if (queue(Queue::build).getNumJobs() >= 8) {
        set_status("Builder is still finishing previous requests. Try again shortly.");
        return;
    }
    bool const was_continuing = auto_continue;
    bool reviewed_already = false;
    if (action == Action::generate) {
        reviewed_already = adopted_prompt && *adopted_prompt == juce::String::fromUTF8(description.c_str());
        adopted_prompt.reset();
    }
    if (action == Action::generate || action == Action::generate_as_is) review.reset();
    cancel();
    auto_continue = action == Action::generate_as_is ||
                    ((action == Action::publish || action == Action::install) && was_continuing);
    cancelled = std::make_shared<std::atomic<bool>>(false);
    busy = true;
    std::optional<std::uint64_t> revision;
    if (action == Action::add && board_revision) revision = board_revision();
    building = action == Action::generate_as_is || action == Action::publish || action == Action::install ||
               action == Action::new_effect || action == Action::claim_offer;
    switch (action) {
        case Action::generate: set_status("Checking your description..."); break;
        case Action::generate_as_is: set_status("Starting your build..."); break;
        case Action::add: set_status("Checking the installed effect..."); break;
        case Action::claim_offer: set_status("Opening your Preset Builder draft..."); break;
        default: set_status("Working on your existing draft..."); break;
    }
    update();

    juce::Component::SafePointer<FxBuilderPanel> page(this);
    Flag const flag = cancelled;
    std::uint64_t const gen = generation;
    // Progress texts at most every 250 ms, dropped during a TONE3000 wait.
    auto last = std::make_shared<double>(0.0);
    std::function<double()> clock = progress_clock ? progress_clock : [] { return juce::Time::getMillisecondCounterHiRes(); };
    auto progress = [page, flag, gen, last, clock](juce::String text) {
        double const now = clock();
        if (*last != 0.0 && now - *last < 250.0) return;
        *last = now;
        juce::MessageManager::callAsync([page, flag, gen, text] {
            FxBuilderPanel* self = page.getComponent();
            if (self == nullptr || flag->load() || self->generation != gen || self->tone_wait) return;
            self->set_status(text);
        });
    };
    std::uint64_t const view_epoch = shown ? shown->epoch : 0;
    auto tone = [page, flag, gen, view_epoch](std::optional<backend::FxToneWait> wait) {
        juce::MessageManager::callAsync([page, flag, gen, view_epoch, wait] {
            FxBuilderPanel* self = page.getComponent();
            if (self == nullptr || flag->load() || self->generation != gen || !self->isVisible()) return;
            bool const had = self->tone_wait.has_value();
            self->clear_tone();
            if (wait && self->tone_workflow) {
                self->tone_wait = ActiveToneWait{view_epoch, *wait};
                self->set_status("Waiting for TONE3000.");
            } else if (had) {
                self->set_status(juce::String::fromUTF8("Your build is continuing\xe2\x80\xa6"));
            }
            self->update();
        });
    };

    queue(Queue::build).addJob([page, flag, gen, action, shown = std::move(shown), description = std::move(description),
                          finish_id, offer = std::move(offer), revision, reviewed_already, progress, tone,
                          workflow = workflow, account = account, key = account_key]() mutable {
        Result result;
        result.cancelled = flag;
        result.generation = gen;
        result.action = action;
        result.finish = finish_id;
        result.board_revision = revision;
        try {
            switch (action) {
                case Action::generate: {
                    backend::CustomerSession session = account->session_snapshot(flag);
                    if (!key.empty() && key != session.account_id) break;
                    BuildView v = workflow->inspect(flag, shown ? &*shown : nullptr);
                    if (v.epoch != session.epoch) break;
                    if (!reviewed_already && (!v.record || v.record->phase == BuildPhase::ready)) {
                        try {
                            auto reviewed = backend::review_prompt(description, session, account->fetch, flag);
                            if (reviewed.should_warn) result.review = std::move(reviewed);
                        } catch (HttpFailure const& failure) {
                            if (failure.status == 401) {
                                if (!backend::cancelled(flag) && account->reject_if_current(session)) {
                                    result.sign_in_needed = true;
                                    result.confirm = true;
                                    result.signed_out_epoch = session.epoch + 1;
                                    result.message = "Sign in again to build this effect.";
                                } else {
                                    result.message = "Couldn't verify your account. Try Generate Effect again.";
                                }
                            }
                        } catch (...) {
                        }
                    }
                    if (!backend::cancelled(flag) && account->session_is_current(session)) result.view = std::move(v);
                    backend::clear_secret(session.access_token);
                    break;
                }
                case Action::resume: result.view = workflow->check(flag); break;
                case Action::generate_as_is:
                    if (shown) result.view = workflow->generate(*shown, description, finish_id, flag, progress, tone);
                    break;
                case Action::publish:
                    if (shown) result.view = workflow->publish(*shown, flag, progress);
                    break;
                case Action::install:
                    if (shown) result.view = workflow->install(*shown, flag, progress);
                    break;
                case Action::add:
                    if (shown) result.view = workflow->inspect(flag, &*shown);
                    break;
                case Action::new_effect:
                    if (shown) result.view = workflow->new_effect(*shown, flag);
                    break;
                case Action::claim_offer:
                    if (shown && offer) result.view = workflow->claim_preset_offer(*shown, *offer, flag);
                    break;
            }
        } catch (HttpFailure const& failure) {
            if (failure.status == 401) {
                result.sign_in_needed = true;
                result.message = "Sign in again to resume your draft.";
            }
        } catch (...) {
        }
        if (offer) backend::clear_secret(offer->prompt);
        if (!result.view) {
            if (action == Action::generate) {
                if (result.message.isEmpty()) result.message = "Couldn't verify the draft. Try Resume draft again.";
            } else if (!result.sign_in_needed && !backend::cancelled(flag)) {
                std::optional<BuildView> w;
                try {
                    w = workflow->inspect(flag, nullptr);
                } catch (...) {
                }
                if (w && shown && (w->account != shown->account || w->epoch != shown->epoch)) w.reset();
                auto const phase = phase_of(w);
                auto is = [&](BuildPhase p) { return phase && *phase == p; };
                result.view = w;
                switch (action) {
                    case Action::resume: result.message = "Couldn't verify the draft. Try Resume draft again."; break;
                    case Action::generate_as_is:
                        result.message = is(BuildPhase::rejected)
                                             ? "Generation didn't start. Choose Resume draft before trying again."
                                         : is(BuildPhase::generating)
                                             ? "Generation is already running. Choose Resume draft to check."
                                             : "FX Builder couldn't finish. Choose Resume draft to check progress.";
                        break;
                    case Action::install:
                        result.message = is(BuildPhase::published) || (is(BuildPhase::installed) && !w->effect)
                                             ? "Couldn't install the effect. Try Install effect again."
                                             : "FX Builder couldn't finish. Choose Resume draft to check progress.";
                        break;
                    case Action::add:
                        result.message = "Couldn't verify this draft. Choose Resume draft, then try Add again.";
                        break;
                    case Action::claim_offer:
                        result.message = is(BuildPhase::handoff_sent)
                                             ? "The draft outcome is unknown. Choose Resume draft to check it."
                                         : (w && w->record)
                                             ? "You already have a saved FX draft. Your description was kept."
                                             : "Couldn't open this draft. Return to Preset Builder and reopen the chat to "
                                               "try again.";
                        break;
                    default: result.message = "FX Builder couldn't finish. Choose Resume draft to check progress."; break;
                }
            }
        }
        result.description = std::move(description);
        juce::MessageManager::callAsync([page, result = std::move(result)]() mutable {
            if (FxBuilderPanel* self = page.getComponent()) self->apply_build_result(std::move(result));
        });
    });
}

void FxBuilderPanel::apply_build_result(Result result) {
    if (result.cancelled->load() || generation != result.generation) return;
    clear_tone();
    busy = false;
    building = false;
    view = std::move(result.view);
    needs_resume = !view || (result.action == Action::resume && result.message.isNotEmpty());
    auto silent_prompt = [this](juce::String const& text) {
        auto const edit = std::move(prompt.onTextChange);
        prompt.onTextChange = nullptr;
        prompt.setText(text, false);
        prompt.onTextChange = edit;
    };
    if (result.action == Action::new_effect && result.message.isEmpty() && view) {
        silent_prompt({});
        finish.setSelectedId(1, juce::dontSendNotification);
        review.reset();
    }
    bool claimed = false;
    std::optional<bool> start_generating;
    if (result.message.isEmpty() && view && view->record && view->record->preset_handoff &&
        (result.action == Action::claim_offer || result.action == Action::resume)) {
        auto const scope = account->current_scope();
        if (!scope || scope->epoch != view->epoch) {
            invalidate_account();
            return;
        }
        if (!view->prompt.empty() &&
            (prompt.getText().trim().isEmpty() || (offer_baseline && *offer_baseline == prompt.getText()))) {
            silent_prompt(juce::String::fromUTF8(view->prompt.c_str()));
            review.reset();
            if (result.action == Action::claim_offer && view->record->phase == BuildPhase::ready)
                start_generating = view->auto_start;
        }
        view->auto_start = false;
        backend::clear_secret(view->prompt);
        offer_baseline.reset();
        claimed = true;
    }
    if (result.confirm && !account->try_confirm_signed_out_epoch(result.signed_out_epoch)) {
        result.sign_in_needed = false;
        result.message = "Account changed. Reopen FX Builder before building this effect.";
    }
    if (result.sign_in_needed) {
        review.reset();
        if (on_session_rejected) on_session_rejected();
    }
    if (result.action == Action::generate && result.message.isEmpty() && view &&
        (!view->record || view->record->phase == BuildPhase::ready)) {
        if (isVisible() && composer_utf8() == result.description && finish.getSelectedId() == result.finish) {
            if (result.review) {
                review = std::move(result.review);
                advice = GenerationAdvice{result.description, result.finish};
                set_status("Review the suggestions, then choose how to continue.");
            } else {
                request_build(Action::generate_as_is, view, result.description, result.finish, std::nullopt);
                if (busy) return;
            }
        }
        update();
        return;
    }
    set_status(result.message.isNotEmpty() ? result.message
               : view                      ? view->status
                                           : juce::String("Use Resume draft to check progress."));
    update();
    if (claimed && on_preset_handoff_claimed) on_preset_handoff_claimed();
    if (start_generating && *start_generating) {
        if (isVisible() && generation == result.generation)
            request_build(Action::generate, view, composer_utf8(), finish.getSelectedId(), std::nullopt);
        return;
    }
    if (result.action == Action::add) {
        if (result.message.isEmpty() && view && view->effect && on_add_effect) {
            auto const scope = account->current_scope();
            if (!scope || scope->epoch != view->epoch) {
                invalidate_account();
            } else if (result.board_revision && board_revision && board_revision() != *result.board_revision) {
                set_status("Your Pedalboard changed. Review it, then choose Add again.");
            } else {
                on_add_effect(*view->effect);
            }
        }
        return;
    }
    auto const phase = phase_of(view);
    if (auto_continue && phase && result.message.isEmpty() && isVisible()) {
        if (result.action == Action::publish && *phase == BuildPhase::published) {
            request_build(Action::install, view, {}, 1, std::nullopt);
            return;
        }
        if (result.action == Action::generate_as_is) {
            if (*phase == BuildPhase::generated) {
                request_build(Action::publish, view, {}, 1, std::nullopt);
                return;
            }
            auto_continue = false;
            return;
        }
    }
    if (result.action != Action::generate) auto_continue = false;
}

// ---- saved builds ---------------------------------------------------------------------

void FxBuilderPanel::show_saved_builds() {
    if (!workflow || !has_session() || busy) return;
    cancel();
    cancelled = std::make_shared<std::atomic<bool>>(false);
    busy = true;
    set_status(juce::String::fromUTF8("Loading your builds\xe2\x80\xa6"));
    update();
    juce::Component::SafePointer<FxBuilderPanel> page(this);
    queue(Queue::saved).addJob([page, flag = cancelled, gen = generation, workflow = workflow, account = account] {
        std::optional<backend::SavedBuilds> builds;
        bool signed_out = false;
        try {
            builds = workflow->saved_builds(flag);
        } catch (HttpFailure const& failure) {
            signed_out = failure.status == 401;
        } catch (...) {
        }
        juce::MessageManager::callAsync([page, flag, gen, account, builds = std::move(builds), signed_out] {
            FxBuilderPanel* self = page.getComponent();
            if (self == nullptr || flag->load() || self->generation != gen) return;
            self->busy = false;
            auto const scope = account->current_scope();
            // A listing that failed says so whatever became of the account meanwhile (its own
            // change reaches the page through the editor); only builds that were listed are
            // checked against the account's current scope before they are offered.
            if (signed_out) {
                self->set_status("Sign in again to see your builds.");
            } else if (!builds) {
                self->set_status(juce::String::fromUTF8("Couldn\xe2\x80\x99t load your builds. Try again."));
            } else if (!scope || scope->epoch != builds->view.epoch) {
                self->invalidate_account();
                return;
            } else if (builds->drafts.empty()) {
                self->set_status("Your saved FX Builder builds will appear here.");
            } else {
                self->set_status({});
                self->update();
                juce::PopupMenu menu;
                int id = 1;
                for (auto const& draft : builds->drafts) {
                    juce::String text = juce::String::fromUTF8(draft.name.c_str());
                    if (draft.status == "published_private") text << juce::String::fromUTF8(" \xc2\xb7 Published");
                    menu.addItem(id++, text, true, false);
                }
                menu.setLookAndFeel(&self->getLookAndFeel());  // the window it opens in draws JUCE's own look
                menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&self->my_builds),
                                   [page, gen = self->generation, builds](int chosen) {
                                       FxBuilderPanel* panel = page.getComponent();
                                       if (panel == nullptr || chosen < 1 ||
                                           chosen > static_cast<int>(builds->drafts.size()) || panel->generation != gen)
                                           return;
                                       panel->open_saved_build(builds->view,
                                                               builds->drafts[static_cast<std::size_t>(chosen - 1)]);
                                   });
                return;
            }
            self->update();
        });
    });
}

void FxBuilderPanel::open_saved_build(BuildView shown, backend::RemoteDraft draft) {
    if (!workflow || !has_session() || busy) return;
    cancel();
    cancelled = std::make_shared<std::atomic<bool>>(false);
    busy = true;
    set_status("Opening " + juce::String::fromUTF8(draft.name.c_str()) + juce::String::fromUTF8("\xe2\x80\xa6"));
    update();
    juce::Component::SafePointer<FxBuilderPanel> page(this);
    queue(Queue::open).addJob([page, flag = cancelled, gen = generation, workflow = workflow, account = account,
                         shown = std::move(shown), draft = std::move(draft)] {
        std::optional<BuildView> opened;
        juce::String message;
        try {
            opened = workflow->open_saved_build(shown, draft, flag);
        } catch (HttpFailure const& failure) {
            if (failure.status == 401) message = "Sign in again to open this build.";
        } catch (std::exception const& e) {
            if (std::string(e.what()) == backend::kResumeFirst) message = backend::kResumeFirst;
        }
        juce::MessageManager::callAsync([page, flag, gen, account, opened = std::move(opened), message]() mutable {
            FxBuilderPanel* self = page.getComponent();
            if (self == nullptr || flag->load() || self->generation != gen) return;
            self->busy = false;
            if (opened) {
                auto const scope = account->current_scope();
                if (!scope || scope->epoch != opened->epoch) {
                    self->invalidate_account();
                    return;
                }
                auto const edit = std::move(self->prompt.onTextChange);
                self->prompt.onTextChange = nullptr;
                self->prompt.setText(juce::String::fromUTF8(opened->prompt.c_str()), false);
                self->prompt.onTextChange = edit;
                self->review.reset();
                self->needs_resume = false;
                self->set_status(opened->status);
                self->view = std::move(opened);
            } else {
                self->set_status(message.isNotEmpty() ? message
                                                      : juce::String::fromUTF8("Couldn\xe2\x80\x99t open that build. Try again."));
            }
            self->update();
        });
    });
}

}  // namespace orvex::plugin
