// Direct add: from the Add-effect picker to a TONE3000 model on the board, through the
// tone actions 12 (begin a pick), 13 (the callback) and 14 (download a variant) of the
// in-process tone executor.
#include "app/tone3000/tone3000_panel.hpp"
#include "app/juce/module_pools.hpp"

#include <chrono>
#include <map>
#include <thread>

#include "app/backend/auth.hpp"
#include "app/library/model_images.hpp"
#include "app/library/model_presentation.hpp"
#include "app/shell/desktop_theme.hpp"
#include "catalog/asset_catalog.hpp"

namespace orvex::plugin {
namespace {
// Runs a TONE3000 search inside the panel as a chain of short background jobs. A button or
// open_discovery calls run_direct, whose job posts its reply to the message thread, where
// apply_direct picks the next step: the sign-in picker, the variant list, a download, the account
// sign-in or a message. The picker's answer starts the next run, and so does a variant marked as
// preferred. The waiting flag admits one step at a time, and the generation number makes late
// replies drop out. Visibility and layout are derived from the state flags in update_direct, so
// code that changes a flag calls it afterwards.
constexpr juce::uint32 direct_accent = 0xff6976f5;

// Tone requests, thumbnails and the artwork watch have separate pools because a watch can sleep
// through 520 intervals; in a shared pool it would hold up downloads and sign-ins.
juce::ThreadPool& direct_pool() {
    static orvex::ModulePool pool(2);
    return pool.get();
}
// The variant previews' and the artwork watch's pools.
juce::ThreadPool& preview_pool() {
    static orvex::ModulePool pool(2);
    return pool.get();
}
juce::ThreadPool& artwork_pool() {
    static orvex::ModulePool pool(2);
    return pool.get();
}
// Counts image keys, not pictures: one entry holds both the cover and the avatar of a variant.
constexpr std::size_t preview_cache_limit = 64;

// Wipes a request's tone value (a callback address carries the authorization code) on every
// way out of the job.
struct WipedTone {
    // Holds a reference, so it must be declared after the request it wipes; destruction in reverse
    // order then clears the tone while the request still exists.
    hosted_commerce::Request& request;
    ~WipedTone() { backend::clear_secret(request.tone); }
};

// Clamped to what is left: asking for 57 from an area 40 high gives 40 and leaves the area empty,
// so later rows get zero height.
juce::Rectangle<int> take_top(juce::Rectangle<int>& area, int size) {
    return area.removeFromTop(std::min(size, area.getHeight()));
}
// The 3 pixel margin shrinks for tiny areas: a width of 4 loses 2 on both sides and ends at 0
// instead of going negative.
juce::Rectangle<int> inset(juce::Rectangle<int> r) {
    return r.reduced(std::min(3, r.getWidth() / 2), std::min(3, r.getHeight() / 2));
}

// The public address of a variant's picture: the standalone application's stored reference,
// or (over the companion link) the public address itself; empty for anything else.
std::string image_address(const std::string& value) {
    if (value.empty()) return {};
    if (!backend::public_model_image_reference(value).empty()) return value;
    return backend::public_model_image_for_reference(value);
}

// The installed effect a download reply names, after the library confirmed it.
std::optional<LibraryEffect> verified_download(const LocalEffectLibrary& library, const hosted_commerce::ModelDownload& d) {
    // Nothing is read from this call or from resolve below; what they contribute is an exception,
    // which the catch in run_direct turns into outcome_failed.
    library.verify_effect(d.renderer);
    appliance::ContentAddressedAssetCatalog assets(library.assets_root());
    (void)assets.resolve(d.asset);
    for (const LibraryEffect& e : library.entries()) {
        // The id alone isn't enough: slot, hash, kind and size must match the reply too, so an
        // entry whose id matches but whose content differs is passed over. Entries without an
        // asset are skipped before the pointer is used.
        if (e.id == d.renderer && e.asset && e.asset->slot == d.asset.slot && e.asset->sha256 == d.asset.sha256 &&
            e.asset->kind == d.asset.kind && e.asset->size_bytes == d.asset.size_bytes) {
            return e;
        }
    }
    return std::nullopt;
}
}  // namespace

// Sets up the controls once and adds them hidden; update_direct later decides which of them show.
// The click handlers store their choice in flags before calling run_direct, because the replies
// that read those flags arrive much later.
void Tone3000Panel::wire_direct() {
    const auto button = [this](juce::TextButton& b, const char* id, const char* text, bool accented,
                               std::function<void()> click) {
        b.setComponentID(id);
        b.setButtonText(text);
        b.setTitle(text);
        if (accented) b.setColour(juce::TextButton::buttonColourId, juce::Colour(direct_accent));
        b.onClick = std::move(click);
        addChildComponent(b);
    };
    // Reads ir at click time, since open_discovery can switch between cabinets and NAM models
    // after the buttons were wired.
    const auto platform = [this] { return std::string(ir ? "ir" : "nam"); };
    // A fresh browse goes back to the embedded picker and clears service_start_tried, which allows
    // one more attempt to start the effects service. The secure sign-in button leaves that flag
    // alone, so after an earlier start attempt its run polls.
    button(discover_button, "tone3000-discover", "Browse TONE3000", true, [this, platform] {
        use_native_session = false;
        service_start_tried = false;
        run_direct(hosted_commerce::tone_begin, platform());
    });
    button(secure_sign_in_button, "tone3000-secure-sign-in", "Open secure sign-in", false, [this, platform] {
        use_native_session = true;
        run_direct(hosted_commerce::tone_begin, platform());
    });
    button(download_button, "tone3000-download-add", "Download and add", true, [this] {
        if (!variants.selected.empty() && !waiting) run_direct(hosted_commerce::tone_download, variants.selected);
    });
    // Two routes share this button: over the companion link the typed email and password are sent
    // from here, while in the standalone application the account page takes over. The pending flag
    // is set before on_account so that whatever the callback triggers already sees it.
    button(host_sign_in_button, "tone3000-host-sign-in", "Sign in to Orvex Audio", true, [this] {
        if (client) {
            sign_in_host();
            return;
        }
        if (direct && standalone && isVisible() && host_sign_in_button.isVisible() && host_sign_in_button.isEnabled() &&
            on_account) {
            sign_in_action_pending = true;
            on_account();
        }
    });
    const auto editor = [this](juce::TextEditor& e, const char* id, const char* text, int limit) {
        e.setComponentID(id);
        e.setTitle(text);
        e.setTextToShowWhenEmpty(text, juce::Colour(0xffa9a3cc));
        e.setFont(DesktopTheme::font(15.0f, false));
        e.setMultiLine(false);
        e.setInputRestrictions(limit);
        addChildComponent(e);
    };
    editor(email_editor, "tone3000-orvex-email", "Orvex Audio email", 320);
    editor(password_editor, "tone3000-orvex-password", "Orvex Audio password", 1024);
    password_editor.setPasswordCharacter(static_cast<juce::juce_wchar>(0x2022));
    password_editor.onReturnKey = [this] { sign_in_host(); };
    variants_label.setFont(DesktopTheme::font(17.0f, true));
    variants_label.setJustificationType(juce::Justification::topLeft);
    variants_label.setMinimumHorizontalScale(1.0f);
    addChildComponent(variants_label);
    variants.setComponentID("tone3000-variants");
    // A new selection forgets the finished download, which turns the button text back to "Download
    // and add". The status text is rewritten only after some variant was refused, so other
    // messages survive a mere change of row.
    variants.on_selection_changed = [this] {
        downloaded.reset();
        if (variants_shown && !waiting && !unusable_variants.empty()) {
            status_label.setText(unusable_variants.count(variants.selected) != 0
                                     ? "Veltrix Native cannot use this NAM format. Choose another variant."
                                     : "Choose a variant to add to your Pedalboard.",
                                 juce::dontSendNotification);
        }
        update_direct();
    };
    // Goes by the button's enabled state, so activating a row obeys the same conditions as a
    // click: not waiting, something selected and not known to be unusable.
    variants.on_activate = [this] {
        if (download_button.isEnabled()) download_button.onClick();
    };
    variants.on_cancel = [this] { back_button.onClick(); };
    // Starting a running timer restarts its count, so during a burst of row changes the tick is
    // pushed back until the rows have been still for 80 ms.
    variants.on_rows_changed = [this] {
        if (variants_shown && !preview_sources.empty()) startTimer(2, 80);
    };
    variants.thumbnail = [this](const std::string& key) { return variant_preview(key); };
    addChildComponent(variants);
}

// The scope must be built before next is moved into library. When both a client and a scope exist,
// run_direct uses the client.
void Tone3000Panel::enable_direct_add(LocalEffectLibrary next, std::shared_ptr<hosted_commerce::Client> session) {
    if (account && !tone_scope) tone_scope = std::make_shared<hosted_commerce::detail::ToneScope>(account, next);
    library = std::move(next);
    client = std::move(session);
}

// The first entry shuts down the panel's other mode through stop(true); later entries skip that
// and just reset the previous search. ir has to be set before run_direct, because build_variants
// and the error texts read it when replies come in.
void Tone3000Panel::open_discovery(bool next_ir) {
    sign_in_action_pending = false;
    if (!direct) {
        stop(true);
        direct = true;
    }
    setDescription("Find a NAM model or cabinet impulse response in TONE3000, then add it to your Pedalboard. New "
                   "models download automatically when you add them.");
    stop_direct(true);
    ir = next_ir;
    service_start_tried = false;
    title_label.setText(ir ? "Discover cabinet IRs" : "Discover NAM models", juce::dontSendNotification);
    update_direct();
    run_direct(hosted_commerce::tone_begin, ir ? "ir" : "nam");
}

// Starts one step on the background pool. It silently does nothing while another step is waiting,
// so callers that chain steps must clear waiting first. The value goes into a shared SecretText
// ahead of the guards, since it may be a callback address with an authorization code; sharing
// keeps one copy however often the job object is copied.
void Tone3000Panel::run_direct(std::int32_t action, std::string value) {
    auto const secret = std::make_shared<const backend::SecretText>(backend::SecretText::take(value));
    if (waiting || !native_sign_in || !library || (!client && !tone_scope)) return;
    if (action == hosted_commerce::tone_download && unusable_variants.count(secret->str()) != 0) return;
    // The count includes running jobs as well as queued ones, so superseded jobs that haven't
    // finished still use up places. The test comes before any state changes, which leaves the
    // current list intact when the step is refused.
    if (direct_pool().getNumJobs() >= 8) {
        status_label.setText("TONE3000 is busy. Try again in a moment.", juce::dontSendNotification);
        return;
    }
    // A new search discards the results of the last one, including the refused variants, which are
    // remembered for a single search.
    if (action == hosted_commerce::tone_begin) {
        stop_variant_previews();
        unusable_variants.clear();
        variants_shown = false;
        downloaded.reset();
        offer_native = false;
        variants.set_choices({}, {});
    }
    waiting = true;
    host_sign_in_shown = false;
    // The job gets its own flag and number. If a job started as generation 5 answers after the
    // counter has moved to 6, its reply is ignored, even if it ran to the end.
    cancel = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t job_generation = ++generation;
    status_label.setText(action == hosted_commerce::tone_download   ? "Getting your model ready..."
                         : action == hosted_commerce::tone_callback ? "Opening the selected tone..."
                                                                    : "Opening TONE3000...",
                         juce::dontSendNotification);
    update_direct();
    // Everything the job needs is captured by value, so it doesn't read the panel from the worker
    // thread; page is merely carried along and first tested on the message thread.
    direct_pool().addJob([page = juce::Component::SafePointer<Tone3000Panel>(this), action, secret, flag = cancel,
                          job_generation, scope = tone_scope, link = client, copy = *library, send = request_function,
                          poll = service_start_tried, interval = poll_interval_ms, owner = account] {
        hosted_commerce::Reply reply;
        std::optional<LibraryEffect> installed;
        // In process, a signed-out answer for a sign-in that was current when the action
        // began and that the account no longer holds is the backend's 401 (a sign-out or a
        // new sign-in on the account page meanwhile makes this result stale by generation).
        bool rejected = false;
        try {
            hosted_commerce::Request request;
            WipedTone const wiped{request};
            request.action = static_cast<hosted_commerce::Action>(action);
            request.tone = secret->str();
            if (link) {
                const auto ask = [&] { return send ? send(request, flag) : link->request_effects(request, flag); };
                // One request plus at most 20 repeats. poll is true when connect_service ran
                // earlier in this search; without it an unreachable service is reported at once,
                // which is what makes apply_direct ask for the start. Cancellation is tested on
                // both sides of the sleep so that a stopped search sends no further request.
                reply = ask();
                // The effects service was just asked to start: wait for it to answer.
                for (int tries = 0; poll && action == hosted_commerce::tone_begin && tries < 20 &&
                                    !backend::cancelled(flag) && reply.outcome == hosted_commerce::outcome_unreachable;
                     ++tries) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
                    if (backend::cancelled(flag)) break;
                    reply = ask();
                }
            } else {
                const std::optional<backend::AccountScope> before = owner ? owner->current_scope() : std::nullopt;
                reply = scope->execute(request, flag);
                // before is empty when there is no owner, so the short-circuit keeps a null owner
                // from being dereferenced.
                rejected = before && reply.outcome == hosted_commerce::outcome_signed_out && !owner->current_scope();
            }
            if (reply.modelDownload && !backend::cancelled(flag)) {
                // Checked on the worker because it goes through the library. A reply that names an
                // effect the library doesn't hold is thrown into the same catch as a failed
                // request, so the page shows a download failure rather than adding something
                // unverified.
                installed = verified_download(copy, *reply.modelDownload);
                if (!installed) throw std::runtime_error("download not in the library");
            }
        } catch (...) {
            reply = {};
            reply.outcome = hosted_commerce::outcome_failed;
            installed.reset();
        }
        juce::MessageManager::callAsync([page, action, reply = std::move(reply), installed = std::move(installed),
                                         job_generation, rejected] {
            // Tested here and not in the job: the panel lives on the message thread and may be
            // deleted, or move on to another step, while this call is queued.
            if (page != nullptr && page->generation == job_generation) {
                page->apply_direct(action, reply, installed, rejected);
            }
        });
    });
}

