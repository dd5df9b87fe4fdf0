// The pedal detail page: binding to one pedal's slot, knob ranges and texts, the layout of
// artwork and precision controls, and the 30 Hz refresh of the drawn pedal.

#include "app/editor/board/pedal_detail_page.hpp"

#include "app/editor/editor_detail.hpp"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

#include "app/library/local_effect_library.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/desktop_theme.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

using Attachment = juce::AudioProcessorValueTreeState;

constexpr char const* kEmptyPlaceholder = "Your pedal artwork appears here.\nChoose an effect to get started.";
constexpr char const* kUnavailablePlaceholder = "Artwork is unavailable.\nOpen Raw controls to edit this pedal.";

using editor_detail::utf8;

// The fewest decimals (2 to 5) that show step, minimum and maximum exactly; 6 otherwise.
int decimals_for(double step, double minimum, double maximum) {
    for (int k = 2; k <= 5; ++k) {
        double const scale = std::pow(10.0, k);
        auto const exact = [scale](double x) { return std::abs(x * scale - std::round(x * scale)) < 1e-5; };
        if (exact(step) && exact(minimum) && exact(maximum)) return k;
    }
    return 6;
}

juce::Rectangle<int> shrunk_cell(juce::Rectangle<int> cell) {
    return {cell.getX() + 2, cell.getY() + 2, std::max(cell.getWidth() - 4, 0), std::max(cell.getHeight() - 4, 0)};
}

std::optional<catalog::Element> first_switch_geometry(catalog::Switch const& s) {
    for (auto const& image : s.images)
        if (image && image->width > 0 && image->height > 0) return image;
    return std::nullopt;
}

}  // namespace

double parse_normalized_knob_text(juce::String const& text, double minimum, double maximum, juce::String const& suffix,
                                  double fallback) {
    juce::String const s = suffix.trim();
    juce::String t = text.trim();
    if (s.isNotEmpty() && t.endsWith(s)) t = t.dropLastCharacters(s.length()).trimEnd();
    if (t.isEmpty()) return fallback;
    std::istringstream in(t.toStdString());
    in.imbue(std::locale::classic());
    double number = 0.0;
    in >> number;
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return fallback;
    if (!(maximum > minimum) || !std::isfinite(number)) return fallback;
    return std::clamp((number - minimum) / (maximum - minimum), 0.0, 1.0);
}

