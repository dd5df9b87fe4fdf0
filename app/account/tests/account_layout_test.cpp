// The account page's layout read back from its pixels: the sign-in form at page heights on
// both sides of the sizes where the subtitle, the brand block and the form rows change, and
// the DAW face's status. Each picture is also written as a PNG (account-layout-screenshots/).

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/juce/testing/png_files.hpp"
#include "page_fixture.hpp"

namespace orvex::plugin::account_test {
namespace {

constexpr juce::uint32 kField = 0xff292526;

juce::Image picture(juce::Component& page, const std::string& name) {
    juce::Image shot(juce::Image::ARGB, page.getWidth(), page.getHeight(), true);
    {
        juce::Graphics g(shot);
        g.fillAll(juce::Colour(0xff1c191a));
        page.paintEntireComponent(g, false);
    }
    const juce::File folder(ORVEX_ACCOUNT_SCREENSHOTS);
    folder.createDirectory();
    EXPECT_TRUE(orvex::testing::write_png_file(shot, folder.getChildFile(name)));
    return shot;
}

// The rows of the longest run of the editor fill through the column at x that holds row y.
int field_run(const juce::Image& shot, int x, int y) {
    if (shot.getPixelAt(x, y).getARGB() != kField) return 0;
    int top = y, bottom = y;
    while (top > 0 && shot.getPixelAt(x, top - 1).getARGB() == kField) --top;
    while (bottom + 1 < shot.getHeight() && shot.getPixelAt(x, bottom + 1).getARGB() == kField) ++bottom;
    return bottom - top + 1;
}

// The first row from `from` down that holds a light pixel (text) between x0 and x1.
int first_text_row(const juce::Image& shot, int x0, int x1, int from, int to) {
    for (int y = from; y < to; ++y)
        for (int x = x0; x < x1; ++x)
            if (shot.getPixelAt(x, y).getPerceivedBrightness() > 0.6f) return y;
    return -1;
}

// The card's inner area as the page lays it out: margins 18, the 44-high header, the
// subtitle (26 below a page height of 540, else 40) and a gap of 8, then the card's padding.
juce::Rectangle<int> inner_card(int width, int height) {
    auto content = juce::Rectangle<int>(0, 0, width, height).reduced(18);
    content.removeFromTop(44 + (height < 540 ? 26 : 40) + 8);
    return content.withSizeKeepingCentre(std::min(content.getWidth(), 480), content.getHeight())
        .withY(content.getY())
        .reduced(24, 18);
}

class AccountLayout : public PageFixture {};

TEST_F(AccountLayout, the_sign_in_form_sizes_its_rows_by_the_inner_card_height) {
    struct Case {
        int height;
        bool brand;       // inner height of 400 or more
        int editor;       // 32 below an inner height of 480, else 36
        bool status_set;  // the status is set 10 lower from a page height of 540
    };
    const Case cases[] = {
        {520, false, 32, false},  // inner 370
        {600, true, 32, true},    // inner 436
        {644, true, 36, true},    // inner 480: the large rows begin
        {700, true, 36, true},    // inner 536
        {800, true, 36, true},    // inner 636
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        auto& p = make(true, 900, c.height);
        const auto inner = inner_card(900, c.height);
        EXPECT_EQ(!p.brand_bounds.isEmpty(), c.brand);
        const juce::Image shot = picture(p, "account-sign-in-" + std::to_string(c.height) + ".png");

        // The editors' fills, read from the picture, are as high as the rows say (less their
        // one-pixel outline).
        for (juce::TextEditor* editor : std::initializer_list<juce::TextEditor*>{&p.email, &p.password}) {
            const auto bounds = editor->getBounds();
            EXPECT_EQ(bounds.getHeight(), c.editor) << editor->getComponentID();
            const int run = field_run(shot, bounds.getCentreX(), bounds.getCentreY());
            EXPECT_GE(run, c.editor - 2) << editor->getComponentID();
            EXPECT_LE(run, c.editor) << editor->getComponentID();
        }
        // The email row starts under the brand block and its gap, or at the card's top.
        const int label = c.editor == 36 ? 23 : 18;
        EXPECT_EQ(p.email.getY(), inner.getY() + (c.brand ? 104 + 8 : 0) + label);
        // The status starts under the link row, 10 lower on a page of 540 or more.
        const int links_bottom = p.create_button.getBottom() + 3;
        EXPECT_EQ(p.status.getY(), links_bottom + (c.status_set ? 10 : 0));
        page.reset();
    }
}

TEST_F(AccountLayout, the_daw_face_sets_its_status_in_from_the_card) {
    int offset[2] = {0, 0};
    const int heights[2] = {520, 700};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(heights[i]);
        auto& p = make(false, 900, heights[i]);
        const auto inner = inner_card(900, heights[i]);
        const bool set_in = heights[i] >= 540;
        EXPECT_EQ(p.status.getBounds(), set_in ? inner.withTrimmedTop(10).withTrimmedBottom(10) : inner);
        const juce::Image shot = picture(p, "account-daw-" + std::to_string(heights[i]) + ".png");
        const int row = first_text_row(shot, inner.getX(), inner.getRight(), inner.getY(), inner.getBottom());
        ASSERT_GE(row, inner.getY());
        offset[i] = row - inner.getY();
        page.reset();
    }
    // In the picture the status text moved down by the inset.
    EXPECT_EQ(offset[1] - offset[0], 10);
}

}  // namespace
}  // namespace orvex::plugin::account_test
