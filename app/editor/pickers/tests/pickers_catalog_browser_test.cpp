// The catalog browser: rows from the three sources, the match test, the order, selection
// memory, action texts, the thumbnail store, its texts and its layout at any size.

#include <string>
#include <vector>

#include "app/account/effect_favorites.hpp"
#include "app/editor/pickers/catalog_browser.hpp"
#include "picker_support.hpp"

namespace orvex::plugin {
namespace {

using namespace testing;

class PickersCatalogBrowser : public JuceRuntime {
protected:
    void SetUp() override {
        browser.setBounds(0, 0, 900, 700);
        browser.set_unified_picker(true);
        browser.owned_list_known = true;  // as after the first owned listing; the test below starts before it
    }
    void catalog_of(std::vector<orvex::catalog::Effect> effects) {
        backend::CatalogResult r;
        r.page.count = effects.size();
        r.page.effects = std::move(effects);
        r.available = true;
        browser.set_results(std::move(r), false);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto const& r : browser.rows) out.push_back(browser.row_name(r).toStdString());
        return out;
    }
    void search(juce::String const& text) {
        browser.search.setText(text, juce::dontSendNotification);
        browser.filter();
    }
    CatalogBrowser browser;
};

TEST_F(PickersCatalogBrowser, rows_come_from_catalog_owned_and_local_effects_each_once) {
    auto const fuzz = record(1, "Fuzz"), echo = record(2, "Echo"), owned_only = record(3, "Owned only");
    catalog_of({fuzz, echo});
    browser.set_owned_effects({owned_only, echo, echo});  // duplicates appear once
    browser.set_local_effects({bound(1, "Fuzz copy", fuzz), bound(2, "Second copy", fuzz),
                               bound(3, "Hand linked", echo, false), local(4, "Plain")},
                              {});
    ASSERT_EQ(browser.owned_effects.size(), 2u);
    ASSERT_EQ(browser.rows.size(), 6u);
    int catalog_rows = 0, owned_rows = 0, local_rows = 0;
    for (auto const& r : browser.rows) {
        if (r.effect == &browser.catalog.page.effects[0]) {
            ++catalog_rows;
            ASSERT_NE(r.local, nullptr);
            EXPECT_EQ(r.local->name, "Fuzz copy");  // the first in library order wins
            EXPECT_FALSE(r.owned);
        } else if (r.effect == &browser.catalog.page.effects[1]) {
            ++catalog_rows;
            EXPECT_TRUE(r.owned);
            EXPECT_EQ(r.local, nullptr);  // a manual association is not a copy
        } else if (r.effect != nullptr) {
            ++owned_rows;
            EXPECT_EQ(r.effect->name, "Owned only");
            EXPECT_TRUE(r.owned);
        } else {
            ++local_rows;
        }
    }
    EXPECT_EQ(catalog_rows, 2);
    EXPECT_EQ(owned_rows, 1);
    EXPECT_EQ(local_rows, 3);  // second copy, hand-linked and plain

    catalog_of({});  // without a catalog the owned and local effects stay listed
    EXPECT_EQ(browser.rows.size(), 6u);
}

// Before the first owned listing the local copy of an owned download shows as the owned row
// of its record, where the listing then puts it: its place and selection stay. Once the list
// is known and lacks the record, the copy is a local row.
TEST_F(PickersCatalogBrowser, until_the_owned_list_is_known_an_owned_download_is_listed_as_its_owned_row) {
    browser.owned_list_known = false;
    auto const fuzz = record(1, "Fuzz"), delay = record(2, "Delay");
    catalog_of({delay});
    browser.set_local_effects({bound(1, "Fuzz copy", fuzz), bound(2, "Fuzz again", fuzz), bound(3, "Delay copy", delay),
                               bound(4, "Hand linked", fuzz, false), local(5, "Plain")},
                              {});
    auto row_of = [&](char const* local_name) -> CatalogBrowser::Row const* {
        for (auto const& r : browser.rows)
            if (r.local != nullptr && r.local->name == local_name) return &r;
        return nullptr;
    };
    ASSERT_EQ(browser.rows.size(), 5u);
    ASSERT_NE(row_of("Fuzz copy"), nullptr);
    ASSERT_NE(row_of("Fuzz copy")->effect, nullptr);
    EXPECT_EQ(row_of("Fuzz copy")->effect->name, "Fuzz");
    EXPECT_TRUE(row_of("Fuzz copy")->owned);
    EXPECT_EQ(row_of("Fuzz again")->effect, nullptr);    // a second copy stays a local row
    EXPECT_EQ(row_of("Delay copy")->effect, &browser.catalog.page.effects[0]);  // the catalog row's copy
    EXPECT_EQ(row_of("Hand linked")->effect, nullptr);   // a manual association is not a download
    EXPECT_EQ(row_of("Plain")->effect, nullptr);
    for (int i = 0; i < static_cast<int>(browser.rows.size()); ++i)
        if (&browser.rows[static_cast<std::size_t>(i)] == row_of("Fuzz copy")) browser.grid.selectRow(i);
    auto const selected = browser.selected_identity;
    ASSERT_FALSE(selected.empty());

    // The list arrives with the record: the same row, still selected.
    browser.owned_list_known = true;
    browser.set_owned_effects({fuzz});
    ASSERT_NE(row_of("Fuzz copy"), nullptr);
    EXPECT_TRUE(row_of("Fuzz copy")->owned);
    EXPECT_EQ(browser.selected_identity, selected);
    ASSERT_GE(browser.grid.selected_row, 0);
    EXPECT_EQ(&browser.rows[static_cast<std::size_t>(browser.grid.selected_row)], row_of("Fuzz copy"));

    // Known and without the record: a local row.
    browser.set_owned_effects({record(9, "Other")});
    ASSERT_NE(row_of("Fuzz copy"), nullptr);
    EXPECT_EQ(row_of("Fuzz copy")->effect, nullptr);
    EXPECT_FALSE(row_of("Fuzz copy")->owned);
}

TEST_F(PickersCatalogBrowser, category_and_text_match_with_trimmed_queries) {
    auto by_author = record(1, "Drive", "1.0.0", "favorites", "Ada");
    catalog_of({by_author, record(2, "Verb", "1.0.0", "Reverb")});
    auto plain = local(5, "Ada's own");
    browser.set_local_effects({plain}, {});

    browser.category_filter = "favorites";  // a category name, not the favourites view
    browser.filter();
    EXPECT_EQ(names(), std::vector<std::string>{"Drive"});
    browser.category_filter = "Favorites";
    browser.favorites = {EffectFavorites::key(browser.local_effects[0])};
    browser.filter();
    EXPECT_EQ(names(), std::vector<std::string>{"Ada's own"});

    browser.category_filter = {};
    browser.favorites.clear();
    search("ada");  // the author's catalog effect and the local effect named after her
    EXPECT_EQ(names(), (std::vector<std::string>{"Ada's own", "Drive"}));
    search("Studio");  // the other author's effect only
    EXPECT_EQ(names(), std::vector<std::string>{"Verb"});
    search("reverb");  // category text
    EXPECT_EQ(names(), std::vector<std::string>{"Verb"});
    search("   ");
    EXPECT_EQ(browser.rows.size(), 3u);
}

TEST_F(PickersCatalogBrowser, favourites_then_copies_then_names_in_a_stable_order) {
    auto const a = record(1, "alpha"), b = record(2, "Beta"), c = record(3, "beta"), z = record(4, "Zed");
    catalog_of({c, z, b, a});
    browser.set_owned_effects({a});
    browser.favorites = {EffectFavorites::key(z)};
    browser.filter();
    // Zed is a favourite without a copy; alpha is owned; "beta" and "Beta" tie and keep
    // their catalog order.
    EXPECT_EQ(names(), (std::vector<std::string>{"Zed", "alpha", "beta", "Beta"}));
}

TEST_F(PickersCatalogBrowser, selection_survives_rebuilds_by_identity) {
    auto const fuzz = record(1, "Fuzz");
    catalog_of({fuzz, record(2, "Echo")});
    browser.grid.selectRow(1);  // Fuzz sorts after Echo
    EXPECT_EQ(browser.selected_identity, "catalog:1:guid-1:1.0.0");
    catalog_of({record(3, "Amp"), fuzz, record(2, "Echo")});
    EXPECT_EQ(browser.grid.selected_row, 2);

    search("Echo");  // gone under the search: forgotten
    EXPECT_EQ(browser.grid.selected_row, -1);
    EXPECT_TRUE(browser.selected_identity.empty());
    search("");
    EXPECT_EQ(browser.grid.selected_row, -1);

    // A selected local row stays selected once it shows as the copy of a catalog row.
    auto const copy = bound(7, "My fuzz", fuzz);
    catalog_of({});
    browser.set_local_effects({copy}, {});
    browser.grid.selectRow(0);
    EXPECT_EQ(browser.selected_identity, library_identity(browser.local_effects[0]));
    catalog_of({fuzz});
    ASSERT_EQ(browser.rows.size(), 1u);
    EXPECT_EQ(browser.grid.selected_row, 0);
    EXPECT_EQ(browser.selected_identity, "catalog:1:guid-1:1.0.0");
}

TEST_F(PickersCatalogBrowser, the_grid_is_given_at_most_16384_rows) {
    std::vector<LibraryEffect> many;
    for (int i = 0; i < 16390; ++i) many.push_back(local(i, "Effect " + juce::String(i).paddedLeft('0', 5)));
    browser.set_local_effects(many, {});
    EXPECT_EQ(browser.grid.row_count, 16384);
    browser.selected_identity = library_identity(browser.local_effects.back());
    browser.filter();
    EXPECT_EQ(browser.grid.selected_row, -1);
    EXPECT_EQ(browser.selected_identity, library_identity(browser.local_effects.back()));
}

TEST_F(PickersCatalogBrowser, action_texts_name_versions_of_duplicate_names) {
    auto const old_fuzz = record(1, "Fuzz", "1.2"), new_fuzz = record(2, "fuzz", "2.0"), bare = record(3, "Fuzz", "");
    catalog_of({old_fuzz, new_fuzz, bare, record(4, "Solo")});
    browser.set_owned_effects({new_fuzz});
    browser.set_local_effects({local(1, "Fuzz"), bound(2, "FUZZ", record(9, "Other", "1.2"), false)}, {});
    std::map<std::string, juce::String> actions;
    for (auto const& r : browser.rows) actions[CatalogBrowser::identity(r)] = browser.row_action(r);
    EXPECT_EQ(actions["catalog:1:guid-1:1.2"], "View effect / 1.2");
    EXPECT_EQ(actions["catalog:2:guid-2:2.0"], "Add / 2.0");
    EXPECT_EQ(actions["catalog:3:guid-3:"], "View effect");
    EXPECT_EQ(actions["catalog:4:guid-4:1.0.0"], "View effect");
    EXPECT_EQ(actions[library_identity(browser.local_effects[0])], "Add local");
    EXPECT_EQ(actions[library_identity(browser.local_effects[1])], "Add copy / 1.2");
    // Accessible names carry the action.
    int const solo = static_cast<int>(std::find_if(browser.rows.begin(), browser.rows.end(),
                                                   [](auto const& r) { return r.effect && r.effect->id == 4; }) -
                                      browser.rows.begin());
    EXPECT_EQ(browser.getNameForRow(solo), "Solo, View effect");
    EXPECT_EQ(browser.getNameForRow(99), "");
}

TEST_F(PickersCatalogBrowser, activation_adds_local_copies_and_requests_the_rest) {
    auto const fuzz = record(1, "Fuzz"), echo = record(2, "Echo");
    catalog_of({fuzz, echo});
    browser.set_local_effects({bound(1, "Fuzz copy", fuzz)}, {});
    std::vector<juce::String> added;
    std::vector<std::string> requested;
    browser.on_add_local = [&](LibraryEffect const& e) { added.push_back(e.name); };
    browser.on_find_owned = [&](orvex::catalog::Effect const& e) { requested.push_back(e.name); };
    // Fuzz has a copy (sorted first) although it is not owned: it reads "Add" and is added.
    EXPECT_EQ(browser.row_action(browser.rows[0]), "Add");
    browser.listBoxItemClicked(0, mouse(browser, {1, 1}));
    browser.listBoxItemClicked(1, mouse(browser, {1, 1}, juce::ModifierKeys::rightButtonModifier));
    browser.returnKeyPressed(1);
    browser.returnKeyPressed(7);
    EXPECT_EQ(added, std::vector<juce::String>{"Fuzz copy"});
    EXPECT_EQ(requested, std::vector<std::string>{"Echo"});

    browser.search.onReturnKey();  // two rows: nothing
    EXPECT_EQ(added.size() + requested.size(), 2u);
    search("fuzz");
    browser.search.onReturnKey();
    EXPECT_EQ(added.size(), 2u);
    browser.set_online_enabled(false);  // a catalog-only row needs the online catalog
    search("echo");
    browser.search.onReturnKey();
    EXPECT_EQ(requested.size(), 1u);
}

TEST_F(PickersCatalogBrowser, link_menu_only_for_owned_rows_without_a_copy) {
    auto const owned = record(1, "Owned"), other = record(2, "Other");
    catalog_of({owned, other});
    browser.set_owned_effects({owned});
    browser.on_link_artwork = [](auto const&, auto const&) {};
    EXPECT_FALSE(browser.show_local_link_menu(0, {0, 0}));  // no unlinked plain local effect
    browser.set_local_effects({model(3, "Amp", "nam")}, {});
    EXPECT_FALSE(browser.show_local_link_menu(0, {0, 0}));  // models are never linked
    browser.set_local_effects({model(3, "Amp", "nam"), local(4, "Plain")}, {});
    int const owned_row = browser.rows[0].effect == &browser.catalog.page.effects[0] ? 0 : 1;
    EXPECT_FALSE(browser.show_local_link_menu(1 - owned_row, {0, 0}));
    EXPECT_FALSE(browser.show_local_link_menu(42, {0, 0}));
    browser.on_link_artwork = nullptr;
    EXPECT_FALSE(browser.show_local_link_menu(owned_row, {0, 0}));
}

// The link button beside the link target menu: shown for a selected owned catalog row
// without a copy, enabled once a local effect is chosen, and it passes that row's effect and
// the chosen local effect, whose choice survives a refresh of the page.
TEST_F(PickersCatalogBrowser, the_link_button_links_the_chosen_local_effect_to_the_selected_owned_row) {
    auto const owned = record(1, "Owned"), other = record(2, "Other");
    catalog_of({owned, other});
    browser.set_owned_effects({owned});
    std::vector<std::pair<std::uint32_t, juce::String>> links;
    browser.on_link_artwork = [&](auto const& effect, auto const& local) { links.emplace_back(effect.id, local.name); };
    browser.set_local_effects({model(3, "Amp", "nam"), local(4, "Plain"), bound(5, "Bound", other), local(6, "Second")}, {});
    EXPECT_EQ(browser.link_button.getButtonText(), "Link artwork / controls...");
    EXPECT_EQ(browser.link_button.getComponentID(), "associate-catalog-artwork");
    EXPECT_EQ(browser.link_target_box.getComponentID(), "catalog-local-target");

    int owned_row = -1, other_row = -1;
    for (std::size_t i = 0; i < browser.rows.size(); ++i) {
        if (browser.rows[i].effect != nullptr && browser.rows[i].effect->id == 1) owned_row = static_cast<int>(i);
        if (browser.rows[i].effect != nullptr && browser.rows[i].effect->id == 2) other_row = static_cast<int>(i);
    }
    ASSERT_GE(owned_row, 0);
    ASSERT_GE(other_row, 0);
    browser.grid.selectRow(other_row);  // not owned, and it has a copy: nothing to link
    EXPECT_FALSE(browser.link_button.isVisible());
    EXPECT_FALSE(browser.link_target_box.isVisible());

    browser.grid.selectRow(owned_row);
    ASSERT_TRUE(browser.link_button.isVisible());
    EXPECT_FALSE(browser.primary_button.isVisible());
    EXPECT_FALSE(browser.link_button.isEnabled());  // nothing chosen yet
    ASSERT_EQ(browser.link_target_box.getNumItems(), 2);  // the plain effects only
    EXPECT_EQ(browser.link_target_box.getItemText(0), "Plain / " + juce::String(hash_of(4).substr(0, 8)));
    browser.link_button.onClick();
    EXPECT_TRUE(links.empty());

    browser.link_target_box.setSelectedId(2, juce::sendNotificationSync);
    EXPECT_TRUE(browser.link_button.isEnabled());
    browser.filter();  // a refresh keeps the choice
    EXPECT_EQ(browser.link_target_box.getSelectedId(), 2);
    EXPECT_FALSE(browser.link_button.getBounds().isEmpty());
    EXPECT_FALSE(browser.link_button.getBounds().intersects(browser.link_target_box.getBounds()));
    browser.link_button.onClick();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].first, 1u);
    EXPECT_EQ(links[0].second, "Second");

    browser.on_link_artwork = nullptr;  // without the callback there is nothing to offer
    browser.selection();
    EXPECT_FALSE(browser.link_button.isVisible());
}

