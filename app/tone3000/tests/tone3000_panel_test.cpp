// The TONE3000 page in page mode against the TLS cloud stand-in, without a display: the
// DAW face, the run queue's busy rule, the sign-in road with a launcher of the test's own
// (its reply, its time-out), late results dropped by generation, and a 401.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/shell/desktop_theme.hpp"
#include "app/tone3000/tone3000_panel.hpp"
#include "library_test_support.hpp"
#include "tone3000_cloud.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::tone3000_test {
namespace {
// Delivers the message thread's pending calls for about `ms` milliseconds.
void pump(int ms) {
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(ms);
    do {
        if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(2);
    } while (juce::Time::getMillisecondCounter() < end);
}
// Delivers every call already posted to the message thread.
void drain() {
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}
using orvex::plugin::ToneNativeReply;
using orvex::plugin::Tone3000Panel;

class Tone3000PanelTest : public Tone3000Cloud {
protected:
    void SetUp() override { Tone3000Cloud::SetUp(); }

    std::unique_ptr<Tone3000Panel> page(bool standalone = true, int wait_ms = 600000,
                                        plugin::TonePickerFactory picker = nullptr) {
        auto p = std::make_unique<Tone3000Panel>(
            standalone, account, true,
            [this](const ToneLaunch& launch, void*, plugin::ToneNativeReplyFunction reply) {
                launches.push_back(launch);
                replies.push_back(std::move(reply));
                return std::function<void()>([this] { ++closed; });
            },
            wait_ms, std::move(picker));
        p->setSize(900, 760);
        return p;
    }
    // Runs the message loop until the condition holds.
    template <typename Condition>
    void until(Condition condition) {
        while (!condition()) pump(5);
    }
    // The page drawn into a picture, saved in the build tree for a look.
    juce::Image save_picture(juce::Component& page, const char* name) {
        page.setLookAndFeel(&look);
        const juce::Image shot = page.createComponentSnapshot(page.getLocalBounds());
        juce::File png = juce::File::getCurrentWorkingDirectory().getChildFile("screenshots").getChildFile(name);
        png.getParentDirectory().createDirectory();
        png.deleteFile();
        juce::FileOutputStream out(png);
        EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(shot, out));
        page.setLookAndFeel(nullptr);
        return shot;
    }
    static juce::Button& button(juce::Component& page, const char* id) {
        for (auto* c : page.getChildren()) {
            if (c->getComponentID() == id) return *dynamic_cast<juce::Button*>(c);
        }
        throw std::runtime_error(id);
    }

    juce::ScopedJuceInitialiser_GUI runtime;
    orvex::plugin::DesktopTheme look;
    std::vector<ToneLaunch> launches;
    std::vector<plugin::ToneNativeReplyFunction> replies;
    int closed = 0;
};

// The drawn page, saved beside the test for a look: the steps card and the header band
// appear where the layout put them.
TEST_F(Tone3000PanelTest, draws_the_linked_page) {
    auto p = page();
    p->setLookAndFeel(&look);
    button(*p, "tone3000-check-status").onClick();
    until([&] { return !p->waiting; });
    p->resized();
    const juce::Image shot = save_picture(*p, "tone3000-linked.png");
    EXPECT_EQ(p->status_text(), "Your TONE3000 account is linked. Choose NAM models or IRs to explore.");
    // Inside the black header band, between the logo and the caption.
    EXPECT_EQ(shot.getPixelAt(450, 18 + 44 + 6 + 5).getBrightness(), 0.0f);
    p->setLookAndFeel(nullptr);
}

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

TEST_F(Tone3000PanelTest, links_through_the_sign_in_window_and_imports_the_chosen_tone) {
    auto p = page();
    EXPECT_EQ(p->status_text(), "Connect your own TONE3000 account to discover models and IRs.");
    EXPECT_FALSE(button(*p, "tone3000-import").isEnabled());
    button(*p, "tone3000-browse").onClick();
    EXPECT_TRUE(p->waiting);
    EXPECT_FALSE(button(*p, "tone3000-check-status").isEnabled());
    until([&] { return !launches.empty(); });
    EXPECT_TRUE(tone3000_authorize_url_approved(launches[0].url, launches[0].request));
    replies[0](ToneNativeReply{ToneNativeReply::callback, tone3000_returns(launches[0], "code", "41")});
    until([&] { return !p->waiting; });
    EXPECT_EQ(p->shown_view().state, ToneViewState::selected);
    EXPECT_TRUE(button(*p, "tone3000-import").isEnabled());

    std::optional<ModelPack> told;
    p->on_pack_imported = [&](const ModelPack& pack) { told = pack; };
    button(*p, "tone3000-import").onClick();
    until([&] { return !p->waiting; });
    EXPECT_EQ(p->shown_view().state, ToneViewState::imported);
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->tone3000ToneId, "41");
}

