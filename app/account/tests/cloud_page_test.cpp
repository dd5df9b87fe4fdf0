// The Cloud presets page without a display, on the test keyring against the TLS stand-in:
// what it lists and shows, copying and loading a board, the offline copy, a rejected
// session, paging, and results that arrive after the page moved on.

#include "app/account/cloud_preset_panel.hpp"

#include <condition_variable>

#include "app/juce/testing/png_files.hpp"
#include "cloud_fixture.hpp"
#include "page_fixture.hpp"

namespace orvex::plugin::account_test {
namespace {

using Action = CloudPresetPanel::Action;

// The test body plays the message thread: a click starts an operation, and its result is waited
// for by pumping messages in idle(). The list handler runs on a server thread and meets the test
// at the gate. What the page reports to its owner is collected in events and loaded.
class CloudPage : public CloudStore {
protected:
    void SetUp() override {
        // JUCE has to be running before any component or message exists, so it comes up first and
        // goes down last in TearDown().
        runtime = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        CloudStore::SetUp();
    }
    void TearDown() override {
        // A list handler still blocked at the gate would never answer, and finish_jobs() waits for
        // an answer, so the gate opens first.
        release();
        if (page) finish_jobs();
        page.reset();
        // Messages still queued are delivered after the page is gone but while the store and JUCE
        // still exist. The loop stops at 16 so that a message that posts another can't keep it
        // running.
        for (int i = 0; i < 16; ++i) juce::dispatchNextMessageOnSystemQueue(true);
        CloudStore::TearDown();
        runtime.reset();
    }
    // Builds a page of 900 by 640 with its callbacks recording into the fixture. With standalone
    // false it is the page as shown inside a DAW. The callbacks capture the fixture, so the page
    // must not outlive it.
    CloudPresetPanel& make(bool standalone = true) {
        page = std::make_unique<CloudPresetPanel>(standalone, account, library);
        page->setSize(900, 640);
        page->setVisible(true);
        page->on_presets_changed = [this] { events += "imported;"; };
        page->on_session_rejected = [this] { events += "rejected;"; };
        // Loading has two steps: the page first asks for a loader, and an empty function means
        // that the board may not load now. Otherwise the function it gets takes the board's text.
        page->preset_loader = [this]() -> std::function<void(std::string)> {
            if (!loads_allowed) return {};
            return [this](std::string board) { loaded.push_back(std::move(board)); };
        };
        return *page;
    }
    bool idle() { return pump_until([this] { return !page->busy; }); }
    bool opened() {
        page->opened();
        return idle();
    }
    void select(int row) { page->results.selectRow(row); }
    std::string note() const { return page->note.getText().toStdString(); }
    // The page's operations run one after another: a fresh browse applied means every earlier
    // one has returned.
    void finish_jobs() {
        // Cancelling first frees the page for the new request, and it has to be visible because a
        // hidden page drops its results. The assertion at the end leaves only this function when
        // it fails, not the caller.
        page->cancel();
        page->setVisible(true);
        page->request(1, Action::browse);
        ASSERT_TRUE(idle());
    }
    // Makes the list route wait until release(), counting the requests that reached it.
    void hold_list() {
        // The handler stays in place after release() and then answers at once, still counting in
        // held.
        server.on("/api/presets/cloud", [this](const httplib::Request& q, httplib::Response& r) {
            std::unique_lock lock(gate_mutex);
            ++held;
            gate.notify_all();
            // The wait gives up the mutex while it blocks, so reached() and release() can take it.
            // Its condition also covers a gate that is already open on arrival.
            gate.wait(lock, [this] { return !holding; });
            r.set_content(list_reply(static_cast<std::uint32_t>(std::stoul(q.get_param_value("page")))), "application/json");
        });
        std::lock_guard lock(gate_mutex);
        holding = true;
    }
    // Blocks without pumping messages, so the page can't act on a result in the meantime. Returns
    // false when the count isn't reached within 20 seconds.
    bool reached(int count) {
        std::unique_lock lock(gate_mutex);
        return gate.wait_for(lock, std::chrono::seconds(20), [&] { return held >= count; });
    }
    // Does nothing harmful when no handler waits, so TearDown() may call it after a test that
    // never held the list.
    void release() {
        std::lock_guard lock(gate_mutex);
        holding = false;
        gate.notify_all();
    }

