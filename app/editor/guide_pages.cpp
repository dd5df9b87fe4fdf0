#include "app/editor/guide_pages.hpp"

#include <algorithm>
#include <array>

#include "app/backend/settings.hpp"
#include "app/shell/desktop_theme.hpp"
#include "orvex_customer_notices.hpp"
#include "orvex_desktop_assets.hpp"

namespace orvex::plugin {
namespace {

constexpr juce::uint32 guide_page_argb = 0xff1c191a;
constexpr juce::uint32 guide_text_argb = DesktopTheme::text_argb;
constexpr juce::uint32 guide_secondary_argb = DesktopTheme::lavender_argb;
constexpr juce::uint32 guide_muted_argb = DesktopTheme::muted_argb;

struct StepLook {
    char const* glyph;
    juce::uint32 argb;
};
constexpr std::array<StepLook, 3> step_looks{{{"pedal", 0xff79ea72}, {"levels", 0xff64d2d9}, {"wave", 0xff969ffa}}};

void guide_label_style(juce::Label& label, float size, bool bold, juce::uint32 colour) {
    label.setFont(DesktopTheme::font(size, bold));
    label.setColour(juce::Label::textColourId, juce::Colour(colour));
}

juce::String resource_text(char const* data, int size) { return juce::String::fromUTF8(data, size); }

}  // namespace

juce::String folded_notice_lines(char const* data, int size) {
    std::string out;
    out.reserve(static_cast<std::size_t>(std::max(size, 0)));
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < size && data[i + 1] == '\n') ++i;
        } else if (c == '\f') {
            out.push_back('\n');
        } else {
            out.push_back(c);
        }
    }
    return juce::String::fromUTF8(out.data(), static_cast<int>(out.size()));
}

juce::String source_archive_prefix() {
    return juce::String::fromUTF8(backend::cloud_settings()->source_archive_prefix.c_str());
}

bool offered_source_address(juce::String const& url) {
    const juce::String prefix = source_archive_prefix();
    return prefix.isNotEmpty() && url.length() > prefix.length() + 5 && url.startsWith(prefix) && url.endsWith("/view");
}

// ---- the getting-started guide ------------------------------------------------------------

WelcomePanel::Step::Step(int n, juce::String step_title, juce::String step_body) : number(n) {
    setComponentID("guide-step-" + juce::String(n));
    setTitle(step_title);
    setDescription(step_body);
    title.setComponentID("guide-step-title-" + juce::String(n));
    title.setText(step_title, juce::dontSendNotification);
    guide_label_style(title, 17.0f, true, guide_text_argb);
    body.setComponentID("guide-step-body-" + juce::String(n));
    body.setText(step_body, juce::dontSendNotification);
    guide_label_style(body, 14.0f, false, guide_secondary_argb);
    body.setJustificationType(juce::Justification::topLeft);
    body.setMinimumHorizontalScale(1.0f);
    for (auto* l : {&title, &body}) {
        l->setInterceptsMouseClicks(false, false);
        addAndMakeVisible(*l);
    }
}

void WelcomePanel::Step::paint(juce::Graphics& g) {
    const auto& look = step_looks[static_cast<std::size_t>((number - 1 + 3) % 3)];
    const auto area = getLocalBounds().toFloat().reduced(0.5f);
    DesktopTheme::draw_card(g, area, false, 18.0f);
    {
        juce::Graphics::ScopedSaveState state(g);
        juce::Path clip;
        clip.addRoundedRectangle(area, 18.0f);
        g.reduceClipRegion(clip);
        const juce::Colour colour(look.argb);
        g.setGradientFill(juce::ColourGradient(colour.withAlpha(0.16f), area.getX(), area.getY(),
                                               colour.withAlpha(0.0f), area.getX() + area.getWidth() * 0.5f,
                                               area.getY() + 86.0f, true));
        g.fillRect(area);
    }
    DesktopTheme::draw_icon_tile(g, {16.0f, 14.0f, 40.0f, 40.0f}, look.glyph, juce::Colour(look.argb), true);
    g.setColour(juce::Colour(look.argb).interpolatedWith(juce::Colours::white, 0.3f));
    g.setFont(DesktopTheme::font(11.5f, true));
    g.drawText("STEP " + juce::String(number), juce::Rectangle<int>(68, 14, 120, 40), juce::Justification::centredLeft);
}

