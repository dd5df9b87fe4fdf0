// The TONE3000 page in page mode against the TLS cloud stand-in, without a display: the
// DAW face, the run queue's busy rule, the sign-in road with a launcher of the test's own
// (its reply, its time-out), late results dropped by generation, and a 401.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/shell/desktop_theme.hpp"
#include "app/tone3000/tone3000_panel.hpp"
#include "library_fixtures.hpp"
#include "library_test_support.hpp"
#include "tone3000_cloud.hpp"

namespace juce {
// Declared by hand so that the helpers below can step the message loop themselves. The namespace
// and parameter type have to match the definition, or the test fails to link. Passing true makes
// the call return false at once when nothing is pending, where it would otherwise block.
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::tone3000_test {
namespace {
// Delivers the message thread's pending calls for about `ms` milliseconds.
void pump(int ms) {
    // The deadline is tested after the body, so even pump(0) makes one pass over the queue. With
    // the queue empty the loop sleeps 2 ms per turn, which leaves processor time to the worker and
    // server threads whose results it waits for.
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(ms);
    do {
        if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(2);
    } while (juce::Time::getMillisecondCounter() < end);
}
// Delivers every call already posted to the message thread.
void drain() {
    // Calls posted by a delivered call are delivered too, since the loop ends at the first empty
    // queue. It does not wait for work still running on another thread; use `until` or `pump` for
    // that, and this before asserting that something did not happen.
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}
using orvex::plugin::ToneNativeReply;
using orvex::plugin::Tone3000Panel;

// Adds the page to the signed-in account and server of the base fixture. No sign-in window opens:
// the launcher stores what the page asked for, and the test plays the window by calling the stored
// reply when it chooses. Tests drive the page from the message thread and let background work come
// in through `until`, `pump` or `drain`.
class Tone3000PanelTest : public Tone3000Cloud {
protected:
    void SetUp() override { Tone3000Cloud::SetUp(); }

    // The default wait of 600000 ms is ten times the minute that `until` allows, so the page's own
    // time-out cannot end a wait in a test that did not ask for it. A test of the time-out passes
    // a small value, such as 200.
    std::unique_ptr<Tone3000Panel> page(bool standalone = true, int wait_ms = 600000,
                                        plugin::TonePickerFactory picker = nullptr) {
        auto p = std::make_unique<Tone3000Panel>(
            standalone, account, true,
            [this](const ToneLaunch& launch, void*, plugin::ToneNativeReplyFunction reply) {
                // Entry n of `launches` and entry n of `replies` belong to the same launch, so a
                // test can build its answer from launches[n] and send it through replies[n]. Both
                // must be appended together to keep that pairing.
                launches.push_back(launch);
                replies.push_back(std::move(reply));
                // The page gets this function to close the window with. It counts the calls, which
                // lets a test tell a window the page shut from one that closed by itself.
                return std::function<void()>([this] { ++closed; });
            },
            wait_ms, std::move(picker));
        p->setSize(900, 760);
        return p;
    }
    // Runs the message loop until the condition holds; false once a minute has passed
    // without it (a regression fails the case instead of hanging the suite).
    template <typename Condition>
    [[nodiscard]] bool until(Condition condition) {
        // The condition is tested before the first pump, so one that already holds returns without
        // delivering a single message. Calls still queued at that moment stay queued, which is why
        // several tests call `drain` between this and their last checks.
        const auto end = juce::Time::getMillisecondCounter() + 60000u;
        while (!condition()) {
            if (juce::Time::getMillisecondCounter() > end) return false;
            pump(5);
        }
        return true;
    }
    // The page drawn into a picture, saved in the build tree for a look.
    juce::Image save_picture(juce::Component& page, const char* name) {
        // The theme is lent for the snapshot and taken away again below. The component does not
        // own it, so the pointer has to be cleared before the fixture's `look` is destroyed. A
        // look the caller had set is cleared as well.
        page.setLookAndFeel(&look);
        const juce::Image shot = page.createComponentSnapshot(page.getLocalBounds());
        juce::File png = juce::File::getCurrentWorkingDirectory().getChildFile("screenshots").getChildFile(name);
        png.getParentDirectory().createDirectory();
        // A JUCE file output stream appends to a file that exists. Without the delete, a second
        // run would write its picture behind the old one, and a viewer would go on showing the old
        // picture.
        png.deleteFile();
        juce::FileOutputStream out(png);
        // EXPECT rather than ASSERT: the fatal form returns without a value, which does not
        // compile in a function that returns an image. Going on also lets the look be reset after
        // a failed write.
        EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(shot, out));
        page.setLookAndFeel(nullptr);
        return shot;
    }
    // Searches the direct children of the page, not deeper ones, by component id. An id that is
    // not found throws with the id as its message, so the test fails naming the button it missed.
    static juce::Button& button(juce::Component& page, const char* id) {
        for (auto* c : page.getChildren()) {
            if (c->getComponentID() == id) return *dynamic_cast<juce::Button*>(c);
        }
        throw std::runtime_error(id);
    }

    // Declared ahead of the theme and the stored replies, because members are destroyed in reverse
    // order: JUCE has to be running before the theme is built and until the theme and the
    // callbacks are gone.
    juce::ScopedJuceInitialiser_GUI runtime;
    orvex::plugin::DesktopTheme look;
    std::vector<ToneLaunch> launches;
    // Hides the base fixture's map of the same name. In this class and those derived from it,
    // `replies` means the callbacks of the opened windows, while the answers of the server's
    // endpoints are set through `serve`.
    std::vector<plugin::ToneNativeReplyFunction> replies;
    int closed = 0;
};

// The drawn page, saved beside the test for a look: the steps card and the header band
// appear where the layout put them.
TEST_F(Tone3000PanelTest, draws_the_linked_page) {
    auto p = page();
    p->setLookAndFeel(&look);
    // The handler is called directly, so it has run by the end of this statement. The status
    // endpoint's default answer says the account is linked, which the text checked below depends
    // on.
    button(*p, "tone3000-check-status").onClick();
    ASSERT_TRUE(until([&] { return !p->waiting; }));
    p->resized();
    const juce::Image shot = save_picture(*p, "tone3000-linked.png");
    EXPECT_EQ(p->status_text(), "Your TONE3000 account is linked. Choose NAM models or IRs to explore.");
    // Inside the black header band, between the logo and the caption.
    EXPECT_EQ(shot.getPixelAt(450, 18 + 44 + 6 + 5).getBrightness(), 0.0f);
    p->setLookAndFeel(nullptr);
}

// With `standalone` false, the five buttons that lead to the service are disabled from the start,
// while the account button stays usable. The text shown tells the user where sign-in and downloads
// take place.
TEST_F(Tone3000PanelTest, a_daw_plugin_stays_offline) {
    auto p = page(false);
    EXPECT_EQ(p->status_text(),
              "Use the Orvex Audio app for TONE3000 sign-in and downloads. This DAW plugin stays offline.");
    for (const char* id : {"tone3000-check-status", "tone3000-link", "tone3000-browse", "tone3000-import", "tone3000-library"}) {
        EXPECT_FALSE(button(*p, id).isEnabled()) << id;
    }
    EXPECT_TRUE(button(*p, "tone3000-account").isEnabled());
    button(*p, "tone3000-check-status").triggerClick();
    EXPECT_FALSE(p->waiting);
}

// Follows one tone through the whole road. The callback carries tone_id=41, the import posts it,
// the server answers with tone_pack("41"), whose guid ends in 000000000041, and the page hands
// that pack to `on_pack_imported`. The import button is disabled until a tone has been selected.
TEST_F(Tone3000PanelTest, links_through_the_sign_in_window_and_imports_the_chosen_tone) {
    auto p = page();
    EXPECT_EQ(p->status_text(), "Connect your own TONE3000 account to discover models and IRs.");
    EXPECT_FALSE(button(*p, "tone3000-import").isEnabled());
    button(*p, "tone3000-browse").onClick();
    EXPECT_TRUE(p->waiting);
    EXPECT_FALSE(button(*p, "tone3000-check-status").isEnabled());
    ASSERT_TRUE(until([&] { return !launches.empty(); }));
    // The server built this address from the redirect address, code challenge and state that the
    // page sent, so the check fails if any of them is lost or altered between the select request
    // and the launch.
    EXPECT_TRUE(tone3000_authorize_url_approved(launches[0].url, launches[0].request));
    // The state in the callback is read out of the launch address itself. A fixed state would not
    // belong to this request.
    replies[0](ToneNativeReply{ToneNativeReply::callback, tone3000_returns(launches[0], "code", "41")});
    ASSERT_TRUE(until([&] { return !p->waiting; }));
    EXPECT_EQ(p->shown_view().state, ToneViewState::selected);
    EXPECT_TRUE(button(*p, "tone3000-import").isEnabled());

    std::optional<ModelPack> told;
    // Set after the sign-in and before the import, so a pack in `told` can have come from the
    // import click alone.
    p->on_pack_imported = [&](const ModelPack& pack) { told = pack; };
    button(*p, "tone3000-import").onClick();
    ASSERT_TRUE(until([&] { return !p->waiting; }));
    EXPECT_EQ(p->shown_view().state, ToneViewState::imported);
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->tone3000ToneId, "41");
}

// Two launches share one page with a wait of 200 ms. The first is answered as cancelled, the
// second is left unanswered until the page gives up, and then both get an answer they are no
// longer entitled to. The page must stay idle and send nothing.
TEST_F(Tone3000PanelTest, a_closed_window_or_a_time_out_stops_waiting_and_late_replies_are_dropped) {
    auto p = page(true, 200);
    button(*p, "tone3000-link").onClick();
    ASSERT_TRUE(until([&] { return !launches.empty(); }));
    replies[0](ToneNativeReply{ToneNativeReply::cancelled, {}});
    ASSERT_TRUE(until([&] { return !p->waiting; }));
    EXPECT_EQ(p->status_text(), "TONE3000 sign-in was closed. Existing links and local effects were not removed.");

    button(*p, "tone3000-link").onClick();
    // Waiting for the second launch first makes sure that a window was open when the time ran out;
    // the page stopping before it had launched anything would not test the time-out.
    ASSERT_TRUE(until([&] { return launches.size() == 2; }));
    ASSERT_TRUE(until([&] { return !p->waiting; }));  // timer 1 expires
    EXPECT_EQ(p->status_text(), "TONE3000 did not return. Try opening the picker again or open My models.");
    // The count covers both launches: across a window that reported its own closing and one that
    // timed out, the page may call the close function just once.
    EXPECT_EQ(closed, 1);
    // The window's late answer belongs to an older generation.
    replies[1](ToneNativeReply{ToneNativeReply::callback, tone3000_returns(launches[1], "code", "")});
    drain();
    EXPECT_EQ(sent("/tone3000/oauth/exchange"), 0u);
    // A second reply of one launch is dropped.
    replies[0](ToneNativeReply{ToneNativeReply::failed, {}});
    drain();
    EXPECT_FALSE(p->waiting);
}

// Each case starts from a signed-in account and a new page, then has one endpoint answer 401. The
// page has to stop waiting, fall back to idle and report the rejected session a single time, and
// the account has to end signed out.
TEST_F(Tone3000PanelTest, a_401_resets_the_page_and_tells_the_editor_once) {
    // The link status, and the select request of a link and of a choice.
    const struct {
        const char* endpoint;
        const char* button;
    } cases[] = {{"status", "tone3000-check-status"}, {"select", "tone3000-link"}, {"select", "tone3000-browse"}};
    const auto answers = replies;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        {
            std::lock_guard lock(mutex);
            replies = answers;
        }
        // The case before left the account signed out, as its last check demands, so without a new
        // sign-in the next request would not be a rejected session.
        sign_in();
        auto p = page();
        int rejected = 0;
        p->on_session_rejected = [&] { ++rejected; };
        serve(c.endpoint, "{}", 401);
        button(*p, c.button).onClick();
        ASSERT_TRUE(until([&] { return !p->waiting; }));
        // A second report might still be queued when the page stops waiting. Delivering it before
        // the count is read turns a double report into a failure here.
        drain();
        EXPECT_EQ(rejected, 1);
        // `launches` is not cleared between the cases, so this also proves that no earlier case
        // opened a window.
        EXPECT_TRUE(launches.empty());
        EXPECT_EQ(p->shown_view().state, ToneViewState::idle);
        EXPECT_FALSE(account->view().signed_in);
    }
}

