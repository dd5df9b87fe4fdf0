// Opens the "My models" page in a real window against the TLS cloud stand-in, lets it sync
// a filled model library and fetch its row pictures, chooses a pack and writes PNGs of the
// page (wide and compact) into the folder given on the command line.
// Exit status 0 when every picture was written.

#include <httplib.h>

#include <filesystem>
#include <iostream>

#include "app/backend/account.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/library/model_library_records.hpp"
#include "app/library/owned_model_panel.hpp"
#include "app/shell/desktop_theme.hpp"
#include "support/cloud_server.hpp"

namespace {

using namespace orvex::plugin;
using namespace orvex::plugin::backend;

// Keeps the login out of any lasting store, so each run signs in afresh.
class SessionOnlyStore : public CredentialStore {
public:
    std::optional<std::string> load() override { return std::nullopt; }
    void save(const std::string&) override {}
    void erase() override {}
};

// Writes n in hex into the first and last groups: uuid(100) starts with 00000064 and ends with
// 000000000064. The text is 36 characters, which fits the buffer with its terminator.
std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

// Draws a gradient with a pale ellipse and returns the PNG bytes. The string is built with an
// explicit length because PNG data contains zero bytes.
std::string picture(int seed, int w, int h) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    // The hue steps through twelve values, so seed 3 gives 0.25 and seeds 12 apart look the same.
    const juce::Colour a = juce::Colour::fromHSV(static_cast<float>(seed % 12) / 12.0f, 0.7f, 0.85f, 1.0f);
    g.setGradientFill(juce::ColourGradient(a, 0, 0, a.darker(0.8f), static_cast<float>(w), static_cast<float>(h), false));
    g.fillAll();
    g.setColour(juce::Colours::white.withAlpha(0.5f));
    g.fillEllipse(w * 0.25f, h * 0.25f, w * 0.5f, h * 0.5f);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return {static_cast<const char*>(out.getData()), out.getDataSize()};
}

// Builds six packs of four variants. The images prefix must end in a slash, since file names are
// appended to it directly.
ModelInventory library_of(const std::string& images) {
    const char* packs[][3] = {{"Plexi Collection", "Marshall Fan", "amp-head"}, {"Clean Machines", "Ann Rivers", "amp"},
                              {"Fuzz Factory", "Bob Stone", "pedal"},           {"British Cabinets", "Cab Lab", "ir"},
                              {"High Gain Heaven", "Dee Volt", "full-rig"},     {"Studio Combos", "Eve North", "amp-combo"}};
    ModelInventory inventory;
    for (int p = 0; p < 6; ++p) {
        ModelPack pack;
        pack.guid = uuid(p + 1);
        // Even packs get numeric ids and odd ones text ids, such as "102" for pack 2 and "maker-3"
        // for pack 3, so both forms appear in the library.
        pack.tone3000ToneId = p % 2 == 0 ? std::to_string(100 + p) : "maker-" + std::to_string(p);
        pack.name = packs[p][0];
        pack.author = packs[p][1];
        pack.gearType = packs[p][2];
        for (int v = 0; v < 4; ++v) {
            OwnedModel m;
            // Packs use numbers 1 to 6 and variants 100 to 153, so no two guids collide.
            m.guid = uuid(100 + p * 10 + v);
            m.packGuid = pack.guid;
            m.tone3000ToneId = pack.tone3000ToneId;
            m.tone3000ModelId = p % 2 == 0 ? std::to_string(1000 + p * 10 + v) : "maker-model-" + std::to_string(v);
            m.name = pack.name;
            const char* labels[] = {"Crunch", "Lead", "Clean", "Edge of breakup"};
            m.label = labels[v];
            m.gearType = pack.gearType;
            m.author = pack.author;
            // The highest cover is 5 * 10 + 3 = 53, which must stay below the number of pictures
            // initialise() serves. The avatar is shared by the whole pack.
            m.imageUrl = images + "cover-" + std::to_string(p * 10 + v) + ".png";
            m.authorAvatarUrl = images + "avatar-" + std::to_string(p) + ".png";
            pack.models.push_back(m);
        }
        pack.defaultModelGuid = pack.models[1].guid;
        inventory.packs.push_back(pack);
    }
    return inventory;
}

