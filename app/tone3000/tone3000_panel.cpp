#include "app/tone3000/tone3000_panel.hpp"
#include "app/juce/module_pools.hpp"

#include "app/backend/auth.hpp"
#include "app/backend/errors.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {
constexpr juce::uint32 muted = 0xffa9a3cc;
constexpr juce::uint32 accent = 0xff6976f5;
constexpr int max_queued_jobs = 8;
constexpr const char* description =
    "Link your own account, search and select in TONE3000, then import to My models. Downloading and adding to a "
    "Pedalboard are separate.";

// The run queue and the completion pool: one worker each, kept until the program ends.
juce::ThreadPool& run_queue() {
    static orvex::ModulePool pool(1);
    return pool.get();
}
juce::ThreadPool& completion_pool() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

backend::CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

const char* progress_text(int action) {
    switch (action) {
        case 0: return "Checking your TONE3000 link...";
        case 3: return "Adding the selected tone to My models...";
        default: return "Preparing secure TONE3000 sign-in...";
    }
}

struct Step {
    const char* glyph;
    juce::uint32 colour;
    const char* text;
};
constexpr Step steps[] = {
    {"person", 0xff6976f5, "Link or reconnect your account"},
    {"search", 0xfff1be34, "Search and choose a tone in TONE3000"},
    {"download", 0xff3bbf99, "Add to My models, choose a variant, then Download"},
};

// Takes `size` from the top of `area`, or what is left.
juce::Rectangle<int> take(juce::Rectangle<int>& area, int size) { return area.removeFromTop(std::min(size, area.getHeight())); }
}  // namespace

int Tone3000Panel::queued_jobs() { return run_queue().getNumJobs(); }

Tone3000Panel::Tone3000Panel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, bool native_sign_in,
                             ToneNativeLauncher native_launcher, int wait_time_ms, TonePickerFactory picker_factory)
    : standalone(standalone), native_sign_in(native_sign_in), wait_time_ms(wait_time_ms),
      native_launcher(native_launcher ? std::move(native_launcher) : ToneNativeLauncher(open_tone3000_native_auth)),
      picker_factory(picker_factory ? std::move(picker_factory) : TonePickerFactory(make_tone3000_native_picker)),
      account(std::move(account)), cancel(fresh_flag()), artwork_cancel(fresh_flag()), preview_cancel(fresh_flag()) {
    view.message = backend::tone3000_messages::constructed;
    setComponentID("tone3000-panel");
    setTitle("Your TONE3000 models and cabinet IRs");
    setDescription(description);

    const auto label = [this](juce::Label& l, const char* id, const juce::String& text, float size, bool bold,
                              juce::uint32 colour) {
        l.setComponentID(id);
        l.setText(text, juce::dontSendNotification);
        l.setFont(DesktopTheme::font(size, bold));
        l.setColour(juce::Label::textColourId, juce::Colour(colour));
        l.setJustificationType(juce::Justification::topLeft);
        l.setMinimumHorizontalScale(1.0f);
        addAndMakeVisible(l);
    };
    label(title_label, "tone3000-title", "Discover with TONE3000", 24.0f, true, 0xfff5f5f5);
    label(intro_label, "tone3000-intro",
          "Use your own TONE3000 account to find NAM models and cabinet impulse responses. No hardware is needed.",
          15.0f, false, muted);
    label(status_label, "tone3000-status", {}, 15.0f, false, muted);
    label(privacy_label, "tone3000-privacy", "Your TONE3000 connection is saved with your Orvex Audio account.", 15.0f,
          false, muted);
    juce::String step_lines;
    for (int i = 0; i < 3; ++i) step_lines << (i ? "\n" : "") << juce::String(i + 1) << "   " << steps[i].text;
    label(steps_label, "tone3000-steps", step_lines, 15.0f, false, 0x00000000);

    const auto button = [this](juce::TextButton& b, const char* id, const char* text, std::function<void()> click) {
        b.setComponentID(id);
        b.setButtonText(text);
        b.setTitle(text);
        b.onClick = std::move(click);
        addAndMakeVisible(b);
    };
    button(back_button, "tone3000-back", "Back", [this] {
        if (direct) {
            stop_direct(true);
        } else {
            stop(false);
        }
        if (on_back) on_back();
    });
    button(account_button, "tone3000-account", "My account", [this] {
        stop(true);
        if (on_account) on_account();
    });
    button(check_button, "tone3000-check-status", "Check link status", [this] { run(0); });
    button(link_button, "tone3000-link", "Link TONE3000", [this] { run(1); });
    link_button.setTooltip("Explicitly open native TONE3000 sign-in. No tone is imported merely by linking.");
    button(browse_button, "tone3000-browse", "Choose NAM model", [this] { run(2); });
    browse_button.setColour(juce::TextButton::buttonColourId, juce::Colour(accent));
    browse_button.setTooltip(
        "Open the TONE3000 hosted search and picker. Add to My models is a separate confirmation here.");
    button(import_button, "tone3000-import", "Add selected tone to My models", [this] { run(3); });
    import_button.setTooltip("Add only the exact selected TONE3000 tone to this account's model library. No automatic "
                             "download or Pedalboard change.");
    button(library_button, "tone3000-library", "Open My models", [this] {
        stop(false);
        if (on_my_models) on_my_models();
    });
    button(stop_button, "tone3000-cancel", "Stop waiting", [this] {
        if (!direct) {
            stop(false);
            return;
        }
        stop_direct(!variants_shown);
        status_label.setText("Choose a model when you're ready.", juce::dontSendNotification);
    });
    wire_direct();

    if (standalone && this->account) {
        workflow = std::make_shared<backend::Tone3000Workflow>(this->account, native_sign_in,
                                                               backend::tone3000_secure_entropy);
    }
    update();
}