// Chooses the next step from the action and the outcome, from specific to general. waiting is
// cleared first because the steps reached from here go through run_direct, which refuses to start
// while it is set.
void Tone3000Panel::apply_direct(std::int32_t action, const hosted_commerce::Reply& reply,
                                 std::optional<LibraryEffect> installed, bool rejected) {
    waiting = false;
    // The account page shows the rejected sign-in first (which resets this page through the
    // editor); the page then offers the sign-in.
    if (rejected && on_session_rejected) on_session_rejected();
    if (action == hosted_commerce::tone_begin && reply.toneLaunch) {
        start_picker(*reply.toneLaunch);
        return;
    }
    if (action == hosted_commerce::tone_begin && reply.outcome == hosted_commerce::outcome_unreachable) {
        // The first unreachable answer over the link asks the service to start and searches again.
        // If that second run also ends unreachable, service_start_tried is set and the message
        // below appears. Without a client there is nothing to start, so the message comes straight
        // away.
        if (client && !service_start_tried) {
            connect_service();
            return;
        }
        status_label.setText(
            "The account service didn't respond. Try again and check that your app and plugin are on the same version.",
            juce::dontSendNotification);
        update_direct();
        return;
    }
    if (reply.outcome == hosted_commerce::outcome_signed_out || reply.outcome == 8) {
        // Must come before the next line, since stop_direct(true) clears host_sign_in_shown along
        // with the rest of the search.
        stop_direct(true);
        host_sign_in_shown = true;
        status_label.setText(reply.outcome == 8 ? "A different Orvex Audio account is already connected on this Mac. "
                                                  "Use that account or sign out in Veltrix Native."
                                                : "Sign in once to save your selected models to your Orvex Audio account.",
                             juce::dontSendNotification);
        update_direct();
        return;
    }
    if (action == hosted_commerce::tone_download && installed) {
        // Set before the callback so that, if the effect can't be placed now, the button reads
        // "Add to Pedalboard". Pressing it runs the download action again for the same variant and
        // comes back here. When the callback returns true the panel is left untouched.
        downloaded = installed;
        if (reply.modelDownload && !reply.modelDownload->artworkPending.empty()) {
            observe_discover_artwork(*installed, reply.modelDownload->artworkPending);
        }
        if (on_add_to_board && on_add_to_board(*installed)) return;
        status_label.setText("Model downloaded. Open Add effect from your chosen Pedalboard position to find it.",
                             juce::dontSendNotification);
        update_direct();
        return;
    }
    if (action == hosted_commerce::tone_callback && !reply.toneVariants.empty()) {
        build_variants(reply);
        return;
    }
    juce::String text;
    if (reply.outcome == hosted_commerce::outcome_lost) {
        text = "TONE3000 could not confirm the selection. Check your model library or start a new search.";
    } else if (reply.outcome == hosted_commerce::outcome_unusable) {
        // The list is disabled while a step waits, so the selection is still the variant that was
        // requested. Remembering it disables the download button for that row and makes run_direct
        // refuse it.
        if (!variants.selected.empty()) unusable_variants.insert(variants.selected);
        text = "Veltrix Native cannot use this NAM format. Choose another variant.";
    } else if (reply.outcome == hosted_commerce::outcome_stale) {
        text = variants_shown ? "Couldn't access this model. Try again, or go back to reconnect to TONE3000."
                              : "TONE3000 access expired. Browse again to reconnect.";
    } else if (action == hosted_commerce::tone_callback) {
        // A callback that finished without variants gets the neutral search text instead of an
        // error.
        text = reply.outcome == hosted_commerce::outcome_done ? "Search TONE3000 when you're ready."
               : ir ? "Couldn't use that selection. Browse again to choose a cabinet IR."
                    : "Couldn't use that selection. Browse again to choose a NAM model.";
    } else if (action == hosted_commerce::tone_begin) {
        text = "Couldn't open TONE3000. Try again in a moment.";
    } else {
        text = "Couldn't download this model. Try again or choose another variant.";
    }
    status_label.setText(text, juce::dontSendNotification);
    update_direct();
}