// The count of jobs is shared by the pages, so pages with one job each can fill the queue. With
// the first job held at the server none completes, the count climbs to eight, and one more page is
// refused in its click handler: it does not start waiting and says so in its text.
TEST_F(Tone3000PanelTest, is_busy_when_eight_jobs_are_held) {
    stall("status");
    std::vector<std::unique_ptr<Tone3000Panel>> pages;
    // One job runs (stalled at the server), the next ones wait in the queue.
    while (Tone3000Panel::queued_jobs() < 8) {
        pages.push_back(page());
        button(*pages.back(), "tone3000-check-status").onClick();
        ASSERT_TRUE(pages.back()->waiting);
    }
    auto last = page();
    button(*last, "tone3000-check-status").onClick();
    EXPECT_FALSE(last->waiting);
    EXPECT_EQ(last->status_text(), "TONE3000 is busy. Try again shortly.");
    // Invalidated while the server still holds the first job, so the pages have given up their
    // requests before any answer can arrive.
    for (auto& p : pages) p->invalidate_account();
    server.release();
    // The queue outlives the pages. Jobs left in it would count against the limit of eight in
    // whichever test runs next in this process.
    ASSERT_TRUE(until([] { return Tone3000Panel::queued_jobs() == 0; }));
}

// Direct mode on the standalone road, through the in-process tone executor: the picker,
// the tone's variants and the preferred one downloaded at once.
class Tone3000DirectTest : public Tone3000PanelTest {
protected:
    // The picker factory records into the same two lists as the launcher, so tests answer both in
    // the same way. A blank component serves as the picker, and a null one tells the page that it
    // could not be built. The null second argument of `enable_direct_add` leaves out the companion
    // client.
    std::unique_ptr<Tone3000Panel> direct_page(bool picker_works = true) {
        auto p = page(true, 600000, [this, picker_works](const ToneLaunch& launch, plugin::ToneNativeReplyFunction reply)
                                        -> std::unique_ptr<juce::Component> {
            if (!picker_works) return nullptr;
            launches.push_back(launch);
            replies.push_back(std::move(reply));
            return std::make_unique<juce::Component>();
        });
        p->enable_direct_add(data.library(), nullptr);
        return p;
    }
    library_test::DataFolder data;
};

