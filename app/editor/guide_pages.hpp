#pragma once
// Three plain pages of the editor: the getting-started guide, the offline open-source
// notices with a find function, and the read-only audio and engine details with a redacted
// report to copy. None owns a thread; their actions are callbacks the editor installs.

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin {

class WelcomePanel : public juce::Component {
public:
    class Step : public juce::Component {
    public:
        Step(int number, juce::String title, juce::String body);
        void paint(juce::Graphics& g) override;
        void resized() override;

        int number;
        juce::Label title, body;
    };

    class Content : public juce::Component {
    public:
        explicit Content(WelcomePanel& owner) : owner(owner) {}
        void paint(juce::Graphics& g) override;
        void resized() override;

    private:
        WelcomePanel& owner;
    };

    explicit WelcomePanel(bool standalone);
    ~WelcomePanel() override;

    static void configure_copy(juce::Label& label, juce::String const& id, juce::String const& text);
    void layout_content();
    void paint(juce::Graphics& g) override;
    void resized() override;

    std::function<void()> on_add_effects;
    std::function<void()> on_account;
    std::function<void()> on_builder;
    std::function<void()> on_back;

    juce::Label title;
    juce::TextButton close{"Back"};
    juce::Viewport viewport;
    Content content{*this};
    juce::Label headline, intro;
    Step step1, step2, step3;
    juce::TextButton add_effects{"Build my Pedalboard"}, account{"My account"}, builder{"AI FX Builder"};
    juce::Label audio_note, limits_note;
    juce::Rectangle<float> hero_card, notes_card;
};

class NoticesPanel : public juce::Component {
public:
    NoticesPanel();

    void visibilityChanged() override;
    void find_next();
    void load_text();
    void paint(juce::Graphics& g) override;
    void resized() override;

    std::function<void()> on_back;

    juce::Label title, subtitle;
    juce::TextEditor search, text;
    juce::TextButton find{"Find next"}, back{"Back"}, download{"Download source"};
    juce::Label status;
    juce::String notices;
    int search_position = 0;
    bool loaded = false;
};

class ReadinessPanel : public juce::Component, private juce::Timer {
public:
    explicit ReadinessPanel(std::function<void(juce::String const&)> copy);

    void show_font_license(bool shown);
    bool font_license_shown() const noexcept { return license_shown; }
    // The editor's feed while the page is visible.
    void set_details(juce::String text);
    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    std::function<void()> on_back;
    juce::String details;
    juce::String redacted_report;

    juce::Label title;
    juce::TextEditor view;
    juce::TextButton back{"Back to board"}, copy_report{"Copy redacted report"}, font_license{"Font license"};

private:
    std::function<void(juce::String const&)> copy_text;
    juce::Rectangle<int> card;
    bool license_shown = false;
};

// The notices text as the page shows it: form feeds and carriage returns become line feeds,
// a CR LF pair one line feed.
juce::String folded_notice_lines(char const* data, int size);
// The notices' source archive: only an address of this prefix (the setting) ending in
// "/view" is offered.
juce::String source_archive_prefix();
// Whether the manifest's source address is one the page offers.
bool offered_source_address(juce::String const& url);

}  // namespace orvex::plugin