PedalDetailPanel::PedalDetailPanel() {
    setComponentID("pedal-detail-panel");
    title_label.setComponentID("pedal-detail-title");
    title_label.setFont(DesktopTheme::font(24.0f, true));
    title_label.setColour(juce::Label::textColourId, juce::Colour(0xfff5f5f5));
    back_button.setComponentID("close-pedal-detail");
    back_button.setTooltip("Return to the Pedalboard");
    back_button.getProperties().set("orvex-glyph", "left");
    back_button.onClick = [this] {
        if (on_back) on_back();
    };
    precision_button.setComponentID("pedal-precision-controls");
    precision_button.setTooltip("Open exact values and switches for the selected pedal.");
    precision_button.onClick = [this] {
        precision_open = !precision_open;
        precision_button.setToggleState(precision_open, juce::dontSendNotification);
        resized();
    };
    choose_model_button.setComponentID("choose-local-model");
    choose_model_button.setTooltip("Choose another installed model for this slot.");
    choose_model_button.onClick = [this] {
        if (model_choice_available && on_choose_model) on_choose_model();
    };
    canvas.show_caption = false;
    precision_view.setViewedComponent(&precision_content, false);
    precision_view.setScrollBarsShown(true, false);

    auto const& choices = Processor::latching_switch_choices();
    for (int i = 0; i < 10; ++i) {
        auto& k = touch_knobs[static_cast<std::size_t>(i)];
        k.setComponentID("art-knob-" + juce::String(i));
        k.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        k.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
        k.setWantsKeyboardFocus(true);
        k.setScrollWheelEnabled(false);
        k.on_visual_change = [this] { repaint(); };
        k.on_context_request = [this, i] { return midi_menu(midi::Target::knob, i, touch_knobs[static_cast<std::size_t>(i)]); };
        canvas.addChildComponent(k);
        auto& p = precision_sliders[static_cast<std::size_t>(i)];
        p.setComponentID("detail-knob-" + juce::String(i));
        p.setSliderStyle(juce::Slider::LinearHorizontal);
        p.setTextBoxStyle(juce::Slider::TextBoxRight, false, 85, 22);
        p.setScrollWheelEnabled(false);
        knob_labels[static_cast<std::size_t>(i)].setFont(DesktopTheme::font(14.0f, false));
        precision_content.addChildComponent(knob_labels[static_cast<std::size_t>(i)]);
        precision_content.addChildComponent(p);
    }
    for (int j = 0; j < 5; ++j) {
        auto& t = touch_switches[static_cast<std::size_t>(j)];
        t.setComponentID("art-switch-" + juce::String(j));
        t.onClick = [this, j] { click_switch(j); };
        t.on_context_request = [this, j] {
            return midi_menu(midi::Target::switch_, j, touch_switches[static_cast<std::size_t>(j)]);
        };
        canvas.addChildComponent(t);
        auto& box = switch_boxes[static_cast<std::size_t>(j)];
        box.setComponentID("detail-switch-" + juce::String(j));
        for (int c = 0; c < choices.size(); ++c) box.addItem(choices[c], c + 1);
        switch_labels[static_cast<std::size_t>(j)].setFont(DesktopTheme::font(14.0f, false));
        precision_content.addChildComponent(switch_labels[static_cast<std::size_t>(j)]);
        precision_content.addChildComponent(box);
    }
    touch_bypass.setComponentID("art-bypass");
    touch_bypass.setTitle("Bypass selected pedal");
    touch_bypass.setClickingTogglesState(true);
    touch_bypass.on_context_request = [this] { return midi_menu(midi::Target::power, 0, touch_bypass); };
    canvas.addChildComponent(touch_bypass);
    stop_listening_button.setComponentID("pedal-midi-stop-listening");
    stop_listening_button.onClick = [this] { stop_listening(); };

    addAndMakeVisible(title_label);
    addAndMakeVisible(back_button);
    addAndMakeVisible(canvas);
    addAndMakeVisible(precision_view);
    addAndMakeVisible(bypass_toggle);
    addAndMakeVisible(precision_button);
    addChildComponent(choose_model_button);
    addChildComponent(stop_listening_button);
    present_menu = [](juce::PopupMenu menu, juce::PopupMenu::Options options, std::function<void(int)> done) {
        menu.showMenuAsync(options, std::move(done));
    };
    resized();
}

PedalDetailPanel::~PedalDetailPanel() {
    stopTimer();
    if (midi_hub) midi_hub->cancel_learning(this);
    finish_drags();
    release_attachments();
}

void PedalDetailPanel::finish_drags() {
    if (processor == nullptr) return;
    for (auto& k : touch_knobs) k.finish_pointer_drag();
    for (auto& p : precision_sliders) p.finish_pointer_drag();
}

void PedalDetailPanel::release_attachments() {
    for (auto& a : touch_knob_attachments) a.reset();
    for (auto& a : precision_attachments) a.reset();
    for (auto& a : switch_attachments) a.reset();
    bypass_toggle_attachment.reset();
    touch_bypass_attachment.reset();
}

bool PedalDetailPanel::drawable() const {
    if (artwork == nullptr || !artwork->effect.pedal_image) return false;
    auto const it = artwork->images.find(artwork->effect.pedal_image->image_url);
    return it != artwork->images.end() && it->second.isValid();
}

void PedalDetailPanel::clear(juce::String const& title) {
    ++generation;
    finish_drags();
    release_attachments();
    processor = nullptr;
    artwork = nullptr;
    canvas.artwork = nullptr;
    canvas.setTooltipText();
    canvas.repaint();
    model_choice_available = false;
    if (canvas.reserve_caption) {
        canvas.reserve_caption = false;
        canvas.repaint();
    }
    uses_effect_defaults = false;
    choose_model_button.setVisible(false);
    end_learning();
    effect_key.clear();
    stop_listening_button.setVisible(false);
    title_label.setText(title, juce::dontSendNotification);
    juce::String const placeholder = title.isNotEmpty() ? kUnavailablePlaceholder : kEmptyPlaceholder;
    if (canvas.placeholder != placeholder) {
        canvas.placeholder = placeholder;
        canvas.repaint();
    }
    resized();
}

