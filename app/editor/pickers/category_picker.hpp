#pragma once
// The entrance to adding an effect by category: a search box for all effects and a
// scrolling set of large category cards (fixed cards, one per known category and, outside
// the unified picker, the local library). Category art from the catalog can replace a
// card's built-in picture. Message thread only.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin {

class CategoryPicker : public juce::Component {
public:
    class Content : public juce::Component {
    public:
        explicit Content(int const* heading) : heading_y(heading) {}
        ~Content() override = default;
        void paint(juce::Graphics& g) override;
        int const* heading_y;
    };

    class Banner : public juce::TextButton {
    public:
        Banner(juce::String const& title, juce::String const& caption_text, int position);
        ~Banner() override = default;
        void resized() override;
        void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
        int kind() const;

        juce::Image image;
        bool favorites_card = false;
        bool experimental = false;
        juce::Label caption;
        juce::Label badge;
    };

    static constexpr int max_cards = 69;

    CategoryPicker();
    ~CategoryPicker() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    void set_unified_picker(bool on);
    void set_categories(juce::StringArray const& names);
    void set_art(juce::String const& category, juce::Image const& image);
    void submit_search();
    juce::String hint() const { return title.getDescription(); }
    static juce::Image built_in_picture(int position);

    std::function<void(juce::String)> on_category;
    std::function<void(juce::String)> on_search;
    std::function<void()> on_local;
    std::function<void()> on_back;
    juce::Label title;
    juce::TextEditor search;
    juce::TextButton search_button{"Search"};
    juce::TextButton back_button{"Pedalboard"};
    juce::Viewport viewport;
    int heading_y = 0;
    Content content{&heading_y};
    juce::StringArray categories;
    bool unified = false;
    std::vector<std::unique_ptr<Banner>> banners;
    std::map<juce::String, juce::Image> art;

private:
    void layout_cards();
};

}  // namespace orvex::plugin