// Fills the list in two passes, because a row can't be known to be a duplicate until the name and
// detail pairs have all been counted. A preferred or sole variant is downloaded without waiting
// for a click.
void Tone3000Panel::build_variants(const hosted_commerce::Reply& reply) {
    std::vector<ModelChoiceList::Choice> rows;
    std::map<std::pair<std::string, std::string>, int> pairs;
    std::string candidate;
    for (const hosted_commerce::ToneVariant& v : reply.toneVariants) {
        ModelChoiceList::Choice c;
        c.key = v.id;
        c.name = juce::String::fromUTF8(v.name.c_str());
        c.detail = juce::String::fromUTF8(v.detail.c_str());
        c.pack_default = v.preferred;
        c.ir = ir;
        c.tone3000 = true;
        ++pairs[{v.name, v.detail}];
        if (!v.image.empty() || !v.avatar.empty()) {
            PreviewSource source;
            // The key contains the picture values themselves, so a variant whose picture changed
            // gets a new cache entry, while the same pictures in a later search are found again.
            source.image_key = v.id + ":" + v.image + ":" + v.avatar;
            source.cover_url = image_address(v.image);
            source.avatar_url = image_address(v.avatar);
            preview_sources[v.id] = std::move(source);
        }
        // With several preferred variants the last one wins; with a single variant it is taken
        // whether preferred or not.
        if (v.preferred || reply.toneVariants.size() == 1) candidate = v.id;
        rows.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& v = reply.toneVariants[i];
        // rows and toneVariants share the index because the first pass adds one row per variant.
        // If variants 1 and 3 are both "Clean" with detail "A", they become "Variant 1 / A" and
        // "Variant 3 / A", and variant 2 keeps its own detail.
        if (pairs[{v.name, v.detail}] < 2) continue;
        juce::String detail = "Variant " + juce::String(static_cast<int>(i + 1));
        if (rows[i].detail.isNotEmpty()) detail << " / " << rows[i].detail;
        rows[i].detail = detail;
    }
    variants_shown = true;
    variants_label.setText(juce::String::fromUTF8(reply.toneName.c_str()), juce::dontSendNotification);
    variants.set_choices(std::move(rows), candidate);
    // The list is already filled and marked as shown, so if this download fails the user can
    // choose another row from it.
    if (!candidate.empty()) {
        run_direct(hosted_commerce::tone_download, candidate);
        return;
    }
    status_label.setText("Choose a variant to add to your Pedalboard.", juce::dontSendNotification);
    update_direct();
    variants.focus_search();
    if (!preview_sources.empty()) startTimer(2, 80);
}