TEST_F(Tone3000DirectTest, picks_a_tone_and_downloads_its_preferred_variant) {
    auto p = direct_page();
    const ModelPack pack = tone_pack("41");
    // Of the pack's two models, just the second has its metadata and file on the server. It is the
    // pack's default, with a guid ending in 000000001002, so a page that fetched the first one
    // would get no file and the test would fail.
    serve_variant(pack.models[1], library_test::nam_model());
    std::vector<plugin::LibraryEffect> added;
    p->on_add_to_board = [&](const plugin::LibraryEffect& e) {
        added.push_back(e);
        return true;
    };
    p->open_discovery(false);
    EXPECT_TRUE(p->direct_mode());
    ASSERT_TRUE(until([&] { return !launches.empty(); }));
    EXPECT_TRUE(p->waiting);
    EXPECT_EQ(p->partition(), launches[0].browser_partition);
    // The picker sees the web form of the callback. Cutting the application address off the front
    // leaves "?code=code&state=...&tone_id=41&tone_name=Clean+Amp", which is put behind the web
    // address. The inline step then turns it back into the application form for this request.
    const std::string web = tone3000_web_callback() + tone3000_returns(launches[0], "code", "41").substr(
                                                          std::string(tone3000_app_callback).size());
    const auto app = tone3000_inline_callback(web, launches[0].request);
    ASSERT_TRUE(app.has_value());
    replies[0](ToneNativeReply{ToneNativeReply::callback, *app});
    // The rows show up while the page is still waiting, because the download of the preferred
    // variant follows without a click. The list is therefore checked first and the end of the wait
    // afterwards.
    ASSERT_TRUE(until([&] { return !p->variant_list().choices.empty(); }));
    const auto& rows = p->variant_list().choices;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "Variant 1");
    EXPECT_EQ(rows[0].detail, juce::String::fromUTF8("Drive \u00b7 Ann"));
    EXPECT_TRUE(rows[1].pack_default);
    EXPECT_TRUE(rows[1].tone3000);
    EXPECT_EQ(p->variant_list().selected, rows[1].key);
    ASSERT_TRUE(until([&] { return !p->waiting; }));
    save_picture(*p, "tone3000-variants.png");
    // The preferred variant was downloaded at once, verified in the library and handed on.
    ASSERT_EQ(added.size(), 1u) << p->status_text();
    ASSERT_TRUE(p->downloaded_effect().has_value());
    EXPECT_EQ(added[0].id, p->downloaded_effect()->id);
    ASSERT_TRUE(added[0].asset.has_value());
    EXPECT_EQ(added[0].asset->kind, "nam");
    EXPECT_NO_THROW(data.library().verify_effect(added[0].id));
}

