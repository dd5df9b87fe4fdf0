// The getting-started guide, the offline notices and the audio and engine details, driven
// without a window and painted into images (guide-screenshots/ in the build tree).

#include <gtest/gtest.h>

#include "app/editor/guide_pages.hpp"
#include "app/shell/desktop_theme.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

void settle() {
    for (int i = 0; i < 16; ++i) juce::dispatchNextMessageOnSystemQueue(true);
}

void save(juce::Component& page, char const* name) {
    DesktopTheme theme;
    page.setLookAndFeel(&theme);
    juce::Image image(juce::Image::ARGB, page.getWidth(), page.getHeight(), true);
    {
        juce::Graphics g(image);
        g.fillAll(juce::Colour(0xff1c191au));
        page.paintEntireComponent(g, true);
    }
    page.setLookAndFeel(nullptr);
    const auto out = juce::File::getCurrentWorkingDirectory().getChildFile("guide-screenshots");
    out.createDirectory();
    const auto file = out.getChildFile(juce::String(name) + ".png");
    file.deleteFile();
    juce::FileOutputStream stream(file);
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
}

class GuidePages : public ::testing::Test {
protected:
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
        guide.on_add_effects = guide.on_account = guide.on_builder = guide.on_back = [&] { ++calls; };
        for (auto* b : {&guide.add_effects, &guide.account, &guide.builder, &guide.close}) b->triggerClick();
        settle();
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
    guide.setSize(560, 760);
    EXPECT_LT(guide.step1.getY(), guide.step2.getY());  // stacked
    EXPECT_LT(guide.add_effects.getY(), guide.account.getY());
    EXPECT_EQ(guide.account.getY(), guide.builder.getY());
    EXPECT_GE(guide.content.getHeight(), 1010);
    EXPECT_GT(guide.notes_card.getHeight(), 150.0f);  // 216 at most below 760 px
    save(guide, "welcome-narrow");
}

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
    notices.search.setText("   ", true);
    settle();
    EXPECT_FALSE(notices.find.isEnabled());
    notices.search.setText("lesser general", true);
    settle();
    EXPECT_TRUE(notices.find.isEnabled());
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
    notices.find_next();  // past the last one: back to the first
    EXPECT_EQ(notices.text.getHighlightedRegion().getStart(), first);
    notices.search.setText("no such component anywhere", true);
    settle();
    EXPECT_EQ(notices.search_position, 0);
    notices.find_next();
    EXPECT_EQ(notices.status.getText(), "No matching text. Try a component name or license.");
    save(notices, "notices");
}

TEST_F(GuidePages, only_a_source_archive_address_of_the_configured_form_is_offered) {
    const juce::String prefix = source_archive_prefix();
    EXPECT_TRUE(offered_source_address(prefix + "1AbC-xyz/view"));
    EXPECT_FALSE(offered_source_address(prefix + "1AbC-xyz/edit"));
    EXPECT_FALSE(offered_source_address(prefix + "/view"));
    EXPECT_FALSE(offered_source_address("https://elsewhere.example.com/file/d/1AbC/view"));
    EXPECT_FALSE(offered_source_address(""));
}

TEST_F(GuidePages, the_details_page_copies_the_report_and_shows_the_font_license) {
    juce::String copied;
    ReadinessPanel readiness([&](juce::String const& text) { copied = text; });
    readiness.setSize(880, 620);
    readiness.set_details("Engine: connected\nBoard: 3 pedals, 2 of 4 workers");
    readiness.redacted_report = "{\"engine\":\"connected\"}";
    EXPECT_EQ(readiness.view.getText(), readiness.details);
    save(readiness, "readiness");
    readiness.font_license.triggerClick();
    settle();
    EXPECT_TRUE(readiness.font_license_shown());
    EXPECT_EQ(readiness.font_license.getButtonText(), "Audio details");
    EXPECT_TRUE(readiness.view.getText().contains("SIL Open Font License"));
    readiness.set_details("Engine: reconnecting");  // the feed does not replace the licence
    EXPECT_TRUE(readiness.view.getText().contains("SIL Open Font License"));
    readiness.copy_report.triggerClick();
    settle();
    EXPECT_EQ(copied, "{\"engine\":\"connected\"}");
    EXPECT_EQ(readiness.copy_report.getButtonText(), "Copied");
    readiness.timerCallback();
    EXPECT_EQ(readiness.copy_report.getButtonText(), "Copy redacted report");
    int backs = 0;
    readiness.on_back = [&] { ++backs; };
    readiness.back.triggerClick();
    settle();
    EXPECT_EQ(backs, 1);
    EXPECT_FALSE(readiness.font_license_shown());
    EXPECT_EQ(readiness.view.getText(), "Engine: reconnecting");
}

}  // namespace
}  // namespace orvex::plugin
