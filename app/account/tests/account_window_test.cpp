// The confirmation window and the account page in real windows under a virtual display, run
// on the test keyring against the TLS stand-in: Return confirms, Escape and a host close
// refuse, refused options show no window, and each callback runs once; then pictures of the
// sign-in form, the signed-in hub, My effects with its download report, the safe report on the
// X11 clipboard, and the Cloud presets page with a board selected. Last, the editor as the
// standalone application shows it, driven by clicks and typing: sign in through the form,
// open My effects (it syncs), download an effect and add it to the board, then open Cloud
// presets, copy one board into My Presets and load another into the board.
//
//   orvex_account_window_tests <screenshot folder>

#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <juce_cryptography/juce_cryptography.h>

#include "app/account/account_panel.hpp"
#include "app/account/cloud_preset_panel.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/editor/customer_confirmation.hpp"
#include "app/editor/editor.hpp"
#include "app/editor/editor_pages.hpp"
#include "app/juce/testing/png_files.hpp"
#include "library_test_support.hpp"
#include "app/model/tests/support/generate.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/desktop_theme.hpp"
#include "engine/json/json.hpp"
#include "support/account_cloud.hpp"
#include "support/cloud_server.hpp"
#include "account_session_cloud.hpp"

namespace {

using namespace orvex;
using namespace orvex::plugin;
namespace fs = std::filesystem;

// Walks the tree depth first and also tests the root itself, because the controls sought sit
// several levels below the editor. The first match wins, and an unknown id gives null.
juce::Component* find_id(juce::Component& root, const juce::String& id) {
    if (root.getComponentID() == id) return &root;
    for (auto* child : root.getChildren())
        if (auto* found = find_id(*child, id)) return found;
    return nullptr;
}

// Counts the pedals in the preset JSON that the processor exports. An exception while exporting or
// parsing counts as 0, so a stage waiting for 1 or 2 pedals just polls again on the next tick.
std::size_t board_pedals(Processor& processor) {
    try {
        return pedalboard::Preset::from_json(processor.pedalboard_preset_json()).graph()->nodes().size();
    } catch (...) {
        return 0;
    }
}

// A stage machine run by a 50 ms timer on the message thread. A stage acts, names the next stage
// and returns, so the message loop can deliver clicks, replies and window closes before the next
// tick looks at the outcome. Nothing here may block while waiting, or those events would not
// arrive.
class WindowApp : public juce::JUCEApplication {
public:
    const juce::String getApplicationName() override { return "orvex-account-window-tests"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String& command_line) override {
        folder = juce::File(command_line.unquoted().trim());
        folder.createDirectory();
        // The process id keeps two runs at the same time out of each other's effect library.
        // shutdown removes the whole folder.
        root = fs::temp_directory_path() / ("orvex-account-window-" + std::to_string(::getpid()));
        // JUCE keeps this pointer without owning it, so shutdown sets it back to null before the
        // theme member is destroyed.
        juce::LookAndFeel::setDefaultLookAndFeel(&theme);
        // The routes and the copied effects and boards must exist before the first tick, because
        // later stages index effects[1], effects[2] and cloud_boards[1].
        serve();
        ticker.callback = [this] { step(); };
        ticker.startTimer(50);
    }

    // Tears down from user to used: the timer first so that no step meets a half-destroyed state,
    // the window before the editor it shows but does not own, the editor before the processor it
    // was built on, and the server after the account that sends requests to it.
    void shutdown() override {
        ticker.stopTimer();
        window.reset();
        editor.reset();
        processor.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        account.reset();
        // The store is null when the run ended before open_page. A keyring that refuses the erase
        // must not stop the rest of the cleanup, so the exception is dropped.
        if (store) {
            try {
                store->erase();
            } catch (...) {
            }
        }
        server.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
        std::cout << (failures == 0 ? "all window checks passed\n" : "window checks failed\n");
    }

private:
    struct Ticker : juce::Timer {
        std::function<void()> callback;
        void timerCallback() override { callback(); }
    };

    // Records a failure and lets the run go on, so one run can report several. The count becomes
    // the exit code in finish.
    void check(bool ok, const std::string& what) {
        if (ok) return;
        ++failures;
        std::cerr << "FAILED: " << what << "\n";
    }

