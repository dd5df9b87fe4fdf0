#include "app/tone3000/tone3000_native.hpp"

#include <juce_gui_extra/juce_gui_extra.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "app/backend/auth.hpp"
#include "app/backend/settings.hpp"
#include "app/tone3000/picker_session_folder.hpp"
#include "app/tone3000/web_view.hpp"

namespace orvex::plugin {
namespace {

// At most one sign-in window at a time.
std::atomic<bool> sign_in_open{false};

// What WebKit reports for a load it stopped itself: a navigation refused by the policy, or
// one replaced by the next. Not a failure of the page.
bool load_interrupted(const juce::String& error) {
    return error == "Frame load was interrupted" || error == "Load request cancelled";
}

// ---- The sign-in window ----

struct SignInState;
void finish(const std::shared_ptr<SignInState>& state, ToneNativeReply reply);

// A sign-in window's session is its own, in memory: it shares nothing with another window
// or with the pickers.
web_child::Config sign_in_config() { return {}; }

class SignInView : public ToneWebView {
public:
    explicit SignInView(std::weak_ptr<SignInState> state) : ToneWebView(sign_in_config()), state(std::move(state)) {}
    bool finished = false;

private:
    // The browsing ends at the first address of the application's scheme, which never loads.
    bool about_to_load(const std::string& address) override {
        auto reply = sign_in_navigation(address);
        if (!reply) return true;
        end(std::move(*reply));
        return false;
    }
    void new_window(const std::string& address) override {
        if (auto reply = sign_in_navigation(address)) {
            end(std::move(*reply));
        } else {
            goToURL(juce::String::fromUTF8(address.c_str()));
        }
    }
    bool network_error(const juce::String& error) override { return !finished && !load_interrupted(error); }
    void web_process_ended() override {
        if (!finished) end(ToneNativeReply{ToneNativeReply::failed, {}});
    }

    void end(ToneNativeReply reply) {
        finished = true;
        if (auto s = state.lock()) {
            finish(s, std::move(reply));
        } else {
            backend::clear_secret(reply.callback_url);
        }
    }

    std::weak_ptr<SignInState> state;
};

class SignInWindow : public juce::DocumentWindow {
public:
    SignInWindow() : juce::DocumentWindow("Sign in to TONE3000", juce::Colour(0xff1c191a), juce::DocumentWindow::closeButton) {
        setComponentID("tone3000-sign-in");
        setUsingNativeTitleBar(true);
        setResizable(true, false);
    }
    void closeButtonPressed() override {
        if (on_close) on_close();
    }
    std::function<void()> on_close;
};

struct SignInState {
    std::unique_ptr<SignInWindow> window;
    WebViewPtr<SignInView> view;
    ToneNativeReplyFunction reply;
    std::atomic<bool> finished{false};

    void close() {
        if (window) window->clearContentComponent();
        view.reset();
        window.reset();
    }
};

// The open window's state, held until its finish runs (and closed at shutdown).
std::shared_ptr<SignInState> open_state;

void finish(const std::shared_ptr<SignInState>& state, ToneNativeReply reply) {
    if (state->finished.exchange(true)) {
        backend::clear_secret(reply.callback_url);
        return;
    }
    juce::MessageManager::callAsync([state, reply = std::move(reply)]() mutable {
        state->close();
        if (open_state == state) open_state.reset();
        sign_in_open.store(false);
        ToneNativeReplyFunction done = std::move(state->reply);
        state->reply = nullptr;
        if (done) {
            done(std::move(reply));
        } else {
            backend::clear_secret(reply.callback_url);
        }
    });
}

juce::ComponentPeer* visible_peer(void* parent) {
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
        juce::ComponentPeer* peer = juce::ComponentPeer::getPeer(i);
        if (peer != nullptr && peer->getNativeHandle() == parent) {
            return peer->getComponent().isShowing() ? peer : nullptr;
        }
    }
    return nullptr;
}

// ---- The inline picker ----

// The session the pickers of one browser partition share while it is the process's current
// one: a private folder (mode 0700, locked while held) of its own, removed when another
// partition takes its place and when the process ends; the first use also removes what
// killed runs left. Without a partition a picker's session is its own, in memory. Message
// thread only.
class PickerSessions {
public:
    PickerSessions() { (void)sweep_dead_picker_sessions(); }
    std::string folder_for(const std::string& partition) {
        if (partition.empty()) return {};
        if (partition == partition_ && folder_ && !folder_->path().empty()) return folder_->path().string();
        folder_.reset();
        partition_.clear();
        folder_ = std::make_unique<PickerSessionFolder>();
        if (folder_->path().empty()) {
            folder_.reset();
            return {};
        }
        partition_ = partition;
        return folder_->path().string();
    }

private:
    std::string partition_;
    std::unique_ptr<PickerSessionFolder> folder_;
};

web_child::Config picker_config(const std::string& partition) {
    static PickerSessions sessions;
    web_child::Config config;
    config.picker = true;
    config.site_hosts = backend::cloud_settings()->tone3000_web_hosts;
    config.session_folder = sessions.folder_for(partition);
    config.callback_prefix = backend::tone3000_web_callback() + "?";
    return config;
}

class PickerView : public ToneWebView {
public:
    PickerView(backend::ToneSelectRequest request, const std::string& partition, ToneNativeReplyFunction reply)
        : ToneWebView(picker_config(partition)), request(std::move(request)), reply(std::move(reply)) {}
    ~PickerView() override { forget(); }