    // Declared before the page, so the page is destroyed first even when the members go down by
    // themselves.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime;
    std::unique_ptr<CloudPresetPanel> page;
    std::string events;
    std::vector<std::string> loaded;
    // Read each time the page asks for a loader, so a test can change it after make().
    bool loads_allowed = true;
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool holding = false;
    int held = 0;
};

TEST_F(CloudPage, lists_the_cloud_and_shows_the_selected_board_with_its_effects) {
    make();
    ASSERT_TRUE(opened());
    EXPECT_EQ(page->getNumRows(), 2);
    EXPECT_EQ(page->getNameForRow(0), "Shared 1");
    EXPECT_TRUE(note().empty());
    EXPECT_FALSE(page->import_button.isVisible()) << "nothing selected yet";
    EXPECT_FALSE(page->next_button.isVisible());
    EXPECT_FALSE(page->previous_button.isVisible());

    select(0);
    std::string const shown = page->preview.getText().toStdString();
    EXPECT_NE(shown.find("Shared 1\nby Ann"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Included effects"), std::string::npos);
    EXPECT_NE(shown.find(backend::cloud_effect_edition(effect).toStdString()), std::string::npos);
    EXPECT_TRUE(page->import_button.isEnabled());
    EXPECT_TRUE(page->load_button.isEnabled());

    // Opening the page again keeps what it shows; only Refresh asks the cloud again.
    auto const asked = server.count("/api/presets/cloud");
    page->opened();
    EXPECT_FALSE(page->busy);
    EXPECT_EQ(server.count("/api/presets/cloud"), asked);
    page->refresh_button.onClick();
    // Waiting for the count as well as for busy keeps the wait from passing before the refresh has
    // begun.
    ASSERT_TRUE(pump_until([&] { return server.count("/api/presets/cloud") > asked && !page->busy; }));
    EXPECT_EQ(page->results.getSelectedRow(), 0) << "the same preset stays selected after a refresh";
}

TEST_F(CloudPage, a_board_with_unsupported_effects_can_be_read_but_not_used) {
    // Changed before the first browse, so the list that the page gets already carries it.
    presets[1].supported = false;
    make();
    ASSERT_TRUE(opened());
    select(1);
    EXPECT_NE(page->preview.getText().indexOf("aren't supported"), -1);
    EXPECT_TRUE(page->import_button.isVisible());
    // The copy button stays in view but disabled, unlike the state without a selection, where it
    // is hidden.
    EXPECT_FALSE(page->import_button.isEnabled());
    EXPECT_FALSE(page->load_button.isEnabled());
}

TEST_F(CloudPage, copying_and_loading_need_the_effects_and_then_reach_my_presets_and_the_board) {
    make();
    ASSERT_TRUE(opened());
    select(0);

    page->load_button.onClick();
    // The click is accepted and the page is busy; the missing effect is only reported once the
    // operation ends.
    ASSERT_TRUE(page->busy);
    ASSERT_TRUE(idle());
    EXPECT_EQ(note(), "Add the required effects first: " + backend::cloud_effect_edition(effect).toStdString() + ".");
    EXPECT_TRUE(loaded.empty());

    install();
    page->load_button.onClick();
    ASSERT_TRUE(idle());
    ASSERT_EQ(loaded.size(), 1u) << note();
    // The loader gets the finished board, whose node ids end in the pedal's index from 0, so the
    // suffix -1 belongs to the second pedal.
    EXPECT_NE(loaded[0].find("cloud-" + presets[0].id + "-1"), std::string::npos);
    // Loading puts the board on the pedalboard only; My Presets hears of nothing until a copy is
    // made.
    EXPECT_TRUE(events.empty());

    select(1);
    page->import_button.onClick();
    ASSERT_TRUE(idle());
    EXPECT_EQ(note(), "Added to My Presets.");
    EXPECT_EQ(events, "imported;");
    EXPECT_TRUE(fs::is_directory(data.data_root() / "Presets"));

    // Nothing is asked when the board may not load now.
    loads_allowed = false;
    // The copy above may already have asked for this preset, so only a rise in the count would
    // show a new request.
    auto const asked = server.count("/api/presets/cloud/" + presets[1].id);
    page->load_button.onClick();
    EXPECT_FALSE(page->busy);
    EXPECT_EQ(server.count("/api/presets/cloud/" + presets[1].id), asked);
    EXPECT_EQ(loaded.size(), 1u);
}

TEST_F(CloudPage, the_offline_copy_is_shown_but_nothing_is_copied_or_loaded_from_it) {
    make();
    ASSERT_TRUE(opened());
    list_status = 500;
    page->refresh_button.onClick();
    ASSERT_TRUE(idle());
    // A failed refresh doesn't empty the page: the view is still set, marked as saved, and lists
    // the same two rows.
    ASSERT_TRUE(page->view.has_value());
    EXPECT_TRUE(page->view->saved);
    EXPECT_EQ(note(), backend::cloud_texts::saved_offline);
    EXPECT_EQ(page->getNumRows(), 2);
    select(0);
    EXPECT_FALSE(page->import_button.isEnabled());
    EXPECT_FALSE(page->load_button.isEnabled());
    // Goes past the disabled button to show that the page itself refuses to copy from the offline
    // list.
    page->request(0, Action::add_copy);
    EXPECT_FALSE(page->busy);
}

TEST_F(CloudPage, a_rejected_session_empties_the_page_and_is_reported_once) {
    make();
    ASSERT_TRUE(opened());
    list_status = 401;
    page->refresh_button.onClick();
    ASSERT_TRUE(idle());
    // The whole text is compared, so a second report would fail here as well.
    EXPECT_EQ(events, "rejected;");
    EXPECT_FALSE(page->view.has_value());
    EXPECT_EQ(page->getNumRows(), 0);
    EXPECT_EQ(note(), "Sign in again to browse Cloud presets.");
    EXPECT_FALSE(account->view().signed_in);
}

TEST_F(CloudPage, pages_forward_and_back_twenty_at_a_time) {
    // With the two presets of the fixture this makes 25: page 1 holds 1 to 20 and page 2 the five
    // from 21 to 25.
    for (std::uint32_t n = 3; n <= 25; ++n) presets.push_back(shared(n, 1));
    make();
    ASSERT_TRUE(opened());
    EXPECT_TRUE(page->next_button.isVisible());
    EXPECT_FALSE(page->previous_button.isVisible());
    page->next_button.onClick();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(page->view.has_value());
    EXPECT_EQ(page->view->page, 2u);
    EXPECT_EQ(page->getNumRows(), 5);
    EXPECT_EQ(page->getNameForRow(0), "Shared 21");
    EXPECT_FALSE(page->next_button.isVisible());
    EXPECT_TRUE(page->previous_button.isVisible());
    page->previous_button.onClick();
    ASSERT_TRUE(idle());
    EXPECT_EQ(page->view->page, 1u);
}

// Each round catches a browse inside the server, moves the page on, and only then lets the answer
// go. The late answer must neither fill the view nor change the note.
TEST_F(CloudPage, results_that_arrive_after_the_page_moved_on_are_dropped) {
    struct Case {
        const char* name;
        std::function<void(CloudPresetPanel&)> move_on;
        std::string note;
    };
    Case const cases[] = {
        {"signed out", [](CloudPresetPanel& p) { p.invalidate_account(); }, "Sign in to browse Cloud presets."},
        {"hidden", [](CloudPresetPanel& p) { p.setVisible(false); }, ""},
        {"cancelled", [](CloudPresetPanel& p) { p.cancel_button.onClick(); }, ""},
    };
    make();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // finish_jobs() of the round before went through the same handler and raised the count, so
        // reached(1) would pass at once without this.
        held = 0;
        hold_list();
        // Drops the view that the last round left behind; opened() keeps a list already shown and
        // would ask for nothing.
        page->invalidate_account();
        // invalidate_account() leaves its sign-in note, which the hidden and cancelled rounds
        // would otherwise find at the end.
        page->note.setText({}, juce::dontSendNotification);
        page->setVisible(true);
        page->opened();
        ASSERT_TRUE(page->busy);
        // The request has to be in the server before the page moves on, or the round would test a
        // browse that never started.
        ASSERT_TRUE(reached(1));
        c.move_on(*page);
        // The page is free at once, although the server still holds the answer.
        EXPECT_FALSE(page->busy);
        release();
        for (int i = 0; i < 200; ++i) juce::dispatchNextMessageOnSystemQueue(true);
        EXPECT_FALSE(page->view.has_value());
        EXPECT_EQ(note(), c.note);
        // A fresh browse must still be applied, so moving on drops one result and doesn't block
        // the page.
        finish_jobs();
        EXPECT_TRUE(page->view.has_value());
    }
}

// The page drawn on its background into a picture, also written as a PNG
// (cloud-layout-screenshots/).
juce::Image cloud_picture(juce::Component& page, const std::string& name) {
    juce::Image shot(juce::Image::ARGB, page.getWidth(), page.getHeight(), true);
    {
        // The graphics context ends with this block, so the drawing is complete before the picture
        // is read or written.
        juce::Graphics g(shot);
        page.paintEntireComponent(g, false);
    }
    const juce::File folder(ORVEX_CLOUD_SCREENSHOTS);
    folder.createDirectory();
    EXPECT_TRUE(orvex::testing::write_png_file(shot, folder.getChildFile(name)));
    return shot;
}

// How many pixels of light text (the empty state's title) the area holds.
int light_pixels(const juce::Image& shot, juce::Rectangle<int> area) {
    // Positions outside the picture count as dark, since getPixelAt() gives transparent black
    // there.
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += shot.getPixelAt(x, y).getPerceivedBrightness() > 0.8f ? 1 : 0;
    return n;
}

// The signed-out page at heights on both sides of the list's 170 for the empty state: the
// header and tab rows, the one-line note 42 high at the bottom, the action row above it and
// the list in the rest less 16, all inside a margin of 24.
TEST_F(CloudPage, lays_out_its_rows_and_draws_the_empty_state_only_in_a_list_of_170_or_more) {
    struct Case {
        int height;
        bool empty_state;
    };
    for (const Case c : {Case{640, true}, Case{410, true}, Case{409, false}, Case{340, false}}) {
        SCOPED_TRACE(c.height);
        make();
        page->setSize(900, c.height);
        page->invalidate_account();
        ASSERT_EQ(note(), "Sign in to browse Cloud presets.");
        const int bottom = c.height - 24;
        // 876 is the right edge inside the margin, 900 - 24. Buttons fill cells side by side from
        // there, each 3 smaller on every side than its cell.
        EXPECT_EQ(page->back_button.getBounds(), juce::Rectangle<int>(876 - 130, 24, 130, 48).reduced(3));
        EXPECT_EQ(page->account_button.getBounds(), juce::Rectangle<int>(876 - 260, 24, 130, 48).reduced(3));
        EXPECT_EQ(page->refresh_button.getBounds(), juce::Rectangle<int>(876 - 110, 72, 110, 42).reduced(3));
        EXPECT_EQ(page->note.getBounds(), juce::Rectangle<int>(24, bottom - 42, 852, 42));
        // The list starts at 114, below the rows of 48 and 42. At height 410 the bottom is 386 and
        // the list 386 - 42 - 44 - 16 - 114 = 170 high; at 409 it is 169, just too low for the
        // empty state.
        const juce::Rectangle<int> list(24, 114, 852, bottom - 42 - 44 - 16 - 114);
        EXPECT_EQ(page->results.getBounds(), list);
        EXPECT_EQ(list.getHeight() >= 170, c.empty_state);
        const juce::Image shot = cloud_picture(*page, "cloud-signed-out-" + std::to_string(c.height) + ".png");
        // The title "Cloud presets" in the list's middle, and nothing below 170.
        const int title = light_pixels(shot, list.withSizeKeepingCentre(360, list.getHeight()));
        if (c.empty_state)
            EXPECT_GT(title, 40);
        else
            EXPECT_EQ(title, 0);
        // Without this, make() would build the next page while the old one still exists, because
        // the assignment destroys the old one last.
        page.reset();
    }
}

// A board selected: the preview takes 48 % of the width on the right (inset 6) in a card 2
// larger on every side, the list the rest; the action row holds the copy and load buttons
// from the right.
TEST_F(CloudPage, shows_the_preview_beside_the_list_in_its_card) {
    make();
    ASSERT_TRUE(opened());
    select(0);
    ASSERT_TRUE(page->preview.isVisible());
    EXPECT_FALSE(page->note.isVisible());
    // The note is hidden, so its 42 go to the list and preview: 640 - 24 - 44 - 16 - 114 = 442
    // high.
    const juce::Rectangle<int> rest(24, 114, 852, 640 - 24 - 44 - 16 - 114);
    // 852 * 48 / 100 is 408 in whole numbers, which leaves 444 for the list. The preview then
    // starts at 24 + 444 + 6 = 474 and is 396 wide.
    const auto preview = rest.withTrimmedLeft(852 - 852 * 48 / 100).reduced(6);
    EXPECT_EQ(page->preview.getBounds(), preview);
    EXPECT_EQ(page->results.getBounds(), rest.withWidth(852 - 852 * 48 / 100));
    EXPECT_EQ(page->load_button.getBounds(), juce::Rectangle<int>(876 - 170, 640 - 24 - 44, 170, 44).reduced(3));
    EXPECT_EQ(page->import_button.getBounds(), juce::Rectangle<int>(876 - 320, 640 - 24 - 44, 150, 44).reduced(3));
    const juce::Image shot = cloud_picture(*page, "cloud-preview.png");
    // The card's hairline just outside the preview, the page's own background beyond it.
    const juce::Colour background(0xff1c191a);
    // Half way down, clear of the card's corners. The card's left edge is at 474 - 2 = 472, and
    // the pixel at 470 already lies outside it.
    const int y = preview.getCentreY();
    EXPECT_NE(shot.getPixelAt(preview.getX() - 2, y), background);
    EXPECT_EQ(shot.getPixelAt(preview.getX() - 4, y), background);
}

TEST_F(CloudPage, inside_a_daw_it_only_points_to_the_standalone_application) {
    make(false);
    page->opened();
    // A direct request is refused as well, not just the buttons.
    page->request(1, Action::browse);
    EXPECT_FALSE(page->busy);
    EXPECT_EQ(page->presets, nullptr);
    EXPECT_FALSE(page->refresh_button.isEnabled());
    EXPECT_FALSE(page->account_button.isEnabled());
    EXPECT_EQ(server.count("/api/presets/cloud"), 0u);
    // Painting has to work although this page has no presets object.
    juce::Image picture(juce::Image::ARGB, 900, 640, true);
    juce::Graphics g(picture);
    page->paintEntireComponent(g, false);
    // The DAW page makes no request, whatever is pressed.
    for (auto* b : {&page->refresh_button, &page->account_button, &page->next_button})
        b->onClick();
    EXPECT_EQ(server.count("/api/presets/cloud"), 0u);
}

}  // namespace
}  // namespace orvex::plugin::account_test