// Shows the sign-in, either embedded or in the native window, and waits for a single answer. It
// keeps the generation of the run that led here, so anything that advances the counter also makes
// the picker's answer stale.
void Tone3000Panel::start_picker(backend::ToneLaunch launch) {
    if (launch.browser_partition != browser_partition) {
        preview_cache.clear();
        browser_partition = launch.browser_partition;
    }
    juce::Component::SafePointer<Tone3000Panel> page(this);
    auto settled = std::make_shared<std::atomic<bool>>(false);
    // apply_direct has just cleared this; it is set again because the step now waits for the user.
    // Timer 1 bounds that wait and is stopped when the answer is handled.
    waiting = true;
    startTimer(1, wait_time_ms);
    const std::uint64_t started = generation;
    ToneNativeReplyFunction reply = [page, settled, started](ToneNativeReply r) {
        // Copies of this function share one settled flag, so the first answer counts and later
        // ones are wiped, even when two arrive from different threads.
        if (settled->exchange(true)) {
            backend::clear_secret(r.callback_url);
            return;
        }
        // Deferred to the message loop so that picker.reset() doesn't destroy the picker while it
        // is still inside its own call to reply.
        juce::MessageManager::callAsync([page, started, r = std::move(r)]() mutable {
            if (page == nullptr || page->generation != started) {
                backend::clear_secret(r.callback_url);
                return;
            }
            Tone3000Panel& p = *page;
            p.stopTimer(1);
            p.picker.reset();
            p.native_cancel = nullptr;
            p.waiting = false;
            if (r.kind == ToneNativeReply::callback) {
                p.run_direct(hosted_commerce::tone_callback, std::move(r.callback_url));
            } else {
                // The native window is offered when the embedded picker failed. It isn't offered
                // after a deliberate cancel, nor when the native session was what just failed.
                p.offer_native = !p.use_native_session && r.kind != ToneNativeReply::cancelled;
                p.status_label.setText(p.offer_native ? "This sign-in needs the macOS authentication window."
                                       : r.kind == ToneNativeReply::cancelled
                                           ? "Search TONE3000 when you're ready."
                                           : "Couldn't open TONE3000. Try again in a moment.",
                                       juce::dontSendNotification);
                p.update_direct();
            }
            backend::clear_secret(r.callback_url);
        });
    };
    if (use_native_session) {
        void* parent = getPeer() != nullptr ? getPeer()->getNativeHandle() : nullptr;
        bool ok = false;
        try {
            if (native_launcher) {
                native_cancel = native_launcher(launch, parent, reply);
                ok = true;
            }
        } catch (...) {
        }
        // Reached when there is no launcher or it threw. Going through reply gives the same
        // cleanup as a real answer, and if the launcher had already answered before throwing,
        // settled drops this one.
        if (!ok) reply(ToneNativeReply{ToneNativeReply::failed, {}});
        update_direct();
    } else {
        std::unique_ptr<juce::Component> made;
        try {
            if (picker_factory) made = picker_factory(launch, reply);
        } catch (...) {
            made.reset();
        }
        picker = std::move(made);
        if (!picker) {
            reply(ToneNativeReply{ToneNativeReply::could_not_start, {}});
        } else {
            addAndMakeVisible(*picker);
            status_label.setText({}, juce::dontSendNotification);
        }
        update_direct();
    }
    // launch is this function's own copy, wiped once the launcher or factory has returned. Neither
    // may keep a reference to it; what they need later they must copy.
    backend::clear_secret(launch.url);
    backend::clear_secret(launch.request.state);
}

