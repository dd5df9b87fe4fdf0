#include "app/tone3000/tone3000_native.hpp"

#include <juce_gui_extra/juce_gui_extra.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "app/backend/auth.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
namespace detail {
inline bool dispatch_one() { return dispatchNextMessageOnSystemQueue(true); }
}  // namespace detail
}  // namespace juce

namespace orvex::plugin {
namespace {
constexpr const char* child_argument = "--juce-gtkwebkitfork-child";

// At most one sign-in window at a time.
std::atomic<bool> sign_in_open{false};

// What WebKit reports for a load it stopped itself: a navigation refused by the policy, or
// one replaced by the next. Not a failure of the page.
bool load_interrupted(const juce::String& error) {
    return error == "Frame load was interrupted" || error == "Load request cancelled";
}

// The process ids of this process's children, and the ids of its threads named "Webview"
// (JUCE's reader thread of each web view).
std::set<long> child_processes() {
    std::set<long> found;
    const std::string self = std::to_string(::getpid());
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self) found.insert(std::atol(entry.path().filename().c_str()));
    }
    return found;
}
std::set<long> reader_threads() {
    std::set<long> found;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", failed)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "Webview") found.insert(std::atol(entry.path().filename().c_str()));
    }
    return found;
}
long added(const std::set<long>& before, const std::set<long>& after) {
    for (const long id : after) {
        if (before.count(id) == 0) return id;
    }
    return 0;
}

// A web view that remembers when its child process last told it something, and which
// child and reader thread are its own.
//
// JUCE's web view hands each message of its child to the message thread from a reader
// thread that waits until the message has run; deleting the view waits for that thread,
// so a deletion while a message is still queued would wait forever. The graveyard below
// therefore never deletes a view at once: it stops the view's child process (SIGSTOP),
// lets the message loop deliver whatever the child had already sent until the view has
// been quiet for a while, deletes the view, and lets the child go on (SIGCONT) only once
// the reader thread has ended, so that the child can read its "quit" and exit.
class QuietWebView : public juce::WebBrowserComponent {
    struct Before {
        std::set<long> children = child_processes();
        std::set<long> readers = reader_threads();
    };

public:
    QuietWebView() : QuietWebView(Before{}) {}

