// The hand-off page's texts per destination, its busy state and the shown open result.

#include "app/editor/aux_pages.hpp"

#include <algorithm>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

namespace {

// Decodes the literals as UTF-8. The ellipsis in the busy texts is written as three raw bytes,
// which juce::String's plain char constructor does not accept as text.
juce::String handoff_text(char const* utf8) { return juce::String::fromUTF8(utf8); }

// Holds plain pointers to string literals, which live as long as the program, so the struct can be
// returned by value and owns nothing.
struct HandOffTexts {
    char const* title;
    char const* intro;
    char const* steps;
};

// Takes the numeric value of CompanionDestination. Codes without a case, such as 3 and 6, get the
// effect library text, so a new enumerator compiles without a warning here and shows that default
// until it has its own case.
HandOffTexts texts_for(int destination) {
    switch (destination) {
        case 1:
            return {"Your Orvex Audio account", "Sign in or manage your account in the Veltrix Native standalone app.",
                    "1   Open Veltrix Native. If needed, go to Settings > My account.\n\n2   Sign in or update your "
                    "account.\n\n3   Return to your DAW."};
        case 2:
            return {"AI FX Builder", "Open My builds to view your saved drafts and add published effects.",
                    "Open Veltrix Native to create an effect or finish a draft."};
        case 4:
            return {"Bring a Cloud preset into your DAW", "Save a Cloud preset to My Presets in Veltrix Native.",
                    "1   Open Veltrix Native and choose Presets > Cloud.\n\n2   Import a local copy and install its "
                    "effects.\n\n3   In your DAW, open the board from My Presets."};
        case 5:
            return {"Get your amp models and IRs", "Browse models and cabinet IRs from your library in Veltrix Native.",
                    "1   Open Veltrix Native, then click + on the Pedalboard.\n\n2   Choose My models and select the "
                    "model or IR to download.\n\n3   In your DAW, find it in Add effect."};
        case 7:
            return {"Create with AI Preset Builder", "Build a complete Pedalboard from a description in Veltrix Native.",
                    "1   Open Veltrix Native and sign in if asked. If needed, use the sparkle button on the "
                    "Pedalboard.\n\n2   Review your proposal and save it to My Presets.\n\n3   Open it in your DAW."};
        case 8:
            return {"Discover TONE3000 models and IRs", "Find models and cabinet IRs in the Veltrix Native standalone app.",
                    "1   Open Veltrix Native and choose Discover TONE3000 from Add effect.\n\n2   Sign in to TONE3000 "
                    "and download the model or IR.\n\n3   In your DAW, find it in Add effect."};
        default:
            return {"Your effects, ready for your DAW", "Use Veltrix Native to manage your shared effect library.",
                    "1   Open Veltrix Native and click + on the Pedalboard.\n\n2   Search for your effect and add it to "
                    "your library.\n\n3   Back in your DAW, find the effect in Add effect."};
    }
}

// Takes the numeric value of CompanionOpenResult. Only result 0 depends on the destination; the
// other results have one text each, and an unknown one gives an empty string, which clears the
// status line.
char const* result_text(int result, int destination) {
    switch (result) {
        case 0:
            if (destination == 1) return "Continue in Veltrix Native under My account, then return to your DAW.";
            if (destination == 2) return "Continue in Veltrix Native to finish your draft, then return to My builds.";
            if (destination == 4 || destination == 7)
                return "Continue in Veltrix Native, then open your saved board in My Presets here.";
            if (destination == 5 || destination == 8)
                return "Continue in Veltrix Native. Use Add effect in your DAW after downloading the model.";
            return "Continue in Veltrix Native, then return here and find your effect in Add effect.";
        case 1: return "Veltrix Native was not found in Applications. Install it, then try again.";
        case 2: return "Could not verify or open Veltrix Native. Open the official copy in Applications or reinstall it.";
        case 3: return "Open Veltrix Native from Applications and follow the steps above.";
        case 4: return "Veltrix Native is already opening for another request. Try again after it opens.";
        default: return "";
    }
}

// The resting label of the main button. It is put back from three places (set_destination,
// set_busy and complete), so they must share one text.
constexpr char const* kOpen = "Open Veltrix Native";

}  // namespace

// Builds the fixed parts and then lets set_destination fill in the texts that vary. The click
// handlers test their callbacks at the time of the click, so the owner may assign them after
// construction.
CompanionPanel::CompanionPanel() : primary(kOpen), secondary("Open Add effect"), my_builds("My builds") {
    setComponentID("plugin-companion-handoff");
    setTitle("Continue in Veltrix Native");
    setDescription("Open the Veltrix Native standalone app to finish this task. No hardware is required.");
    copy(title, "companion-title", 24.0f, true);
    copy(intro, "companion-intro", 16.0f, false);
    copy(steps, "companion-steps", 16.0f, false);
    copy(status, "companion-status", 14.0f, false);
    copy(privacy, "companion-privacy", 13.0f, false);
    privacy.setText("Opening Veltrix Native keeps your DAW Pedalboard and audio settings in place.",
                    juce::dontSendNotification);
    for (auto* l : {&title, &intro, &steps, &status, &privacy}) addAndMakeVisible(*l);
    primary.setComponentID("companion-open-app");
    primary.setTitle(kOpen);
    primary.setTooltip("Open the installed Veltrix Native standalone app.");
    primary.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5));
    secondary.setComponentID("companion-refresh-local");
    back.setComponentID("companion-back");
    my_builds.setComponentID("companion-my-builds");
    my_builds.setTitle("My builds");
    primary.onClick = [this] {
        // Ignores a click while an open request is running, in addition to the disabled button, so
        // one request cannot start another.
        if (!waiting && on_open_app) on_open_app();
    };
    secondary.onClick = [this] { if (on_secondary) on_secondary(); };
    back.onClick = [this] { if (on_back) on_back(); };
    my_builds.onClick = [this] { if (on_my_builds) on_my_builds(); };
    addAndMakeVisible(primary);
    addAndMakeVisible(secondary);
    addAndMakeVisible(back);
    // Added hidden, because only destination 2 shows this button; set_destination switches it.
    addChildComponent(my_builds);
    set_destination(CompanionDestination::EffectLibrary);
}