// Without clear, the picker, the wait and the typed password go, but the variant list and the
// email stay. With clear, the page returns to the start of a search.
void Tone3000Panel::stop_direct(bool clear) {
    picker.reset();
    end_wait();
    password_editor.clear();
    if (clear) {
        stop_variant_previews();
        email_editor.clear();
        unusable_variants.clear();
        downloaded.reset();
        variants_shown = host_sign_in_shown = use_native_session = offer_native = false;
        variants.set_choices({}, {});
    }
    update_direct();
}

// Recomputes visibility, enabled state and texts from the flags and then lays out again, because
// resize_direct places controls according to the same flags. The loop first hides the controls
// that direct mode doesn't use.
void Tone3000Panel::update_direct() {
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &intro_label, &privacy_label, &steps_label, &account_button, &check_button, &link_button, &browse_button,
             &import_button, &library_button}) {
        c->setVisible(false);
    }
    discover_button.setVisible(!waiting && picker == nullptr && !host_sign_in_shown && !variants_shown);
    discover_button.setEnabled(true);
    secure_sign_in_button.setVisible(offer_native && !waiting);
    host_sign_in_button.setVisible(host_sign_in_shown);
    host_sign_in_button.setEnabled(!waiting);
    for (juce::TextEditor* e : {&email_editor, static_cast<juce::TextEditor*>(&password_editor)}) {
        // The fields appear over the companion link only; in the standalone application the button
        // leads to the account page instead.
        e->setVisible(host_sign_in_shown && client != nullptr);
        e->setEnabled(!waiting);
    }
    variants_label.setVisible(variants_shown);
    variants.setVisible(variants_shown);
    variants.setEnabled(!waiting);
    download_button.setVisible(variants_shown);
    download_button.setEnabled(!waiting && !variants.selected.empty() && unusable_variants.count(variants.selected) == 0);
    const juce::String download_text = downloaded ? "Add to Pedalboard" : "Download and add";
    download_button.setButtonText(download_text);
    download_button.setTitle(download_text);
    stop_button.setVisible(waiting && picker == nullptr);
    stop_button.setEnabled(waiting);
    resize_direct();
    repaint();
}