// The download and its artwork finish at different times. The cover is held at the server, so the
// effect is in the library while the picture is not, and `on_library_changed` must stay silent
// until the picture has arrived.
TEST_F(Tone3000DirectTest, refreshes_the_library_once_the_artwork_of_the_downloaded_model_is_ready) {
    juce::Image image(juce::Image::RGB, 16, 16, true);
    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream(image, png);
    // The handler keeps its own copy of the bytes, since it runs on a server thread and must not
    // depend on the stream in this function.
    const std::string body(static_cast<const char*>(png.getData()), png.getDataSize());
    // The cover arrives only when the test lets it.
    server.on("/pack-cover.png", [this, body](const httplib::Request&, httplib::Response& r) {
        server.hold();
        r.set_content(body, "image/png");
    });
    {
        // The server's import handler reads `pack_image` under this mutex and writes it into the
        // models of the pack it adds, so it has to be set before the tone is picked.
        std::lock_guard lock(mutex);
        pack_image = "https://" + cloud_settings()->tone3000_asset_host + "/pack-cover.png";
    }
    serve_variant(tone_pack("41").models[1], library_test::nam_model());
    auto p = direct_page();
    int changed = 0;
    p->on_library_changed = [&] { ++changed; };
    p->on_add_to_board = [](const plugin::LibraryEffect&) { return true; };
    p->open_discovery(false);
    ASSERT_TRUE(until([&] { return !launches.empty(); }));
    const std::string web = tone3000_web_callback() + tone3000_returns(launches[0], "code", "41").substr(
                                                          std::string(tone3000_app_callback).size());
    replies[0](ToneNativeReply{ToneNativeReply::callback, *tone3000_inline_callback(web, launches[0].request)});
    ASSERT_TRUE(until([&] { return p->downloaded_effect().has_value(); }));
    // Seeing the request arrive proves that the artwork is being fetched. The 300 ms after it give
    // a refresh sent too early the time to show up; without them the zero below could pass merely
    // because nothing had been delivered yet.
    ASSERT_TRUE(until([&] { return sent("/pack-cover.png") > 0; }));
    pump(300);
    EXPECT_EQ(changed, 0);
    server.release();
    ASSERT_TRUE(until([&] { return changed == 1; }));
}

// A model that the board does not take (the board changed meanwhile): the button offers the
// add again, and what assistive technology reads of it follows its text.
TEST_F(Tone3000DirectTest, the_download_button_is_titled_by_its_text_when_it_turns_into_the_add) {
    serve_variant(tone_pack("41").models[1], library_test::nam_model());
    auto p = direct_page();
    // Returning false means that the board did not take the effect. The model stays downloaded, so
    // the button must offer the add alone and not a second download.
    p->on_add_to_board = [](const plugin::LibraryEffect&) { return false; };
    juce::Button& download = button(*p, "tone3000-download-add");
    EXPECT_EQ(download.getButtonText(), "Download and add");
    EXPECT_EQ(download.getTitle(), "Download and add");
    p->open_discovery(false);
    ASSERT_TRUE(until([&] { return !launches.empty(); }));
    const std::string web = tone3000_web_callback() + tone3000_returns(launches[0], "code", "41").substr(
                                                          std::string(tone3000_app_callback).size());
    replies[0](ToneNativeReply{ToneNativeReply::callback, *tone3000_inline_callback(web, launches[0].request)});
    // Both parts are needed: the effect can be known while the page is still busy handing it on,
    // and the button's text is checked for the finished state.
    ASSERT_TRUE(until([&] { return p->downloaded_effect().has_value() && !p->waiting; }));
    drain();
    EXPECT_EQ(p->status_text(), "Model downloaded. Open Add effect from your chosen Pedalboard position to find it.");
    EXPECT_EQ(download.getButtonText(), "Add to Pedalboard");
    EXPECT_EQ(download.getTitle(), "Add to Pedalboard");
}

TEST_F(Tone3000DirectTest, offers_the_sign_in_window_when_the_picker_cannot_be_built) {
    auto p = direct_page(false);
    p->open_discovery(true);
    // Not waiting is no proof of an end here, as the page may show no text yet or still say that
    // it is opening. The two checks on the text leave the settled message as the way out.
    ASSERT_TRUE(until([&] { return !p->waiting && p->status_text().isNotEmpty() && p->status_text() != "Opening TONE3000..."; }));
    drain();
    EXPECT_EQ(p->status_text(), "This sign-in needs the macOS authentication window.");
    EXPECT_TRUE(button(*p, "tone3000-secure-sign-in").isVisible());
}

TEST_F(Tone3000DirectTest, a_signed_out_account_shows_the_sign_in_button) {
    auto p = direct_page();
    account->sign_out(nullptr);
    int accounts = 0, rejected = 0;
    p->on_account = [&] { ++accounts; };
    p->on_session_rejected = [&] { ++rejected; };
    p->open_discovery(false);
    ASSERT_TRUE(until([&] { return !p->waiting; }));
    // Zero rejections can be claimed once the queued calls are delivered; a report still in the
    // queue would be missed otherwise.
    drain();
    EXPECT_EQ(p->status_text(), "Sign in once to save your selected models to your Orvex Audio account.");
    EXPECT_TRUE(button(*p, "tone3000-host-sign-in").isVisible());
    EXPECT_FALSE(button(*p, "tone3000-discover").isVisible());
    // Nobody was signed in: no sign-in was rejected.
    EXPECT_EQ(rejected, 0);
}