juce::String PedalDetailPanel::knob_text(int i, double v) const {
    auto const& f = formats[static_cast<std::size_t>(i)];
    if (uses_effect_defaults && processor != nullptr && ((processor->active_knob_mask(slot) >> i) & 1u) == 0)
        return "Effect default";
    return juce::String(f.minimum + (f.maximum - f.minimum) * v, f.decimals) + f.suffix;
}

void PedalDetailPanel::bind(Processor& p, std::uint32_t s, std::shared_ptr<backend::PreparedArtwork const> art) {
    clear({});
    // A slot outside the 64 automation lanes has no parameters to attach to.
    if (art == nullptr || s > 63) return;
    processor = &p;
    artwork = std::move(art);
    parameter_ids = Processor::node_parameter_ids(s);
    canvas.artwork = artwork;
    canvas.setTooltipText();
    canvas.repaint();
    slot = s;
    knob_mask = p.active_knob_mask(s);
    effect_key = p.effect_identity().effect_sha256.toStdString();

    appliance::ControlMapping mapping;
    bool renderer = false;
    auto const selection = p.pedalboard_selection();
    if (selection.snapshot && s <= 63) {
        auto const& id = selection.slot_node_ids[s];
        for (auto const& node : selection.snapshot->nodes()) {
            if (id.empty() || node.id != id) continue;
            effect_key = node.effectSha256;
            mapping = node.controlMapping;
            renderer = node.effectSha256.size() == 64 &&
                       (node.effectSha256 == appliance::model_renderers::nam_renderer_identity() ||
                        node.effectSha256 == appliance::model_renderers::first_ir_renderer_identity());
            break;
        }
    }
    uses_effect_defaults = !renderer && mapping.mode == appliance::ControlMappingMode::constructor_defaults;
    bool const catalog_ranges = renderer || mapping.mode == appliance::ControlMappingMode::catalog_ranges;
    auto const& record = artwork->effect;
    title_label.setText(utf8(record.name), juce::dontSendNotification);
    auto& tree = p.parameter_state();
    bool const midi = midi_hub != nullptr;

    for (std::size_t i = 0; i < std::min<std::size_t>(record.knobs.size(), 10); ++i) {
        auto const& knob = record.knobs[i];
        juce::String const name = knob.label.empty() ? "Knob " + juce::String(static_cast<int>(i) + 1) : utf8(knob.label);
        auto& touch = touch_knobs[i];
        auto& precise = precision_sliders[i];
        touch.setTitle(name);
        touch.setTooltip(name + ". Drag to adjust; use Precision controls for an exact value." +
                         (midi ? " Right-click or press Shift-F10 for MIDI." : ""));
        precise.setTitle(name);
        knob_labels[i].setText(name, juce::dontSendNotification);
        touch_knob_attachments[i] = std::make_unique<Attachment::SliderAttachment>(tree, parameter_ids[static_cast<int>(i)], touch);
        precision_attachments[i] = std::make_unique<Attachment::SliderAttachment>(tree, parameter_ids[static_cast<int>(i)], precise);

        double minimum = 0.0, maximum = 1.0;
        bool enabled = true;
        if (renderer) {
            minimum = knob.minimum;
            maximum = knob.maximum;
        } else if (catalog_ranges) {
            auto const range = std::find_if(mapping.ranges.begin(), mapping.ranges.end(),
                                            [i](appliance::KnobRange const& r) { return r.index == i; });
            if (range != mapping.ranges.end()) {
                minimum = range->minimum;
                maximum = range->maximum;
            } else {
                enabled = false;
            }
        }
        touch.setEnabled(enabled);
        precise.setEnabled(enabled);
        double const step = enabled && catalog_ranges && knob.step > 0 && maximum > minimum ? knob.step / (maximum - minimum) : 0.0;
        touch.step = precise.step = step;
        if (enabled && catalog_ranges && knob.default_value && maximum > minimum) {
            double const reset = normalized_catalog_knob_default(knob);
            touch.setDoubleClickReturnValue(true, reset);
            precise.setDoubleClickReturnValue(true, reset);
        } else {
            touch.setDoubleClickReturnValue(false, 0.0);
            precise.setDoubleClickReturnValue(false, 0.0);
        }
        auto& f = formats[i];
        f.minimum = minimum;
        f.maximum = maximum;
        f.suffix = catalog_ranges ? utf8(knob.suffix) : juce::String(" raw");
        f.decimals = step == 0.0 ? 2 : decimals_for(knob.step, knob.minimum, knob.maximum);
        int const index = static_cast<int>(i);
        precise.textFromValueFunction = [this, index](double v) { return knob_text(index, v); };
        precise.valueFromTextFunction = [this, index](juce::String const& text) {
            auto const& fm = formats[static_cast<std::size_t>(index)];
            return parse_normalized_knob_text(text, fm.minimum, fm.maximum, fm.suffix,
                                              precision_sliders[static_cast<std::size_t>(index)].getValue());
        };
        precise.updateText();
    }

    for (std::size_t j = 0; j < std::min<std::size_t>(record.switches.size(), 5); ++j) {
        auto const& sw = record.switches[j];
        juce::String const name = sw.label.empty() ? "Switch " + juce::String(static_cast<int>(j) + 1) : utf8(sw.label);
        touch_switches[j].setTitle(name);
        touch_switches[j].setTooltip(midi ? name + ". Right-click or press Shift-F10 for MIDI." : name);
        switch_labels[j].setText(name, juce::dontSendNotification);
        switch_boxes[j].setTitle(name);
        switch_boxes[j].setItemEnabled(3, sw.images[2].has_value());
        switch_attachments[j] =
            std::make_unique<Attachment::ComboBoxAttachment>(tree, parameter_ids[10 + static_cast<int>(j)], switch_boxes[j]);
    }
    bypass_toggle_attachment = std::make_unique<Attachment::ButtonAttachment>(tree, parameter_ids[16], bypass_toggle);
    touch_bypass_attachment = std::make_unique<Attachment::ButtonAttachment>(tree, parameter_ids[16], touch_bypass);
    touch_bypass.setTooltip(midi ? "Bypass this pedal. Right-click or press Shift-F10 for MIDI." : "Bypass this pedal.");
    resized();
    timerCallback();
}