// At 600 by 400 the content is 564 by 376. The back button takes the right 100 of the 46 high
// header, leaving 464: a band of 154, a gap of 14 and a title 296 wide from x 186. The body is
// then 564 by 330 from y 58. The min and max calls keep sizes from going negative in a tiny panel.
void Tone3000Panel::resize_direct() {
    const int x0 = 18, y0 = 12;
    const int c = std::max(0, getWidth() - 36), f = std::max(0, getHeight() - 24);
    const int h = std::min(f, 46);
    const int d = std::min(c, 100), r = c - d;
    back_button.setBounds(inset({x0 + r, y0, d, h}));
    const int l = std::min(r / 3, 160);
    header_band = juce::Rectangle<int>(x0, y0, l, h).toFloat();
    const int title_x = l + std::min(r - l, 14);
    title_label.setBounds(x0 + title_x, y0, std::max(0, r - title_x), h);
    juce::Rectangle<int> body(x0, y0 + h, c, f - h);
    if (picker != nullptr) {
        picker->setBounds(body);
        status_label.setBounds({});
        return;
    }
    if (variants_shown) {
        auto row = body.removeFromBottom(std::min(body.getHeight(), 46));
        const int k = std::min(c, 168);
        download_button.setBounds(inset(row.removeFromRight(k)));
        // Space for the stop button is taken only while waiting; otherwise the status text gets
        // it.
        if (waiting) stop_button.setBounds(inset(row.removeFromRight(std::min(c - k, 110))));
        status_label.setBounds(inset(row));
        variants_label.setBounds(take_top(body, 34));
        variants.setBounds(body);
        return;
    }
    const int k = std::min(c, 520), m = std::min(body.getHeight(), 205);
    // Centres a column of at most 520 by 205. In a body of 564 by 330 at (18, 58) it starts at
    // (40, 120).
    juce::Rectangle<int> column(body.getX() + (c - k) / 2, body.getY() + (body.getHeight() - m) / 2, k, m);
    status_label.setBounds(take_top(column, 57));
    if (host_sign_in_shown && client) {
        for (juce::TextEditor* e : {&email_editor, static_cast<juce::TextEditor*>(&password_editor)}) {
            auto slot = take_top(column, 39);
            e->setBounds(slot.reduced(0, std::min(3, slot.getHeight() / 2)));
        }
    }
    take_top(column, 3);
    // 42 is the 36 high button plus 6 to spare. With 30 left the button shrinks to 24, and with
    // less than 6 it vanishes.
    const int height = column.getHeight() >= 42 ? 36 : std::max(0, column.getHeight() - 6);
    auto row = take_top(column, height);
    if (host_sign_in_shown) {
        host_sign_in_button.setBounds(row.withWidth(std::min(row.getWidth(), 179)));
        return;
    }
    const int browse = std::min(k, 170);
    discover_button.setBounds(row.withWidth(browse).reduced(std::min(3, browse / 2), 0));
    const int secure = std::min(k - browse, 175);
    secure_sign_in_button.setBounds(
        row.withX(row.getX() + browse).withWidth(secure).reduced(std::min(3, secure / 2), 0));
    // The stop button gets what the other two slots leave, whether or not those buttons show: at
    // 520 that is its full 110, at 400 it is 400 - 170 - 175 = 55.
    const int stop_width = std::min(std::max(0, k - browse - secure), 110);
    stop_button.setBounds(row.withX(row.getRight() - stop_width).withWidth(stop_width).reduced(std::min(3, stop_width / 2), 0));
}