void WelcomePanel::Step::resized() {
    const int top = std::min(getHeight() - 28, 50) + 14;
    const int w = std::max(getWidth() - 32, 0);
    const int title_h = std::max(std::min(26, getHeight() - top), 0);
    title.setBounds(16, top, w, title_h);
    const int body_y = top + title_h + 4;
    body.setBounds(16, body_y, w, std::max(getHeight() - 14 - body_y, 0));
}

void WelcomePanel::Content::paint(juce::Graphics& g) {
    const auto hero = owner.hero_card;
    if (!hero.isEmpty()) {
        DesktopTheme::draw_card(g, hero, true, 22.0f);
        juce::Graphics::ScopedSaveState state(g);
        juce::Path clip;
        clip.addRoundedRectangle(hero, 22.0f);
        g.reduceClipRegion(clip);
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff308ef2u).withAlpha(0.26f), hero.getTopLeft(),
                                               juce::Colour(0xffcc4bfau).withAlpha(0.26f), hero.getBottomRight(), false));
        g.fillRect(hero);
        g.setGradientFill(juce::ColourGradient(juce::Colours::black.withAlpha(0.0f), hero.getX(), hero.getY(),
                                               juce::Colours::black.withAlpha(0.3f), hero.getX(), hero.getBottom(),
                                               false));
        g.fillRect(hero);
        DesktopTheme::draw_orvex_mark(g, {hero.getX() + 20.0f, hero.getY() + 24.0f, 52.0f, 52.0f}, 1.0f);
    }
    const auto notes = owner.notes_card;
    if (notes.getWidth() > 0.0f && notes.getHeight() > 0.0f) {
        DesktopTheme::draw_card(g, notes, false, 16.0f);
        g.setColour(juce::Colour(guide_muted_argb));
        g.setFont(DesktopTheme::font(11.5f, true));
        g.drawText("GOOD TO KNOW", juce::Rectangle<float>(notes.getX() + 18.0f, notes.getY() + 12.0f,
                                                          std::max(notes.getWidth() - 36.0f, 0.0f), 22.0f),
                   juce::Justification::centredLeft);
    }
}

void WelcomePanel::Content::resized() { owner.layout_content(); }