TEST_F(PickersCatalogBrowser, the_65th_thumbnail_evicts_the_smallest_hidden_key) {
    std::vector<orvex::catalog::Effect> effects;
    for (std::uint32_t i = 1; i <= 70; ++i) effects.push_back(record(i, "E" + std::to_string(1000 + i)));
    catalog_of(effects);
    browser.grid.setBounds(0, 0, 900, 1);  // one row of tiles visible: E1001..E1005 at most
    browser.grid.layout_view(false);
    juce::Image const img(juce::Image::ARGB, 4, 4, true);
    for (std::uint32_t i = 1; i <= 64; ++i)
        browser.set_thumbnail(browser.catalog.page.effects[i - 1], img, CatalogBrowser::ThumbnailSource::cached);
    ASSERT_EQ(browser.thumbnails.size(), 64u);
    std::set<std::string> visible;
    for (auto const* e : browser.visible_effects()) visible.insert(catalog_thumbnail_key(*e));
    std::string expected;
    for (auto const& [key, image] : browser.thumbnails)
        if (!visible.contains(key)) {
            expected = key;
            break;
        }
    browser.set_thumbnail(browser.catalog.page.effects[64], img, CatalogBrowser::ThumbnailSource::cached);
    EXPECT_EQ(browser.thumbnails.size(), 64u);
    EXPECT_FALSE(browser.thumbnails.contains(expected));
    for (auto const& key : visible) EXPECT_TRUE(browser.thumbnails.contains(key));

    // published never replaces cached; cached replaces published and clears its mark.
    auto const& e = browser.catalog.page.effects[65];
    juce::Image const other(juce::Image::ARGB, 8, 8, true);
    browser.set_thumbnail(e, img, CatalogBrowser::ThumbnailSource::cached);
    browser.set_thumbnail(e, other, CatalogBrowser::ThumbnailSource::published);
    EXPECT_EQ(browser.thumbnail(e).getWidth(), 4);
    EXPECT_FALSE(browser.has_published_thumbnail(e));
    auto const& f = browser.catalog.page.effects[66];
    browser.set_thumbnail(f, other, CatalogBrowser::ThumbnailSource::published);
    EXPECT_TRUE(browser.has_published_thumbnail(f));
    browser.set_thumbnail(f, img, CatalogBrowser::ThumbnailSource::cached);
    EXPECT_FALSE(browser.has_published_thumbnail(f));
    EXPECT_EQ(browser.thumbnail(f).getWidth(), 4);
    browser.set_thumbnail(f, juce::Image(), CatalogBrowser::ThumbnailSource::cached);  // ignored
    EXPECT_TRUE(browser.thumbnail(f).isValid());
}

