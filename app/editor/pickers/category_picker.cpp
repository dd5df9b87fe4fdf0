// The category picker page: cards, their pictures and art, the search and the layout.

#include "app/editor/pickers/category_picker.hpp"

#include <algorithm>

#include "app/editor/pickers/picker_look.hpp"
#include "app/shell/desktop_theme.hpp"
#include "orvex_desktop_assets.hpp"

namespace orvex::plugin {

namespace {
using namespace picker_look;

// Gives the key under which art and cards are matched. Card titles are upper-cased, so " Reverb"
// from a catalog and a card reading "REVERB" both become "REVERB".
juce::String art_key(juce::String const& name) { return name.trim().toUpperCase(); }

struct Fixed {
    char const* name;
    char const* caption;
    char const* id;
};
// The index here is the card position, which also selects the built-in picture, the badge and the
// favorites flag, so reordering rows means changing those tests too. The ids are read back by
// kind() and by the grouping in layout_cards(). The last name is blank because set_categories()
// supplies "All effects" or "Explore" itself.
constexpr Fixed kFixed[] = {
    {"Favorites", "Your favorites, saved on this Mac", "category-favorites"},
    {"My Created FX", "Your creations and AI FX Builder", "category-created"},
    {"NAM AMP MODELS", "Amp models for your Pedalboard.", "category-nam"},
    {"Impulse Responses", "Your cabinet IRs, with the Veltrix 1024-tap sound.", "category-ir"},
    {"", "Discover effects across every category", "category-explore"},
};
}  // namespace

// ---- cards -------------------------------------------------------------------------------------

juce::Image CategoryPicker::built_in_picture(int p) {
    using namespace OrvexDesktopAssets;
    // Positions 2 and 3 share one picture; position 4 and above fall through to the default.
    // ImageCache hands back the already decoded image while it is still cached, so rebuilding the
    // cards stays cheap.
    if (p == 2 || p == 3) return juce::ImageCache::getFromMemory(NamModels_png, NamModels_pngSize);
    if (p == 1) return juce::ImageCache::getFromMemory(MyCreatedFX_png, MyCreatedFX_pngSize);
    if (p == 0) return juce::ImageCache::getFromMemory(Favorites_png, Favorites_pngSize);
    return juce::ImageCache::getFromMemory(CategoryDefault_png, CategoryDefault_pngSize);
}

// The position settles the picture, the flags and the label ids, but the component id comes from
// the caller afterwards. Until it is set, kind() reports 6 for every card except favorites.
CategoryPicker::Banner::Banner(juce::String const& title_text, juce::String const& caption_text, int p) {
    setButtonText(title_text);
    favorites_card = p == 0;
    experimental = p == 2 || p == 3;
    image = built_in_picture(p);
    setTooltip(caption_text);
    setDescription(caption_text);
    caption.setComponentID("category-caption-" + juce::String(p));
    caption.setText(caption_text, juce::dontSendNotification);
    caption.setFont(DesktopTheme::font(12.0f, false));
    caption.setColour(juce::Label::textColourId, juce::Colours::white.withAlpha(0.78f));
    // Clicks on the caption must pass through to the button beneath, or that part of the card
    // would not respond.
    caption.setInterceptsMouseClicks(false, false);
    addAndMakeVisible(caption);
    if (p == 2) badge.setComponentID("category-nam-experimental");
    if (p == 3) badge.setComponentID("category-ir-experimental");
    badge.setText("Experimental", juce::dontSendNotification);
    badge.setFont(DesktopTheme::font(10.0f, true));
    badge.setColour(juce::Label::textColourId, juce::Colour(0xfff5f5f5));
    badge.setJustificationType(juce::Justification::centred);
    badge.setTitle("Experimental model support");
    badge.setDescription(caption_text);
    badge.setInterceptsMouseClicks(false, false);
    addChildComponent(badge);
    badge.setVisible(experimental);
    setWantsKeyboardFocus(true);
}

// Card type, taken from the flag for favorites and from the component id otherwise. Any other id,
// such as "category-name-Delay", gives 6: an ordinary category, the one type whose picture catalog
// art may replace.
int CategoryPicker::Banner::kind() const {
    if (favorites_card) return 0;
    auto const id = getComponentID();
    if (id == "category-created") return 1;
    if (id == "category-nam") return 2;
    if (id == "category-ir") return 3;
    if (id == "category-explore") return 4;
    if (id == "category-local") return 5;
    return 6;
}

void CategoryPicker::Banner::resized() {
    int const k = kind();
    // Explore and ordinary category cards show no caption, and neither do the 58 pixel cards of a
    // narrow layout. The id must be set before the first setBounds(), because this test depends on
    // it.
    bool const shown = k != 6 && k != 4 && getHeight() > 61;
    caption.setVisible(shown);
    // The caption stops at 58% of the width to leave the picture clear: a 300 pixel card gives 174
    // - 18 = 156.
    if (shown) caption.setBounds(18, getHeight() / 2 + 2, std::max(getWidth() * 58 / 100 - 18, 0), 18);
    badge.setBounds(18, 7, 96, 17);
}

void CategoryPicker::Banner::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    bool const idle = !highlighted && !down;
    auto r = getLocalBounds().toFloat();
    // At rest the card is drawn 1.5 pixels smaller on each side, so it appears to grow under the
    // mouse. The minimums stop a tiny card from getting a negative size.
    if (idle) r = r.reduced(std::min(1.5f, r.getWidth() / 2), std::min(1.5f, r.getHeight() / 2));
    juce::Path shape;
    shape.addRoundedRectangle(r, 16.0f);
    if (!idle)
        DesktopTheme::draw_soft_shadow(g, {r.getX() + 8, r.getY() + 13, r.getWidth() - 16, r.getHeight() - 16}, 16.0f, 10.0f,
                                       0.34f, juce::Colours::black);
    {
        // The clip to the rounded shape lasts for this block, so the border, title and focus ring
        // below are drawn without it.
        juce::Graphics::ScopedSaveState save(g);
        g.reduceClipRegion(shape);
        g.setColour(juce::Colour(0xff231f20));
        g.fillRect(r);
        if (image.isValid()) {
            g.setOpacity(isEnabled() ? 1.0f : 0.5f);
            // The picture fills the card and keeps its proportions; what doesn't fit is cropped,
            // with the right edge kept in view.
            g.drawImage(image, r,
                        juce::RectanglePlacement::xRight | juce::RectanglePlacement::yMid |
                            juce::RectanglePlacement::fillDestination);
        }
        g.setGradientFill(juce::ColourGradient(juce::Colours::white.withAlpha(idle ? 0.08f : 0.16f), 0.0f, r.getY(),
                                               juce::Colours::white.withAlpha(0.0f), 0.0f, r.getCentreY(), false));
        g.fillRect(r);
    }
    if (kind() == 0) {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff308ef2), r.getX(), r.getY(), juce::Colour(0xffcc4bfa),
                                               r.getRight(), r.getBottom(), false));
        g.drawRoundedRectangle(r.getX() + 1, r.getY() + 1, std::max(r.getWidth() - 2, 0.0f), std::max(r.getHeight() - 2, 0.0f),
                               16.0f, 2.0f);
    } else {
        g.setColour(juce::Colours::white.withAlpha(idle ? 0.1f : 0.3f));
        g.drawRoundedRectangle(r.getX() + 0.5f, r.getY() + 0.5f, std::max(r.getWidth() - 1, 0.0f),
                               std::max(r.getHeight() - 1, 0.0f), 16.0f, 1.0f);
    }
    auto const font = DesktopTheme::font(std::clamp(r.getHeight() * 0.25f, 14.0f, 18.0f), true).withExtraKerningFactor(0.05f);
    float const x = r.getX() + 18.0f;
    // Space for the title after the 18 pixel inset, less 34% of the card for the picture: a 297
    // pixel wide shape leaves 279 - 101 = 178.
    float const w = std::max(std::max(r.getRight() - x, 0.0f) - 0.34f * r.getWidth(), 0.0f);
    bool const with_caption = caption.isVisible();
    // With a caption, the title sits at the bottom of the upper half so that it ends where the
    // caption starts. For a card 104 high at rest, 1.5 + 50.5 + 2 = 54, the same as the caption's
    // top of 104 / 2 + 2.
    juce::Rectangle<float> box = with_caption ? juce::Rectangle<float>(x, r.getY(), w, r.getHeight() / 2 + 2)
                                              : juce::Rectangle<float>(x, r.getY(), w, r.getHeight());
    auto const just = with_caption ? juce::Justification::bottomLeft : juce::Justification::centredLeft;
    g.setFont(font);
    g.setColour(juce::Colours::black.withAlpha(0.35f));
    // A dark copy one pixel lower goes first, as a shadow that keeps the title readable over the
    // picture.
    g.drawFittedText(getButtonText(), box.toNearestInt().translated(0, 1), just, 1, 0.75f);
    g.setColour(juce::Colour(isEnabled() ? 0xfff5f5f5 : kMuted));
    g.drawFittedText(getButtonText(), box.toNearestInt(), just, 1, 0.75f);
    // Just the pill is drawn here. The badge label is a child, so its text is painted afterwards,
    // on top.
    if (experimental && badge.isVisible()) {
        auto const b = badge.getBounds().toFloat();
        g.setColour(juce::Colours::black.withAlpha(0.55f));
        g.fillRoundedRectangle(b, 8.0f);
        g.setColour(juce::Colours::white.withAlpha(0.18f));
        g.drawRoundedRectangle(b.reduced(0.5f), 8.0f, 1.0f);
    }
    if (hasKeyboardFocus(true)) {
        g.setColour(juce::Colour(0xff6976f5));
        g.drawRoundedRectangle(r.getX() + 2, r.getY() + 2, r.getWidth() - 4, r.getHeight() - 4, 16.0f, 2.0f);
    }
}