Tone3000Panel::~Tone3000Panel() {
    artwork_cancel->store(true);
    if (direct) {
        stop_direct(true);
    } else {
        stop(true);
    }
}

void Tone3000Panel::update() {
    if (direct) {
        update_direct();
        return;
    }
    for (juce::Component* c : std::initializer_list<juce::Component*>{&discover_button, &secure_sign_in_button,
                                                                      &download_button, &host_sign_in_button,
                                                                      &email_editor, &password_editor,
                                                                      &variants_label, &variants}) {
        c->setVisible(false);
    }
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &intro_label, &privacy_label, &steps_label, &account_button, &check_button, &link_button, &browse_button,
             &import_button, &library_button, &stop_button}) {
        c->setVisible(true);
    }
    const bool usable = standalone && workflow != nullptr;
    check_button.setEnabled(usable && !waiting);
    link_button.setEnabled(usable && native_sign_in && !waiting);
    browse_button.setEnabled(usable && native_sign_in && !waiting);
    import_button.setEnabled(usable && !waiting && view.state == backend::ToneViewState::selected &&
                             !view.tone_id.empty());
    library_button.setEnabled(usable);
    account_button.setEnabled(!waiting);
    stop_button.setEnabled(waiting);
    back_button.setEnabled(true);
    juce::String text;
    if (!standalone) {
        text = "Use the Orvex Audio app for TONE3000 sign-in and downloads. This DAW plugin stays offline.";
    } else if (native_sign_in || view.state != backend::ToneViewState::idle || view.status_known) {
        text = view.message.replace(" Nothing starts automatically.", "");
    } else {
        text = "Desktop TONE3000 sign-in is not available in this build. Already linked? Check status, or use models "
               "already in My models. You can also import NAM and IR files locally.";
    }
    status_label.setText(text, juce::dontSendNotification);
    repaint();
}