// Gives a label its shared look. The semibold flag also picks the brighter colour, and a minimum
// scale of 1 keeps JUCE from squeezing long text horizontally.
void CompanionPanel::copy(juce::Label& label, juce::String const& id, float size, bool semibold) {
    label.setComponentID(id);
    label.setFont(DesktopTheme::font(size, semibold));
    label.setColour(juce::Label::textColourId, juce::Colour(semibold ? 0xfff5f5f5 : 0xffa9a3cc));
    label.setJustificationType(juce::Justification::topLeft);
    label.setMinimumHorizontalScale(1.0f);
}

void CompanionPanel::paint(juce::Graphics& g) {
    // Fills the background only when the panel stands alone; as a child it lets the parent show
    // around the card. The card rectangle comes from the last resized().
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    DesktopTheme::draw_card(g, card.toFloat(), true, 16.0f);
}

void CompanionPanel::resized() {
    auto area = getLocalBounds().reduced(24, 0);
    // Takes a strip from the top, limited to the height that is left. The strips add up to 380
    // pixels; in a lower panel the bottom ones shrink to nothing and no height turns negative.
    auto cut = [&area](int height) { return area.removeFromTop(std::clamp(height, 0, area.getHeight())); };
    auto top_row = cut(42);
    back.setBounds(top_row.removeFromRight(std::min(top_row.getWidth(), 145)).reduced(3));
    title.setBounds(top_row);
    cut(6);
    intro.setBounds(cut(56));
    cut(10);
    card = cut(126);
    // The margins are limited to half the card, so a card 30 wide loses 15 on each side and ends
    // at width 0 instead of below it.
    steps.setBounds(card.reduced(std::min(20, card.getWidth() / 2), std::min(18, card.getHeight() / 2)));
    cut(12);
    auto row = cut(42).reduced(0, 3);
    // Does the same for the button row from the left. With My builds the row needs 140 + 12 + 220
    // + 12 + 240 = 624 pixels, without it 472; in a narrower row the rightmost button is cut
    // first.
    auto take = [&row](int width) { return row.removeFromLeft(std::clamp(width, 0, row.getWidth())); };
    // The layout depends on this button's visibility, so whoever changes the visibility must lay
    // out again, as set_destination does.
    if (my_builds.isVisible()) {
        my_builds.setBounds(take(140));
        take(12);
    }
    primary.setBounds(take(220));
    take(12);
    secondary.setBounds(take(240));
    cut(8);
    status.setBounds(cut(40));
    cut(4);
    privacy.setBounds(cut(34));
}

// Switches the panel to another task: first the My builds button, then the texts, then the second
// button. It may be called while an open request is running.
void CompanionPanel::set_destination(CompanionDestination d) {
    destination = d;
    int const code = static_cast<int>(d);
    bool const builds = code == 2;
    // Lays out again only when the button appears or goes, since the other changes here replace
    // text inside unchanged bounds.
    if (my_builds.isVisible() != builds) {
        my_builds.setVisible(builds);
        resized();
    }
    setTitle(juce::String("Continue in Veltrix Native"));
    auto const t = texts_for(code);
    title.setText(handoff_text(t.title), juce::dontSendNotification);
    intro.setText(handoff_text(t.intro), juce::dontSendNotification);
    steps.setText(handoff_text(t.steps), juce::dontSendNotification);
    if (code == 4 || code == 7) {
        secondary.setButtonText("Open My Presets");
        secondary.setTooltip("Browse saved Pedalboards in this DAW.");
    } else if (code == 1) {
        secondary.setButtonText("Back to Pedalboard");
        secondary.setTooltip("Return to your current DAW Pedalboard.");
    } else {
        secondary.setButtonText("Open Add effect");
        secondary.setTooltip("Browse effects and models for your DAW Pedalboard.");
    }
    // Keeps the title that screen readers announce equal to the visible button text, which has
    // just changed.
    secondary.setTitle(secondary.getButtonText());
    // While a request is running, the busy label and status stay, so changing the destination does
    // not make the panel look idle. Otherwise the result text of the former destination is
    // cleared.
    if (!waiting) {
        primary.setButtonText(kOpen);
        status.setText({}, juce::dontSendNotification);
    }
}

// Turning busy off restores the button but leaves the status line as it was; complete() is the
// method that replaces it with an outcome.
void CompanionPanel::set_busy(bool now_busy) {
    waiting = now_busy;
    primary.setEnabled(!now_busy);
    primary.setButtonText(now_busy ? handoff_text("Opening Veltrix Native\xe2\x80\xa6") : juce::String(kOpen));
    if (now_busy) status.setText(handoff_text("Opening the Veltrix Native standalone app\xe2\x80\xa6"), juce::dontSendNotification);
}

// Ends the busy state and shows the outcome. The text is chosen with the destination at this
// moment, which may differ from the one shown when the request began.
void CompanionPanel::complete(CompanionOpenResult result) {
    waiting = false;
    primary.setEnabled(true);
    primary.setButtonText(kOpen);
    status.setText(handoff_text(result_text(static_cast<int>(result), destination_code())), juce::dontSendNotification);
}

}  // namespace orvex::plugin