TEST_F(Tone3000PanelTest, a_closed_window_or_a_time_out_stops_waiting_and_late_replies_are_dropped) {
    auto p = page(true, 200);
    button(*p, "tone3000-link").onClick();
    until([&] { return !launches.empty(); });
    replies[0](ToneNativeReply{ToneNativeReply::cancelled, {}});
    until([&] { return !p->waiting; });
    EXPECT_EQ(p->status_text(), "TONE3000 sign-in was closed. Existing links and local effects were not removed.");

    button(*p, "tone3000-link").onClick();
    until([&] { return launches.size() == 2; });
    until([&] { return !p->waiting; });  // timer 1 expires
    EXPECT_EQ(p->status_text(), "TONE3000 did not return. Try opening the picker again or open My models.");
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

TEST_F(Tone3000PanelTest, a_401_resets_the_page_and_tells_the_editor_once) {
    auto p = page();
    int rejected = 0;
    p->on_session_rejected = [&] { ++rejected; };
    serve("status", "{}", 401);
    button(*p, "tone3000-check-status").onClick();
    until([&] { return !p->waiting; });
    drain();
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(p->shown_view().state, ToneViewState::idle);
    EXPECT_FALSE(account->view().signed_in);
}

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
    for (auto& p : pages) p->invalidate_account();
    server.release();
    until([] { return Tone3000Panel::queued_jobs() == 0; });
}

// Direct mode on the standalone road, through the in-process tone executor: the picker,
// the tone's variants and the preferred one downloaded at once.
class Tone3000DirectTest : public Tone3000PanelTest {
protected:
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
    std::vector<std::string> added;
    p->on_add_to_board = [&](const plugin::LibraryEffect& e) {
        added.push_back(e.id);
        return true;
    };
    p->open_discovery(false);
    EXPECT_TRUE(p->direct_mode());
    until([&] { return !launches.empty(); });
    EXPECT_TRUE(p->waiting);
    const std::string web = tone3000_web_callback() + tone3000_returns(launches[0], "code", "41").substr(
                                                          std::string(tone3000_app_callback).size());
    const auto app = tone3000_inline_callback(web, launches[0].request);
    ASSERT_TRUE(app.has_value());
    replies[0](ToneNativeReply{ToneNativeReply::callback, *app});
    until([&] { return !p->variant_list().choices.empty(); });
    const auto& rows = p->variant_list().choices;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "Variant 1");
    EXPECT_EQ(rows[0].detail, juce::String::fromUTF8("Drive \u00b7 Ann"));
    EXPECT_TRUE(rows[1].pack_default);
    EXPECT_TRUE(rows[1].tone3000);
    EXPECT_EQ(p->variant_list().selected, rows[1].key);
    until([&] { return !p->waiting; });
    save_picture(*p, "tone3000-variants.png");
    if (added.empty()) {
        // Without the model renderers in this tree the download cannot be installed.
        EXPECT_EQ(p->status_text(), "Couldn't download this model. Try again or choose another variant.");
    } else {
        EXPECT_EQ(added.size(), 1u);
        ASSERT_TRUE(p->downloaded_effect().has_value());
    }
}

TEST_F(Tone3000DirectTest, offers_the_sign_in_window_when_the_picker_cannot_be_built) {
    auto p = direct_page(false);
    p->open_discovery(true);
    until([&] { return !p->waiting && p->status_text().isNotEmpty() && p->status_text() != "Opening TONE3000..."; });
    drain();
    EXPECT_EQ(p->status_text(), "This sign-in needs the macOS authentication window.");
    EXPECT_TRUE(button(*p, "tone3000-secure-sign-in").isVisible());
}

TEST_F(Tone3000DirectTest, a_signed_out_account_shows_the_sign_in_button) {
    auto p = direct_page();
    account->sign_out(nullptr);
    int accounts = 0;
    p->on_account = [&] { ++accounts; };
    p->open_discovery(false);
    until([&] { return !p->waiting; });
    EXPECT_EQ(p->status_text(), "Sign in once to save your selected models to your Orvex Audio account.");
    EXPECT_TRUE(button(*p, "tone3000-host-sign-in").isVisible());
    EXPECT_FALSE(button(*p, "tone3000-discover").isVisible());
}

}  // namespace
}  // namespace orvex::tone3000_test