void Tone3000Panel::run(int action) {
    if (!standalone || !workflow || waiting) return;
    if ((action == 1 || action == 2) && !native_sign_in) return;
    if (action == 3 && view.state != backend::ToneViewState::selected) return;
    if (run_queue().getNumJobs() >= max_queued_jobs) {
        status_label.setText("TONE3000 is busy. Try again shortly.", juce::dontSendNotification);
        return;
    }
    waiting = true;
    cancel = fresh_flag();
    const std::uint64_t job_generation = ++generation;
    update();
    status_label.setText(progress_text(action), juce::dontSendNotification);
    run_queue().addJob([page = juce::Component::SafePointer<Tone3000Panel>(this), flow = workflow, shown = view,
                        platform = ir ? backend::TonePlatform::ir : backend::TonePlatform::nam, flag = cancel,
                        job_generation, action] {
        backend::ToneView result;
        std::optional<backend::ToneLaunch> launch;
        bool rejected = false;
        try {
            if (action == 3) {
                result = flow->import_selected(shown, flag);
            } else if (action == 0) {
                result = flow->check_status(flag);
            } else {
                launch = flow->begin(platform, action == 1, flag);
            }
        } catch (const backend::HttpFailure& failure) {
            result = flow->view();
            rejected = failure.status == 401;
        } catch (...) {
            result = flow->view();
        }
        juce::MessageManager::callAsync([page, result, launch = std::move(launch), job_generation, action,
                                         rejected]() mutable {
            if (page != nullptr) page->apply(result, std::move(launch), job_generation, action, rejected);
        });
    });
}

void Tone3000Panel::apply(const backend::ToneView& result, std::optional<backend::ToneLaunch> launch,
                          std::uint64_t job_generation, int action, bool rejected) {
    if (job_generation != generation) {
        if (launch) {
            backend::clear_secret(launch->url);
            backend::clear_secret(launch->request.state);
        }
        return;
    }
    if (launch) {
        start_auth(std::move(*launch));
        return;
    }
    waiting = false;
    view = result;
    update();
    if (rejected) {
        invalidate_account();
        if (on_session_rejected) on_session_rejected();
    } else if (action == 3 && view.state == backend::ToneViewState::imported && view.pack && on_pack_imported) {
        on_pack_imported(*view.pack);
    }
}

void Tone3000Panel::start_auth(backend::ToneLaunch launch) {
    juce::Component::SafePointer<Tone3000Panel> page(this);
    auto settled = std::make_shared<std::atomic<bool>>(false);
    void* parent = getPeer() != nullptr ? getPeer()->getNativeHandle() : nullptr;
    if (workflow) view = workflow->view();
    update();
    startTimer(1, wait_time_ms);
    const std::uint64_t id = launch.id;
    const std::uint64_t started = generation;
    ToneNativeReplyFunction reply = [page, settled, started, id](ToneNativeReply r) {
        if (settled->exchange(true)) {
            backend::clear_secret(r.callback_url);
            return;
        }
        juce::MessageManager::callAsync([page, started, id, r = std::move(r)]() mutable {
            if (page != nullptr && page->generation == started) {
                page->receive_native(id, std::move(r));
            } else {
                backend::clear_secret(r.callback_url);
            }
        });
    };
    bool started_ok = false;
    try {
        if (native_launcher) {
            native_cancel = native_launcher(launch, parent, reply);
            started_ok = true;
        }
    } catch (...) {
    }
    backend::clear_secret(launch.url);
    backend::clear_secret(launch.request.state);
    if (!started_ok) receive_native(id, ToneNativeReply{ToneNativeReply::failed, {}});
}