void CategoryPicker::Content::paint(juce::Graphics& g) {
    g.setColour(juce::Colour(kMuted));
    g.setFont(DesktopTheme::font(12.5f, true));
    // The height is read through a pointer to the picker's heading_y, which layout_cards() updates
    // before it asks for a repaint.
    g.drawText("BROWSE BY CATEGORY", 4, *heading_y, getWidth() - 8, 20, juce::Justification::centredLeft, true);
}

// ---- page --------------------------------------------------------------------------------------

CategoryPicker::CategoryPicker() {
    setComponentID("effect-category-picker");
    title.setText("Add effect", juce::dontSendNotification);
    title.setFont(DesktopTheme::font(22.0f, true));
    title.setColour(juce::Label::textColourId, juce::Colour(0xfff5f5f5));
    search.setTitle("Search all effects");
    search.setComponentID("category-search-all");
    search.setTextToShowWhenEmpty("Search all effects", juce::Colour(kMuted));
    search.setInputRestrictions(128);
    search.onReturnKey = [this] { submit_search(); };
    search.onEscapeKey = [this] {
        if (on_back) on_back();
    };
    search_button.setComponentID("category-search-submit");
    search_button.onClick = [this] { submit_search(); };
    back_button.setTitle("Back to Pedalboard");
    back_button.setComponentID("category-back");
    back_button.getProperties().set("orvex-glyph", "left");
    back_button.onClick = [this] {
        if (on_back) on_back();
    };
    // Passing false leaves ownership with the picker, since content is a member and the viewport
    // must not delete it.
    viewport.setViewedComponent(&content, false);
    viewport.setScrollBarsShown(true, false);
    for (juce::Component* c : std::initializer_list<juce::Component*>{&title, &search, &search_button, &back_button, &viewport})
        addAndMakeVisible(c);
    // Builds the fixed cards at once, so the page is usable before any category names arrive.
    set_categories({});
}