// initialise() sets up the server, account and window, then a timer calls step() until finish()
// sets the exit status and quits. The work is split into ticks because the page needs the message
// loop to sync, load pictures and lay itself out.
class ScreenshotApp : public juce::JUCEApplication {
public:
    const juce::String getApplicationName() override { return "orvex-my-models-screenshot"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String& command_line) override {
        // The whole command line is taken as one path, so quotes around a folder with spaces are
        // removed.
        folder = juce::File(command_line.unquoted().trim());
        folder.createDirectory();
        // The process id keeps simultaneous runs from sharing a library folder.
        root = std::filesystem::temp_directory_path() / ("orvex-models-shot-" + std::to_string(::getpid()));
        server = std::make_unique<backend::testing::CloudServer>();
        server->install_settings();
        server->on("/Users/auth/email", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"data":{"authenticationData":{"id":"7","accessToken":{"value":"access.tok","expirationTime":4000000000},"refreshToken":{"value":"refresh","expirationTime":4000000000}},"authenticatedUser":{"id":7,"email":"ann@example.com"}}})",
                          "application/json");
        });
        // Read after install_settings(), so the picture addresses lead to the local server.
        const std::string images = cloud_settings()->store_base + "orvex-audio-pedal-images/";
        const std::string packs = library_of(images).to_json();
        server->on("/nam/tone-packs", [packs](const httplib::Request&, httplib::Response& r) {
            r.set_content(packs, "application/json");
        });
        // Pictures are drawn here, ahead of time, and the handlers just copy finished bytes, which
        // keeps drawing off the server's threads.
        for (int i = 0; i < 60; ++i) {
            const std::string cover = picture(i, 160, 120), avatar = picture(i + 5, 48, 48);
            server->on("/orvex-audio-pedal-images/cover-" + std::to_string(i) + ".png",
                       [cover](const httplib::Request&, httplib::Response& r) { r.set_content(cover, "image/png"); });
            server->on("/orvex-audio-pedal-images/avatar-" + std::to_string(i) + ".png",
                       [avatar](const httplib::Request&, httplib::Response& r) { r.set_content(avatar, "image/png"); });
        }
        account = std::make_shared<CustomerAccount>(std::make_shared<SessionOnlyStore>(), https_get);
        // Leaves before the window and timer exist. shutdown() copes with that, as resetting empty
        // pointers does nothing.
        if (!account->sign_in("ann@example.com", "pw", false, nullptr, true).signed_in) {
            std::cerr << "sign-in failed\n";
            setApplicationReturnValue(1);
            quit();
            return;
        }
        using C = std::pair<int, juce::uint32>;
        for (auto [id, argb] : {C{juce::ResizableWindow::backgroundColourId, 0xff1c191a},
                                C{juce::TextButton::buttonColourId, 0xff333132},
                                C{juce::TextButton::buttonOnColourId, 0xff6976f5},
                                C{juce::TextButton::textColourOffId, 0xfff5f5f5},
                                C{juce::ComboBox::backgroundColourId, 0xff292526},
                                C{juce::ComboBox::textColourId, 0xfff5f5f5}}) {
            theme.setColour(id, juce::Colour(argb));
        }
        juce::LookAndFeel::setDefaultLookAndFeel(&theme);
        // The window takes ownership below through setContentOwned(), so this pointer must not be
        // deleted or used once the window is gone.
        page = new OwnedModelPanel(true, account, LocalEffectLibrary{root / "Orvex Audio Desktop" / "Effects"});
        page->on_add_model = [](const LibraryEffect&) {};
        window = std::make_unique<juce::DocumentWindow>("My models", juce::Colour(0xff1c191a), 0);
        window->setUsingNativeTitleBar(true);
        window->setContentOwned(page, false);
        window->setContentComponentSize(1100, 720);
        window->setVisible(true);
        page->opened();
        // Set before the timer starts, because calling an empty std::function throws.
        ticker.callback = [this] { step(); };
        ticker.startTimer(100);
    }

    // The order matters: the timer stops first because step() uses the page, the window then
    // deletes the page while the theme, account and server still exist, and the data folder goes
    // last.
    void shutdown() override {
        ticker.stopTimer();
        window.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        account.reset();
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

private:
    struct Ticker : juce::Timer {
        std::function<void()> callback;
        void timerCallback() override { callback(); }
    };

    // Paints the page over an opaque background so that transparent areas do not end up
    // transparent in the PNG. The inner block ends the Graphics before the image is written. A
    // failed write is counted and the run goes on, so the remaining pictures are still attempted.
    void snapshot(const char* name) {
        juce::Image shot(juce::Image::ARGB, page->getWidth(), page->getHeight(), true);
        {
            juce::Graphics g(shot);
            g.fillAll(juce::Colour(0xff1c191a));
            g.drawImageAt(page->createComponentSnapshot(page->getLocalBounds()), 0, 0);
        }
        juce::File file = folder.getChildFile(name);
        if (!orvex::testing::write_png_file(shot, file)) ++failures;
        std::cout << file.getFullPathName() << "\n";
    }

    // Waits for the sync, chooses the pack, waits for its thumbnails, then takes pictures.
    void step() {
        ++ticks;
        // The limit covers all stages together: 600 ticks of 100 ms are about a minute.
        if (ticks > 600) {
            std::cerr << "the page did not fill in time\n";
            finish(1);
            return;
        }
        switch (stage) {
            case 0:
                // Returning without changing the stage means trying again on the next tick.
                if (page->is_busy() || !page->current_view()) return;
                page->pack_list().selectRow(1);
                stage = 1;
                return;
            case 1: {
                const auto* chosen = page->selected();
                if (chosen == nullptr) return;
                // Counts the rows whose picture has arrived. The stage waits for all of them and
                // for the chosen variant's own picture; a row without an artwork model is not
                // counted, so it would hold the stage until the time limit.
                std::size_t wanted = 0;
                for (int row = 0; row < page->getNumRows(); ++row) {
                    const auto* m = page->pack_artwork_model(page->view_pack(row));
                    wanted += m != nullptr && page->row_artwork(m->guid) != nullptr;
                }
                if (wanted < static_cast<std::size_t>(page->getNumRows()) || page->row_artwork(chosen->guid) == nullptr) return;
                stage = 2;
                return;
            }
            case 2:
                snapshot("my-models-1100x720.png");
                // Resizing comes after the snapshot and the next picture waits for the next tick,
                // which gives the message loop time to handle the new size.
                window->setContentComponentSize(900, 470);
                stage = 3;
                return;
            case 3:
                snapshot("my-models-900x470-compact.png");
                page->set_ir(true);
                window->setContentComponentSize(1100, 720);
                stage = 4;
                return;
            case 4:
                snapshot("my-models-ir-1100x720.png");
                finish(failures == 0 ? 0 : 1);
                return;
        }
    }
    void finish(int code) {
        // Stops further ticks, since quit() just posts a request and the loop may still deliver
        // timer calls.
        ticker.stopTimer();
        setApplicationReturnValue(code);
        quit();
    }

    // Declared first and so destroyed last, after the window whose components draw with it.
    DesktopTheme theme;
    juce::File folder;
    std::filesystem::path root;
    std::unique_ptr<backend::testing::CloudServer> server;
    std::shared_ptr<CustomerAccount> account;
    OwnedModelPanel* page = nullptr;
    std::unique_ptr<juce::DocumentWindow> window;
    Ticker ticker;
    int stage = 0;
    int ticks = 0;
    int failures = 0;
};

}  // namespace

START_JUCE_APPLICATION(ScreenshotApp)
