// The category picker: the card set, its callbacks, category art and the columns at its
// widths.

#include "app/editor/pickers/category_picker.hpp"
#include "picker_support.hpp"

namespace orvex::plugin {
namespace {

class PickersCategoryPicker : public testing::JuceRuntime {
protected:
    // At 900 px the wide layout applies, and the unified mode is on before each test, so with no
    // categories set the picker holds its five fixed cards and no local one.
    void SetUp() override {
        picker.setBounds(0, 0, 900, 700);
        picker.set_unified_picker(true);
    }
    // Looks a card up by component ID and gives null when there is none. The picker owns the card,
    // so look it up again after set_categories instead of keeping the pointer.
    CategoryPicker::Banner* card(juce::String const& id) {
        for (auto& b : picker.banners)
            if (b->getComponentID() == id) return b.get();
        return nullptr;
    }
    CategoryPicker picker;
};

TEST_F(PickersCategoryPicker, cards_are_the_fixed_five_then_sorted_distinct_categories) {
    // Seven names leave three category cards: the empty one is dropped, "favorites" and "nam amp
    // models" match fixed titles whatever their case, and "delay" folds into "Delay". "EXPLORE"
    // stays because the fixed explore card is titled ALL EFFECTS here.
    picker.set_categories({"reverb", "favorites", "EXPLORE", "", "Delay", "nam amp models", "delay"});
    juce::StringArray titles;
    for (auto& b : picker.banners) titles.add(b->getButtonText());
    EXPECT_EQ(titles.joinIntoString("|"), "FAVORITES|MY CREATED FX|NAM AMP MODELS|IMPULSE RESPONSES|ALL EFFECTS|DELAY|"
                                         "EXPLORE|REVERB");
    // The ID and tooltip keep the spelling that came first, while the button text is upper case.
    ASSERT_NE(card("category-name-Delay"), nullptr);
    EXPECT_EQ(card("category-name-Delay")->getTooltip(), "Browse Delay effects");
    EXPECT_EQ(card("category-nam")->badge.getComponentID(), "category-nam-experimental");
    EXPECT_TRUE(card("category-ir")->badge.isVisible());
    EXPECT_EQ(card("category-local"), nullptr);  // no local card in the unified picker
    EXPECT_EQ(picker.back_button.getButtonText(), "Back");
    EXPECT_EQ(picker.back_button.getTitle(), "Back to effects");

    juce::StringArray many;
    // Two-digit padding makes text order equal number order. Only the first 64 of the 70 names get
    // a card, so 5 + 64 = 69 and the last is "Cat 63".
    for (int i = 0; i < 70; ++i) many.add("Cat " + juce::String(i).paddedLeft('0', 2));
    picker.set_categories(many);
    EXPECT_EQ(picker.banners.size(), 69u);
    EXPECT_EQ(picker.banners.back()->getComponentID(), "category-name-Cat 63");

    // Index 7 is the third category card, after the five fixed ones. The same address afterwards
    // shows that it was not built again.
    auto const* first = picker.banners[7].get();
    picker.set_categories(many);  // the same list: the cards stay
    EXPECT_EQ(picker.banners[7].get(), first);
}

TEST_F(PickersCategoryPicker, clicks_and_search_report_through_the_callbacks) {
    juce::StringArray chosen, searched;
    picker.on_category = [&](juce::String c) { chosen.add(c); };
    picker.on_search = [&](juce::String q) { searched.add(q); };
    picker.set_categories({"Delay"});
    // In the unified picker this card reports an empty category, which is why the joined text
    // below starts with a bar.
    card("category-explore")->onClick();
    card("category-name-Delay")->onClick();
    card("category-favorites")->onClick();
    EXPECT_EQ(chosen.joinIntoString("|"), "|Delay|Favorites");
    // A query is trimmed before it is reported, and one of only spaces reports nothing, so two
    // submissions give one entry.
    picker.search.setText("   ", juce::dontSendNotification);
    picker.submit_search();
    picker.search.setText("  fuzz ", juce::dontSendNotification);
    picker.submit_search();
    EXPECT_EQ(searched.joinIntoString("|"), "fuzz");

    CategoryPicker classic;  // outside the unified picker: Explore and the local card
    juce::StringArray classic_chosen;
    int locals = 0;
    classic.on_category = [&](juce::String c) { classic_chosen.add(c); };
    classic.on_local = [&] { ++locals; };
    ASSERT_EQ(classic.banners.size(), 6u);
    // Here index 4 reports the name "Explore" instead of an empty string, and index 5 goes to
    // on_local without touching on_category.
    classic.banners[4]->onClick();
    classic.banners[5]->onClick();
    EXPECT_EQ(classic_chosen.joinIntoString("|"), "Explore");
    EXPECT_EQ(locals, 1);
}

TEST_F(PickersCategoryPicker, art_waits_for_its_category_card_and_never_replaces_fixed_cards) {
    // The 40 px width serves as a marker: a card whose image is 40 px wide shows this art.
    juce::Image art(juce::Image::ARGB, 40, 10, true);
    art.clear(art.getBounds(), juce::Colours::red);
    // The name is trimmed and upper-cased into the key "DELAY". No such card exists yet, so the
    // art is kept until set_categories makes one.
    picker.set_art("Delay ", art);
    EXPECT_TRUE(picker.art.contains("DELAY"));
    picker.set_art("Favorites", art);
    EXPECT_FALSE(picker.art.contains("FAVORITES"));
    EXPECT_NE(card("category-favorites")->image.getWidth(), 40);
    picker.set_categories({"Delay"});
    EXPECT_EQ(card("category-name-Delay")->image.getWidth(), 40);
    // An empty name and an invalid image are both ignored, which leaves Delay's art as the single
    // entry.
    picker.set_art("", art);
    picker.set_art("Reverb", juce::Image());
    EXPECT_EQ(picker.art.size(), 1u);
}

TEST_F(PickersCategoryPicker, columns_and_card_heights_follow_the_width) {
    picker.set_categories({"A", "B", "C", "D", "E"});
    // The rows sit on both sides of the two breakpoints: 665 to 666 leaves the single column, and
    // 1085 to 1086 gives the third group its fourth column.
    struct Case {
        int width, group1, group2, group3;
    } const cases[] = {{665, 1, 1, 2}, {666, 3, 2, 3}, {1085, 3, 2, 3}, {1086, 3, 2, 4}};
    // Cards in one column share their x, so the number of distinct x values is the number of
    // columns in use. A group with fewer cards than columns shows fewer, hence the cap of 2 for
    // the first group.
    auto columns = [this](std::initializer_list<char const*> ids) {
        std::set<int> xs;
        for (auto const* id : ids) xs.insert(card(id)->getX());
        return static_cast<int>(xs.size());
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.width);
        picker.setSize(c.width, 700);
        EXPECT_EQ(columns({"category-favorites", "category-created"}), std::min(c.group1, 2));
        EXPECT_EQ(columns({"category-nam", "category-ir"}), c.group2);
        EXPECT_EQ(columns({"category-explore", "category-name-A", "category-name-B", "category-name-C", "category-name-D",
                           "category-name-E"}),
                  c.group3);
    }
    picker.setSize(1086, 700);  // group widths 338, 514 and 251 px
    // Heights scale by 220/1021 and round down: 338 px gives 72. In the second group 514 px would
    // give 110 and is held to 88, and in the third 251 px would give 54 and is raised to 58.
    EXPECT_EQ(card("category-favorites")->getHeight(), 338 * 220 / 1021);
    EXPECT_TRUE(card("category-favorites")->caption.isVisible());
    EXPECT_EQ(card("category-nam")->getHeight(), 88);  // limited in the second group
    EXPECT_EQ(card("category-name-A")->getHeight(), 58);
    EXPECT_FALSE(card("category-name-A")->caption.isVisible());
    // The first group has a higher limit than the second, 104 against 88, and a column near a
    // third of 1800 px would scale past it.
    picker.setSize(1800, 700);
    EXPECT_EQ(card("category-favorites")->getHeight(), 104);
    picker.setSize(300, 700);  // one column of 252 px: 58 high, so no caption
    EXPECT_EQ(card("category-favorites")->getHeight(), 58);
    EXPECT_FALSE(card("category-favorites")->caption.isVisible());
}

}  // namespace
}  // namespace orvex::plugin