void PedalDetailPanel::click_switch(int j) {
    if (processor == nullptr || artwork == nullptr || j < 0 || static_cast<std::size_t>(j) >= artwork->effect.switches.size())
        return;
    auto* p = dynamic_cast<juce::RangedAudioParameter*>(processor->parameter_state().getParameter(parameter_ids[10 + j]));
    if (p == nullptr) return;
    auto const v = std::lround(p->convertFrom0to1(p->getValue()));
    bool const middle = artwork->effect.switches[static_cast<std::size_t>(j)].images[2].has_value();
    long const next = middle ? (v + 2) % 3 : (v == 0 ? 1 : 0);
    p->beginChangeGesture();
    p->setValueNotifyingHost(p->convertTo0to1(static_cast<float>(next)));
    p->endChangeGesture();
}

void PedalDetailPanel::resized() {
    int const W = getWidth(), H = getHeight();
    int const iw = std::max(W - 20, 0);
    int const hh = std::min(std::max(H - 8, 0), 34);
    int rest = std::max(H - 8, 0) - hh;
    int ct = 4 + hh;
    bool const has_art = artwork != nullptr;
    bool const can_draw = drawable();
    bool const precision_shown = has_art && (precision_open || !can_draw);
    auto const& record = has_art ? artwork->effect : catalog::Effect{};

    precision_button.setToggleState(precision_shown, juce::dontSendNotification);
    precision_button.setVisible(has_art);
    precision_button.setEnabled(!has_art || can_draw);
    title_label.setVisible(true);
    back_button.setVisible(true);
    bypass_toggle.setVisible(has_art && (!can_draw || !record.stomper_up));

    int const bw = std::min(iw, 67);
    back_button.setBounds(12, 7, std::max(bw, 4) - 4, std::max(hh, 6) - 6);
    int row_x = 10 + bw;
    int row_w = iw - bw;
    if (has_art) {
        juce::Rectangle<int> block;
        if (W < 560 && bypass_toggle.isVisible()) {
            int const h2 = std::min(rest, 32);
            block = {10, ct, iw, h2};
            rest -= h2;
            ct += h2;
        } else {
            int const width = std::min(row_w, bypass_toggle.isVisible() ? 270 : 150);
            block = {row_x + row_w - width, 4, width, hh};
            row_w -= width;
        }
        if (bypass_toggle.isVisible()) {
            int const tw = std::min(block.getWidth(), 120);
            bypass_toggle.setBounds(shrunk_cell(block.removeFromRight(tw)));
        }
        precision_button.setBounds(shrunk_cell(block.removeFromRight(std::min(block.getWidth(), 150))));
    }
    title_label.setBounds(row_x + 8, 4, std::max(row_w - 16, 0), hh);

    choose_model_button.setVisible(model_choice_available);
    if (model_choice_available) {
        int const mh = std::min(rest, 34);
        rest -= mh;
        choose_model_button.setBounds(10 + (iw - 204) / 2, ct + rest + (mh - 28) / 2, 204, 28);
    }

    precision_view.setVisible(precision_shown);
    if (!precision_shown) {
        int const cw = std::min(iw, 390);
        canvas.setBounds(10 + (iw - cw) / 2 + 6, ct + 5, std::max(cw, 12) - 12, std::max(rest - 8, 2) - 2);
    } else if (W < 560) {
        int const r = std::max(rest - 8, 0);
        int const ch = std::min(r / 2, 174);
        canvas.setBounds(15, ct + 7, std::max(iw, 10) - 10, std::max(ch, 6) - 6);
        int const gap = std::min(r - ch, 6);
        precision_view.setBounds(18, ct + 4 + ch + gap, std::max(iw, 16) - 16, std::max(r - ch - gap, 0));
    } else {
        int const r = std::max(rest - 8, 0);
        int const half = iw / 2;
        canvas.setBounds(16, ct + 4, std::max(half, 12) - 12, r);
        precision_view.setBounds(20 + half, ct + 4, std::max(iw - half - 20, 0), r);
    }

    int const knobs = has_art ? static_cast<int>(std::min<std::size_t>(record.knobs.size(), 10)) : 0;
    int const switches = has_art ? static_cast<int>(std::min<std::size_t>(record.switches.size(), 5)) : 0;
    precision_content.setSize(std::max(precision_view.getWidth(), 116) - 16, 55 * knobs + 58 * switches);
    int const cw2 = precision_content.getWidth();
    for (int i = 0; i < 10; ++i) {
        auto const k = static_cast<std::size_t>(i);
        bool const exists = i < knobs;
        touch_knobs[k].setVisible(exists && can_draw);
        precision_sliders[k].setVisible(exists);
        knob_labels[k].setVisible(exists);
        if (!exists) continue;
        touch_knobs[k].setBounds(canvas.element_bounds(record.knobs[k].image).toNearestInt());
        knob_labels[k].setBounds(0, 55 * i, cw2, 21);
        precision_sliders[k].setBounds(0, 55 * i + 21, cw2, 31);
    }
    int const top = 55 * knobs;
    for (int j = 0; j < 5; ++j) {
        auto const k = static_cast<std::size_t>(j);
        bool const exists = j < switches;
        touch_switches[k].setVisible(exists && can_draw);
        switch_boxes[k].setVisible(exists);
        switch_labels[k].setVisible(exists);
        if (!exists) continue;
        auto const geometry = first_switch_geometry(record.switches[k]);
        touch_switches[k].setBounds(geometry ? canvas.element_bounds(*geometry).toNearestInt() : juce::Rectangle<int>{});
        switch_labels[k].setBounds(0, top + 58 * j, cw2, 22);
        switch_boxes[k].setBounds(0, top + 58 * j + 22, cw2, 30);
    }
    bool const foot = can_draw && record.stomper_up.has_value();
    touch_bypass.setVisible(foot);
    if (foot) touch_bypass.setBounds(canvas.element_bounds(PedalCanvas::stomp_area(record, false)).toNearestInt());

    // The MIDI learning banner and its stop button along the bottom edge.
    stop_listening_button.setVisible(learn_prompt.isNotEmpty());
    if (learn_prompt.isNotEmpty()) {
        int const bh = std::min(H, 46);
        int const bw2 = std::min(W, 644);
        int const bx = (std::max(W - 24, 0) - (bw2 - 24)) / 2 + 12;
        int const by = H - bh + (std::max(bh - 10, 0) - 36) / 2 + 5;
        learn_banner = {bx, by, bw2 - 24, 36};
        stop_listening_button.setBounds(bx + bw2 - 156, by, 132, 36);
        stop_listening_button.toFront(false);
    } else {
        learn_banner = {};
    }
}

