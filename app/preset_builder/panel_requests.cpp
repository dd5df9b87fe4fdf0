// The page's request pipeline: admission of an action, the background job on its lane,
// the completion on the message thread with its account commit, "Stop waiting", the
// TONE3000 link check and the previews of a first load.
#include <algorithm>
#include <charconv>

#include "app/backend/errors.hpp"
#include "app/juce/module_pools.hpp"
#include "app/preset_builder/preset_builder_panel.hpp"

namespace orvex::plugin {
namespace {

using backend::HttpFailure;
using backend::PresetBuilderView;
using backend::PresetCapabilities;
using backend::PresetRequestLimit;
using backend::TransferError;

// Counts jobs queued and running on one lane, across every page of the process, so a request that
// finds eight there is turned away before any page state changes.
constexpr int kLaneLimit = 8;

// Feeds the mutating flag. When the user stops waiting for one of these and the view shows no
// pending request, cancel_waiting asks for a refresh, since the page can't tell whether the change
// took effect. Retry, stop and the progress checks are left out.
bool is_mutating(PresetBuilderPanel::Action a) {
    using P = PresetBuilderPanel;
    switch (a) {
        case P::create:
        case P::refine:
        case P::select:
        case P::feedback:
        case P::continue_chat:
        case P::delete_chat:
        case P::resume_connected:
        case P::resume_library: return true;
        default: return false;
    }
}

// A saved continue or delete gets its own wording on failure and after "Stop waiting", because
// nothing is being generated for it.
bool chat_lifecycle(std::optional<backend::PresetPendingRequest> const& p) {
    return p && (p->kind == "continue" || p->kind == "delete");
}

juce::String request_limit_message(PresetRequestLimit limit) {
    switch (limit) {
        case PresetRequestLimit::daily_request_limit: return "Daily request limit reached. Resets at 00:00 UTC.";
        case PresetRequestLimit::monthly_prompt_limit: return "Monthly Preset Builder allowance used.";
        case PresetRequestLimit::planner_busy: return "Preset Builder is busy. Try again shortly.";
        case PresetRequestLimit::conversation_limit: return "Conversation limit reached. Delete an old chat to make room.";
        case PresetRequestLimit::turn_limit: return "This chat reached its turn limit. Continue in a new chat.";
        default: return "Preset Builder reached a request limit. Try again later.";
    }
}

// An unsigned decimal cursor; none for anything else.
std::optional<std::uint64_t> cursor_value(std::string const& text) {
    // No cursor counts as 0, so the first page and older pages go through the same "must advance"
    // comparison in the refresh job.
    if (text.empty()) return 0;
    std::uint64_t v = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end test refuses trailing text: "12x" parses 12 but stops at the x, so it gives none. A
    // sign, a leading space or a value past 64 bits gives none as well.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Thrown inside the refresh job for a cursor that is no number. It ends in the general
// std::exception handler, which marks the list as failed only if an older page was being asked
// for.
struct CursorFailure : std::runtime_error {
    CursorFailure() : std::runtime_error("cursor") {}
};

// Needs a view that has a conversation. A chat already listed is updated where it stands, and only
// a new one goes to the top, so rows don't jump on each poll.
void upsert_first(PresetBuilderView& v) {
    auto const& c = *v.conversation;
    auto& items = v.page.items;
    auto const found = std::find_if(items.begin(), items.end(), [&](auto const& i) { return i.id == c.id; });
    if (found != items.end()) {
        *found = {c.id, c.title, c.revision};
    } else {
        items.insert(items.begin(), {c.id, c.title, c.revision});
    }
}

}  // namespace

// What a job hands from its worker thread to complete() on the message thread. An absent view
// means "leave the shown view alone", and an empty message is how the later steps recognise
// success.
struct PresetBuilderPanel::Outcome {
    std::uint64_t serial = 0;
    std::optional<PresetBuilderView> view;
    std::optional<Selection> selection;
    Action action = refresh;
    bool progress_check = false;
    bool refresh_lane = false;
    juce::String message;
    bool signed_out = false;
    bool forbidden = false;
    // The paging cursor can't be used further. complete() then clears next_cursor on the shown
    // view, while the rows already loaded stay.
    bool list_failed = false;
    bool plan_kept = false;
    juce::File folder;
    // Epoch of the view the job started from, or 0 without one. Kept-plan results carry no view of
    // their own, so complete() commits them against this.
    std::uint64_t epoch = 0;
    bool chat_lifecycle = false;
};

// The lanes are the process's, shared by every page: a page that goes leaves its jobs to
// end on their own (they see its cancel flag and a dead safe pointer), so closing the page
// never waits for one.
juce::ThreadPool& PresetBuilderPanel::refresh_lane_pool() {
    // Built on first use. The three lanes are separate pools, so a slow first load or link check
    // neither delays an action nor counts towards its limit.
    static orvex::ModulePool lane(1);
    return lane.get();
}
juce::ThreadPool& PresetBuilderPanel::action_lane_pool() {
    static orvex::ModulePool lane(1);
    return lane.get();
}
juce::ThreadPool& PresetBuilderPanel::link_lane_pool() {
    static orvex::ModulePool lane(1);
    return lane.get();
}

// Checks everything that can refuse the action first, then changes the page's state, then queues
// the job. A refusal therefore leaves the running request, its cancel flag and the serial
// untouched. The job's result comes back through complete().
void PresetBuilderPanel::request(Action action, std::string argument, std::uint32_t version) {
    // 1-4.
    if (!standalone || !workflow) return;
    // A create or refine may overtake the first load, whose preview can already have supplied a
    // view to work with. The new serial then makes the load's late result and previews count as
    // stale.
    if (busy && !((action == create || action == refine) && refresh_lane)) return;
    if (preparing || confirming) return;
    // Past this point only a refresh can be without a view, which is why the cases below
    // dereference it untested.
    if (action != refresh && !view) return;
    // 5-6.
    std::uint32_t const limit = view && view->capabilities ? view->capabilities->max_prompt_characters : 4000;
    auto const prompt = composer.getText().toStdString();
    switch (action) {
        case create:
        case refine:
            // The page mode has to match the action: create is accepted only in a new chat, refine
            // only in an existing one.
            if (!isVisible() || new_chat != (action == create) || !ready_to_send()) return;
            if (!backend::preset_prompt_fits(prompt, limit)) return;
            // A conversation waiting for the user to resolve a pending action can't be refined
            // until that is settled.
            if (action == refine && (!view->conversation || view->conversation->pending_action)) return;
            break;
        case try_proposal:
        case save_proposal: {
            if (!isVisible()) return;
            auto const* opt = shown_proposal(argument, version);
            // The null test on opt comes first because the reply is dereferenced right after it. A
            // pending request or an outstanding refresh blocks the action, as the shown proposal
            // may no longer match the saved state.
            if (opt == nullptr || !opt->usable || !proposal_reply()->binding || view->pending || needs_refresh) return;
            if (!(action == try_proposal ? on_try != nullptr : on_save != nullptr)) return;
            // Trying the proposal that is already playing only brings its board forward. No job is
            // queued and the serial stays as it was.
            if (action == try_proposal && is_playing(*opt, version) && playing->is_current && playing->is_current()) {
                if (playing->show_board) playing->show_board();
                return;
            }
            break;
        }
        case feedback: {
            if (!isVisible() || shown_proposal(argument, version) == nullptr || view->pending || needs_refresh) return;
            auto const& c = view->conversation;
            if (!c || c->pending_action) return;
            // One version still pending anywhere in the chat blocks feedback on all of them.
            if (std::any_of(c->versions.begin(), c->versions.end(), [](auto const& v) { return v.status == "pending"; }))
                return;
            break;
        }
        default: break;
    }
    // 7-8.
    bool const on_refresh_lane = action == refresh && !view && argument.empty();
    auto& lane = on_refresh_lane ? refresh_lane_pool() : action_lane_pool();
    // A full lane refuses before the cancel flag and serial are replaced. For a poll the deadline
    // is cleared too and the text points at the manual check, since the request itself is still
    // saved.
    if (lane.getNumJobs() >= kLaneLimit) {
        if (action == poll) {
            give_up_at = 0;
            set_status("Your request is saved. Choose Check progress to try again shortly.");
        } else {
            set_status("Preset Builder is busy. Try again shortly.");
        }
        return;
    }
    // 9-14.
    if (action == poll) {
        // A poll runs with busy off, so the user can start another action meanwhile. It also
        // leaves give_up_at alone: resetting it here would let each poll lose the deadline set by
        // the original request.
        busy = false;
        progress_check = true;
        refresh_lane = false;
    } else {
        give_up_at = 0;
        busy = true;
        progress_check = false;
        refresh_lane = on_refresh_lane;
    }
    clear_tone_link();
    mutating = is_mutating(action);
    review_running = action == try_proposal || action == save_proposal;
    // The old flag is set and then replaced by a new object. The previous job shares the old one,
    // so clearing it in place would bring that job back to life.
    cancel->store(true, std::memory_order_release);
    cancel = std::make_shared<std::atomic<bool>>(false);
    // Every result is compared with this number when it arrives. Raising it makes earlier
    // outcomes, previews and link checks stale, even those already posted to the message thread.
    auto const job_serial = ++serial;
    if (review_running)
        review = ReviewTarget{argument, version, job_serial};
    else
        review.reset();
    bool const refine_flag = action == refine && selected() != nullptr;
    std::string request_id;
    if (action == create || action == refine) {
        // The id is made here and not in the job, so that the page can remember it with the
        // submitted text. complete() matches it against reply_request_id to decide whether the
        // composer may be cleared.
        request_id = juce::Uuid().toDashedString().toLowerCase().toStdString();
        draft = SubmittedDraft{request_id, composer.getText()};
        shown_version = 0;
    }
    // 15.
    if (action != poll) {
        if (on_refresh_lane)
            set_status("Loading your chats...");
        else if (action == create || action == refine)
            set_status({});
        else if (action == feedback)
            set_status("Updating feedback...");
        else if (review_running)
            set_status("Getting your Pedalboard ready...");
        else
            set_status("Working with your saved Preset Builder request...");
        update();
    }

    // 16: the job.
    lane.addJob([self = juce::Component::SafePointer<PresetBuilderPanel>(this), job_serial, wf = workflow, flag = cancel,
                 start = view, action, argument, version, refine_flag, check = progress_check, first = on_refresh_lane,
                 prompt, request_id]() {
        Outcome out;
        out.serial = job_serial;
        out.action = action;
        out.progress_check = check;
        out.refresh_lane = first;
        out.epoch = start ? start->epoch : 0;
        std::optional<PresetCapabilities> denied;
        // After a failure, the workflow's own record shows whether a request is still saved. If
        // reading that fails too, the view stays absent and the page keeps what it shows.
        auto const local_view = [&] {
            try {
                out.view = wf->inspect(flag);
            } catch (...) {
                out.view.reset();
            }
        };
        // Reads out.view, so local_view() has to run before it. Without a pending request it adds
        // nothing, as there would be nothing to retry.
        auto const pending_suffix = [&](int s) -> juce::String {
            if (!out.view || !out.view->pending) return {};
            return s == 429 ? " Your request is saved." : " You can explicitly retry the same saved request below.";
        };
        // True only when an older page is asked for. Such a failure must not disturb the rows
        // already loaded, so many branches below depend on it.
        bool const cursor = !argument.empty() && action == refresh;
        try {
            PresetBuilderView const empty;
            auto const& shown = start ? *start : empty;
            switch (action) {
                case refresh: {
                    backend::PresetBuilderWorkflow::Progress progress;
                    // Only the first load reports previews. Each is posted to the message thread
                    // with 40 retries, which at 50 ms apiece gives the account about two seconds
                    // to accept it.
                    if (first)
                        progress = [self, job_serial](PresetBuilderView preview) {
                            juce::MessageManager::callAsync([self, job_serial, preview = std::move(preview)]() mutable {
                                if (self != nullptr) self->show_opening_preview(std::move(preview), job_serial, 40);
                            });
                        };
                    out.view = wf->refresh(flag, argument, progress);
                    auto const& page = out.view->page;
                    if (!page.next_cursor.empty()) {
                        auto const requested = cursor_value(argument);
                        auto const next = cursor_value(page.next_cursor);
                        if (!requested || !next) throw CursorFailure();
                        // The next cursor must move forward and come with rows, or "Older" could
                        // ask for the same page forever. Asked with "20", a next of "40" passes,
                        // while "20" or an empty page marks the list as failed.
                        if (page.items.empty() || *next <= *requested) {
                            out.view.reset();
                            out.list_failed = true;
                        }
                    }
                    break;
                }
                case open_chat: out.view = wf->open(shown, argument, flag); break;
                case create:
                case refine: out.view = wf->generate(shown, prompt, action == create, flag, request_id, refine_flag); break;
                case check_progress:
                case poll: out.view = wf->poll(flag); break;
                case retry:
                    // Noted before the call, because a throw from retry would skip anything after
                    // it and the overrides below need to know.
                    out.chat_lifecycle = chat_lifecycle(shown.pending);
                    out.view = wf->retry(shown, flag);
                    break;
                case stop: out.view = wf->stop(shown, flag); break;
                case select: out.view = wf->select(shown, argument, version, flag); break;
                case feedback: out.view = wf->toggle_feedback(shown, argument, version, flag); break;
                case continue_chat:
                case delete_chat:
                    out.chat_lifecycle = true;
                    out.view = wf->change_chat(shown, action == delete_chat, flag);
                    break;
                case try_proposal:
                // Yields a selection and no view, so complete() leaves the shown view in place and
                // passes the selection to the host callback.
                case save_proposal: out.selection = wf->selection(shown, argument, version, flag); break;
                case keep_plan:
                    out.plan_kept = wf->keep_plan(shown, argument, version, flag) != juce::File();
                    out.message = "Proposal kept. Open Kept plans to find it. Use Save on a card to create a playable preset.";
                    break;
                case kept_plans:
                    out.folder = wf->kept_plans_folder(shown, flag);
                    if (out.folder == juce::File()) out.message = "This account has no kept plans.";
                    break;
                case resume_connected: out.view = wf->resume(shown, "connected", flag); break;
                case resume_library: out.view = wf->resume(shown, "libraryOnly", flag); break;
            }
        } catch (backend::PresetPlanningDenied const& e) {
            // Kept aside because local_view() builds a fresh view. These newer capabilities are
            // put into it once it is compared with the start view.
            denied = e.capabilities;
            out.message = e.capabilities.can_plan() ? "Shorten your description and try again."
                          : e.capabilities.lacks_async_generation()
                              ? "This server lacks asynchronous generation. You can still open saved chats."
                              : "Preset Builder is unavailable for this account right now. Refresh chats to try again.";
            local_view();
        } catch (backend::PresetProposalAuthorityFailure const& e) {
            // No local view is read here: the page keeps what it shows and only the message
            // changes.
            out.view.reset();
            out.message = e.code == 0 ? "This proposal couldn't be verified against your current effects and models. "
                                        "Refine it and try again."
                                      : "Couldn't verify this proposal. Refresh chats and try again.";
        } catch (backend::LocallyRaisedHttpFailure const&) {
            // No reply said 404: the saved request is only still open. Point at its progress check.
            local_view();
            out.message = juce::String("Check progress to look for the saved result.") + pending_suffix(404);
        } catch (HttpFailure const& e) {
            int const s = e.status;
            if (s == 401) {
                // A rejected session drops the view and skips the local read. signed_out also
                // shields this message from the overrides below.
                out.view.reset();
                out.message = "Sign in to Orvex Audio again, then refresh your chats.";
                out.signed_out = true;
            } else {
                local_view();
                if (s == 402) {
                    out.message = "Check your account before retrying this Preset Builder request." + pending_suffix(s);
                } else if (s == 403) {
                    out.message = "This account can't use Preset Builder right now. Refresh chats after checking your access.";
                    out.forbidden = true;
                } else if (s == 404 && action == refresh) {
                    out.message = "Preset Builder is unavailable right now. Try Refresh chats again." + pending_suffix(s);
                    // Only a failed older page invalidates the cursor. A failed plain refresh has
                    // none to give up.
                    out.list_failed = cursor;
                } else if (s == 429) {
                    out.message = request_limit_message(e.limit) + pending_suffix(s);
                } else {
                    out.message = "The service returned HTTP " + juce::String(s) +
                                  ". Check progress to look for the saved result." + pending_suffix(s);
                    // These statuses retire the cursor. After, say, a 500 on an older page the
                    // cursor survives and the same page can be asked for again; after a 410 the
                    // list has to be refreshed from the start.
                    out.list_failed = cursor && (s == 400 || s == 404 || s == 409 || s == 410);
                }
            }
        } catch (TransferError const&) {
            // No usable reply came back, so list_failed stays off and "Older" can repeat the same
            // cursor.
            local_view();
            if (action == refresh)
                out.message = cursor ? "Couldn't load older chats. Choose Older to try again."
                                     : "Couldn't load chats. Check your connection and choose Refresh chats.";
            else if ((action == create || action == refine) && !(out.view && out.view->pending))
                out.message = "Couldn't reach Preset Builder. Your description is kept. Try again when you're online.";
            else
                out.message = "This action could not be confirmed. Your saved request and current Pedalboard are kept. "
                              "Refresh or Check progress to recover.";
        } catch (std::exception const&) {
            // A malformed cursor ends here as well. For an older page that retires the cursor; for
            // a plain refresh only the general message appears.
            local_view();
            out.message = "This action could not be confirmed. Your saved request and current Pedalboard are kept. "
                          "Refresh or Check progress to recover.";
            out.list_failed = cursor;
        }

        // 4: overrides.
        if (out.chat_lifecycle && out.message.isNotEmpty() && !out.signed_out && !out.forbidden)
            out.message = out.view && out.view->pending
                              ? "Couldn't confirm this chat action. Choose Retry chat action to check it."
                              : "Couldn't complete this chat action. Refresh your chats and try again.";
        // Whether the toggle was applied is unknown, so the text sends the user to a refresh.
        // complete() sets needs_refresh for the same case, which blocks further feedback.
        if (action == feedback && out.message.isNotEmpty() && !out.signed_out && !out.forbidden)
            out.message = "Couldn't confirm feedback. Refresh chats before changing it again.";
        // Comes last so that it also gives a text to the page that didn't advance. That case threw
        // nothing, and its empty message would otherwise pass for success.
        if (out.list_failed)
            out.message = cursor ? "Couldn't load older chats. Choose Refresh chats to start again."
                                 : "Couldn't load chats. Choose Refresh chats to try again.";

        // 5: against the start view.
        if (cursor && out.message.isNotEmpty()) out.view.reset();
        // If the account or its epoch changed during the job, the result belongs to a different
        // session than the start view and must not be merged with it.
        if (out.view && start && (out.view->account != start->account || out.view->epoch != start->epoch)) out.view.reset();
        if (out.view && start && cursor) {
            // Older rows are added to those already shown, one row per id, the higher revision
            // winning in its old place. With A at 3 and B at 1 shown, a page holding B at 2 and C
            // gives A 3, B 2, C.
            auto items = start->page.items;
            for (auto const& r : out.view->page.items) {
                auto found = std::find_if(items.begin(), items.end(), [&](auto const& i) { return i.id == r.id; });
                if (found == items.end())
                    items.push_back(r);
                else if (found->revision < r.revision)
                    *found = r;
            }
            out.view->page.items = std::move(items);
            if (auto const& c = out.view->conversation)
                for (auto& i : out.view->page.items)
                    if (i.id == c->id && i.revision <= c->revision) i = {c->id, c->title, c->revision};
        } else if (out.view && start && !cursor) {
            if (!(action == refresh && out.message.isEmpty())) {
                if (denied)
                    out.view->capabilities = denied;
                else if (action != refresh && !out.view->capabilities && !out.forbidden)
                    out.view->capabilities = start->capabilities;
            }
            // A view with neither rows nor a cursor takes over the list from the start view. A
            // chat action that succeeded is exempt, so that deleting the last chat can leave the
            // list empty.
            if (out.view->page.items.empty() && out.view->page.next_cursor.empty() &&
                !(out.chat_lifecycle && out.message.isEmpty()))
                out.view->page = start->page;
        }
        // 6.
        if ((action == create || action == check_progress || action == poll || action == retry) && out.message.isEmpty() &&
            out.view && out.view->conversation)
            upsert_first(*out.view);
        // 7.
        juce::MessageManager::callAsync([self, out = std::move(out)]() mutable {
            if (self != nullptr) self->complete(std::move(out));
        });
    });
}

// Applies an outcome on the message thread: flags and deadline first, then the view through the
// account commit, then messages, and the host callbacks at the very end. A refused commit returns
// early, so no selection reaches the host for an account that has changed.
void PresetBuilderPanel::complete(Outcome out) {
    // 1-3.
    if (out.serial != serial) return;
    refresh_lane = review_running = busy = progress_check = mutating = false;
    // The server may or may not have stored the feedback. Feedback, try and save stay blocked
    // until a refresh succeeds and clears this.
    if (out.action == feedback && out.message.isNotEmpty() && !out.signed_out) needs_refresh = true;
    // 4.
    if (out.view && out.view->poll_after_ms != 0 && out.message.isEmpty()) {
        double const now = juce::Time::getMillisecondCounterHiRes();
        // The waiting deadline is fixed by the action that began the wait, and polls don't extend
        // it. A timeout of 120 seconds gives 150 seconds from now; without capabilities it is 270.
        if (out.action != poll)
            give_up_at = now + 1000.0 * (out.view->capabilities ? out.view->capabilities->timeout_seconds + 30.0 : 270.0);
        // After a stop request at most five more seconds are allowed. Taking the minimum means
        // later polls can't push the deadline out again.
        if (out.view->stop_requested) give_up_at = std::min(give_up_at, now + 5000.0);
    } else {
        give_up_at = 0;
    }
    // 5.
    if (out.list_failed && view) view->page.next_cursor.clear();
    // 6.
    if (out.view) {
        auto& next = *out.view;
        // The first load has no start view, so the job couldn't restore a list. If it failed after
        // a preview was shown, the preview's rows are kept here.
        if (out.refresh_lane && out.message.isNotEmpty() && view && next.epoch == view->epoch &&
            next.account == view->account && next.page.items.empty() && next.page.next_cursor.empty())
            next.page = view->page;
        if (out.action == refresh && out.message.isEmpty()) needs_refresh = false;
        // Keeps a user who is composing a new chat there, rather than jumping to the conversation
        // in the result. A pending request ends this, and for actions other than refresh so does
        // success.
        bool const stay_new = new_chat && view &&
                              (out.action == refresh ? !next.pending : !next.pending && out.message.isNotEmpty());
        // Empty in a new chat, so opening any conversation from there counts as a switch.
        std::string const previous = !new_chat && view && view->conversation ? view->conversation->id : std::string{};
        bool switched = false, drop_draft = false, had_text = false;
        // Moving to another chat discards unsent text, which was written for the previous one.
        // had_text remembers that so the status can say so.
        if ((out.action == open_chat || out.chat_lifecycle) && next.conversation && next.conversation->id != previous) {
            switched = drop_draft = true;
            had_text = composer.getText().isNotEmpty();
        } else if (out.chat_lifecycle && out.message.isEmpty() && !next.conversation) {
            drop_draft = true;
            had_text = composer.getText().isNotEmpty();
        }
        // These have to be worked out before the commit, which moves next into the page's view.
        // The text is cleared only if it still equals what was sent, so anything typed since then
        // survives.
        bool const answered = draft && draft->request_id == next.reply_request_id;
        bool const same_text = answered && composer.getText() == draft->text;
        // The view changes only inside the callback, which the account runs for the matching
        // epoch. Having no account counts as a refusal, and the page is then invalidated instead
        // of showing data from another session.
        bool const committed = account && account->try_commit_prepared(next.epoch, [&] {
            view = std::move(next);
            return true;
        });
        if (!committed) {
            invalidate_account();
            set_status("Couldn't verify this account. Choose Refresh chats to try again.");
            return;
        }
        if (drop_draft || answered) draft.reset();
        if (had_text || same_text) composer.setText({}, false);
        if (!stay_new) new_chat = !view->conversation.has_value();
        if (switched || new_chat) shown_version = 0;
        update_history_selection();
        if (out.message.isEmpty())
            set_status(view->status + (had_text ? " The previous unsent description was cleared." : ""));
    }
    // 7.
    if (out.message.isNotEmpty()) set_status(out.message);
    // 8.
    if (out.plan_kept || out.action == kept_plans) {
        bool opened_ok = false;
        // The folder is opened inside the commit, so a change of account since the request keeps
        // the earlier account's folder from opening.
        bool const committed = account && account->try_commit_prepared(out.epoch, [&] {
            if (out.plan_kept && view) view->has_plans = true;
            if (out.folder != juce::File()) opened_ok = open_file ? open_file(out.folder) : out.folder.startAsProcess();
            return true;
        });
        if (!committed) {
            invalidate_account();
            set_status("Refresh chats to see kept plans for the current account.");
            return;
        }
        if (out.folder != juce::File())
            set_status(opened_ok ? "Kept plans opened. Playable boards are in My Presets." : "Couldn't open Kept plans. Try again.");
    }
    // 9-13.
    if (out.forbidden && view) view->capabilities = PresetCapabilities{};
    update();
    // A value of 0 means the link hasn't been checked for this view. refresh_tone_link does its
    // own test of whether the chat waits for it.
    if (!out.signed_out && out.message.isEmpty() && view && view->tone_link == 0) refresh_tone_link();
    if (out.selection) {
        if (out.action == try_proposal && on_try) on_try(*out.selection);
        if (out.action == save_proposal && on_save) on_save(*out.selection);
    }
    if (out.signed_out && on_session_rejected) on_session_rejected();
}

// Stops waiting on this side only; it sends nothing. Setting the flag lets the job end early, and
// raising the serial discards its result even if it finishes anyway.
void PresetBuilderPanel::cancel_waiting() {
    cancel->store(true, std::memory_order_release);
    ++serial;
    // Forgetting the draft means a result retrieved later won't match it, so the text in the
    // composer stays.
    draft.reset();
    refresh_lane = busy = false;
    if (mutating) {
        mutating = false;
        if (!view || !view->pending) needs_refresh = true;
    }
    // Read before it is reset, because the choice of status text below depends on it.
    bool const was_review = review_running;
    review_running = false;
    give_up_at = 0;
    stopTimer();
    if (was_review)
        set_status("Review canceled. Your Pedalboard is kept.");
    else if (!view || !view->pending)
        set_status("Stopped waiting. Refresh chats to recover any saved request.");
    else if (chat_lifecycle(view->pending))
        set_status("Stopped waiting. The same chat action can still be retried.");
    else
        set_status("Stopped waiting. Check progress retrieves the saved request without generating again.");
    update();
}

bool PresetBuilderPanel::waiting_for_tone_link() const {
    return !new_chat && view && !view->pending && view->conversation && view->conversation->pending_action &&
           view->conversation->pending_action->type == "toneAuthenticationRequired";
}

void PresetBuilderPanel::refresh_tone_link() {
    // tone_cancel doubles as the "check in flight" mark, so there is at most one at a time.
    if (!standalone || !workflow || !isVisible() || busy || needs_refresh || tone_cancel || !waiting_for_tone_link()) return;
    auto& lane = link_lane_pool();
    if (lane.getNumJobs() >= kLaneLimit) {
        // The states are 0 for not checked, 1 for couldn't check, 2 for not linked and 3 for
        // linked. A full lane counts as a failed check.
        view->tone_link = 1;
        set_status("Couldn't check your TONE3000 link. Try again or use your library.");
        update();
        return;
    }
    view->tone_link = 0;
    tone_cancel = std::make_shared<std::atomic<bool>>(false);
    update();
    lane.addJob([self = juce::Component::SafePointer<PresetBuilderPanel>(this), wf = workflow, flag = tone_cancel,
                 key = view->account, epoch = view->epoch, at = serial] {
        int state = 1;
        bool rejected = false;
        try {
            state = wf->tone_link_status(key, epoch, flag);
        } catch (HttpFailure const& e) {
            rejected = e.status == 401;
            state = 1;
        } catch (...) {
            state = 1;
        }
        juce::MessageManager::callAsync([self, flag, at, epoch, state, rejected] {
            // The pointer test must stay first, since the page may be gone. The rest drops a
            // result that was canceled, overtaken by a newer request, or no longer needed by the
            // shown chat.
            if (self == nullptr || flag->load(std::memory_order_acquire) || self->serial != at ||
                !self->waiting_for_tone_link())
                return;
            auto& page = *self;
            page.tone_cancel.reset();
            // A 401 is accepted as a sign-out only if the account confirms the epoch right after
            // the one checked: for a check begun at 7 it is asked about 8. Otherwise the normal
            // commit below decides.
            if (rejected && page.account && page.account->try_confirm_signed_out_epoch(epoch + 1)) {
                page.view->tone_link = 1;
                if (page.on_session_rejected) {
                    page.on_session_rejected();
                } else {
                    page.set_status("Sign in to Orvex Audio to check your TONE3000 link.");
                    page.update();
                }
                return;
            }
            bool const committed = page.account && page.account->try_commit_prepared(epoch, [&] {
                page.view->tone_link = state;
                return true;
            });
            if (!committed) {
                page.invalidate_account();
                page.set_status("Couldn't verify this account. Refresh chats to check your TONE3000 link.");
                return;
            }
            page.set_status(state == 3   ? "TONE3000 linked. Continue when ready."
                            : state == 2 ? "Connect TONE3000 or use your library."
                                         : "Couldn't check your TONE3000 link. Try again or use your library.");
            page.update();
        });
    });
}

// Shows an early view while the first load runs. The account answers 0 for committed and 2 for a
// view that no longer fits; any other answer is tried again after 50 ms until the retries run out.
void PresetBuilderPanel::show_opening_preview(View preview, std::uint64_t for_serial, std::uint32_t retries) {
    // refresh_lane goes off once the load completes, is overtaken or is canceled, so a late
    // preview can't overwrite the final view.
    if (for_serial != serial || !refresh_lane) return;
    // A newer preview takes a new number, which voids the delayed retry of an older one.
    auto const mine = ++preview_serial;
    // Text typed into a new chat keeps the page there, unless the preview shows a pending request.
    bool const keep_new = new_chat && composer.getText().isNotEmpty() && !preview.pending;
    int const result = account ? account->try_commit_prepared_with_status(preview.epoch, [&] {
        // Copied rather than moved, as the preview is needed again if this attempt has to be
        // repeated.
        view = preview;
        return true;
    })
                               : 2;
    if (result == 0) {
        new_chat = !view->conversation || keep_new;
        update_history_selection();
        set_status(view->status);
        update();
    } else if (result == 2) {
        invalidate_account();
    } else if (retries > 0) {
        juce::Timer::callAfterDelay(50, [self = juce::Component::SafePointer<PresetBuilderPanel>(this),
                                         preview = std::move(preview), for_serial, retries, mine]() mutable {
            if (self != nullptr && self->preview_serial == mine)
                self->show_opening_preview(std::move(preview), for_serial, retries - 1);
        });
    }
}

}  // namespace orvex::plugin