WelcomePanel::WelcomePanel(bool standalone)
    : step1(1, "Choose effects",
            "Click + on the wire to open Add effect. Search for an effect and add it from the picker, or choose "
            "Discover TONE3000 for new amp models and IRs."),
      step2(2, "Shape your sound",
            "Arrange your pedals and turn their knobs. Open Precision controls for exact values, then save a named "
            "board in My Presets."),
      step3(3, "Play in your DAW",
            "Insert Veltrix Native as an AU or VST3 audio effect. Load a board from My Presets. Your DAW handles "
            "audio, automation and project recall.") {
    setComponentID("customer-guide");
    setTitle("Getting started with Veltrix Native");
    setDescription("A three-step guide to choosing effects, saving a Pedalboard and using it in your DAW. Opening "
                   "this guide does not enable audio or change a session.");
    title.setComponentID("guide-title");
    title.setText("Getting started", juce::dontSendNotification);
    guide_label_style(title, 24.0f, true, guide_text_argb);
    close.setComponentID("guide-close");
    viewport.setComponentID("guide-scroll");
    viewport.setScrollBarsShown(true, false);
    viewport.setViewedComponent(&content, false);

    headline.setComponentID("guide-headline");
    headline.setText("Your effects. Hardware optional.", juce::dontSendNotification);
    guide_label_style(headline, 27.0f, true, guide_text_argb);
    intro.setComponentID("guide-intro");
    intro.setText(standalone ? "Build a Pedalboard with Veltrix effects, amp models and cabinet IRs. Take that sound "
                               "into your DAW whenever you are ready."
                             : "Build and play in your DAW. Browse effects, get new ones and add them to your "
                               "Pedalboard. The Veltrix Native standalone app is there for account management and "
                               "AI FX Builder.",
                  juce::dontSendNotification);
    guide_label_style(intro, 14.0f, false, guide_secondary_argb);
    intro.setJustificationType(juce::Justification::topLeft);
    intro.setMinimumHorizontalScale(1.0f);

    add_effects.setComponentID("guide-add-effects");
    add_effects.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5u));
    add_effects.setTooltip("Open Add effect. Nothing is downloaded or added automatically.");
    account.setComponentID("guide-account");
    account.setTooltip(standalone ? "Open your Orvex Audio account."
                                  : "Manage your account in the Veltrix Native standalone app.");
    builder.setComponentID("guide-builder");
    builder.setTooltip("Open AI FX Builder in Veltrix Native.");

    configure_copy(audio_note, "guide-audio",
                   standalone ? "Audio starts off. Select your audio device and input before monitoring. Adjust input "
                                "and output gain on the Pedalboard."
                              : "Your DAW selects the audio device and compensates for plugin latency. You can "
                                "automate input and output gain like pedal controls.");
    configure_copy(limits_note, "guide-limits",
                   "Mono and dual-mono NAM support depends on your installed model engine. Cabinet IR playback uses "
                   "up to 1,024 samples at 44.1 kHz. Audio status shows your board's available capacity.");

    close.onClick = [this] {
        if (on_back) on_back();
    };
    add_effects.onClick = [this] {
        if (on_add_effects) on_add_effects();
    };
    account.onClick = [this] {
        if (on_account) on_account();
    };
    builder.onClick = [this] {
        if (on_builder) on_builder();
    };

    addAndMakeVisible(title);
    addAndMakeVisible(close);
    addAndMakeVisible(viewport);
    for (juce::Component* c : std::initializer_list<juce::Component*>{&headline, &intro, &step1, &step2, &step3,
                                                                       &add_effects, &account, &builder, &audio_note,
                                                                       &limits_note})
        content.addAndMakeVisible(*c);
}

WelcomePanel::~WelcomePanel() { viewport.setViewedComponent(nullptr, false); }

void WelcomePanel::configure_copy(juce::Label& label, juce::String const& id, juce::String const& text) {
    label.setComponentID(id);
    label.setText(text, juce::dontSendNotification);
    label.setDescription(text);
    guide_label_style(label, 14.0f, false, guide_secondary_argb);
    label.setJustificationType(juce::Justification::topLeft);
    label.setMinimumHorizontalScale(1.0f);
}