// A 401 to the select request of a search signs the account out; the account page is told
// once (it then resets this page through the editor) and the page offers the sign-in.
TEST_F(Tone3000DirectTest, a_401_to_the_select_request_tells_the_account_page_once) {
    auto p = direct_page();
    int rejected = 0;
    // The callback resets the page from inside its own report, as happens in the editor. The page
    // must survive that without a second report, and the sign-in text and button must still be
    // there after the reset.
    p->on_session_rejected = [&] {
        ++rejected;
        p->invalidate_account();  // what the editor does when the account page resets
    };
    serve("select", "{}", 401);
    p->open_discovery(false);
    ASSERT_TRUE(until([&] { return !p->waiting; }));
    drain();
    EXPECT_EQ(rejected, 1);
    EXPECT_FALSE(account->view().signed_in);
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(p->status_text(), "Sign in once to save your selected models to your Orvex Audio account.");
    EXPECT_TRUE(button(*p, "tone3000-host-sign-in").isVisible());
}

// Direct mode inside a DAW: the page talks to the standalone application through the
// companion client, whose replies are injected here (the faults of the link), and fetches
// the previews of the variant rows from the TLS stand-in.
class Tone3000CompanionTest : public Tone3000DirectTest {
protected:
    using Reply = plugin::hosted_commerce::Reply;
    using Request = plugin::hosted_commerce::Request;

    // Builds on the direct page and then enables direct mode again, this time with a client, which
    // puts the page on the companion road. Requests and the start of the service go to the
    // functions set here. A poll interval of 1 ms keeps the tests that run through all the polls
    // short.
    std::unique_ptr<Tone3000Panel> companion_page() {
        auto p = direct_page();
        p->enable_direct_add(data.library(), std::make_shared<plugin::hosted_commerce::Client>());
        p->poll_interval_ms = 1;
        // Looks at nothing in the request but its action, so the code and state of a callback have
        // no influence on the answer. An action without queued replies is answered as failed.
        p->request_function = [this](const Request& request, const plugin::backend::CancelFlag&) {
            std::lock_guard lock(sent_mutex);
            const int action = static_cast<int>(request.action);
            requests.push_back(action);
            auto& queue = answers[action];
            if (queue.empty()) return plugin::hosted_commerce::outcome_only(plugin::hosted_commerce::Outcome::failed);
            Reply next = queue.front();
            // The last reply stays in the queue and is repeated. With {a, b} the answers are a, b,
            // b, b and so on, so a single entry covers any number of polls or searches.
            if (queue.size() > 1) queue.erase(queue.begin());
            return next;
        };
        // Reports the result at once, in the same call. `connect_result` is read at that moment,
        // which lets a test change it for a page built later.
        p->connect_function = [this](std::function<void(plugin::CompanionOpenResult)> done) {
            ++connects;
            done(connect_result);
        };
        p->setVisible(true);
        return p;
    }
    void answer(int action, std::vector<Reply> replies_in_order) {
        std::lock_guard lock(sent_mutex);
        answers[action] = std::move(replies_in_order);
    }
    static Reply launch_reply(const std::string& partition = "tone3000-a") {
        Reply r = plugin::hosted_commerce::outcome_only(plugin::hosted_commerce::Outcome::done);
        ToneLaunch launch;
        launch.id = 1;
        launch.url = "https://www.tone3000.com/api/v1/oauth/authorize?state=x";
        launch.browser_partition = partition;
        r.toneLaunch = launch;
        return r;
    }
    // A row is {name, detail, image, avatar}, with an empty string where it has none. The ids
    // count from uuid(2001) anew in each reply, so row n has the same id in a repeated search.
    static Reply variants_reply(std::vector<std::array<std::string, 4>> rows) {
        Reply r = plugin::hosted_commerce::outcome_only(plugin::hosted_commerce::Outcome::done);
        r.toneName = "Clean Amp";
        int n = 0;
        for (const auto& [name, detail, image, avatar] : rows) {
            plugin::hosted_commerce::ToneVariant v;
            v.id = uuid(2000 + ++n);
            v.name = name;
            v.detail = detail;
            v.image = image;
            v.avatar = avatar;
            r.toneVariants.push_back(v);
        }
        return r;
    }
    // Opens the search and answers the picker with a callback: the variants are asked for.
    void pick(Tone3000Panel& p) {
        p.open_discovery(false);
        ASSERT_TRUE(until([&] { return launches.size() == picks + 1; }));
        replies[picks++](ToneNativeReply{ToneNativeReply::callback, std::string(tone3000_app_callback) + "?code=c&state=s"});
        ASSERT_TRUE(until([&] { return !p.waiting && p.status_text() != "Opening the selected tone..."; }));
    }
    int sent_count(int action) {
        std::lock_guard lock(sent_mutex);
        return static_cast<int>(std::count(requests.begin(), requests.end(), action));
    }
    // A PNG of one colour, served as a public TONE3000 image.
    std::string serve_image(const std::string& name) {
        juce::Image image(juce::Image::RGB, 16, 16, true);
        image.clear(image.getBounds(), juce::Colours::orange);
        juce::MemoryOutputStream bytes;
        juce::PNGImageFormat().writeImageToStream(image, bytes);
        const std::string body(static_cast<const char*>(bytes.getData()), bytes.getDataSize());
        server.on("/" + name, [body](const httplib::Request&, httplib::Response& r) { r.set_content(body, "image/png"); });
        return "https://" + cloud_settings()->tone3000_asset_host + "/" + name;
    }