TEST_F(PickersCatalogBrowser, status_lines_sign_in_button_and_empty_states_follow_the_state) {
    browser.owned_state = 4;
    browser.selection();
    EXPECT_FALSE(browser.sign_in_button.isVisible());  // no retry action
    EXPECT_EQ(browser.owned_status.getText(), "Could not load your owned effects.");
    browser.on_retry_owned = [] {};
    browser.selection();
    EXPECT_TRUE(browser.sign_in_button.isVisible());
    EXPECT_EQ(browser.sign_in_button.getComponentID(), "picker-retry-owned");
    EXPECT_EQ(browser.sign_in_button.getButtonText(), "Retry library");
    browser.owned_state = 3;
    browser.on_sign_in = [] {};
    browser.selection();
    EXPECT_EQ(browser.sign_in_button.getButtonText(), "Connect account");
    EXPECT_EQ(browser.sign_in_button.getComponentID(), "picker-sign-in");

    struct Case {
        bool available, failed;
        std::uint64_t unavailable;
        char const* message;
        char const* line;
    } const cases[] = {
        {true, false, 3, "Effects updated.", "3 effects are temporarily unavailable."},
        {true, false, 1, "Effects updated.", "1 effect is temporarily unavailable."},
        {true, false, 0, "Effects updated.", ""},
        {true, true, 3, "Couldn't refresh effects. Showing your saved catalog.",
         "Couldn't refresh effects. Showing your saved catalog."},
    };
    for (auto const& c : cases) {
        backend::CatalogResult r;
        r.available = c.available;
        r.failed = c.failed;
        r.unavailable_entries = c.unavailable;
        r.message = c.message;
        browser.set_results(r, false);
        EXPECT_EQ(browser.catalog_status.getText(), c.line);
        EXPECT_EQ(browser.catalog_status.isVisible(), juce::String(c.line).isNotEmpty());
    }

    struct Empty {
        bool busy, available, failed;
        char const* query;
        char const* title;
    } const empties[] = {
        {true, false, true, "x", "Loading effects"},
        {false, false, false, "x", "No effects found"},
        {false, false, false, "", "No effects here yet"},
        {false, true, true, "x", "No matches in your saved catalog"},
        {false, true, true, "", "No saved effects here"},
        {false, false, true, "", "Couldn't load the effects catalog"},
    };
    for (auto const& c : empties) {
        backend::CatalogResult r;
        r.available = c.available;
        r.failed = c.failed;
        browser.search.setText(c.query, juce::dontSendNotification);
        browser.set_results(r, c.busy);
        EXPECT_EQ(browser.empty_state().first, c.title);
    }
}