    // The owner is gone: no reply any more, and the request's state wiped.
    void forget() {
        reply = nullptr;
        backend::clear_secret(request.state);
    }

private:
    // Only main-frame navigations reach here: the child refuses a page off the site in an
    // embedded frame itself, without a word (web_view_child.hpp).
    bool about_to_load(const std::string& address) override {
        if (!reply) return false;
        PickerDecision decision = allow_picker_navigation(address, true, request);
        if (decision.allow) return true;
        if (decision.reply) end(std::move(*decision.reply));
        return false;
    }
    // A new window is never opened: its address counts as a main-frame navigation.
    void new_window(const std::string& address) override { (void)about_to_load(address); }
    bool network_error(const juce::String& error) override {
        if (reply && !load_interrupted(error)) end(ToneNativeReply{ToneNativeReply::failed, {}});
        return false;
    }
    void web_process_ended() override {
        if (reply) end(ToneNativeReply{ToneNativeReply::failed, {}});
    }
    void end(ToneNativeReply result) {
        ToneNativeReplyFunction done = std::move(reply);
        reply = nullptr;
        done(std::move(result));
    }

    backend::ToneSelectRequest request;
    ToneNativeReplyFunction reply;
};

class InlineTonePicker : public juce::Component {
public:
    explicit InlineTonePicker(WebViewPtr<PickerView> web) : view(std::move(web)) {
        setComponentID("tone3000-picker");
        setTitle("TONE3000 tone picker");
        addAndMakeVisible(*view);
    }
    ~InlineTonePicker() override { view->forget(); }
    void resized() override { view->setBounds(getLocalBounds()); }

private:
    WebViewPtr<PickerView> view;
};
}  // namespace

std::function<void()> open_tone3000_native_auth(const backend::ToneLaunch& launch, void* parent,
                                                ToneNativeReplyFunction reply) {
    if (!reply) return {};
    juce::ComponentPeer* peer = nullptr;
    const bool ok = juce::MessageManager::existsAndIsCurrentThread() && parent != nullptr && launch.id != 0 &&
                    backend::tone3000_authorize_url_approved(launch.url, launch.request) &&
                    (peer = visible_peer(parent)) != nullptr && !sign_in_open.exchange(true);
    if (!ok) {
        reply(ToneNativeReply{ToneNativeReply::could_not_start, {}});
        return {};
    }
    auto state = std::make_shared<SignInState>();
    state->reply = std::move(reply);
    open_state = state;
    on_web_view_shutdown([] {
        if (auto s = std::move(open_state)) s->close();
    });
    const juce::String url = juce::String::fromUTF8(launch.url.c_str());
    if (!juce::URL(url).isWellFormed()) {
        finish(state, ToneNativeReply{ToneNativeReply::failed, {}});
        return {};
    }
    std::weak_ptr<SignInState> weak = state;
    state->view = make_web_view<SignInView>(weak);
    if (!state->view->started()) {
        finish(state, ToneNativeReply{ToneNativeReply::failed, {}});
        return {};
    }
    state->window = std::make_unique<SignInWindow>();
    state->window->on_close = [weak] {
        if (auto s = weak.lock()) finish(s, ToneNativeReply{ToneNativeReply::cancelled, {}});
    };
    state->window->setContentNonOwned(state->view.get(), false);
    // Over the page's window, inside the screen that shows it.
    const juce::Rectangle<int> over = peer->getComponent().getScreenBounds();
    juce::Rectangle<int> bounds = juce::Rectangle<int>(560, 720).withCentre(over.getCentre());
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect(over)) {
        bounds = bounds.constrainedWithin(display->userArea);
    }
    state->window->setBounds(bounds);
    state->window->setVisible(true);
    state->window->toFront(true);
    state->view->goToURL(url);
    return [weak] {
        juce::MessageManager::callAsync([weak] {
            if (auto s = weak.lock()) finish(s, ToneNativeReply{ToneNativeReply::cancelled, {}});
        });
    };
}

std::unique_ptr<juce::Component> make_tone3000_native_picker(const backend::ToneLaunch& launch,
                                                             ToneNativeReplyFunction reply) {
    if (!juce::MessageManager::existsAndIsCurrentThread() || !reply || launch.id == 0 || launch.request.auth_only ||
        !backend::tone3000_authorize_url_approved(launch.url, launch.request)) {
        return nullptr;
    }
    const juce::String url = juce::String::fromUTF8(launch.url.c_str());
    if (!juce::URL(url).isWellFormed()) return nullptr;
    auto view = make_web_view<PickerView>(launch.request, launch.browser_partition, std::move(reply));
    if (!view->started()) {
        view->forget();
        return nullptr;
    }
    view->goToURL(url);
    return std::make_unique<InlineTonePicker>(std::move(view));
}

std::size_t tone3000_web_views_closing() { return web_views_closing(); }

juce::Component* open_tone3000_sign_in_window() {
    return open_state ? open_state->window.get() : nullptr;
}

bool reduce_motion_enabled() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (schema == nullptr) return false;
    bool reduce = false;
    if (g_settings_schema_has_key(schema, "enable-animations")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        reduce = !g_settings_get_boolean(settings, "enable-animations");
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return reduce;
}

std::optional<int> web_view_child(int argc, const char* argv[]) {
    return web_child::run_from_arguments(argc, argv);
}

}  // namespace orvex::plugin