    // Guards `requests` and `answers`, which the page's request function uses while the test
    // queues replies or counts. It is separate from the base fixture's mutex, which guards the
    // server's answers.
    std::mutex sent_mutex;
    std::vector<int> requests;
    // Keyed by the number of the action. The tests queue a launch under 12, the variants of the
    // chosen tone under 13 and the outcome of a download under 14.
    std::map<int, std::vector<Reply>> answers;
    int connects = 0;
    plugin::CompanionOpenResult connect_result = plugin::CompanionOpenResult::opened;
    std::size_t picks = 0;
};

TEST_F(Tone3000CompanionTest, an_absent_service_is_started_once_then_polled) {
    using plugin::hosted_commerce::Outcome::unavailable;
    const Reply none = plugin::hosted_commerce::outcome_only(unavailable);
    // Started, answers on the third poll.
    answer(12, {none, none, none, launch_reply()});
    auto p = companion_page();
    p->open_discovery(false);
    ASSERT_TRUE(until([&] { return !launches.empty(); }));
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(sent_count(12), 4);
    EXPECT_TRUE(p->service_start_was_tried());

    // Never answers: one start, then 20 polls, then the message.
    requests.clear();
    answer(12, {none});
    auto q = companion_page();
    q->open_discovery(false);
    // `connects` runs on over the three pages, hence 2 here and 3 below, whereas `requests` was
    // cleared and counts this page alone. The single queued reply repeats, so the service stays
    // absent until the page gives up.
    ASSERT_TRUE(until([&] { return !q->waiting && connects == 2 && sent_count(12) == 22; }));
    drain();
    EXPECT_EQ(q->status_text(),
              "The account service didn't respond. Try again and check that your app and plugin are on the same version.");
    // A start that fails.
    connect_result = plugin::CompanionOpenResult::not_installed;
    auto r = companion_page();
    r->open_discovery(true);
    ASSERT_TRUE(until([&] { return !r->waiting && connects == 3; }));
    drain();
    EXPECT_EQ(r->status_text(), "Couldn't connect to Veltrix Native's account service. Try Browse TONE3000 again.");
}

// Each case names the action that goes wrong, the outcome it returns and the text the user must
// see. The actions before it succeed. The row with action 13 and `done` is a success that brings
// no variants, and it returns the page to its invitation to search.
TEST_F(Tone3000CompanionTest, shows_each_fault_of_the_link) {
    using namespace plugin::hosted_commerce;
    struct Case {
        int action;  // the action that meets the fault
        int outcome;
        const char* status;
    };
    const Case cases[] = {
        {12, Outcome::failed, "Couldn't open TONE3000. Try again in a moment."},
        {13, Outcome::failed, "Couldn't use that selection. Browse again to choose a NAM model."},
        {13, Outcome::pick_unconfirmed,
         "TONE3000 could not confirm the selection. Check your model library or start a new search."},
        {13, Outcome::no_context, "TONE3000 access expired. Browse again to reconnect."},
        {13, Outcome::done, "Search TONE3000 when you're ready."},
        {14, Outcome::no_context, "Couldn't access this model. Try again, or go back to reconnect to TONE3000."},
        {14, Outcome::failed, "Couldn't download this model. Try again or choose another variant."},
        {12, Outcome::other_account,
         "A different Orvex Audio account is already connected on this Mac. Use that account or sign out in Veltrix Native."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.action) + "/" + std::to_string(c.outcome));
        answer(12, {c.action == 12 ? outcome_only(c.outcome) : launch_reply()});
        answer(13, {c.action == 13 ? outcome_only(c.outcome) : variants_reply({{"A", "", "", ""}, {"B", "", "", ""}})});
        answer(14, {outcome_only(c.outcome)});
        auto p = companion_page();
        // A fault at 12 comes before there is a launch, so `pick` would wait in vain for a picker.
        // The later faults need the picker to be answered first.
        if (c.action == 12) {
            p->open_discovery(false);
            ASSERT_TRUE(until([&] { return !p->waiting; }));
        } else {
            ASSERT_NO_FATAL_FAILURE(pick(*p));
        }
        if (c.action == 14) {
            // Neither row is marked as the pack's default, so the test chooses one itself before
            // it presses the button.
            p->variant_list().choose(p->variant_list().choices[0].key);
            button(*p, "tone3000-download-add").onClick();
            ASSERT_TRUE(until([&] { return !p->waiting; }));
        }
        drain();
        EXPECT_EQ(p->status_text(), c.status);
        if (c.outcome == Outcome::other_account) {
            EXPECT_TRUE(button(*p, "tone3000-host-sign-in").isVisible());
        }
    }
}

TEST_F(Tone3000CompanionTest, an_unusable_variant_stays_refused_until_the_next_search) {
    using namespace plugin::hosted_commerce;
    answer(12, {launch_reply()});
    answer(13, {variants_reply({{"A", "", "", ""}, {"B", "", "", ""}})});
    answer(14, {outcome_only(Outcome::unusable_variant)});
    auto p = companion_page();
    ASSERT_NO_FATAL_FAILURE(pick(*p));
    const std::string key = p->variant_list().choices[0].key;
    p->variant_list().choose(key);
    button(*p, "tone3000-download-add").onClick();
    ASSERT_TRUE(until([&] { return !p->waiting; }));
    EXPECT_EQ(p->status_text(), "Veltrix Native cannot use this NAM format. Choose another variant.");
    EXPECT_FALSE(button(*p, "tone3000-download-add").isEnabled());
    // Calling the handler directly gets past the disabled button, so this tests the refusal in the
    // page itself: it does not wait, and the count of download requests stays at one.
    button(*p, "tone3000-download-add").onClick();
    EXPECT_FALSE(p->waiting);
    EXPECT_EQ(sent_count(14), 1);
    // The refusal belongs to the variant, not to the page: choosing the other row brings back the
    // usual text and enables the button.
    p->variant_list().choose(p->variant_list().choices[1].key);
    EXPECT_EQ(p->status_text(), "Choose a variant to add to your Pedalboard.");
    EXPECT_TRUE(button(*p, "tone3000-download-add").isEnabled());
}