    void serve() {
        server = std::make_unique<backend::testing::CloudServer>();
        server->install_settings();
        cloud.now = &clock;
        cloud.serve(*server);
        session_cloud.serve(*server);
        // Copied after session_cloud.serve, which is what fills these lists; before that call they
        // are empty.
        effects = session_cloud.effects;
        cloud_boards = session_cloud.boards;
    }

    // ---- the confirmation window -----------------------------------------------------------

    juce::MessageBoxOptions question(int buttons) {
        // Takes 1 to 3 buttons, the length of the texts array. Two is the accepted number; 1 and 3
        // serve refused_options.
        auto options = juce::MessageBoxOptions().withTitle("Refresh My effects?").withMessage("Check your account.");
        const char* texts[] = {"Refresh My effects", "Cancel", "Later"};
        for (int i = 0; i < buttons; ++i) options = options.withButton(texts[i]);
        return options;
    }

    // Resets the counters before the window exists, since the key stages act only while calls is
    // 0. The answer starts at -1, which differs from both expected results, 0 and 1.
    void open_question() {
        calls = 0;
        answer = -1;
        shown = show_customer_confirmation(question(2), [this](int r) {
            ++calls;
            answer = r;
        });
        check(shown != nullptr, "a window for two buttons");
    }

    void refused_options() {
        // One button too few and one too many. The callback has to run inside the call itself: the
        // checks follow with no message loop in between, and the lambda refers to locals of this
        // loop pass.
        for (int buttons : {1, 3}) {
            int got = -1, count = 0;
            auto none = show_customer_confirmation(question(buttons), [&](int r) {
                got = r;
                ++count;
            });
            check(none == nullptr, std::to_string(buttons) + " buttons: no window");
            check(got == 0 && count == 1, std::to_string(buttons) + " buttons: called back 0 at once");
        }
        // A refused question must not leave a modal component behind, as it would block input to
        // the windows of the later stages.
        check(juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0, "no modal window left");
        int got = -1, count = 0;
        auto once = customer_confirmation_callback([&](int r) {
            got = r;
            ++count;
        });
        // 7 is no valid answer and arrives as 0. The 1 that follows is valid but late: had it got
        // through, count would be 2 and got would be 1.
        once(7);
        once(1);
        check(count == 1 && got == 0, "the wrapped callback runs once and maps 7 to 0");
    }

    // Polled once per tick. It returns false until the callback has run, then true once the
    // SafePointer is null, meaning the window is deleted. The check repeats on the ticks in
    // between, so a second callback in that time shows up as calls == 2.
    bool dismissed(int expected, const char* what) {
        if (calls == 0) return false;
        check(calls == 1 && answer == expected, what);
        return shown == nullptr;
    }

    // ---- the account page ------------------------------------------------------------------

    void open_page() {
        // A separate keyring entry for this test, which shutdown erases. The account is shared
        // with both panels and later with the editor.
        store = backend::make_keyring_store("test.account-window.login");
        account = std::make_shared<backend::CustomerAccount>(store, backend::https_get, [this] { return clock.load(); });
        page = new AccountPanel(true, account, LocalEffectLibrary{root / "Orvex Audio Desktop" / "Effects"});
        page->library_mode = false;
        window = std::make_unique<juce::DocumentWindow>("My account", juce::Colour(0xff1c191a), 0);
        window->setUsingNativeTitleBar(true);
        // The window now owns the panel and page is a borrowed pointer, valid until other content
        // replaces it. False means the window does not take its size from the panel; the size is
        // set on the next line.
        window->setContentOwned(page, false);
        window->setContentComponentSize(990, 700);
        window->setVisible(true);
        page->update();
    }

    void open_cloud() {
        cloud_page = new CloudPresetPanel(true, account, LocalEffectLibrary{root / "Orvex Audio Desktop" / "Effects"});
        window->setName("Presets");
        // Replacing owned content deletes the AccountPanel, so page is cleared right after and
        // must not be used from here on.
        window->setContentOwned(cloud_page, false);
        page = nullptr;
        window->setContentComponentSize(990, 700);
        // Gives the page a loader whose action does nothing, since no board exists behind this
        // window. It is in place before opened starts the page's work.
        cloud_page->preset_loader = [] { return std::function<void(std::string)>([](std::string) {}); };
        cloud_page->opened();
    }

    // ---- the editor -------------------------------------------------------------------------