void Tone3000Panel::receive_native(std::uint64_t launch_id, ToneNativeReply reply) {
    if (!standalone || !workflow || !waiting) {
        backend::clear_secret(reply.callback_url);
        return;
    }
    stopTimer(1);
    native_cancel = nullptr;
    if (reply.kind != ToneNativeReply::callback) {
        workflow->cancel(false);
        view = workflow->view();
        waiting = false;
        update();
        status_label.setText(reply.kind == ToneNativeReply::cancelled
                                 ? "TONE3000 sign-in was closed. Existing links and local effects were not removed."
                                 : "TONE3000 sign-in could not be opened. Nothing was imported. You can keep using "
                                   "downloaded models.",
                             juce::dontSendNotification);
        return;
    }
    status_label.setText("Verifying your TONE3000 link and selection...", juce::dontSendNotification);
    completion_pool().addJob([page = juce::Component::SafePointer<Tone3000Panel>(this), flow = workflow, flag = cancel,
                              job_generation = generation, launch_id,
                              url = backend::SecretText::take(reply.callback_url)]() mutable {
        backend::ToneView result;
        bool rejected = false;
        try {
            result = flow->complete(launch_id, url.str(), flag);
        } catch (const backend::HttpFailure& failure) {
            result = flow->view();
            rejected = failure.status == 401;
        } catch (...) {
            result = flow->view();
        }
        url.clear();
        juce::MessageManager::callAsync([page, result, job_generation, rejected] {
            if (page == nullptr || page->generation != job_generation) return;
            page->waiting = false;
            page->view = result;
            page->update();
            if (rejected) {
                page->invalidate_account();
                if (page != nullptr && page->on_session_rejected) page->on_session_rejected();
            }
        });
    });
}

void Tone3000Panel::end_wait() {
    stopTimer(1);
    cancel->store(true, std::memory_order_release);
    ++generation;
    if (auto close = std::exchange(native_cancel, nullptr)) {
        try {
            close();
        } catch (...) {
        }
    }
    waiting = false;
}

void Tone3000Panel::stop(bool reset) {
    end_wait();
    if (workflow) {
        workflow->cancel(reset);
        view = workflow->view();
    }
    update();
}

void Tone3000Panel::set_ir(bool next) {
    sign_in_action_pending = false;
    if (direct) {
        stop_direct(true);
        direct = false;
    }
    if (next != ir) {
        stop(false);
        ir = next;
    }
    setDescription(description);
    title_label.setText("Discover with TONE3000", juce::dontSendNotification);
    const char* browse = ir ? "Choose cabinet IR" : "Choose NAM model";
    browse_button.setButtonText(browse);
    browse_button.setTitle(browse);
    update();
    resized();
}

void Tone3000Panel::invalidate_account() {
    sign_in_action_pending = false;
    artwork_cancel->store(true);
    artwork_cancel = fresh_flag();
    preview_cache.clear();
    browser_partition.clear();
    if (direct) {
        stop_direct(true);
    } else {
        stop(true);
    }
}

void Tone3000Panel::restore_standalone_sign_in_action() {
    if (!sign_in_action_pending) return;
    sign_in_action_pending = false;
    host_sign_in_shown = true;
    update_direct();
}

void Tone3000Panel::visibilityChanged() {
    if (isVisible()) return;
    if (direct) {
        stop_direct(true);
        return;
    }
    if (waiting || view.state == backend::ToneViewState::selected) {
        stop(true);
        status_label.setText("TONE3000 sign-in was closed. Open the picker again to continue.",
                             juce::dontSendNotification);
    }
}

void Tone3000Panel::timerCallback(int id) {
    if (id == 2) {
        load_variant_previews();
        return;
    }
    if (direct) {
        stop_direct(false);
        status_label.setText("TONE3000 timed out. Start a new search to continue.", juce::dontSendNotification);
        return;
    }
    stop(false);
    status_label.setText("TONE3000 did not return. Try opening the picker again or open My models.",
                         juce::dontSendNotification);
}