CategoryPicker::~CategoryPicker() {
    // content is declared after viewport and so is destroyed first; detaching it here means the
    // viewport lets go of it while it still exists.
    viewport.setViewedComponent(nullptr, false);
    banners.clear();
}

// Blank text or an unset handler does nothing. The search box keeps its text either way.
void CategoryPicker::submit_search() {
    auto const query = search.getText().trim();
    if (query.isNotEmpty() && on_search) on_search(query);
}

void CategoryPicker::set_unified_picker(bool on) {
    if (on == unified) return;
    unified = on;
    back_button.setButtonText("Back");
    back_button.setTitle("Back to effects");
    // Emptying the list makes the comparison in set_categories() fail, which forces a rebuild.
    // Category names given earlier are dropped, so the caller has to pass them again after a
    // change of mode.
    categories.clear();
    set_categories({});
}

void CategoryPicker::set_categories(juce::StringArray const& given) {
    juce::StringArray names;
    for (int i = 0; i < 4; ++i) names.add(kFixed[i].name);
    names.add(unified ? "All effects" : "Explore");
    juce::StringArray sorted(given);
    // Sorting ignores case and is stable, so of "Delay" and "delay" the one given first comes
    // first and its spelling survives the duplicate check below.
    std::stable_sort(sorted.begin(), sorted.end(), [](juce::String const& a, juce::String const& b) { return a.compareIgnoreCase(b) < 0; });
    for (auto const& n : sorted) {
        // The limit counts the five fixed names, leaving room for 64 given ones. The local library
        // card is added later, outside this count.
        if (names.size() >= max_cards) break;
        if (n.isEmpty() || names.contains(n, true)) continue;
        names.add(n);
    }
    // An unchanged list keeps the existing cards, along with their focus and pictures.
    if (names == categories && !banners.empty()) return;
    categories = names;
    banners.clear();
    for (int p = 0; p < names.size(); ++p) {
        juce::String const& name = names[p];
        bool const fixed = p < 5;
        auto banner = std::make_unique<Banner>(name.toUpperCase(),
                                               fixed ? juce::String(kFixed[p].caption) : "Browse " + name + " effects", p);
        banner->setComponentID(fixed ? juce::String(kFixed[p].id) : "category-name-" + name);
        // In the unified picker the "All effects" card reports an empty string as its category;
        // the other cards report their name in its original case, not the upper-cased title.
        juce::String const value = (p == 4 && unified) ? juce::String() : name;
        banner->onClick = [this, value] {
            if (on_category) on_category(value);
        };
        content.addAndMakeVisible(*banner);
        banners.push_back(std::move(banner));
    }
    if (!unified) {
        // Added last, yet layout_cards() puts it in the first group by its id, after favorites and
        // created.
        auto local = std::make_unique<Banner>("ON THIS MAC", "Browse effects and models in your local library", 5);
        local->setComponentID("category-local");
        local->onClick = [this] {
            if (on_local) on_local();
        };
        content.addAndMakeVisible(*local);
        banners.push_back(std::move(local));
    }
    // New cards start with the built-in picture, so art received earlier is put back from the map.
    for (auto& b : banners) {
        if (b->kind() != 6) continue;
        auto const found = art.find(art_key(b->getButtonText()));
        if (found != art.end() && found->second.isValid()) b->image = found->second;
    }
    // The page size hasn't changed, so nothing else would place the new cards.
    resized();
}

