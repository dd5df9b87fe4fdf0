// The application object and its main window.

#include "app/shell/standalone_app.hpp"

#include <chrono>
#include <cstdio>

#include "app/backend/account.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/transport.hpp"
#include "app/companion/effects_service.hpp"
#include "app/editor/editor.hpp"
#include "app/shell/desktop_content.hpp"
#include "app/shell/platform/instance_relay.hpp"
#include "app/shell/platform/quit_signals.hpp"
#include "app/tone3000/tone3000_native.hpp"

namespace orvex::plugin {

// Whole strings are compared, so a known link with anything added to it gives nullopt.
std::optional<CompanionCommerce> parse_companion_commerce_url(std::string_view text) {
    // The plug-in's launcher writes these URLs from the same table.
    for (auto const destination : {CompanionCommerce::account, CompanionCommerce::import_preset,
                                   CompanionCommerce::builder_effect, CompanionCommerce::builder_preset,
                                   CompanionCommerce::import_model})
        if (text == companion_commerce_url(destination)) return destination;
    return std::nullopt;
}

// ---- the window ------------------------------------------------------------------------

DesktopApplication::Window::Window(std::shared_ptr<backend::CustomerAccount> account)
    : juce::DocumentWindow("Veltrix Native", juce::Colour(0xff231f20), juce::DocumentWindow::allButtons) {
    setUsingNativeTitleBar(true);
    // The window owns the content and takes its size from it, which is the size the centring below
    // uses.
    setContentOwned(new DesktopContent(std::move(account)), true);
    setResizable(true, false);
    setResizeLimits(780, 680, 1800, 1254);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
}

// Closing goes through the same path as a signal, so the content can refuse and the window then
// stays open.
void DesktopApplication::Window::closeButtonPressed() {
    if (auto* app = DesktopApplication::running()) app->systemRequestedQuit();
}

// The cast relies on the constructor, which installs a DesktopContent; putting any other component
// in the window would break it.
DesktopContent& DesktopApplication::Window::content() noexcept {
    return *static_cast<DesktopContent*>(getContentComponent());
}

// ---- the application -------------------------------------------------------------------

DesktopApplication::DesktopApplication() = default;
// Defined here because the unique_ptr members need their types complete, and the header only
// declares them.
DesktopApplication::~DesktopApplication() = default;

DesktopApplication* DesktopApplication::running() noexcept {
    return dynamic_cast<DesktopApplication*>(juce::JUCEApplicationBase::getInstance());
}

void DesktopApplication::initialise(juce::String const& command_line) {
    // A processor takes its wrapper type when it is constructed, so this must come before one is
    // made; StandaloneAudio::start_audio tests for it.
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    account = std::make_shared<backend::CustomerAccount>(backend::make_credential_store(), backend::https_get, [] {
        // Milliseconds become whole seconds: 1700000000123 gives 1700000000.
        return static_cast<std::int64_t>(juce::Time::currentTimeMillis() / 1000);
    });
    // Plug-ins in a DAW do their account work through this instance.
    hosted_commerce::start_effects_service(account, LocalEffectLibrary{LocalEffectLibrary::default_root()});

    // Later starts hand their command line to this instance (run_desktop_application).
    try {
        relay = std::make_unique<platform::InstanceRelay>(
            platform::InstanceRelay::socket_path(getApplicationName().toStdString()), [](std::string text) {
                // The relay calls on its own thread, so the text is copied into the closure and
                // handled on the message thread. The application is looked up again there, as it
                // may have ended in the meantime.
                juce::MessageManager::callAsync(
                    [line = juce::String::fromUTF8(text.data(), static_cast<int>(text.size()))] {
                        if (auto* app = DesktopApplication::running()) app->anotherInstanceStarted(line);
                    });
            });
    } catch (std::exception const& e) {
        std::fprintf(stderr, "Veltrix Native: later starts cannot reach this one: %s\n", e.what());
    }

    // The session's SIGTERM at log-out (and a terminal's SIGINT) quits as the close button does.
    try {
        quit_signals = std::make_unique<platform::QuitSignals>([] {
            if (auto* app = DesktopApplication::running()) app->systemRequestedQuit();
        });
    } catch (std::exception const& e) {
        std::fprintf(stderr, "Veltrix Native: SIGTERM will end the program without saving: %s\n", e.what());
    }

    // Started only to serve plug-ins, the program shows no window; the timer checks every 400 ms
    // whether it has come to the foreground.
    if (command_line == kEffectServiceArgument) {
        startTimer(400);
        return;
    }
    show_window();
    follow_link(command_line);
}

void DesktopApplication::follow_link(juce::String const& command_line) {
    // A link needs the window's editor; both callers in this class show the window first.
    if (!window) return;
    auto& editor = window->content().main_editor();
    if (command_line == kUpdateCheckUrl) {
        editor.check_for_updates();
        return;
    }
    if (auto const destination = parse_companion_commerce_url(command_line.toStdString()))
        editor.open_companion_commerce(*destination);
}

void DesktopApplication::anotherInstanceStarted(juce::String const& command_line) {
    // This instance already runs the effects service, so such a start needs neither a window nor a
    // link.
    if (command_line == kEffectServiceArgument) return;
    show_window();
    follow_link(command_line);
}

// Coming to the foreground while running without a window is taken as a wish to see it;
// show_window also stops this polling.
void DesktopApplication::timerCallback() {
    if (juce::Process::isForegroundProcess()) show_window();
}

void DesktopApplication::show_window() {
    stopTimer();
    if (window) {
        window->setVisible(true);
        window->toFront(true);
        return;
    }
    window = std::make_unique<Window>(account);
}

void DesktopApplication::systemRequestedQuit() {
    // A refusal by the content cancels the quit. Without a window there is nothing to ask.
    if (window && !window->content().prepare_to_close()) return;
    juce::JUCEApplicationBase::quit();
}

void DesktopApplication::shutdown() {
    stopTimer();
    // The signal watch goes first, so its callback cannot reach a window that is being destroyed.
    quit_signals.reset();
    window.reset();
    relay.reset();
}

int run_desktop_application(int argc, char const* argv[], juce::JUCEApplicationBase* (*create)()) {
    // A web view's child process runs this program again; it is JUCE's, not a second instance.
    if (auto const code = web_view_child(argc, argv)) return *code;
    try {
        // The name must equal getApplicationName, from which initialise derives the listening
        // path; otherwise a second start would connect to a different socket.
        auto const socket = platform::InstanceRelay::socket_path("Veltrix Native");
        if (!platform::InstanceRelay::claim(socket)) {
            // The command line as JUCE gives it to the running instance.
            juce::String text;
            // The program's own path at index 0 is left out. Arguments with spaces are quoted
            // unless they already are: open and my board become open "my board", and trim removes
            // the last space.
            for (int i = 1; i < argc; ++i) {
                auto const arg = juce::String::fromUTF8(argv[i]);
                text << (arg.containsChar(' ') && !arg.isQuotedString() ? arg.quoted('"') : arg) << ' ';
            }
            if (!platform::InstanceRelay::send(socket, text.trim().toStdString(), 5000))
                std::fprintf(stderr, "Veltrix Native is already running but did not answer.\n");
            // A start that finds the lock taken ends here even without a receipt, so it does not
            // run beside the first.
            return 0;
        }
    } catch (std::exception const& e) {
        // Without a private folder the program still starts, only without the check.
        std::fprintf(stderr, "Veltrix Native: no private folder for the single-instance check: %s\n", e.what());
    }
    // JUCE's main makes the application through this pointer, so it must be set first.
    juce::JUCEApplicationBase::createInstance = create;
    return juce::JUCEApplicationBase::main(argc, argv);
}

}  // namespace orvex::plugin
