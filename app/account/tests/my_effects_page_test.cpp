// The "My effects" page: the first-open synchronisation, a pending focus and the download
// queue through the account page against the TLS stand-in, and the list's rows, filters,
// details and buttons without a network.

#include <future>

#include "app/account/account_texts.hpp"
#include "app/account/effect_favorites.hpp"
#include "app/account/my_effects_work.hpp"
#include "app/editor/pickers/catalog_browser.hpp"
#include "page_fixture.hpp"

namespace orvex::plugin::account_test {
namespace {

using backend::DownloadState;
using backend::LocalDownloadState;

class MyEffectsPage : public PageFixture {
protected:
    AccountPanel& signed_in_page() {
        EXPECT_TRUE(sign_in().signed_in);
        auto& p = make();
        p.library_mode = true;
        p.restore_saved_login_on_startup();
        EXPECT_TRUE(idle());
        EXPECT_TRUE(p.view.signed_in);
        return p;
    }
    std::size_t lists() const { return server.count("/Purchases/desktop/effects"); }
};

TEST_F(MyEffectsPage, opening_synchronises_once_per_account) {
    auto& p = signed_in_page();
    p.opened_library();
    EXPECT_TRUE(p.busy);
    ASSERT_TRUE(idle());
    EXPECT_EQ(lists(), 1u);
    ASSERT_EQ(p.owned.effects.size(), 1u);
    EXPECT_EQ(p.owned.getNameForRow(0), juce::String::fromUTF8(effect.name.c_str()) + " / No download record");
    EXPECT_EQ(shown(), "Signed in as ann@example.com\n\n" + std::string(my_effects::up_to_date));
    p.opened_library();
    EXPECT_FALSE(p.busy);
    EXPECT_EQ(lists(), 1u);

    // Signed out, the page forgets the account; the same account signed in again syncs again.
    p.sign_out_button.onClick();
    ASSERT_TRUE(idle());
    p.opened_library();
    EXPECT_TRUE(p.synced_account.empty());
    type_sign_in("ann@example.com", backend::testing::account_password);
    p.submit_form();
    ASSERT_TRUE(idle());
    p.opened_library();
    ASSERT_TRUE(idle());
    EXPECT_EQ(lists(), 2u);
}

// The editor opens the list only while signed in: a sign-out or a rejected session seen on the
// "My effects" page itself, then a new sign-in with the same account there, must list the
// account's effects again without a Refresh.
TEST_F(MyEffectsPage, a_new_sign_in_after_the_list_was_emptied_lists_the_effects_again) {
    struct Case {
        const char* name;
        std::function<void(AccountPanel&)> end_session;
    };
    const Case cases[] = {
        {"signed out", [](AccountPanel& p) { p.sign_out_button.onClick(); }},
        {"session rejected", [](AccountPanel& p) { p.session_rejected(); }},
    };
    auto& p = signed_in_page();
    p.opened_library();
    ASSERT_TRUE(idle());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(p.owned.effects.size(), 1u);
        auto const before = lists();
        c.end_session(p);
        ASSERT_TRUE(idle());
        EXPECT_TRUE(p.owned.effects.empty());
        type_sign_in("ann@example.com", backend::testing::account_password);
        p.submit_form();
        ASSERT_TRUE(idle());
        ASSERT_TRUE(p.view.signed_in);
        p.opened_library();  // the editor's account-ready hook on this page
        ASSERT_TRUE(idle());
        EXPECT_EQ(lists(), before + 1) << "the new sign-in lists the effects";
        EXPECT_EQ(p.owned.effects.size(), 1u);
    }
}

TEST_F(MyEffectsPage, opening_while_the_queue_is_busy_starts_nothing_and_remembers_nothing) {
    auto& p = signed_in_page();
    auto gate = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(p.run(
        [opened = gate->get_future().share()](backend::CustomerAccount& a, backend::CancelFlag) {
            opened.wait();
            return a.view();
        },
        false, {}, {}));
    p.opened_library();
    EXPECT_TRUE(p.synced_account.empty());
    gate->set_value();
    ASSERT_TRUE(idle());
    p.opened_library();
    ASSERT_TRUE(idle());
    EXPECT_EQ(lists(), 1u);
}

TEST_F(MyEffectsPage, a_pending_focus_is_applied_or_reported_by_the_next_synchronisation) {
    auto& p = make();
    p.library_mode = true;
    catalog::Effect missing = owned_effect(77);
    p.focus_effect(missing);
    EXPECT_EQ(shown(), "Sign in and refresh My effects to check whether " + missing.name + " is in your library.");
    ASSERT_TRUE(p.pending_focus);
    ASSERT_TRUE(sign_in().signed_in);
    p.restore_saved_login_on_startup();
    ASSERT_TRUE(idle());
    p.opened_library();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(p.pending_focus);
    EXPECT_EQ(shown(), "Signed in as ann@example.com\n\n" + std::string(texts::focus_unavailable));

    p.focus_effect(effect);  // listed: selected at once
    EXPECT_FALSE(p.pending_focus);
    EXPECT_EQ(p.owned.selected_guid, effect.guid);
}

TEST_F(MyEffectsPage, downloads_run_one_at_a_time_and_the_seventeenth_is_refused) {
    std::vector<catalog::Effect> listed;
    for (std::uint32_t id = 100; id < 118; ++id) {
        listed.push_back(owned_effect(id));
        serve_download(listed.back(), arm_effect(4052 + id));
    }
    serve_list(listed);
    hold_binary = true;
    auto& p = signed_in_page();
    p.opened_library();
    ASSERT_TRUE(idle());
    ASSERT_EQ(p.owned.effects.size(), listed.size());

    p.download_owned(listed[0]);
    EXPECT_TRUE(p.busy);
    EXPECT_TRUE(p.downloads.has_running());
    EXPECT_TRUE(p.owned.downloads_active);
    p.download_owned(listed[0]);
    EXPECT_EQ(p.view.status, texts::already_queued) << "the same effect twice";
    for (std::size_t i = 1; i <= 16; ++i) {
        p.download_owned(listed[i]);
        EXPECT_EQ(p.downloads.attempts.size(), i + 1) << i;
    }
    p.download_owned(listed[17]);
    EXPECT_EQ(p.view.status, texts::already_queued);
    EXPECT_EQ(p.downloads.attempts.size(), 17u);
    EXPECT_EQ(p.owned.counts.getText(), "18 effects / 17 queued or active / 0 attempts need attention");

    // A queued tile shows "Downloading" and its download button is disabled.
    p.owned.select_effect(listed[3].id, listed[3].guid);
    EXPECT_FALSE(p.owned.download_button.isEnabled());

    // Two finish in turn; the rest are cancelled.
    ASSERT_TRUE(until_received("/orvex-audio-effect-files-v2/e100.so"));
    EXPECT_EQ(server.count("/orvex-audio-effect-files-v2/e101.so"), 0u) << "one download at a time";
    server.release();
    ASSERT_TRUE(until([&] { return p.downloads.attempts[1].state == DownloadState::Downloading; }));
    EXPECT_NE(p.downloads.attempts[0].state, DownloadState::Downloading);
    EXPECT_TRUE(p.downloads.attempts[0].result.effect) << p.downloads.attempts[0].result.message;
    EXPECT_NE(order.find("library;"), std::string::npos) << "the library was told";
    EXPECT_TRUE(p.owned.local.at(listed[0].guid).effect.has_value());
    p.cancel_button.onClick();
    EXPECT_EQ(p.view.status.rfind("Cancellation requested;", 0), 0u) << p.view.status;
    ASSERT_TRUE(idle());
    for (std::size_t i = 2; i < p.downloads.attempts.size(); ++i)
        EXPECT_EQ(p.downloads.attempts[i].state, DownloadState::Cancelled) << i;
    EXPECT_FALSE(p.downloads.has_running());
}

TEST_F(MyEffectsPage, the_download_report_is_shown_indented_and_copied_raw) {
    auto& p = signed_in_page();
    p.opened_library();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(p.report_button.isVisible());
    p.download_owned(effect);
    ASSERT_TRUE(until([&] { return !p.busy && !p.downloads.has_running(); }));
    ASSERT_TRUE(p.report_button.isVisible());
    EXPECT_EQ(p.report_button.getButtonText(), "Download report");
    p.report_button.onClick();
    EXPECT_TRUE(p.report.isVisible());
    EXPECT_FALSE(p.owned.isVisible());
    EXPECT_EQ(p.report_button.getButtonText(), "Back to my effects");
    EXPECT_TRUE(p.report.getText().contains("\n")) << "indented";
    EXPECT_EQ(p.report.getText().indexOf(juce::String(cloud.access)), -1);
    EXPECT_EQ(p.report.getText().indexOf(juce::String(effect.name)), -1);
    p.report_button.onClick();
    EXPECT_TRUE(p.owned.isVisible());
}

// ---- the list alone ---------------------------------------------------------------------

class MyEffectsList : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        list = std::make_unique<OwnedLibraryPanel>();
        list->setSize(900, 600);
        list->on_download = [this](catalog::Effect e) { downloads.push_back(e.guid); };
        list->on_add_to_board = [this](LibraryEffect e) { adds.push_back(e.id); };
        list->on_check_local = [this](catalog::Effect e) { checks.push_back(e.guid); };
        list->on_favorite = [this](std::string key, bool on) { favourites.emplace_back(key, on); };
        a = named(1, "Fuzz Face", "Ann", "Fuzz");
        b = named(2, "Blue Delay", "Bob", "Delay");
        c = named(3, "fuzz face", "Cy", "Fuzz");  // same name ignoring case, later id
        backend::OwnedInventory inventory;
        inventory.effects = {a, b, c};
        list->set_inventory(inventory);
    }
    void TearDown() override {
        list.reset();
        runtime.reset();
    }
    static catalog::Effect named(std::uint32_t id, std::string name, std::string author, std::string category) {
        auto e = owned_effect(id);
        e.name = std::move(name);
        e.author = std::move(author);
        e.category = std::move(category);
        return e;
    }
    static LibraryEffect installed(std::uint32_t n) {
        LibraryEffect e;
        e.id = std::string(63, 'a') + char('0' + n);
        e.name = "installed";
        return e;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (int r = 0; r < list->getNumRows(); ++r) out.push_back(list->row_effect(r)->name);
        return out;
    }
    void search(const char* text) {
        list->search.setText(text, juce::dontSendNotification);
        list->filter();
    }
    void status(int item) {
        list->status_filter.setSelectedId(item, juce::dontSendNotification);
        list->filter();
    }
    backend::DownloadAttempt attempt(const catalog::Effect& e, DownloadState state, std::uint64_t id) {
        backend::DownloadAttempt out;
        out.id = id;
        out.effect = e;
        out.state = state;
        out.result.message = "message " + juce::String(id);
        return out;
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime;
    std::unique_ptr<OwnedLibraryPanel> list;
    catalog::Effect a, b, c;
    std::vector<std::string> downloads, adds, checks;
    std::vector<std::pair<std::string, bool>> favourites;
};