// Outcome 0 of a search over the companion link: the standalone application's effects
// service did not answer. Ask it to start, once per search; the search then polls it.
void Tone3000Panel::connect_service() {
    // Set before the request so that the next run polls for the service and a second failure ends
    // in a message instead of another start.
    service_start_tried = true;
    waiting = true;
    update_direct();
    auto done = [page = juce::Component::SafePointer<Tone3000Panel>(this), asked = generation](CompanionOpenResult result) {
        juce::MessageManager::callAsync([page, asked, result] {
            // The counter isn't advanced while connecting, so a difference means that another step
            // has begun or the search was dropped; the result must not restart it.
            if (page == nullptr || page->generation != asked) return;
            page->waiting = false;
            if (result == CompanionOpenResult::opened) {
                page->run_direct(hosted_commerce::tone_begin, page->ir ? "ir" : "nam");
                return;
            }
            page->status_label.setText(
                "Couldn't connect to Veltrix Native's account service. Try Browse TONE3000 again.",
                juce::dontSendNotification);
            page->update_direct();
        });
    };
    if (connect_function) {
        connect_function(std::move(done));
    } else {
        client->connect_effects(std::move(done));
    }
}

// Also called by the Return key in the password field, where no button state protects it, hence
// its own guards. The email is trimmed but the password is sent exactly as typed. The field is
// emptied at once, so a failed attempt needs the password again while the email stays.
void Tone3000Panel::sign_in_host() {
    if (!client || waiting || !host_sign_in_shown) return;
    const juce::String email = email_editor.getText().trim();
    if (email.isEmpty() || password_editor.isEmpty()) return;
    if (direct_pool().getNumJobs() >= 8) return;
    waiting = true;
    cancel = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t job_generation = ++generation;
    std::string typed = password_editor.getText().toStdString();
    password_editor.clear();
    auto password = backend::SecretText::take(typed);
    status_label.setText("Signing in to Orvex Audio...", juce::dontSendNotification);
    update_direct();
    direct_pool().addJob([page = juce::Component::SafePointer<Tone3000Panel>(this), link = client,
                          send = sign_in_function, address = email.toStdString(), password = std::move(password),
                          flag = cancel, job_generation]() mutable {
        // Each callee gets a copy it wipes itself; this one goes with the job.
        hosted_commerce::Reply reply = send ? send(address, password.str(), flag)
                                            : link->sign_in_effects(address, password.str(), flag);
        password.clear();
        juce::MessageManager::callAsync([page, reply = std::move(reply), job_generation] {
            if (page == nullptr || page->generation != job_generation) return;
            page->waiting = false;
            if (reply.outcome == hosted_commerce::Outcome::other_account) {
                // Passed on to apply_direct so that this answer is handled the same way as when a
                // tone request receives it.
                page->apply_direct(hosted_commerce::tone_begin, reply, std::nullopt, false);
            } else if (reply.outcome == hosted_commerce::outcome_done) {
                page->email_editor.clear();
                // Carries on with the search that the sign-in interrupted; the new run also hides
                // the sign-in fields.
                page->run_direct(hosted_commerce::tone_begin, page->ir ? "ir" : "nam");
            } else {
                page->status_label.setText(hosted_commerce::detail::sign_in_status(reply), juce::dontSendNotification);
                page->update_direct();
            }
        });
    });
}

// Returns null until a picture has arrived. The pointer leads into the cache and ends with its
// entry, so callers should ask again for each paint instead of keeping it; an entry may hold just
// one of the two pictures.
const ModelThumbnails* Tone3000Panel::variant_preview(const std::string& key) const {
    const auto source = preview_sources.find(key);
    if (source == preview_sources.end()) return nullptr;
    const auto cached = preview_cache.find(source->second.image_key);
    return cached == preview_cache.end() ? nullptr : &cached->second;
}