void PedalDetailPanel::timerCallback() {
    if (midi_hub && isVisible()) {
        if (learn_prompt.isNotEmpty() && !midi_hub->learning(this)) end_learning();
        auto const revision = static_cast<std::uintptr_t>(midi_hub->settings_revision());
        if (revision != seen_midi_revision) {
            seen_midi_revision = revision;
            repaint();
        }
    }
    if (processor == nullptr || !isVisible()) return;
    auto const mask = processor->active_knob_mask(slot);
    if (mask != knob_mask) {
        knob_mask = mask;
        for (auto& p : precision_sliders) p.updateText();
    }
    auto& tree = processor->parameter_state();
    PedalVisualState next;
    for (int i = 0; i < 10; ++i)
        if (auto* raw = tree.getRawParameterValue(parameter_ids[i])) next.knobs[static_cast<std::size_t>(i)] = raw->load();
    for (int j = 0; j < 5; ++j)
        if (auto* raw = tree.getRawParameterValue(parameter_ids[10 + j]))
            next.switches[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(std::lround(raw->load()));
    next.bypassed = bypass_toggle.getToggleState();
    next.pressed = touch_bypass.isDown();
    if (!(next == canvas.state)) {
        canvas.state = next;
        canvas.repaint();
    }
}

void PedalDetailPanel::visibilityChanged() {
    // The 30 Hz timer does work only while the page is visible: it runs only then.
    if (isVisible()) {
        startTimerHz(30);
        timerCallback();
        return;
    }
    stopTimer();
    ++generation;
    end_learning();
}

void PedalDetailPanel::paint(juce::Graphics& g) {
    if (!precision_view.isVisible()) return;
    auto const v = precision_view.getBounds().toFloat();
    juce::Rectangle<float> const r(v.getX() - 8, v.getY() - 4, std::max(v.getWidth() + 16, 0.0f),
                                   std::max(v.getHeight() + 8, 0.0f));
    g.setColour(juce::Colours::black.withAlpha(0.2f));
    g.fillRoundedRectangle(r, 12.0f);
    g.setColour(juce::Colour(0x14ffffff));
    g.drawRoundedRectangle(r.getX() + 0.5f, r.getY() + 0.5f, std::max(r.getWidth() - 1, 0.0f),
                           std::max(r.getHeight() - 1, 0.0f), 12.0f, 1.0f);
}

void PedalDetailPanel::paintOverChildren(juce::Graphics& g) {
    if (artwork == nullptr) return;
    paint_midi(g);
    int const W = getWidth(), H = getHeight();
    auto const font = DesktopTheme::font(13.0f, true);
    for (std::size_t i = 0; i < std::min<std::size_t>(artwork->effect.knobs.size(), 10); ++i) {
        auto& k = touch_knobs[i];
        if (!k.isVisible() || !k.isEnabled() || !(k.isMouseOverOrDragging() || k.hasKeyboardFocus(false))) continue;
        juce::String const text = knob_labels[i].getText() + "   " + precision_sliders[i].getTextFromValue(precision_sliders[i].getValue());
        float const bw = font.getStringWidthFloat(text) + 24.0f;
        auto const kb = getLocalArea(&k, k.getLocalBounds()).toFloat();
        float const x = std::clamp(kb.getX() + kb.getWidth() / 2 - bw / 2, 4.0f, 4.0f + std::max(W - 8 - bw, 0.0f));
        float const y = std::clamp(kb.getY() - 30.0f, 4.0f, 4.0f + std::max(H - 8 - 26, 0));
        float const w = std::min(bw, static_cast<float>(std::max(W - 8, 0)));
        float const h = static_cast<float>(std::min(std::max(H - 8, 0), 26));
        DesktopTheme::draw_soft_shadow(g, {x + 3, y + 5, std::max(w - 6, 0.0f), std::max(h - 6, 0.0f)}, 13.0f, 5.0f,
                                       0.36f, juce::Colours::black);
        g.setColour(juce::Colour(0xf6252122));
        g.fillRoundedRectangle(x, y, w, h, 13.0f);
        g.setColour(juce::Colours::white.withAlpha(0.14f));
        g.drawRoundedRectangle(x + 0.5f, y + 0.5f, std::max(w - 1, 0.0f), std::max(h - 1, 0.0f), 13.0f, 1.0f);
        g.setColour(juce::Colour(0xfff5f5f5));
        g.setFont(font);
        g.drawText(text, juce::Rectangle<float>(x, y, w, h), juce::Justification::centred, false);
    }
}

}  // namespace orvex::plugin