TEST_F(MyEffectsList, rows_are_sorted_and_searched) {
    EXPECT_EQ(names(), (std::vector<std::string>{"Blue Delay", "Fuzz Face", "fuzz face"}));
    struct Case {
        const char* search;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"   ", {"Blue Delay", "Fuzz Face", "fuzz face"}},
        {"bob", {"Blue Delay"}},
        {" FUZZ ", {"Fuzz Face", "fuzz face"}},
        {"delay", {"Blue Delay"}},
        {"nothing", {}},
    };
    for (auto const& k : cases) {
        search(k.search);
        EXPECT_EQ(names(), k.rows) << k.search;
    }
}

TEST_F(MyEffectsList, status_filters_and_category) {
    list->set_local({{a.guid, {LocalDownloadState::Verified, installed(1), a.version}},
                     {c.guid, {LocalDownloadState::Deferred, std::nullopt, ""}}},
                    true);
    list->attempts = {attempt(b, DownloadState::Queued, 1)};
    struct Case {
        int status;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {OwnedLibraryPanel::available, {"Fuzz Face"}},
        {OwnedLibraryPanel::needs_download, {"Blue Delay", "fuzz face"}},
        {OwnedLibraryPanel::attention, {"fuzz face"}},
        {OwnedLibraryPanel::active, {"Blue Delay"}},
        {OwnedLibraryPanel::all, {"Blue Delay", "Fuzz Face", "fuzz face"}},
    };
    for (auto const& k : cases) {
        status(k.status);
        EXPECT_EQ(names(), k.rows) << k.status;
    }
    list->category = "delay";
    list->filter();
    EXPECT_EQ(names(), std::vector<std::string>{"Blue Delay"});
    list->category = "Favorites";
    list->filter();
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(list->counts.getText(), "0 effects / 1 queued or active / 0 attempts need attention");
    list->favorites = {EffectFavorites::key(c)};
    list->filter();
    EXPECT_EQ(names(), std::vector<std::string>{"fuzz face"});
    EXPECT_FALSE(list->select_effect(a.id, a.guid)) << "outside the category";
}