// Art for a category that has no card yet is stored and applied when set_categories() creates one.
// A match with a fixed card returns before storing, so those keep their own pictures.
void CategoryPicker::set_art(juce::String const& category, juce::Image const& image) {
    auto const key = art_key(category);
    if (key.isEmpty() || !image.isValid()) return;
    for (auto& b : banners) {
        if (art_key(b->getButtonText()) != key) continue;
        if (b->kind() != 6) return;
        b->image = image;
        b->repaint();
    }
    art[key] = image;
}

void CategoryPicker::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    auto const text = hint();
    if (text.isNotEmpty()) {
        g.setColour(juce::Colour(kMuted));
        g.setFont(DesktopTheme::font(12.0f, false));
        // Uses the 22 pixels that resized() reserves above the viewport when there is a hint. The
        // hint is the title's description, so resized() has to run after it goes from empty to set
        // or back.
        g.drawFittedText(text, {viewport.getX(), viewport.getY() - 22, viewport.getWidth(), 18},
                         juce::Justification::centredLeft, 1);
    }
}

// Strips are cut from the top in order and the viewport gets the rest. At 800 x 600 without a hint
// that is 44 + 48 + 10 = 102 used, so the viewport starts at y 110 and is 482 high.
void CategoryPicker::resized() {
    auto r = getLocalBounds();
    r = {r.getX() + 16, r.getY() + 8, std::max(r.getWidth() - 32, 0), std::max(r.getHeight() - 16, 0)};
    auto slot = [](juce::Rectangle<int> s, int dx, int dy) {
        return juce::Rectangle<int>(s.getX() + dx, s.getY() + dy, std::max(s.getWidth() - 2 * dx, 0),
                                    std::max(s.getHeight() - 2 * dy, 0));
    };
    auto header = r.removeFromTop(std::min(44, r.getHeight()));
    back_button.setBounds(slot(header.removeFromRight(std::min(132, header.getWidth())), 3, 5));
    title.setBounds(header);
    auto row = r.removeFromTop(std::min(48, r.getHeight()));
    search_button.setBounds(slot(row.removeFromRight(std::min(105, row.getWidth())), 3, 4));
    search.setBounds(slot(row, 3, 1));
    r.removeFromTop(std::min(10, r.getHeight()));
    if (hint().isNotEmpty()) r.removeFromTop(std::min(22, r.getHeight()));
    viewport.setBounds(r);
    layout_cards();
}

