// The announcement as a user meets it: the standalone editor in a real window (run under
// xvfb-run), its feed and picture served by the loopback TLS server. The banner shows on
// the board, "Read" opens the page with the picture, and the banner's "Dismiss" hides it
// and gives the settings row its plain text back. Pictures go to the folder given on the
// command line. Exit status 0 when every check held.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/editor/editor.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/plugin/processor.hpp"
#include "support/cloud_server.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace {

using namespace orvex::plugin;

juce::Component* showing(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id && root.isShowing()) return &root;
    for (auto* child : root.getChildren())
        if (auto* found = showing(*child, id)) return found;
    return nullptr;
}

std::string small_png() {
    juce::Image image(juce::Image::RGB, 64, 36, true);
    image.clear(image.getBounds(), juce::Colour(0xff17b8a6));
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return std::string(static_cast<char const*>(out.getData()), out.getDataSize());
}

// Runs the message loop until `done` holds; false if it never does within a generous bound.
bool until(std::function<bool()> const& done, int rounds = 4000) {
    for (int i = 0; i < rounds; ++i) {
        while (juce::dispatchNextMessageOnSystemQueue(true)) {
        }
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class WindowApp : public juce::JUCEApplication {
public:
    juce::String const getApplicationName() override { return "orvex-whats-new-window"; }
    juce::String const getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(juce::String const& command_line) override {
        folder = juce::File(command_line.unquoted().trim());
        folder.createDirectory();
        juce::MessageManager::callAsync([this] {
            run();
            std::cout << "failures " << failures << std::endl;
            setApplicationReturnValue(failures == 0 ? 0 : 1);
            closer.owner = this;
            closer.startTimer(50);
            // On a loaded machine the message loop often goes on after the closer's quit()
            // (the stop message is sent, the loop never sees it; the flow dispatches nested
            // loops from inside a message, which JUCE's Linux run loop does not expect): past
            // a generous bound the program says so and ends with the flow's verdict instead
            // of hanging until the suite's time-out.
            std::thread([this, verdict = failures] {
                for (int i = 0; i < 600 && !shutting_down.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (shutting_down.load()) return;
                std::cerr << "the message loop did not stop within 60 s of the flow's end; ending with its verdict"
                          << std::endl;
                std::_Exit(verdict == 0 ? 0 : 1);
            }).detach();
        });
    }
    void shutdown() override {
        shutting_down = true;
        closer.stopTimer();
        window.reset();
        processor.reset();
        until([] { return false; }, 100);  // the pools' last results arrive and are dropped
        server.reset();
    }
    void systemRequestedQuit() override { quit(); }

private:
    bool check(bool ok, char const* what) {
        if (!ok) {
            std::cerr << "CHECK FAILED: " << what << "\n";
            ++failures;
        }
        return ok;
    }
    Editor& editor() { return *dynamic_cast<Editor*>(window->getContentComponent()); }
    bool click(char const* id) {
        auto* button = dynamic_cast<juce::Button*>(showing(editor(), id));
        if (!check(button != nullptr, id)) return false;
        button->triggerClick();
        return true;
    }
    void picture(char const* name) {
        until([] { return false; }, 20);  // let the window paint
        auto const image = editor().createComponentSnapshot(editor().getLocalBounds(), true, 1.0f);
        check(orvex::testing::write_png_file(image, folder.getChildFile(name)), name);
    }

    void run() {
        server = std::make_unique<backend::testing::CloudServer>();
        server->install_settings();
        std::string const picture_url = "https://" + backend::cloud_settings()->announcement_cdn_host +
                                        "/s/files/1/1/2/3/files/spring.png";
        server->on("/api/whats-new/latest", [picture_url](httplib::Request const&, httplib::Response& r) {
            r.set_content("{\"data\":{\"announcementId\":\"spring\",\"title\":\"Spring update\",\"description\":"
                          "\"Three new amps and a cabinet pack.\",\"imageUrl\":\"" + picture_url + "\"}}",
                          "application/json");
        });
        server->on("/s/files/1/1/2/3/files/spring.png", [](httplib::Request const&, httplib::Response& r) {
            r.set_content(small_png(), "image/png");
        });
        auto const root = server->folder() / "data" / "Effects";
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        processor->set_engine_service_location({"/nonexistent/orvex/kova.sock", "/nonexistent/orvex/auth-token"});
        auto* content = new Editor(*processor, LocalEffectLibrary{root}, {}, nullptr, {},
                                   Editor::Fetch(backend::https_get), {}, std::nullopt);
        window = std::make_unique<juce::DocumentWindow>("Veltrix Native", juce::Colours::black, 0);
        window->setUsingNativeTitleBar(true);
        window->setContentOwned(content, true);
        window->setContentComponentSize(990, 680);
        window->setVisible(true);

        if (!check(until([&] { return showing(editor(), "whats-new-banner") != nullptr; }), "the banner shows on the board"))
            return;
        check(server->count("/api/whats-new/latest") == 1, "one announcement check");
        picture("board-with-banner-990x680.png");

        if (!click("whats-new-read")) return;
        check(until([&] { return editor().page() == EditorPage::whats_new; }), "Read opens What's New");
        check(until([&] { return editor().whats_new().picture.getImage().isValid(); }), "the page shows the picture");
        auto* title = dynamic_cast<juce::Label*>(showing(editor(), "whats-new-title"));
        check(title != nullptr && title->getText() == "Spring update", "the page shows the title");
        picture("whats-new-page-990x680.png");

        // Back on the board without answering the page, the banner still offers the news;
        // its "Dismiss" records it as dismissed.
        editor().show_page(EditorPage::board);
        if (!check(until([&] { return showing(editor(), "whats-new-banner") != nullptr; }), "the banner is back"))
            return;
        if (!click("whats-new-dismiss")) return;
        check(until([&] { return showing(editor(), "whats-new-banner") == nullptr; }), "Dismiss hides the banner");
        picture("board-after-dismiss-990x680.png");
        editor().show_page(EditorPage::settings);
        check(until([&] {
                  auto* row = showing(editor(), "settings-whats-new");
                  return row != nullptr && row->getDescription() == "News and updates from Orvex Audio";
              }),
              "the settings row has its plain text");
        picture("settings-after-dismiss-990x680.png");
    }

    // Ends the program from a timer tick once the flow has run (the flow itself runs from a
    // posted message, where the editor's timers still fire).
    struct Closer : juce::Timer {
        WindowApp* owner = nullptr;
        void timerCallback() override {
            stopTimer();
            owner->quit();
        }
    };

    Closer closer;
    std::atomic<bool> shutting_down{false};
    juce::File folder;
    int failures = 0;
    std::unique_ptr<backend::testing::CloudServer> server;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<juce::DocumentWindow> window;
};

}  // namespace

START_JUCE_APPLICATION(WindowApp)