// The tone's name over its variants, read back from the picture: at the top left of its
// line and at full width, a long name cut rather than squeezed.
TEST_F(Tone3000CompanionTest, a_long_tone_name_stands_at_the_top_left_of_its_line_at_full_width) {
    Reply variants = variants_reply({{"A", "", "", ""}, {"B", "", "", ""}});
    variants.toneName = "Clean Amp with a very long name that runs on past the width of its line on this page, "
                        "and on, and on again past the end of the row, with still more words after that";
    answer(12, {launch_reply()});
    answer(13, {variants});
    auto p = companion_page();
    ASSERT_NO_FATAL_FAILURE(pick(*p));
    drain();
    juce::Label* name = nullptr;
    for (auto* c : p->getChildren()) {
        auto* label = dynamic_cast<juce::Label*>(c);
        // The label is found by its full text, which shows that the page keeps the whole name and
        // shortens it in drawing alone.
        if (label != nullptr && label->getText() == juce::String(variants.toneName)) name = label;
    }
    ASSERT_NE(name, nullptr);
    ASSERT_TRUE(name->isVisible());
    EXPECT_EQ(name->getJustificationType(), juce::Justification::topLeft);
    // A scale of 1 forbids JUCE to narrow the letters to make the text fit, so a name that is too
    // long has to be cut.
    EXPECT_EQ(name->getMinimumHorizontalScale(), 1.0f);
    const juce::Image shot = save_picture(*p, "tone3000-long-tone-name.png");
    // The first row of text lies at the top of the 34-high line (its border and the ascent
    // above the capitals), not centred in it.
    const auto line = name->getBounds();
    // Finds the first row of the line that has a pixel brighter than 0.6, counted from the top of
    // the line; -1 means that none was found. Text 14 high and centred in the 34 would start at
    // (34 - 14) / 2 = 10 and fail the limit of 5.
    int first = -1;
    for (int y = line.getY(); y < line.getBottom() && first < 0; ++y)
        for (int x = line.getX(); x < line.getRight(); ++x)
            if (shot.getPixelAt(x, y).getPerceivedBrightness() > 0.6f) {
                first = y - line.getY();
                break;
            }
    ASSERT_GE(first, 0);
    EXPECT_LE(first, 5);
}

// The number is the row's place in the whole list, not its place among its equals: the two C rows
// come out as 4 and 5. An existing detail is kept behind the number, and B, which is unique, gets
// none.
TEST_F(Tone3000CompanionTest, numbers_variants_whose_name_and_detail_repeat) {
    answer(12, {launch_reply()});
    answer(13, {variants_reply({{"A", "D", "", ""}, {"A", "D", "", ""}, {"B", "", "", ""}, {"C", "", "", ""},
                                {"C", "", "", ""}})});
    auto p = companion_page();
    ASSERT_NO_FATAL_FAILURE(pick(*p));
    const auto& rows = p->variant_list().choices;
    ASSERT_EQ(rows.size(), 5u);
    const char* details[] = {"Variant 1 / D", "Variant 2 / D", "", "Variant 4", "Variant 5"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rows[i].detail, details[i]) << i;
    EXPECT_EQ(p->status_text(), "Choose a variant to add to your Pedalboard.");
}

TEST_F(Tone3000CompanionTest, signs_in_to_the_standalone_application_and_searches_again) {
    using namespace plugin::hosted_commerce;
    // The first search is told to sign in and the second receives the launch. The test starts just
    // the first; the second has to follow from the accepted sign-in, which the count of two at the
    // end confirms.
    answer(12, {outcome_only(Outcome::sign_in), launch_reply()});
    std::vector<std::pair<std::string, std::string>> logins;
    Reply refused = outcome_only(Outcome::sign_in);
    refused.signInIssue = SignInIssue::rejected;
    // One answer for each attempt, the refused one first. Entries are used up and not repeated,
    // unlike the replies of `request_function`.
    std::vector<Reply> sign_ins = {refused, outcome_only(Outcome::done)};
    auto p = companion_page();
    p->sign_in_function = [&](std::string email, std::string password, const plugin::backend::CancelFlag&) {
        logins.emplace_back(email, password);
        Reply next = sign_ins.front();
        sign_ins.erase(sign_ins.begin());
        return next;
    };
    p->open_discovery(false);
    ASSERT_TRUE(until([&] { return !p->waiting; }));
    EXPECT_EQ(p->status_text(), "Sign in once to save your selected models to your Orvex Audio account.");
    auto* email = dynamic_cast<juce::TextEditor*>(p->findChildWithID("tone3000-orvex-email"));
    auto* password = dynamic_cast<juce::TextEditor*>(p->findChildWithID("tone3000-orvex-password"));
    ASSERT_TRUE(email != nullptr && password != nullptr);
    EXPECT_TRUE(email->isVisible());
    EXPECT_TRUE(password->isVisible());
    // The spaces around the address are deliberate: the login recorded below has to arrive without
    // them.
    email->setText("  ann@example.com ");
    password->setText("wrong");
    button(*p, "tone3000-host-sign-in").onClick();
    // The password field is emptied as part of the click, before the answer is known, so it has to
    // be typed again after a refusal. The address is kept, and the second attempt sets the
    // password alone.
    EXPECT_TRUE(password->isEmpty());
    ASSERT_TRUE(until([&] { return !p->waiting; }));
    EXPECT_EQ(p->status_text(), "Sign-in was not accepted. Check your email and password.");
    password->setText("right");
    // The return key in the password field has to submit the form just as the button does.
    password->onReturnKey();
    ASSERT_TRUE(until([&] { return !launches.empty(); }));
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0], std::make_pair(std::string("ann@example.com"), std::string("wrong")));
    EXPECT_EQ(logins[1].second, "right");
    EXPECT_TRUE(email->isEmpty());
    EXPECT_EQ(sent_count(12), 2);
}