void WelcomePanel::layout_content() {
    const float W = static_cast<float>(content.getWidth());
    const float inner = std::max(W - 8.0f, 0.0f);
    const float content_h = static_cast<float>(content.getHeight());
    float y = 6.0f;
    hero_card = {4.0f, y, inner, std::min(136.0f, std::max(content_h - y, 0.0f))};
    headline.setBounds(juce::Rectangle<float>(hero_card.getX() + 84.0f, hero_card.getY() + 20.0f,
                                              std::max(inner - 100.0f, 0.0f), std::min(38.0f, hero_card.getHeight()))
                           .toNearestInt());
    const float intro_y = headline.getBottom() + 4.0f;
    intro.setBounds(juce::Rectangle<float>(hero_card.getX() + 84.0f, intro_y, std::max(inner - 100.0f, 0.0f),
                                           std::max(hero_card.getBottom() - 12.0f - intro_y, 0.0f))
                        .toNearestInt());
    y = hero_card.getBottom() + 16.0f;
    Step* steps[] = {&step1, &step2, &step3};
    if (inner < 752.0f) {
        for (auto* s : steps) {
            s->setBounds(juce::Rectangle<float>(4.0f, y, inner, 168.0f).toNearestInt());
            y += 168.0f + 12.0f;
        }
        y -= 12.0f;
    } else {
        const float column = (inner - 24.0f) / 3.0f;
        for (int i = 0; i < 3; ++i)
            steps[i]->setBounds(juce::Rectangle<float>(4.0f + i * (column + 12.0f), y, column, 188.0f).toNearestInt());
        y += 188.0f;
    }
    y += 14.0f;
    if (inner <= 561.0f) {
        add_effects.setBounds(juce::Rectangle<float>(4.0f, y, inner, 36.0f).toNearestInt());
        y += 36.0f + 8.0f;
        const float half = (inner - 8.0f) / 2.0f;
        account.setBounds(juce::Rectangle<float>(4.0f, y, half, 36.0f).toNearestInt());
        builder.setBounds(juce::Rectangle<float>(4.0f + half + 8.0f, y, half, 36.0f).toNearestInt());
    } else {
        float x = 4.0f;
        add_effects.setBounds(juce::Rectangle<float>(x, y, 220.0f, 36.0f).toNearestInt());
        x += 228.0f;
        const float a = std::min(140.0f, std::max(inner - (x - 4.0f), 0.0f));
        account.setBounds(juce::Rectangle<float>(x, y, a, 36.0f).toNearestInt());
        x += a + 8.0f;
        builder.setBounds(
            juce::Rectangle<float>(x, y, std::min(170.0f, std::max(inner - (x - 4.0f), 0.0f)), 36.0f).toNearestInt());
    }
    y += 36.0f + 18.0f;
    const float cap = W >= 760.0f ? 150.0f : 216.0f;
    notes_card = {4.0f, y, inner, std::clamp(content_h - y, 0.0f, cap)};
    const float note_x = notes_card.getX() + 18.0f, note_w = std::max(notes_card.getWidth() - 36.0f, 0.0f);
    const float notes_top = notes_card.getY() + 12.0f + 22.0f;
    const float audio_h = std::max(notes_card.getHeight() * 0.45f - 46.0f, 0.0f);
    audio_note.setBounds(juce::Rectangle<float>(note_x, notes_top, note_w, audio_h).toNearestInt());
    const float limits_y = notes_top + audio_h + 4.0f;
    limits_note.setBounds(
        juce::Rectangle<float>(note_x, limits_y, note_w, std::max(notes_card.getBottom() - 12.0f - limits_y, 0.0f))
            .toNearestInt());
    content.repaint();
}

void WelcomePanel::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(guide_page_argb));
}

void WelcomePanel::resized() {
    auto area = getLocalBounds().reduced(16);
    auto top = area.removeFromTop(std::min(46, area.getHeight()));
    close.setBounds(top.removeFromRight(std::min(140, top.getWidth())).reduced(3));
    title.setBounds(top);
    area.removeFromTop(std::min(6, area.getHeight()));
    viewport.setBounds(area);
    const int width = std::max(viewport.getWidth() - viewport.getScrollBarThickness(), 1);
    const int least = width < 570 ? 1010 : width < 760 ? 960 : 640;
    content.setSize(width, std::max(viewport.getHeight(), least));
}

// ---- the notices --------------------------------------------------------------------------