TEST_F(MyEffectsList, details_and_buttons_follow_the_selection) {
    EXPECT_EQ(list->details.getText(), "Select an effect to download it or add it to your Pedalboard.");
    ASSERT_TRUE(list->select_effect(a.id, a.guid));
    EXPECT_EQ(list->download_button.getButtonText(), "Download effect");
    EXPECT_TRUE(list->download_button.isEnabled());
    EXPECT_FALSE(list->add_button.isEnabled());
    EXPECT_TRUE(list->check_button.isEnabled());
    EXPECT_EQ(list->favorite_button.getButtonText(), "Add to Favorites");
    EXPECT_TRUE(list->details.getText().endsWith("No download record"));

    list->set_local({{a.guid, {LocalDownloadState::Verified, installed(1), "9.9"}}}, false);
    EXPECT_EQ(list->download_button.getButtonText(), "Download again");
    EXPECT_TRUE(list->add_button.isEnabled());
    EXPECT_TRUE(list->details.getText().contains("Saved version: 9.9\nSHA-256: " + installed(1).id));
    list->add_button.onClick();
    EXPECT_EQ(adds, std::vector<std::string>{installed(1).id});

    list->attempts = {attempt(a, DownloadState::Cancelled, 4)};
    list->filter();
    EXPECT_EQ(list->download_button.getButtonText(), "Retry download");
    EXPECT_TRUE(list->details.getText().endsWith("Latest attempt #4: Cancelled\nmessage 4"));
    EXPECT_EQ(list->row_status(a), "Cancelled");

    list->set_local({{a.guid, {LocalDownloadState::DifferentVersion, installed(1), "0.1"}}}, false);
    EXPECT_EQ(list->add_button.getButtonText(), "Add saved version");

    list->busy = true;
    list->selectedRowsChanged(0);
    EXPECT_FALSE(list->download_button.isEnabled());
    EXPECT_FALSE(list->add_button.isEnabled());
    EXPECT_FALSE(list->check_button.isEnabled());
    list->downloads_active = true;
    list->selectedRowsChanged(0);
    EXPECT_TRUE(list->download_button.isEnabled()) << "downloads can be queued while downloads run";
    EXPECT_FALSE(list->add_button.isEnabled());

    list->favorite_button.onClick();
    ASSERT_EQ(favourites.size(), 1u);
    EXPECT_EQ(favourites[0], std::make_pair(EffectFavorites::key(a), true));

    search("nothing matches");
    EXPECT_TRUE(list->selected_guid.empty());
    EXPECT_EQ(list->details.getText(), "Select an effect to download it or add it to your Pedalboard.");
}