void Tone3000Panel::load_variant_previews() {
    if (!isVisible() || !variants_shown || waiting) return;
    const std::vector<std::string> keys = variants.visible_keys();
    if (keys.empty()) {
        stopTimer(2);
        return;
    }
    const backend::FetchFunction fetch = account ? account->fetch : backend::FetchFunction(backend::https_get);
    for (const std::string& key : keys) {
        const auto source = preview_sources.find(key);
        // A key stays in preview_loads after its job ends, so a picture that failed isn't
        // requested again on the next tick. Eviction or a new search removes it.
        if (source == preview_sources.end() || preview_loads.count(source->second.image_key) != 0) continue;
        const PreviewSource& s = source->second;
        const auto cached = preview_cache.find(s.image_key);
        // The two pictures are judged separately: with the cover cached and the avatar missing,
        // just the avatar is fetched.
        const bool cover = !s.cover_url.empty() && (cached == preview_cache.end() || !cached->second.cover.isValid());
        const bool avatar = !s.avatar_url.empty() && (cached == preview_cache.end() || !cached->second.avatar.isValid());
        if (!cover && !avatar) continue;
        // Leaves the remaining rows to a later call, which starts from whatever rows are visible
        // by then.
        if (preview_pool().getNumJobs() > 5) return;
        preview_loads.insert(s.image_key);
        preview_pool().addJob([page = juce::Component::SafePointer<Tone3000Panel>(this), s, cover, avatar,
                               flag = preview_cancel, fetch] {
            const auto deliver = [&](bool is_cover, juce::Image image) {
                if (!image.isValid() || backend::cancelled(flag)) return;
                juce::MessageManager::callAsync([page, key = s.image_key, is_cover, image, flag] {
                    if (page != nullptr) page->store_preview(key, is_cover, image, flag);
                });
            };
            // The pictures are delivered one by one, so the cover can appear without waiting for
            // the avatar.
            if (cover && !backend::cancelled(flag)) deliver(true, backend::fetch_model_thumbnail(s.cover_url, 112, fetch, flag));
            if (avatar && !backend::cancelled(flag)) deliver(false, backend::fetch_model_thumbnail(s.avatar_url, 44, fetch, flag));
        });
    }
}

void Tone3000Panel::store_preview(const std::string& image_key, bool cover, juce::Image image,
                                  const backend::CancelFlag& flag) {
    // Tested again because the search may have been dropped between posting the picture and this
    // call. The job's own flag is used, as preview_cancel may already belong to a newer list.
    if (backend::cancelled(flag)) return;
    // A key that already has an entry needs no room, so an avatar can join its cover in a full
    // cache. Otherwise an entry that no visible row uses makes way, and if all 64 are in view the
    // new picture is dropped.
    if (preview_cache.size() >= preview_cache_limit && preview_cache.count(image_key) == 0) {
        std::set<std::string> shown;
        for (const std::string& key : variants.visible_keys()) {
            const auto source = preview_sources.find(key);
            if (source != preview_sources.end()) shown.insert(source->second.image_key);
        }
        auto evicted = std::find_if(preview_cache.begin(), preview_cache.end(),
                                    [&](const auto& entry) { return shown.count(entry.first) == 0; });
        if (evicted == preview_cache.end()) return;
        // Erased from the loads first, while evicted is still valid; this lets the picture be
        // fetched again when its row returns.
        preview_loads.erase(evicted->first);
        preview_cache.erase(evicted);
    }
    ModelThumbnails& entry = preview_cache[image_key];
    (cover ? entry.cover : entry.avatar) = std::move(image);
    variants.list.repaint();
}

void Tone3000Panel::stop_variant_previews() {
    stopTimer(2);
    // The old flag is set before it is replaced: running jobs hold that one, while later jobs get
    // the fresh one. The cache is kept, so repeated pictures show at once.
    preview_cancel->store(true, std::memory_order_release);
    preview_cancel = std::make_shared<std::atomic<bool>>(false);
    preview_sources.clear();
    preview_loads.clear();
}

// Polls the library until the artwork announced by a download is ready, then has the library views
// refreshed. It gives up quietly after 520 tries, which at an interval of 250 ms is about 130
// seconds. It runs under artwork_cancel, not the search's own flag.
void Tone3000Panel::observe_discover_artwork(const LibraryEffect& effect, const std::string& artwork_hash) {
    if (!on_library_changed || !library) return;
    if (artwork_pool().getNumJobs() > 7) return;
    artwork_pool().addJob([page = juce::Component::SafePointer<Tone3000Panel>(this), copy = *library, effect,
                           hash = artwork_hash, flag = artwork_cancel, interval = poll_interval_ms] {
        for (int attempt = 0; attempt < 520 && !backend::cancelled(flag); ++attempt) {
            const auto presentation = backend::load_model_presentation(copy, effect);
            // The source hash must match as well, so artwork that is ready but comes from a
            // different source doesn't end the watch.
            if (presentation && presentation->artworkSource == hash && presentation->artworkReady) {
                juce::MessageManager::callAsync([page, flag] {
                    if (page != nullptr && !backend::cancelled(flag) && page->on_library_changed) page->on_library_changed();
                });
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        }
    });
}

}  // namespace orvex::plugin