TEST_F(Tone3000CompanionTest, fetches_the_previews_of_the_rows_on_screen) {
    const std::string cover = serve_image("cover-a.png");
    const std::string avatar = serve_image("avatar-a.png");
    // Three searches, the first two in one browser partition and the third in another. The
    // variants reply is queued once and repeats, so the partition is the sole difference between
    // the searches.
    answer(12, {launch_reply("tone3000-a"), launch_reply("tone3000-a"), launch_reply("tone3000-b")});
    answer(13, {variants_reply({{"A", "", cover, avatar}, {"B", "", "", avatar}, {"C", "", "", ""}})});
    auto p = companion_page();
    ASSERT_NO_FATAL_FAILURE(pick(*p));
    const auto& rows = p->variant_list().choices;
    ASSERT_TRUE(until([&] {
        return p->variant_preview(rows[0].key) != nullptr && p->variant_preview(rows[0].key)->cover.isValid() &&
               p->variant_preview(rows[1].key) != nullptr;
    }));
    EXPECT_EQ(p->variant_preview(rows[0].key)->cover.getWidth(), 112);
    // Waited for separately, because the cover and the avatar are two downloads and the entry
    // exists as soon as one of them is there. Both pictures are served 16 pixels wide and kept at
    // 112 and 44.
    ASSERT_TRUE(until([&] { return p->variant_preview(rows[0].key)->avatar.isValid(); }));
    EXPECT_EQ(p->variant_preview(rows[0].key)->avatar.getWidth(), 44);
    // An avatar alone, and a row without pictures.
    EXPECT_FALSE(p->variant_preview(rows[1].key)->cover.isValid());
    EXPECT_EQ(p->variant_preview(rows[2].key), nullptr);
    // The cache counts rows, not pictures: A has two pictures in one entry, B has an entry for its
    // avatar, and C has none.
    EXPECT_EQ(p->preview_cache_size(), 2u);
    save_picture(*p, "tone3000-variant-previews.png");
    // The same partition keeps the cache; another one empties it.
    ASSERT_NO_FATAL_FAILURE(pick(*p));
    EXPECT_EQ(p->preview_cache_size(), 2u);
    ASSERT_NO_FATAL_FAILURE(pick(*p));
    EXPECT_EQ(p->preview_cache_size(), 0u);
}

TEST_F(Tone3000CompanionTest, keeps_at_most_64_previews_and_evicts_only_rows_off_screen) {
    std::vector<std::array<std::string, 4>> rows_in;
    for (int i = 0; i < 80; ++i) rows_in.push_back({"Model " + std::to_string(i), "", serve_image("c" + std::to_string(i) + ".png"), ""});
    answer(12, {launch_reply()});
    answer(13, {variants_reply(rows_in)});
    auto p = companion_page();
    // A list tall enough to show every row: the cache fills with rows on screen only.
    p->setSize(900, 8000);
    ASSERT_NO_FATAL_FAILURE(pick(*p));
    auto& list = p->variant_list();
    // The premise of this half: with 64 visible rows or fewer, the cache could stop at its limit
    // without having had to refuse a row on screen.
    ASSERT_GT(list.visible_keys().size(), 64u);
    ASSERT_TRUE(until([&] { return p->preview_cache_size() == 64 && Tone3000Panel::queued_jobs() == 0; }));
    // Reaching 64 does not prove that the cache stays there. Another half second of message loop
    // gives a late preview of one of the remaining rows, at most 80 - 64 = 16, the chance to push
    // it over.
    const auto settle = juce::Time::getMillisecondCounter() + 500u;
    ASSERT_TRUE(until([&] { return juce::Time::getMillisecondCounter() > settle; }));
    EXPECT_EQ(p->preview_cache_size(), 64u);

    // A later search of the same tone in a short list: the cache is kept, and the rows
    // scrolled into view replace rows off screen (a key is fetched once per search).
    p->setSize(900, 700);
    ASSERT_NO_FATAL_FAILURE(pick(*p));
    EXPECT_EQ(p->preview_cache_size(), 64u);
    // Row 79 is the last of the 80. The cache is full at this point, so a row that comes into view
    // without a preview can get one only in place of another.
    list.list.scrollToEnsureRowIsOnscreen(79);
    // Taken after the scroll and kept as a copy, so the wait below is for a fixed set of rows.
    const std::vector<std::string> last = list.visible_keys();
    ASSERT_EQ(last.back(), list.choices[79].key);
    ASSERT_TRUE(until([&] {
        for (const auto& key : last) {
            if (p->variant_preview(key) == nullptr) return false;
        }
        return true;
    }));
    EXPECT_LE(p->preview_cache_size(), 64u);
}

}  // namespace
}  // namespace orvex::tone3000_test