TEST_F(PickersCatalogBrowser, layout_at_any_width_never_fails) {
    browser.on_discover_models = [] {};
    browser.on_import_file = [] {};
    browser.on_toggle_favorite = [](std::string, bool) {};
    catalog_of({record(1, "Fuzz")});
    browser.grid.selectRow(0);
    EXPECT_TRUE(browser.favorite_button.isVisible());
    EXPECT_EQ(browser.favorite_button.getButtonText(), "Add to Favorites");
    browser.setBounds(0, 0, 900, 600);
    EXPECT_EQ(browser.search.getBounds(), juce::Rectangle<int>(19, 19, 868 - 204 - 152 - 6, 38));
    EXPECT_EQ(browser.discover_button.getBounds(), juce::Rectangle<int>(884 - 204 + 3, 19, 198, 38));
    EXPECT_EQ(browser.grid.getBounds().getY(), 16 + 44 + 8);
    for (int w : {31, 10, 0}) {
        browser.setBounds(0, 0, w, 20);
        SCOPED_TRACE(w);
        // Whatever the width, no child reaches past the browser's right or bottom edge.
        for (auto* c : browser.getChildren()) {
            SCOPED_TRACE(c->getName() + " " + c->getBounds().toString());
            EXPECT_TRUE(c->getWidth() == 0 || c->getRight() <= w);
            EXPECT_TRUE(c->getHeight() == 0 || c->getBottom() <= 20);
        }
        EXPECT_EQ(browser.grid.getWidth(), 0);
    }
}

}  // namespace
}  // namespace orvex::plugin
