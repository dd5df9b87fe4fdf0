// The getting-started guide, the offline notices and the audio and engine details, driven
// without a window and painted into images (guide-screenshots/ in the build tree).

#include <gtest/gtest.h>

#include <chrono>

#include "app/backend/settings.hpp"
#include "app/editor/guide_pages.hpp"
#include "app/shell/desktop_theme.hpp"

namespace juce {
// Declared here by hand so the tests can run JUCE's message queue themselves. With true it returns
// false at once when nothing is queued, instead of waiting for a message.
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

// Triggered clicks and text changes reach their handlers as queued messages, so their effects can
// be checked only after this has run. Sixteen rounds also let messages posted by a handler
// through; it does not wait for a timer that is not yet due.
void settle_guide() {
    for (int i = 0; i < 16; ++i) juce::dispatchNextMessageOnSystemQueue(true);
}

// Needs a page that already has its size, since the image takes its width and height from it. A
// failed ASSERT leaves only this helper: the calling test goes on, marked as failed.
void save(juce::Component& page, char const* name) {
    DesktopTheme theme;
    page.setLookAndFeel(&theme);
    juce::Image image(juce::Image::ARGB, page.getWidth(), page.getHeight(), true);
    {
        // The Graphics lives only inside this block, so drawing has ended before the image is
        // encoded.
        juce::Graphics g(image);
        // The image starts transparent; this opaque fill stands behind whatever the page leaves
        // unpainted.
        g.fillAll(juce::Colour(0xff1c191au));
        page.paintEntireComponent(g, true);
    }
    // The page does not own its look and feel and outlives the local theme, so it must let go of
    // it before the function returns.
    page.setLookAndFeel(nullptr);
    const auto out = juce::File::getCurrentWorkingDirectory().getChildFile("guide-screenshots");
    out.createDirectory();
    const auto file = out.getChildFile(juce::String(name) + ".png");
    // FileOutputStream writes at the end of an existing file, so without this an earlier picture
    // would stay in front of the new one.
    file.deleteFile();
    juce::FileOutputStream stream(file);
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
}

class GuidePages : public ::testing::Test {
protected:
    // As a fixture member it is built before each test body and destroyed after the body's locals,
    // so every component lives and dies while JUCE is running.
    juce::ScopedJuceInitialiser_GUI gui;
};

TEST_F(GuidePages, the_guide_speaks_to_the_standalone_application_and_to_a_daw) {
    for (const bool standalone : {true, false}) {
        SCOPED_TRACE(standalone);
        WelcomePanel guide(standalone);
        EXPECT_EQ(guide.getComponentID(), "customer-guide");
        EXPECT_TRUE(guide.intro.getText().startsWith(standalone ? "Build a Pedalboard" : "Build and play in your DAW."));
        EXPECT_EQ(guide.account.getTooltip(), standalone ? "Open your Orvex Audio account."
                                                         : "Manage your account in the Veltrix Native standalone app.");
        EXPECT_TRUE(guide.audio_note.getText().startsWith(standalone ? "Audio starts off." : "Your DAW selects"));
        EXPECT_EQ(guide.audio_note.getDescription(), guide.audio_note.getText());
        EXPECT_EQ(guide.step2.getComponentID(), "guide-step-2");
        EXPECT_EQ(guide.step3.title.getComponentID(), "guide-step-title-3");
        int calls = 0;
        // The four callbacks share one counter, so the 4 below is the total for the four clicks.
        // It is read after settle_guide because triggerClick only queues the click.
        guide.on_add_effects = guide.on_account = guide.on_builder = guide.on_back = [&] { ++calls; };
        for (auto* b : {&guide.add_effects, &guide.account, &guide.builder, &guide.close}) b->triggerClick();
        settle_guide();
        EXPECT_EQ(calls, 4);
    }
}

TEST_F(GuidePages, the_guide_stacks_its_steps_and_buttons_on_narrow_pages) {
    WelcomePanel guide(true);
    guide.setSize(1100, 760);
    EXPECT_EQ(guide.step1.getY(), guide.step3.getY());  // one row of three
    EXPECT_EQ(guide.add_effects.getY(), guide.builder.getY());
    EXPECT_EQ(guide.add_effects.getWidth(), 220);
    EXPECT_GE(guide.content.getHeight(), 640);
    save(guide, "welcome-wide");
    // The content is narrower than the page by 32 px and the scroll bar, so it gets less than 528
    // px here, which is below the 570 px that put all the buttons in one row. The first button
    // then has a row to itself and the other two share the next.
    guide.setSize(560, 760);
    EXPECT_LT(guide.step1.getY(), guide.step2.getY());  // stacked
    EXPECT_LT(guide.add_effects.getY(), guide.account.getY());
    EXPECT_EQ(guide.account.getY(), guide.builder.getY());
    EXPECT_GE(guide.content.getHeight(), 1010);
    EXPECT_GT(guide.notes_card.getHeight(), 150.0f);  // 216 at most below 760 px
    save(guide, "welcome-narrow");
}

// The panel starts hidden and unloaded, and the text is there once it has been sized and shown.
TEST_F(GuidePages, the_notices_load_once_and_find_wraps_around) {
    NoticesPanel notices;
    EXPECT_EQ(notices.getComponentID(), "third-party-notices-panel");
    EXPECT_FALSE(notices.isVisible());
    EXPECT_FALSE(notices.loaded);
    notices.setSize(900, 700);
    notices.setVisible(true);
    ASSERT_TRUE(notices.loaded);
    EXPECT_FALSE(notices.notices.containsChar('\r'));
    EXPECT_TRUE(notices.text.getText().contains("JSON for Modern C++"));
    EXPECT_FALSE(notices.download.isVisible());  // the manifest names no source archive

    EXPECT_FALSE(notices.find.isEnabled());
    // Spaces alone do not count as a search term, so the button stays disabled.
    notices.search.setText("   ", true);
    settle_guide();
    EXPECT_FALSE(notices.find.isEnabled());
    notices.search.setText("lesser general", true);
    settle_guide();
    EXPECT_TRUE(notices.find.isEnabled());
    // The expected positions are computed from the panel's own string and compared with the
    // highlight in the text view, so both must hold the same characters one for one.
    const int first = notices.notices.indexOfIgnoreCase("lesser general");
    const int second = notices.notices.indexOfIgnoreCase(first + 1, "lesser general");
    ASSERT_GE(first, 0);
    ASSERT_GT(second, first);
    notices.find_next();
    EXPECT_EQ(notices.text.getHighlightedRegion().getStart(), first);
    EXPECT_EQ(notices.status.getText(), "Match found. Choose Find next to continue; searches stay on this computer.");
    notices.find_next();
    EXPECT_EQ(notices.text.getHighlightedRegion().getStart(), second);
    while (notices.notices.indexOfIgnoreCase(notices.search_position, "lesser general") >= 0) notices.find_next();
    // The loop above stops when no match is left from search_position to the end, so this call can
    // succeed only by starting again at the top.
    notices.find_next();  // past the last one: back to the first
    EXPECT_EQ(notices.text.getHighlightedRegion().getStart(), first);
    notices.search.setText("no such component anywhere", true);
    settle_guide();
    // A new term resets the position, so its search does not begin where the last one stopped.
    EXPECT_EQ(notices.search_position, 0);
    notices.find_next();
    EXPECT_EQ(notices.status.getText(), "No matching text. Try a component name or license.");
    save(notices, "notices");
}

TEST_F(GuidePages, only_a_source_archive_address_of_the_configured_form_is_offered) {
    // The cloud settings outlast this test, so the destructor puts the defaults back, even when an
    // assertion returns early.
    struct Restore {
        ~Restore() { backend::configure_cloud(backend::default_cloud_settings()); }
    } const restore;
    auto settings = backend::default_cloud_settings();
    settings.source_archive_prefix = "https://files.example.test/file/d/";
    backend::configure_cloud(settings);
    EXPECT_EQ(source_archive_prefix(), "https://files.example.test/file/d/");
    struct Case {
        char const* url;
        bool offered;
    };
    // An address is offered when it is the prefix, a non-empty id and then /view with nothing
    // after it. So 1AbC-xyz/view passes, while /edit, the empty id in //view and the trailing
    // slash in /view/ fail; http and the other host already differ in the prefix.
    for (auto const& c : {Case{"https://files.example.test/file/d/1AbC-xyz/view", true},
                          Case{"https://files.example.test/file/d/1AbC-xyz/edit", false},
                          Case{"https://files.example.test/file/d//view", false},
                          Case{"https://files.example.test/file/d/1AbC-xyz/view/", false},
                          Case{"http://files.example.test/file/d/1AbC-xyz/view", false},
                          Case{"https://elsewhere.example.com/file/d/1AbC/view", false},
                          Case{"", false}}) {
        EXPECT_EQ(offered_source_address(c.url), c.offered) << c.url;
    }
    // The built-in prefix is not offered while the setting names another.
    EXPECT_FALSE(offered_source_address(juce::String(backend::default_cloud_settings().source_archive_prefix) + "1AbC/view"));
    // No prefix set: nothing is offered.
    settings.source_archive_prefix.clear();
    backend::configure_cloud(settings);
    // Every address begins with an empty prefix, so a bare prefix comparison would let this one
    // through; an unset prefix has to be refused in its own right.
    EXPECT_FALSE(offered_source_address("https://files.example.test/file/d/1AbC-xyz/view"));
}

TEST_F(GuidePages, the_notices_fold_cr_lf_lone_cr_and_form_feeds_into_single_line_feeds) {
    struct Case {
        std::string raw;
        juce::String shown;
    };
    // A CR directly followed by LF is one line end, and any other CR, LF or form feed is one by
    // itself. In a\r\r\nb the first CR stands alone and the second pairs with the LF, giving two
    // line feeds; \n\r is not a pair, so it gives two as well.
    Case const cases[] = {
        {"MIT\r\nLicense\r\n", "MIT\nLicense\n"},  // one line feed per CR LF, never two
        {"old\rMac\r", "old\nMac\n"},
        {"page one\fpage two", "page one\npage two"},
        {"a\r\r\nb", "a\n\nb"},
        {"a\n\rb", "a\n\nb"},
        {"a\f\r\nb", "a\n\nb"},
        {"tabs\tstay\n", "tabs\tstay\n"},
        {"", ""},
    };
    for (auto const& c : cases) {
        auto const folded = folded_notice_lines(c.raw.data(), static_cast<int>(c.raw.size()));
        // The failure message spells out CR and form feed, which would otherwise not show in the
        // test log.
        EXPECT_EQ(folded, c.shown) << juce::String(c.raw).replace("\r", "<CR>").replace("\f", "<FF>");
    }
    // The page loads the embedded notices folded.
    NoticesPanel notices;
    notices.setSize(900, 700);
    notices.setVisible(true);
    EXPECT_FALSE(notices.notices.containsChar('\r'));
    EXPECT_FALSE(notices.notices.containsChar('\f'));
}

TEST_F(GuidePages, the_details_page_copies_the_report_and_shows_the_font_license) {
    juce::String copied;
    // The panel hands the report to this callback, so the test sees the copied text without
    // touching the system clipboard.
    ReadinessPanel readiness([&](juce::String const& text) { copied = text; });
    readiness.setSize(880, 620);
    readiness.set_details("Engine: connected\nBoard: 3 pedals, 2 of 4 workers");
    readiness.redacted_report = "{\"engine\":\"connected\"}";
    EXPECT_EQ(readiness.view.getText(), readiness.details);
    save(readiness, "readiness");
    readiness.font_license.triggerClick();
    settle_guide();
    EXPECT_TRUE(readiness.font_license_shown());
    EXPECT_EQ(readiness.font_license.getButtonText(), "Audio details");
    EXPECT_TRUE(readiness.view.getText().contains("SIL Open Font License"));
    // The new details are still kept while the licence is showing: they are what the view holds
    // after Back, at the end of this test.
    readiness.set_details("Engine: reconnecting");  // the feed does not replace the licence
    EXPECT_TRUE(readiness.view.getText().contains("SIL Open Font License"));
    readiness.copy_report.triggerClick();
    settle_guide();
    // What is copied is redacted_report, whatever the view shows at that moment, here the licence.
    EXPECT_EQ(copied, "{\"engine\":\"connected\"}");
    EXPECT_EQ(readiness.copy_report.getButtonText(), "Copied");
    // Calling the timer's callback directly changes the button text back without waiting for the
    // real delay.
    readiness.timerCallback();
    EXPECT_EQ(readiness.copy_report.getButtonText(), "Copy redacted report");
    int backs = 0;
    readiness.on_back = [&] { ++backs; };
    readiness.back.triggerClick();
    settle_guide();
    EXPECT_EQ(backs, 1);
    EXPECT_FALSE(readiness.font_license_shown());
    EXPECT_EQ(readiness.view.getText(), "Engine: reconnecting");
}

// "Copied" stays 1600 ms after the last copy: a second copy starts the time again. The
// second copy comes 900 ms after the first: without the restart the text would change back
// about 700 ms after it. The bounds leave room for the timer thread's own granularity (a
// JUCE timer may fire somewhat early) and cannot fail because a busy machine runs late.
TEST_F(GuidePages, a_second_copy_keeps_copied_for_1600_ms_from_itself) {
    using clock = std::chrono::steady_clock;
    ReadinessPanel readiness([](juce::String const&) {});
    readiness.setSize(880, 620);
    // JUCE timers fire through the message queue, so waiting has to keep dispatching; the short
    // sleep avoids spinning while the queue is empty. There is no time limit, so done() must come
    // true in the end.
    auto const pump_until = [](auto const& done) {
        while (!done()) {
            if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(2);
        }
    };
    readiness.copy_report.triggerClick();
    settle_guide();
    auto const first = clock::now();
    ASSERT_EQ(readiness.copy_report.getButtonText(), "Copied");
    pump_until([&] { return clock::now() - first >= std::chrono::milliseconds(900); });
    ASSERT_EQ(readiness.copy_report.getButtonText(), "Copied");
    readiness.copy_report.triggerClick();
    settle_guide();
    auto const second = clock::now();
    pump_until([&] { return readiness.copy_report.getButtonText() != "Copied"; });
    auto const shown = clock::now();
    EXPECT_EQ(readiness.copy_report.getButtonText(), "Copy redacted report");
    // Without the restart about 700 ms would be measured here, with it about 1600, and 1200 lies
    // between. The next bound adds the 900 ms between the copies: 900 + 1200 = 2100.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(shown - second).count(), 1200);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(shown - first).count(), 2100);
}

// The content's least height by its width: 1010 below 570 px, 960 from 570 to 759 px, 640
// from 760 px; the steps stand in one row from 760 px, the buttons from 570 px.
TEST_F(GuidePages, the_guide_has_three_width_bands) {
    struct Case {
        int width;  // of the content
        int least;
        bool steps_in_a_row;
        bool buttons_in_a_row;
    };
    WelcomePanel guide(true);
    // Read from the viewport rather than assumed, because the page widths below must leave the
    // content exactly the width of each case.
    int const bar = guide.viewport.getScrollBarThickness();
    // The widths stand on both sides of each limit, 569 and 570, 759 and 760, with 665 inside the
    // middle band.
    for (auto const& c : {Case{569, 1010, false, false}, Case{570, 960, false, true}, Case{665, 960, false, true},
                          Case{759, 960, false, true}, Case{760, 640, true, true}}) {
        SCOPED_TRACE(c.width);
        // The page is 600 px high, lower than even the smallest least height of 640, so the
        // content stands at exactly its least height and can be compared for equality.
        guide.setSize(c.width + bar + 32, 600);
        // Stops the test if the width sum no longer holds, since the other checks would then be
        // measuring a different band.
        ASSERT_EQ(guide.content.getWidth(), c.width);
        EXPECT_EQ(guide.content.getHeight(), c.least);
        EXPECT_EQ(guide.step1.getY() == guide.step3.getY(), c.steps_in_a_row);
        EXPECT_EQ(guide.add_effects.getY() == guide.account.getY(), c.buttons_in_a_row);
        EXPECT_LE(guide.notes_card.getHeight(), c.width >= 760 ? 150.0f : 216.0f);
        // The notes card has to end inside the content, or its lower part could not be scrolled
        // into view.
        EXPECT_LE(guide.notes_card.getBottom(), static_cast<float>(guide.content.getHeight()));
    }
    // The loop ends in the widest band, so the page is set back to 665 px of content to picture
    // stacked steps above a single row of buttons.
    guide.setSize(665 + bar + 32, 700);
    save(guide, "welcome-middle");
}

}  // namespace
}  // namespace orvex::plugin