    LocalEffectLibrary library() const { return LocalEffectLibrary{root / "Orvex Audio Desktop" / "Effects"}; }

    void open_editor() {
        // The account still holds the session from stage 6. Signing out lets the editor start at
        // the sign-in form, which stage 11 fills in.
        account->sign_out(nullptr);
        // JUCE reads this type in the AudioProcessor constructor, so it has to be set before the
        // Processor is made.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        // The editor gets the same library folder as the earlier panels, so the effect downloaded
        // in stage 7 is already there when a board needs it.
        editor = std::make_unique<Editor>(*processor, library(), Editor::MessageBoxPresenter{}, account,
                                          Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        window->setName("Veltrix Native");
        // The unique_ptr keeps ownership of the editor. The swap deletes the cloud page that the
        // window owned, which is why cloud_page is cleared below; true fits the window to the
        // editor's size.
        window->setContentNonOwned(editor.get(), true);
        cloud_page = nullptr;
    }
    template <typename T>
    T* in_editor(const char* id) {
        // Gives null both for an unknown id and for a component of another type, as dynamic_cast
        // passes a null pointer through.
        return dynamic_cast<T*>(find_id(*editor, id));
    }
    void click(const char* id) {
        auto* button = in_editor<juce::Button>(id);
        check(button != nullptr && button->isShowing() && button->isEnabled(), std::string("can press ") + id);
        // triggerClick posts a message and returns at once, so the effect of a click is not
        // visible yet. Callers move to a new stage and wait there for the result.
        if (button != nullptr) button->triggerClick();
    }
    void type(const char* id, const std::string& text) {
        auto* field = in_editor<juce::TextEditor>(id);
        check(field != nullptr && field->isShowing(), std::string("can type into ") + id);
        if (field == nullptr) return;
        field->grabKeyboardFocus();
        // Selecting everything first makes the insertion replace old text instead of adding to it.
        field->selectAll();
        field->insertTextAtCaret(juce::String::fromUTF8(text.c_str()));
    }

    // Draws the account page, so it may be called only between open_page and open_cloud, while
    // page is not null.
    void snapshot(const char* name) { snapshot(*page, name); }
    void snapshot(juce::Component& shown_page, const char* name) {
        juce::Image shot(juce::Image::ARGB, shown_page.getWidth(), shown_page.getHeight(), true);
        {
            // The background is painted first so that transparent parts of the component do not
            // stay transparent in the picture. The inner scope ends the Graphics object before the
            // image is written.
            juce::Graphics g(shot);
            g.fillAll(juce::Colour(0xff1c191a));
            g.drawImageAt(shown_page.createComponentSnapshot(shown_page.getLocalBounds()), 0, 0);
        }
        juce::File file = folder.getChildFile(name);
        check(orvex::testing::write_png_file(shot, file), std::string("wrote ") + name);
        std::cout << file.getFullPathName() << "\n";
    }

    // quit only asks the message loop to end, so the timer is stopped first; otherwise another
    // step could still run before shutdown.
    void finish() {
        ticker.stopTimer();
        setApplicationReturnValue(failures == 0 ? 0 : 1);
        quit();
    }

    void step() {
        // The limit covers the whole run, not one stage: 4800 ticks of 50 ms are 240 seconds. A
        // stage whose condition does not come true ends here, with its number in the message.
        if (++ticks > 4800) {
            check(false, "stage " + std::to_string(stage) + " did not finish in time");
            finish();
            return;
        }
        // Null once the window is deleted. The base type is used because Component declares
        // keyPressed and userTriedToCloseWindow as public virtual methods, so the calls reach the
        // window's own overrides.
        auto* as_component = static_cast<juce::Component*>(shown.getComponent());
        switch (stage) {
            case 0:
                refused_options();
                open_question();
                stage = 1;
                return;
            case 1:
                // The calls == 0 test keeps a later tick from pressing the key again while the
                // answered window is still closing.
                if (as_component != nullptr && calls == 0) as_component->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
                if (dismissed(1, "Return gives 1")) {
                    open_question();
                    stage = 2;
                }
                return;
            case 2:
                if (as_component != nullptr && calls == 0) as_component->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
                if (dismissed(0, "Escape gives 0")) {
                    open_question();
                    stage = 3;
                }
                return;
            case 3:
                if (as_component != nullptr && calls == 0) as_component->userTriedToCloseWindow();
                if (dismissed(0, "a host close gives 0")) {
                    open_question();
                    stage = 4;
                }
                return;
            case 4:
                // 5 stands for a result that no button gives. Like the 7 in refused_options, it
                // has to reach the caller as 0 and not as a confirmation.
                if (as_component != nullptr && calls == 0) shown->exitModalState(5);
                if (dismissed(0, "another result reaches the caller as 0")) {
                    open_page();
                    stage = 5;
                }
                return;
            case 5:
                snapshot("account-sign-in.png");
                // Fields are set without notification, so no change handler runs and the page
                // needs the explicit update before the form is submitted.
                page->email.setText("ann@example.com", juce::dontSendNotification);
                page->password.setText(backend::testing::account_password, juce::dontSendNotification);
                page->remember.setToggleState(true, juce::dontSendNotification);
                page->update();
                page->submit_form();
                stage = 6;
                return;
            case 6:
                if (page->busy) return;
                check(page->view.signed_in, "signed in through the form");
                snapshot("account-hub.png");
                // Turns the same panel from the account hub into My effects; opened_library then
                // starts the synchronisation that stage 7 waits for.
                page->library_mode = page->compact = true;
                page->update();
                page->opened_library();
                stage = 7;
                return;
            case 7:
                if (page->busy) return;
                check(page->owned.effects.size() == effects.size(), "My effects synchronised");
                // effects[1] is Blue Delay. It stays in the shared library folder, and stage 20
                // relies on it.
                page->download_owned(effects[1]);
                stage = 8;
                return;
            case 8:
                if (page->busy || page->downloads.has_running()) return;
                check(page->downloads.attempts.size() == 1 && page->downloads.attempts[0].result.effect.has_value(),
                      "the effect was downloaded");
                page->owned.select_effect(effects[1].id, effects[1].guid);
                snapshot("my-effects.png");
                // Calling onClick directly runs the handler at once, so the next picture already
                // shows the report. A triggered click would take effect only after this step.
                page->report_button.onClick();
                snapshot("my-effects-report.png");
                page->copy_report.onClick();
                check(juce::SystemClipboard::getTextFromClipboard().toStdString() == page->downloads.support_report(),
                      "the raw report is on the clipboard");
                open_cloud();
                stage = 9;
                return;
            case 9:
                if (cloud_page->busy) return;
                check(cloud_page->getNumRows() == 3, "the cloud list shows three boards");
                // Row 1 is the second board, Ambient swell, with Copper Fuzz and Blue Delay.
                cloud_page->results.selectRow(1);
                snapshot(*cloud_page, "cloud-presets.png");
                open_editor();
                click("show-settings");
                stage = 10;
                return;
            case 10:
                // Waits for the page change that the posted click brings about. The later editor
                // stages start with the same kind of test.
                if (editor->page() != EditorPage::settings) return;
                click("show-customer-account");
                stage = 11;
                return;
            case 11:
                if (editor->page() != EditorPage::account) return;
                type("account-email", "ann@example.com");
                type("account-password", backend::testing::account_password);
                click("account-sign-in");
                stage = 12;
                return;
            case 12: {
                auto* hub = in_editor<AccountPanel>("orvex-customer-account");
                // The panel is looked up again on each tick instead of being stored, as it may not
                // exist yet. Busy is tested along with signed_in so that the picture shows a
                // settled hub.
                if (hub == nullptr || hub->busy || !hub->view.signed_in) return;
                snapshot(*editor, "editor-account-hub.png");
                click("account-open-effects");
                stage = 13;
                return;
            }
            case 13: {
                auto* mine = in_editor<AccountPanel>("orvex-customer-account");
                // The page test comes first, so the panel pointer is used only once My effects is
                // open. The size test waits for all four effects to be listed.
                if (editor->page() != EditorPage::my_effects || mine->busy || mine->owned.effects.size() != effects.size())
                    return;
                mine->owned.select_effect(effects[2].id, effects[2].guid);
                click("owned-download");
                stage = 14;
                return;
            }
            case 14: {
                auto* mine = in_editor<AccountPanel>("orvex-customer-account");
                // An empty attempts list means the posted click has not started the download yet;
                // without that test, back() would be called on an empty list.
                if (mine->busy || mine->downloads.has_running() || mine->downloads.attempts.empty()) return;
                check(mine->downloads.attempts.back().result.effect.has_value(), "the editor downloaded Copper Fuzz");
                click("account-download-report");
                stage = 15;
                return;
            }
            case 15: {
                auto* mine = in_editor<AccountPanel>("orvex-customer-account");
                if (!mine->report.isShowing()) return;
                snapshot(*editor, "editor-my-effects-report.png");
                // The same button closes the report again. Stage 16 waits until it is hidden
                // before it presses the button that adds the effect.
                click("account-download-report");
                stage = 16;
                return;
            }
            case 16:
                if (in_editor<AccountPanel>("orvex-customer-account")->report.isShowing()) return;
                click("owned-add-to-board");
                stage = 17;
                return;
            case 17:
                if (editor->page() != EditorPage::board || board_pedals(*processor) != 1) return;
                snapshot(*editor, "editor-board-with-download.png");
                click("show-my-presets");
                stage = 18;
                return;
            case 18: {
                if (editor->page() != EditorPage::my_presets) return;
                auto* browser = in_editor<PresetBrowser>("preset-browser");
                check(browser != nullptr && browser->on_cloud != nullptr, "My Presets leads to Cloud");
                // Without the Cloud callback the remaining stages cannot be reached, so the run
                // ends now instead of waiting for the time limit.
                if (browser == nullptr || !browser->on_cloud) return finish();
                browser->on_cloud();
                stage = 19;
                return;
            }
            case 19: {
                auto* presets = in_editor<CloudPresetPanel>("cloud-presets-panel");
                if (editor->page() != EditorPage::cloud_presets || presets == nullptr || presets->busy ||
                    presets->getNumRows() != 3)
                    return;
                presets->results.selectRow(0);
                click("cloud-import");
                stage = 20;
                return;
            }
            case 20: {
                auto* presets = in_editor<CloudPresetPanel>("cloud-presets-panel");
                // Waits for the exact success text. Any other note keeps the stage waiting until
                // the time limit reports it.
                if (presets->busy || presets->note.getText() != "Added to My Presets.") return;
                std::error_code ignored;
                auto const folder = library().data_root() / "Presets";
                check(fs::is_directory(folder) && !fs::is_empty(folder, ignored), "a copy in My Presets");
                snapshot(*editor, "editor-cloud-presets.png");
                // This board needs Copper Fuzz, downloaded in stage 13, and Blue Delay, downloaded
                // in stage 7, so both of its effects are already in the library.
                presets->results.selectRow(1);
                click("cloud-load");
                stage = 21;
                return;
            }
            case 21: {
                // The board holds the unsaved download: loading asks first.
                if (auto* accept = in_editor<juce::Button>("editor-confirm-accept"); accept != nullptr && accept->isShowing()) {
                    accept->triggerClick();
                    return;
                }
                auto* presets = in_editor<CloudPresetPanel>("cloud-presets-panel");
                // The board held one pedal before the load and Ambient swell has two, so 2 shows
                // that the content was replaced. The id searched for next ties it to this
                // particular board.
                if (presets->busy || board_pedals(*processor) != 2) return;
                check(processor->pedalboard_preset_json().find("cloud-" + cloud_boards[1].id) != std::string::npos,
                      "the cloud board is on the board");
                finish();
                return;
            }
            default:
                return;
        }
    }

    DesktopTheme theme;
    juce::File folder;
    fs::path root;
    std::unique_ptr<backend::testing::CloudServer> server;
    backend::testing::AccountCloud cloud;
    account_test::AccountSessionCloud session_cloud;
    std::atomic<std::int64_t> clock{1900000000};
    std::vector<catalog::Effect> effects;
    std::vector<backend::CloudPreset> cloud_boards;
    std::shared_ptr<backend::CredentialStore> store;
    std::shared_ptr<backend::CustomerAccount> account;
    AccountPanel* page = nullptr;
    CloudPresetPanel* cloud_page = nullptr;
    std::unique_ptr<juce::DocumentWindow> window;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
    // Becomes null by itself when the window is deleted, which is how dismissed sees that it has
    // gone.
    juce::Component::SafePointer<CustomerConfirmationWindow> shown;
    int calls = 0;
    int answer = -1;
    Ticker ticker;
    int stage = 0;
    int ticks = 0;
    int failures = 0;
};

}  // namespace

START_JUCE_APPLICATION(WindowApp)