    // The child process runs and its window is embedded.
    bool started() const { return getNumChildComponents() > 0; }
    juce::uint32 last_activity = juce::Time::getMillisecondCounter();
    const long child;
    long reader = 0;

protected:
    virtual bool about_to_load(const std::string&) { return true; }
    virtual bool network_error(const juce::String&) { return false; }
    virtual void new_window(const std::string&) {}

private:
    explicit QuietWebView(Before before)
        : juce::WebBrowserComponent(juce::WebBrowserComponent::Options{}),
          child(added(before.children, child_processes())) {
        // The reader thread names itself once it runs; no other web view starts meanwhile.
        for (int i = 0; started() && reader == 0 && i < 1000; ++i) {
            reader = added(before.readers, reader_threads());
            if (reader == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void touched() { last_activity = juce::Time::getMillisecondCounter(); }
    bool pageAboutToLoad(const juce::String& url) final {
        touched();
        return about_to_load(url.toStdString());
    }
    void pageFinishedLoading(const juce::String&) final { touched(); }
    bool pageLoadHadNetworkError(const juce::String& error) final {
        touched();
        return network_error(error);
    }
    void windowCloseRequest() final { touched(); }
    void newWindowAttemptingToLoad(const juce::String& url) final {
        touched();
        new_window(url.toStdString());
    }
};

class Graveyard : public juce::Timer, public juce::DeletedAtShutdown {
public:
    static Graveyard& get() {
        if (instance == nullptr) instance = new Graveyard();
        return *instance;
    }
    static Graveyard* existing() { return instance; }
    // At shutdown the message loop no longer runs: deliver the children's last messages
    // here (bounded), then delete.
    ~Graveyard() override {
        stopTimer();
        if (auto close = std::move(before_shutdown)) close();
        for (auto& grave : graves) halt(grave);
        const juce::uint32 end = juce::Time::getMillisecondCounter() + 5000;
        while (!graves.empty() && !all_quiet() && juce::Time::getMillisecondCounter() < end) {
            if (!juce::detail::dispatch_one()) juce::Thread::sleep(5);
        }
        for (auto& grave : graves) release(std::move(grave));
        graves.clear();
        instance = nullptr;
    }

    void bury(std::unique_ptr<QuietWebView> view) {
        if (view == nullptr) return;
        if (view->started()) view->stop();
        view->setVisible(false);
        if (auto* parent = view->getParentComponent()) parent->removeChildComponent(view.get());
        graves.push_back({std::move(view), 0});
        startTimer(50);
    }
    std::size_t size() const noexcept { return graves.size(); }
    // Closes what would still show a web view at shutdown (an open sign-in window).
    std::function<void()> before_shutdown;

private:
    static constexpr juce::uint32 quiet_ms = 500;
    struct Grave {
        std::unique_ptr<QuietWebView> view;
        juce::uint32 halted_at = 0;  // 0 while the child still runs
    };

    static void halt(Grave& grave) {
        if (grave.halted_at != 0) return;
        if (grave.view->child > 0) ::kill(static_cast<pid_t>(grave.view->child), SIGSTOP);
        grave.halted_at = juce::Time::getMillisecondCounter();
        if (grave.halted_at == 0) grave.halted_at = 1;
    }
    static bool quiet(const Grave& grave, juce::uint32 now) {
        if (grave.halted_at == 0) return false;
        const juce::uint32 since = std::max(grave.halted_at, grave.view->last_activity);
        return now - since >= quiet_ms;
    }
    bool all_quiet() const {
        const juce::uint32 now = juce::Time::getMillisecondCounter();
        for (const auto& grave : graves) {
            if (!quiet(grave, now)) return false;
        }
        return true;
    }
    // Deletes the view; its child continues once the reader thread has gone.
    static void release(Grave grave) {
        const long child = grave.view->child;
        const long reader = grave.view->reader;
        if (child > 0) {
            std::thread([child, reader] {
                const std::string task = "/proc/self/task/" + std::to_string(reader);
                if (reader <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                for (int i = 0; reader > 0 && i < 2500 && std::filesystem::exists(task); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                ::kill(static_cast<pid_t>(child), SIGCONT);
            }).detach();
        }
        grave.view.reset();
    }
    void timerCallback() override {
        const juce::uint32 now = juce::Time::getMillisecondCounter();
        std::vector<Grave> keep;
        std::vector<Grave> done;
        for (auto& grave : graves) {
            if (!grave.view->started()) {
                done.push_back(std::move(grave));
                continue;
            }
            halt(grave);
            (quiet(grave, now) ? done : keep).push_back(std::move(grave));
        }
        graves = std::move(keep);
        if (graves.empty()) stopTimer();
        for (auto& grave : done) release(std::move(grave));
    }

    static inline Graveyard* instance = nullptr;
    std::vector<Grave> graves;
};

// ---- The sign-in window ----

struct SignInState;
void finish(const std::shared_ptr<SignInState>& state, ToneNativeReply reply);

class SignInView : public QuietWebView {
public:
    explicit SignInView(std::weak_ptr<SignInState> state) : state(std::move(state)) {}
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
    std::unique_ptr<SignInView> view;
    ToneNativeReplyFunction reply;
    std::atomic<bool> finished{false};

    void close() {
        if (window) window->clearContentComponent();
        Graveyard::get().bury(std::move(view));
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

class PickerView : public QuietWebView {
public:
    PickerView(backend::ToneSelectRequest request, ToneNativeReplyFunction reply)
        : request(std::move(request)), reply(std::move(reply)) {}
    ~PickerView() override { forget(); }

    // The owner is gone: no reply any more, and the request's state wiped.
    void forget() {
        reply = nullptr;
        backend::clear_secret(request.state);
    }

private:
    // JUCE reports every navigation as the main frame's (it tells no frames apart), so a
    // refused one always ends the picker.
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
    explicit InlineTonePicker(std::unique_ptr<PickerView> web) : view(std::move(web)) {
        setComponentID("tone3000-picker");
        setTitle("TONE3000 tone picker");
        addAndMakeVisible(*view);
    }
    ~InlineTonePicker() override {
        view->forget();
        Graveyard::get().bury(std::move(view));
    }
    void resized() override { view->setBounds(getLocalBounds()); }

private:
    std::unique_ptr<PickerView> view;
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
    Graveyard::get().before_shutdown = [] {
        if (auto s = std::move(open_state)) s->close();
    };
    const juce::String url = juce::String::fromUTF8(launch.url.c_str());
    if (!juce::URL(url).isWellFormed()) {
        finish(state, ToneNativeReply{ToneNativeReply::failed, {}});
        return {};
    }
    std::weak_ptr<SignInState> weak = state;
    state->view = std::make_unique<SignInView>(weak);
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
    auto view = std::make_unique<PickerView>(launch.request, std::move(reply));
    if (!view->started()) {
        view->forget();
        Graveyard::get().bury(std::move(view));
        return nullptr;
    }
    view->goToURL(url);
    return std::make_unique<InlineTonePicker>(std::move(view));
}

std::size_t tone3000_web_views_closing() {
    auto* graveyard = Graveyard::existing();
    return graveyard != nullptr ? graveyard->size() : 0;
}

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
    if (argc < 2 || std::strcmp(argv[1], child_argument) != 0) return std::nullopt;
    // The web view's site data (storage, caches) goes to a private folder that goes with
    // the child; WebKit keeps cookies in memory. Without that folder no web view runs.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvex-web-view.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return 1;
    const std::string folder = name.data();
    ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    const int code = juce::JUCEApplicationBase::main(argc, argv);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return code;
}

}  // namespace orvex::plugin