TEST_F(MyEffectsList, empty_states_and_the_skipped_note) {
    OwnedLibraryPanel fresh;
    EXPECT_EQ(fresh.details.getText(), "Refresh My effects to see the effects available on your account.");
    backend::OwnedInventory none;
    none.skipped = 2;
    fresh.set_inventory(none);
    EXPECT_EQ(fresh.details.getText(), "Some effects could not be displayed. Try refreshing My effects.");
    EXPECT_EQ(fresh.note.getText(),
              "2 effects could not be listed. Downloaded effects are also available under On this Mac.");
    fresh.set_inventory({});
    EXPECT_EQ(fresh.details.getText(), "Your library is empty. Explore Sonovault to find effects.");
    EXPECT_FALSE(fresh.explore_button.isVisible()) << "no explore callback";
    fresh.on_explore = [] {};
    fresh.filter();
    EXPECT_TRUE(fresh.explore_button.isVisible());
}

TEST_F(MyEffectsList, a_clicked_download_is_added_once_when_the_version_matches) {
    ASSERT_TRUE(list->select_effect(a.id, a.guid));
    juce::MouseEvent const click(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                 0.0f, list.get(), list.get(), juce::Time(), {}, juce::Time(), 1, false);
    list->listBoxItemClicked(list->grid.selected_row, click);
    EXPECT_EQ(downloads, std::vector<std::string>{a.guid});
    EXPECT_EQ(list->pending_add_guid, a.guid);
    list->set_downloaded(a.guid, installed(1), nullptr, a.version);
    EXPECT_EQ(adds, std::vector<std::string>{installed(1).id});
    list->set_downloaded(a.guid, installed(1), nullptr, a.version);
    EXPECT_EQ(adds.size(), 1u) << "added once";

    ASSERT_TRUE(list->select_effect(b.id, b.guid));
    list->listBoxItemClicked(list->grid.selected_row, click);
    list->set_downloaded(b.guid, installed(2), nullptr, "another");
    EXPECT_EQ(list->local.at(b.guid).state, LocalDownloadState::DifferentVersion);
    EXPECT_EQ(adds.size(), 1u) << "another version is not added";
}

TEST_F(MyEffectsList, tile_pictures_are_bounded_to_sixty_four) {
    for (std::uint32_t id = 1; id <= 65; ++id) {
        auto artwork = std::make_shared<backend::PreparedArtwork>();
        artwork->effect = owned_effect(1000 + id);
        artwork->effect.pedal_image = catalog::Element{0, 0, 120, 140, "https://example.invalid/face.png"};
        juce::Image face(juce::Image::ARGB, 40, 50, true);
        juce::Graphics(face).fillAll(juce::Colours::orange);
        artwork->images[artwork->effect.pedal_image->image_url] = face;
        list->set_downloaded(artwork->effect.guid, installed(id % 10), artwork, artwork->effect.version);
    }
    EXPECT_EQ(list->thumbnails.size(), OwnedLibraryPanel::max_thumbnails);
}

}  // namespace
}  // namespace orvex::plugin::account_test