NoticesPanel::NoticesPanel() {
    setComponentID("third-party-notices-panel");
    setTitle("About Veltrix Native and third-party notices");
    setVisible(false);
    title.setText("About & third-party notices", juce::dontSendNotification);
    title.setFont(DesktopTheme::font(24.0f, true));
    DesktopTheme::head(title, "info", 0xff8a8690);
    subtitle.setText(juce::String("Veltrix Native ") + OrvexCustomerNotices::application_version +
                         juce::String::fromUTF8(" \xc2\xb7 AU / VST3 / standalone") +
                         "\nThese acknowledgements and license texts are available offline.",
                     juce::dontSendNotification);
    subtitle.setFont(DesktopTheme::font(14.0f, false));
    subtitle.setJustificationType(juce::Justification::topLeft);
    search.setComponentID("notices-search");
    search.setTitle("Find in third-party notices");
    search.setTextToShowWhenEmpty("Find a component or license", juce::Colour(guide_secondary_argb));
    search.setInputRestrictions(160);
    text.setComponentID("notices-text");
    text.setTitle("Offline third-party acknowledgements and license texts");
    text.setReadOnly(true);
    text.setMultiLine(true, true);
    text.setScrollbarsShown(true);
    text.setFont(DesktopTheme::font(14.0f, false));
    find.setComponentID("notices-find-next");
    find.setEnabled(false);
    back.setComponentID("notices-back");
    download.setComponentID("notices-download-source");
    download.setVisible(false);
    status.setComponentID("notices-status");
    status.setFont(DesktopTheme::font(13.0f, false));
    status.setText("Source download details are in the notices below.", juce::dontSendNotification);

    back.onClick = [this] {
        if (on_back) on_back();
    };
    find.onClick = [this] { find_next(); };
    search.onReturnKey = [this] { find_next(); };
    search.onTextChange = [this] {
        search_position = 0;
        find.setEnabled(search.getText().trim().isNotEmpty());
    };
    for (juce::Component* c : std::initializer_list<juce::Component*>{&title, &subtitle, &search, &find, &text,
                                                                       &status, &back})
        addAndMakeVisible(*c);
    addChildComponent(download);
}

void NoticesPanel::visibilityChanged() {
    if (isVisible()) load_text();
}

void NoticesPanel::load_text() {
    if (loaded) return;
    notices = folded_notice_lines(OrvexCustomerNotices::THIRD_PARTY_NOTICES_txt,
                                  OrvexCustomerNotices::THIRD_PARTY_NOTICES_txtSize);
    text.setText(notices, false);
    loaded = true;
    const juce::var manifest = juce::JSON::parse(
        resource_text(OrvexCustomerNotices::NOTICE_MANIFEST_json, OrvexCustomerNotices::NOTICE_MANIFEST_jsonSize));
    const juce::var address = manifest.isObject() ? manifest["sourceDownloadUrl"] : juce::var();
    if (address.isString() && offered_source_address(address.toString())) {
        const juce::URL url(address.toString());
        download.onClick = [this, url] {
            if (!url.launchInDefaultBrowser())
                status.setText(juce::String::fromUTF8("Couldn\xe2\x80\x99t open the download. The link is in the notices above."),
                               juce::dontSendNotification);
        };
        download.setVisible(true);
        resized();
    }
}

void NoticesPanel::find_next() {
    const juce::String q = search.getText().trim();
    if (q.isEmpty()) return;
    int found = notices.indexOfIgnoreCase(search_position, q);
    if (found < 0 && search_position > 0) found = notices.indexOfIgnoreCase(0, q);
    if (found < 0) {
        status.setText("No matching text. Try a component name or license.", juce::dontSendNotification);
        return;
    }
    search_position = found + q.length();
    text.grabKeyboardFocus();
    text.setHighlightedRegion({found, search_position});
    status.setText("Match found. Choose Find next to continue; searches stay on this computer.",
                   juce::dontSendNotification);
}

void NoticesPanel::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(guide_page_argb));
}