void CategoryPicker::layout_cards() {
    int const A = getWidth() - 32;
    int const cw = std::max(A, 15);
    // Group 0 is the personal cards, 1 the model and IR cards, 2 everything under the heading. A
    // new fixed id lands in group 2 unless it is added here.
    auto group_of = [](juce::String const& id) {
        if (id == "category-favorites" || id == "category-created" || id == "category-local") return 0;
        if (id == "category-nam" || id == "category-ir") return 1;
        return 2;
    };
    int const cols[3] = {A < 634 ? 1 : 3, A < 634 ? 1 : 2, A < 634 ? 2 : (A < 1054 ? 3 : 4)};
    int y0 = 0;
    for (int group = 0; group < 3; ++group) {
        int const n = cols[group];
        // Each column gives up 12 pixels for its gap. At page width 800, A is 768: three columns
        // give (768 - 2 - 36) / 3 = 243, two give 371.
        int const cwn = (cw - 2 - 12 * n) / n;
        // Narrow cards get a flat 58; wider ones follow the 1021:220 proportion up to a cap. From
        // the widths above, 243 gives 58 and 371 gives 79.
        int const height = cwn < 270 ? 58 : std::min(cwn * 220 / 1021, group == 1 ? 88 : 104);
        int index = 0;
        for (auto& b : banners) {
            if (group_of(b->getComponentID()) != group) continue;
            b->setBounds((cwn + 12) * (index % n), y0 + (height + 12) * (index / n), std::max(cwn, 0), height);
            ++index;
        }
        // Rounds up so that a part-filled row counts: five cards in three columns make two rows.
        int const rows = (index + n - 1) / n;
        int const end = y0 + rows * (height + 12);
        if (group == 0) y0 = end;
        if (group == 1) {
            // Leaves 6 pixels above the heading, 20 for its text and 6 below. With group 1 ending
            // at 161, the heading is at 167 and the cards start at 193.
            heading_y = end + 6;
            y0 = end + 32;
        }
        // The last group's end is the full scroll height. The width less 14 is what n columns with
        // n - 1 gaps can fill at most.
        if (group == 2) content.setSize(std::max(cw - 14, 0), end);
    }
    // The heading may have moved even when the content size stayed the same, so the repaint is
    // requested explicitly.
    content.repaint();
}

}  // namespace orvex::plugin