void Tone3000Panel::resized() {
    if (direct) {
        resize_direct();
        return;
    }
    const int w = std::max(getWidth() - 48, 0);
    juce::Rectangle<int> area(24, 18, w, std::max(getHeight() - 36, 0));
    auto header = take(area, 44);
    back_button.setBounds(header.removeFromRight(std::min(w, 120)).reduced(std::min(3, header.getWidth() / 2), 3));
    title_label.setBounds(header);
    take(area, 6);
    int intro_limit = 50;
    header_band = {};
    if (area.getHeight() >= 420 && w > 0) {
        header_band = take(area, 64).toFloat();
        take(area, 10);
        intro_limit = 40;
    }
    intro_label.setBounds(take(area, intro_limit));
    take(area, 8);
    steps_card = take(area, 100).toFloat();
    steps_label.setBounds(steps_card.toNearestInt().reduced(16, 12));
    take(area, 12);
    const auto row = [&area](std::initializer_list<std::pair<juce::Component*, int>> items) {
        auto line = take(area, 42);
        for (const auto& [component, width] : items) {
            component->setBounds(line.removeFromLeft(std::min(width, line.getWidth())).reduced(0, 3));
            line.removeFromLeft(std::min(10, line.getWidth()));
        }
    };
    row({{&check_button, 210}, {&link_button, 210}, {&browse_button, 210}});
    take(area, 8);
    status_label.setBounds(take(area, 58));
    take(area, 8);
    row({{&import_button, 270}, {&library_button, 180}, {&stop_button, 150}});
    take(area, 10);
    privacy_label.setBounds(take(area, 54));
    account_button.setBounds(getWidth() - 185, getHeight() - 65, 160, 36);
}

void Tone3000Panel::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    if (direct) {
        if (!header_band.isEmpty()) {
            DesktopTheme::draw_tone3000_logo(g, header_band.reduced(6.0f, 9.0f), juce::RectanglePlacement::centred);
        }
        return;
    }
    DesktopTheme::draw_card(g, steps_card, true, 18.0f);
    if (header_band.getWidth() > 0 && header_band.getHeight() > 0) {
        g.setColour(juce::Colours::black);
        g.fillRoundedRectangle(header_band, 16.0f);
        g.setColour(juce::Colours::white.withAlpha(0.1f));
        g.drawRoundedRectangle(header_band.reduced(0.5f), 16.0f, 1.0f);
        auto inner = header_band.reduced(22.0f, 0.0f);
        auto left = inner.removeFromLeft(std::min(inner.getWidth() / 2.0f, 250.0f));
        const float logo_width = std::min(250.0f, left.getWidth());
        DesktopTheme::draw_tone3000_logo(g, left.withSizeKeepingCentre(logo_width, 34.0f),
                                         juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yMid);
        g.setColour(juce::Colours::white.withAlpha(0.8f));
        g.setFont(DesktopTheme::font(13.5f, true).withExtraKerningFactor(0.04f));
        g.drawFittedText("NAM MODELS AND CABINET IRS", inner.toNearestInt(), juce::Justification::centredRight, 1, 0.8f);
    }
    const auto strip = steps_card.reduced(14.0f, 12.0f);
    const float column = strip.getWidth() / 3.0f;
    for (int i = 0; i < 3; ++i) {
        const auto cell = strip.withX(strip.getX() + column * static_cast<float>(i)).withWidth(column);
        const float slot = std::max(0.0f, std::min(column - 8.0f, 40.0f));
        const auto tile = juce::Rectangle<float>(cell.getX() + 4.0f, cell.getY(), slot, cell.getHeight())
                              .withSizeKeepingCentre(std::min(38.0f, slot), 38.0f);
        DesktopTheme::draw_icon_tile(g, tile, steps[i].glyph, juce::Colour(steps[i].colour), true);
        const float x = cell.getX() + 4.0f + slot + std::min(12.0f, std::max(0.0f, column - slot - 4.0f));
        const auto text = juce::Rectangle<float>(x, cell.getCentreY() - 27.0f, std::max(0.0f, cell.getRight() - x), 54.0f);
        g.setColour(juce::Colour(steps[i].colour).interpolatedWith(juce::Colours::white, 0.3f));
        g.setFont(DesktopTheme::font(11.5f, true));
        g.drawText("STEP " + juce::String(i + 1), text.withHeight(16.0f), juce::Justification::centredLeft);
        g.setColour(juce::Colour(0xfff5f5f5));
        g.setFont(DesktopTheme::font(14.0f, true));
        g.drawFittedText(steps[i].text, text.withTrimmedTop(16.0f).toNearestInt(), juce::Justification::centredLeft, 2,
                         0.85f);
    }
}

}  // namespace orvex::plugin