void NoticesPanel::resized() {
    auto area = getLocalBounds().reduced(16);
    auto top = area.removeFromTop(std::min(48, area.getHeight()));
    back.setBounds(top.removeFromRight(std::min(96, top.getWidth())).reduced(3));
    title.setBounds(top);
    area.removeFromTop(std::min(4, area.getHeight()));
    auto sub = area.removeFromTop(std::min(46, area.getHeight()));
    subtitle.setBounds(sub.withTrimmedLeft(2));
    auto row = area.removeFromTop(std::min(42, area.getHeight()));
    const int control_h = std::max(row.getHeight() - 6, 0);
    find.setBounds(row.removeFromRight(std::min(130, row.getWidth())).withSizeKeepingCentre(
        std::min(130, row.getWidth()), control_h));
    search.setBounds(row.withSizeKeepingCentre(row.getWidth(), control_h).withTrimmedRight(8));
    area.removeFromTop(std::min(8, area.getHeight()));
    auto bottom = area.removeFromBottom(std::min(54, area.getHeight()));
    if (download.isVisible()) download.setBounds(bottom.removeFromRight(std::min(188, bottom.getWidth())).reduced(3));
    status.setBounds(bottom);
    text.setBounds(area);
}

// ---- the audio and engine details ---------------------------------------------------------

ReadinessPanel::ReadinessPanel(std::function<void(juce::String const&)> copy) : copy_text(std::move(copy)) {
    setComponentID("readiness-panel");
    title.setText("Audio and engine", juce::dontSendNotification);
    guide_label_style(title, 24.0f, true, guide_text_argb);
    DesktopTheme::head(title, "levels", 0xff3bbf99);
    view.setComponentID("readiness-details");
    view.setTitle("Pedalboard readiness details");
    view.setFont(DesktopTheme::font(15.0f, false));
    view.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    view.setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    view.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    view.getProperties().set("orvex-plain", true);
    view.setIndents(14, 12);
    view.setLineSpacing(1.2f);
    view.setMultiLine(true, true);
    view.setReadOnly(true);
    back.onClick = [this] {
        show_font_license(false);
        if (on_back) on_back();
    };
    font_license.onClick = [this] { show_font_license(!license_shown); };
    copy_report.onClick = [this] {
        if (copy_text) copy_text(redacted_report);
        copy_report.setButtonText("Copied");
        startTimer(1600);
    };
    for (juce::Component* c : std::initializer_list<juce::Component*>{&title, &back, &view, &copy_report, &font_license})
        addAndMakeVisible(*c);
}

void ReadinessPanel::show_font_license(bool shown) {
    license_shown = shown;
    font_license.setButtonText(shown ? "Audio details" : "Font license");
    view.setText(shown ? juce::String::fromUTF8(OrvexDesktopAssets::OFL_txt, OrvexDesktopAssets::OFL_txtSize) : details,
                 false);
}

void ReadinessPanel::set_details(juce::String text) {
    details = std::move(text);
    if (!license_shown && view.getText() != details) view.setText(details, false);
}

void ReadinessPanel::timerCallback() {
    stopTimer();
    copy_report.setButtonText("Copy redacted report");
}

void ReadinessPanel::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(guide_page_argb));
    if (!card.isEmpty()) DesktopTheme::draw_card(g, card.toFloat(), false, 18.0f);
}

void ReadinessPanel::resized() {
    auto area = getLocalBounds().reduced(24);
    auto top = area.removeFromTop(std::min(44, area.getHeight()));
    back.setBounds(top.removeFromRight(std::min(150, top.getWidth())).reduced(3));
    title.setBounds(top);
    area.removeFromTop(std::min(8, area.getHeight()));
    auto row = area.removeFromBottom(std::min(42, area.getHeight()));
    const int control_h = std::max(row.getHeight() - 6, 0);
    copy_report.setBounds(row.removeFromRight(std::min(200, row.getWidth())).withSizeKeepingCentre(
        std::min(200, row.getWidth()), control_h));
    font_license.setBounds(row.removeFromRight(std::min(150, row.getWidth())).withSizeKeepingCentre(
        std::min(150, row.getWidth()), control_h));
    card = area;
    view.setBounds(card.reduced(6, 4));
}

}  // namespace orvex::plugin
