#include "app/editor/tuner_panel.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/backend/files.hpp"
#include "app/editor/editor_detail.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

const std::array<TunerTuning, 15> guitar_tunings{{
    {"Standard", {40, 45, 50, 55, 59, 64, 0}, 6},
    {"Half step down", {39, 44, 49, 54, 58, 63, 0}, 6},
    {"Whole step down", {38, 43, 48, 53, 57, 62, 0}, 6},
    {"Drop D", {38, 45, 50, 55, 59, 64, 0}, 6},
    {"Drop C\xe2\x99\xaf", {37, 44, 49, 54, 58, 63, 0}, 6},
    {"Drop C", {36, 43, 48, 53, 57, 62, 0}, 6},
    {"Drop B", {35, 42, 47, 52, 56, 61, 0}, 6},
    {"DADGAD", {38, 45, 50, 55, 57, 62, 0}, 6},
    {"Open G", {38, 43, 50, 55, 59, 62, 0}, 6},
    {"Open D", {38, 45, 50, 54, 57, 62, 0}, 6},
    {"Open E", {40, 47, 52, 56, 59, 64, 0}, 6},
    {"Baritone B", {35, 40, 45, 50, 54, 59, 0}, 6},
    {"7-string standard", {35, 40, 45, 50, 55, 59, 64}, 7},
    {"7-string drop A", {33, 40, 45, 50, 55, 59, 64}, 7},
    {"Chromatic", {0, 0, 0, 0, 0, 0, 0}, 0},
}};

const std::array<TunerTuning, 9> bass_tunings{{
    {"Standard", {28, 33, 38, 43, 0, 0, 0}, 4},
    {"Half step down", {27, 32, 37, 42, 0, 0, 0}, 4},
    {"Whole step down", {26, 31, 36, 41, 0, 0, 0}, 4},
    {"Drop D", {26, 33, 38, 43, 0, 0, 0}, 4},
    {"Drop C", {24, 31, 36, 41, 0, 0, 0}, 4},
    {"5-string standard", {23, 28, 33, 38, 43, 0, 0}, 5},
    {"5-string drop A", {21, 28, 33, 38, 43, 0, 0}, 5},
    {"6-string standard", {23, 28, 33, 38, 43, 48, 0}, 6},
    {"Chromatic", {0, 0, 0, 0, 0, 0, 0}, 0},
}};

namespace {

constexpr juce::uint32 text_argb = 0xfff5f5f5;
constexpr juce::uint32 secondary_argb = 0xffa9a3cc;
constexpr juce::uint32 muted_argb = 0xff7f7c7e;
constexpr juce::uint32 in_tune_argb = 0xff81e4ab;
constexpr juce::uint32 accent_argb = 0xff6976f5;
constexpr juce::uint32 warning_argb = 0xffffbd79;
constexpr juce::uint32 far_argb = 0xfff67442;
constexpr float arc_half_angle = 0.6632251f;   // 38 degrees: 50 cents
constexpr float zone_half_angle = 0.05305801f;  // 4 cents
constexpr float arc_radius = 250.0f;
constexpr float arc_centre_y = 320.0f;
constexpr int idle_ticks_to_reset = 8;
constexpr std::uint64_t history_size = 1536;
constexpr juce::int64 settings_limit = 4096;
char const* const separator = "    \xc2\xb7    ";

char const* const pitch_classes[12] = {"C",  "C\xe2\x99\xaf", "D",  "D\xe2\x99\xaf", "E",  "F",
                                       "F\xe2\x99\xaf", "G",  "G\xe2\x99\xaf", "A",  "A\xe2\x99\xaf", "B"};

using editor_detail::utf8;

float cents_angle(double cents) { return static_cast<float>(cents / 50.0) * arc_half_angle; }

juce::Point<float> on_circle(float cx, float radius, float angle) {
    return {cx + radius * std::sin(angle), arc_centre_y - radius * std::cos(angle)};
}

void stroke_arc(juce::Graphics& g, float cx, float from, float to, float width) {
    juce::Path p;
    p.addCentredArc(cx, arc_centre_y, arc_radius, arc_radius, 0.0f, from, to, true);
    g.strokePath(p, juce::PathStrokeType(width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

}  // namespace

juce::String tuner_pitch_class(std::int32_t note) {
    const int index = ((note % 12) + 12) % 12;
    return utf8(pitch_classes[index]);
}

juce::String tuner_note_name(std::int32_t note) {
    return tuner_pitch_class(note) + juce::String(note / 12 - 1);
}

TunerPanel::TunerPanel(Processor& p, bool muted, std::function<void(bool)> mute_callback,
                       std::function<void()> done_callback, juce::File settings)
    : processor(p), on_mute(std::move(mute_callback)), settings_file(std::move(settings)) {
    setComponentID("input-tuner");
    setTitle("Input tuner");

    // 1. Children.
    done_button.setComponentID("close-input-tuner");
    done_button.setWantsKeyboardFocus(true);
    mute_button.setComponentID("tuner-mute");
    mute_button.setTitle("Mute the output while tuning");
    mute_button.setClickingTogglesState(true);
    mute_button.getProperties().set("orvex-glyph-only", true);
    instrument_box.setComponentID("tuner-instrument");
    instrument_box.setTitle("Instrument");
    instrument_box.setTooltip("What you are tuning.");
    instrument_box.addItem("Electric guitar", 1);
    instrument_box.addItem("Bass guitar", 2);
    tuning_box.setComponentID("tuner-tuning");
    tuning_box.setTitle("Tuning");
    tuning_box.setTooltip("The tuning to tune to. Chromatic shows any note.");

    // 2. Labels.
    title_label.setText("Tuner", juce::dontSendNotification);
    title_label.setFont(DesktopTheme::font(20.0f, true));
    title_label.setColour(juce::Label::textColourId, juce::Colour(text_argb));
    note_label.setComponentID("tuner-note");
    note_label.setFont(DesktopTheme::font(98.0f, true));
    note_label.setJustificationType(juce::Justification::centred);
    reading_label.setComponentID("tuner-reading");
    reading_label.setFont(DesktopTheme::font(15.0f, false));
    reading_label.setJustificationType(juce::Justification::centred);
    reading_label.setColour(juce::Label::textColourId, juce::Colour(secondary_argb));
    for (juce::Component* c : std::initializer_list<juce::Component*>{&title_label, &note_label, &reading_label,
                                                                       &done_button, &mute_button, &instrument_box,
                                                                       &tuning_box})
        addAndMakeVisible(*c);

    // 3. The remembered instrument and tuning.
    juce::String instrument, tuning_name;
    if (settings_file != juce::File() && settings_file.existsAsFile() && settings_file.getSize() < settings_limit) {
        const juce::var parsed = juce::JSON::parse(settings_file.loadFileAsString());
        if (parsed.isObject()) {
            if (parsed["instrument"].isString()) instrument = parsed["instrument"].toString();
            if (parsed["tuning"].isString()) tuning_name = parsed["tuning"].toString();
        }
    }
    // 4.
    instrument_box.setSelectedId(instrument == "bass" ? 2 : 1, juce::dontSendNotification);
    fill_tunings(tuning_name);

    // 5. Actions, the first reading and the mute state.
    done_button.onClick = std::move(done_callback);
    mute_button.onClick = [this] { apply_mute(mute_button.getToggleState(), true); };
    instrument_box.onChange = [this] { changed_tuning(true); };
    tuning_box.onChange = [this] { changed_tuning(false); };
    update_readout(std::nullopt);
    apply_mute(muted, false);

    // 6. Only what arrives from now on, then poll at 30 Hz.
    processor.discard_tuner_backlog();
    processor.set_tuner_feed(true);
    setSize(560, 432);
    startTimerHz(30);
}

TunerPanel::~TunerPanel() {
    stopTimer();
    processor.set_tuner_feed(false);
    processor.set_output_muted(false);
}

TunerTuning const& TunerPanel::tuning() const noexcept {
    const int id = std::max(1, tuning_box.getSelectedId());
    if (is_bass()) return bass_tunings[static_cast<std::size_t>(std::min<int>(id - 1, bass_tunings.size() - 1))];
    return guitar_tunings[static_cast<std::size_t>(std::min<int>(id - 1, guitar_tunings.size() - 1))];
}

void TunerPanel::fill_tunings(juce::String const& remembered) {
    tuning_box.clear(juce::dontSendNotification);
    const std::span<const TunerTuning> rows = is_bass() ? std::span<const TunerTuning>(bass_tunings)
                                                        : std::span<const TunerTuning>(guitar_tunings);
    int selected = 1;
    bool found = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        juce::String text = utf8(row.name);
        if (row.count > 0) {
            juce::StringArray names;
            for (int s = 0; s < row.count; ++s) names.add(tuner_pitch_class(row.notes[static_cast<std::size_t>(s)]));
            text << utf8("  \xc2\xb7  ") << names.joinIntoString(" ");
        }
        const int id = static_cast<int>(i) + 1;
        tuning_box.addItem(text, id);
        if (!found && utf8(row.name) == remembered) {
            selected = id;
            found = true;
        }
    }
    tuning_box.setSelectedId(selected, juce::dontSendNotification);
}

void TunerPanel::changed_tuning(bool refill) {
    if (refill) fill_tunings({});
    remember();
    history_pushed = 0;
    analysis_ticks = 0;
    last_analysis.reset();
    empty_analyses = 0;
    update_readout(std::nullopt);
    repaint();
}

void TunerPanel::update_readout(std::optional<TunerPitch> pitch) {
    pitch_shown = pitch;
    matched = -1;
    target = 0.0;
    std::int32_t shown_note = 0;
    if (pitch) {
        target = pitch->cents;
        shown_note = pitch->note;
        const auto& row = tuning();
        const double heard = pitch->note + pitch->cents / 100.0;
        double best = 3.5;
        for (int s = 0; s < row.count; ++s) {
            const auto string_note = row.notes[static_cast<std::size_t>(s)];
            const double distance = std::abs(heard - string_note);
            if (distance < best) {
                best = distance;
                matched = s;
                target = (heard - string_note) * 100.0;
                shown_note = string_note;
            }
        }
    }
    const bool tuned = in_tune();
    note_label.setText(pitch ? tuner_pitch_class(shown_note) : utf8("\xe2\x80\x93"), juce::dontSendNotification);
    note_label.setColour(juce::Label::textColourId,
                         juce::Colour(tuned ? in_tune_argb : pitch ? text_argb : muted_argb));
    juce::String reading;
    if (!pitch) {
        reading = mute_button.getToggleState() ? "Play one string. The output is muted while you tune."
                                               : "Play one string on the input (left on stereo tracks).";
        needle_value = 0.0f;
    } else {
        const juce::String note = tuner_note_name(shown_note);
        const juce::String sep = utf8(separator);
        if (tuned) {
            reading = "In tune" + sep + note;
        } else {
            const double r = std::round(std::abs(target));
            if (r < 51.0)
                reading = juce::String(static_cast<int>(r)) + " cents " + (target < 0.0 ? "flat" : "sharp") + sep + note;
            else
                reading = (target < 0.0 ? "Tune up to " : "Tune down to ") + note;
        }
        reading << sep << juce::String(pitch->frequency, 1) << " Hz";
    }
    reading_label.setText(reading, juce::dontSendNotification);
    repaint();
}

namespace {
// Two readings of the same sound: within half a semitone of each other.
bool same_sound(TunerPitch const& a, TunerPitch const& b) {
    return std::abs((a.note + a.cents / 100.0) - (b.note + b.cents / 100.0)) < 0.5;
}
}  // namespace

void TunerPanel::take_analysis(std::optional<TunerPitch> pitch) {
    if (!pitch) {
        last_analysis.reset();
        if (++empty_analyses >= 2 && pitch_shown) update_readout(std::nullopt);
        return;
    }
    empty_analyses = 0;
    bool const confirmed = (last_analysis && same_sound(*pitch, *last_analysis)) ||
                           (pitch_shown && same_sound(*pitch, *pitch_shown));
    last_analysis = pitch;
    if (confirmed) update_readout(pitch);
}

void TunerPanel::apply_mute(bool muted, bool notify) {
    mute_button.setToggleState(muted, juce::dontSendNotification);
    mute_button.getProperties().set("orvex-glyph", muted ? "speaker-off" : "speaker");
    mute_button.repaint();
    mute_button.setTooltip(muted ? "The output is muted while the tuner is open. Click to hear yourself."
                                 : "Mute the output while you tune.");
    processor.set_output_muted(muted);
    if (notify && on_mute) on_mute(muted);
    update_readout(pitch_shown);
}

void TunerPanel::remember() const {
    if (settings_file == juce::File()) return;
    auto* object = new juce::DynamicObject();
    object->setProperty("instrument", is_bass() ? "bass" : "guitar");
    object->setProperty("tuning", utf8(tuning().name));
    // CR LF line ends, whatever the JSON writer used.
    const juce::String text = juce::JSON::toString(juce::var(object), false, 15).replace("\r\n", "\n").replace("\n", "\r\n");
    const std::string bytes = text.toStdString();
    try {
        // As every settings file: replaced in one step (0600 in a 0700 folder), so a full
        // disk keeps the previous choice whole.
        backend::files::publish(settings_file, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    } catch (...) {
        // The page keeps the choice; the log keeps one line without the path for a support report.
        juce::Logger::writeToLog("Tuner: the instrument and tuning could not be saved for the next start.");
    }
}

void TunerPanel::timerCallback() {
    // 1. Needle smoothing.
    if (pitch_shown) {
        const float goal = static_cast<float>(std::clamp(target, -50.0, 50.0));
        if (std::abs(needle_value - goal) > 0.05f) {
            needle_value += 0.34f * (goal - needle_value);
            repaint(0, 50, getWidth(), 114);
        }
    }
    // 2. Drain the feed.
    const std::uint32_t n = processor.drain_tuner(drain.data(), static_cast<std::uint32_t>(drain.size()));
    // 3. No input.
    if (n == 0) {
        if (++idle_ticks == idle_ticks_to_reset) {
            history_pushed = 0;
            last_analysis.reset();
            empty_analyses = 0;
            update_readout(std::nullopt);
        }
        return;
    }
    // 4. Into the history.
    idle_ticks = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& pair = drain[i];
        if (pair.rate != feed_rate) {
            feed_rate = pair.rate;
            history_pushed = 0;
            analysis_ticks = 0;
            last_analysis.reset();
            empty_analyses = 0;
            update_readout(std::nullopt);
            repaint();
        } else if (pair.after_gap) {
            // Input was lost here: the history starts again with this sample, so that no
            // window spans the hole. What is shown stays until the next analysis.
            history_pushed = 0;
            analysis_ticks = 0;
            last_analysis.reset();
        }
        history[static_cast<std::size_t>(history_pushed % history_size)] = pair.value;
        ++history_pushed;
    }
    // 5, 6. Enough samples, on every third tick that brought some.
    const bool bass = is_bass();
    const std::uint64_t needed = bass ? 1536 : 1152;
    if (history_pushed < needed) return;
    if (++analysis_ticks < 3) return;
    analysis_ticks = 0;
    // 7. The newest samples in time order.
    std::array<float, 1536> window;
    const std::uint64_t first = history_pushed - needed;
    for (std::uint64_t i = 0; i < needed; ++i)
        window[static_cast<std::size_t>(i)] = history[static_cast<std::size_t>((first + i) % history_size)];
    const std::span<const float> samples(window.data(), static_cast<std::size_t>(needed));
    take_analysis(bass ? string_pitch<1024, 480>(samples, feed_rate, 25.0, 520.0)
                       : string_pitch<768, 320>(samples, feed_rate, 38.0, 1300.0));
}

void TunerPanel::paint(juce::Graphics& g) {
    const float cx = getWidth() * 0.5f;
    const juce::Colour white(0xffffffffu);
    const bool tuned = in_tune();

    // The scale and its ticks.
    g.setColour(white.withAlpha(0.07f));
    stroke_arc(g, cx, -arc_half_angle, arc_half_angle, 5.0f);
    for (int c = -50; c <= 50; c += 5) {
        const bool zero = c == 0, ten = c % 10 == 0, end = std::abs(c) == 50;
        const float length = zero ? 20.0f : end ? 15.0f : ten ? 10.0f : 6.0f;
        g.setColour(white.withAlpha(zero ? 0.7f : ten ? 0.3f : 0.15f));
        const float angle = cents_angle(c);
        g.drawLine(juce::Line<float>(on_circle(cx, 241.0f, angle), on_circle(cx, 241.0f - length, angle)),
                   zero ? 2.4f : 1.6f);
    }

    // The in-tune zone.
    if (tuned) {
        g.setColour(juce::Colour(in_tune_argb).withAlpha(0.16f));
        stroke_arc(g, cx, -zone_half_angle, zone_half_angle, 15.0f);
        stroke_arc(g, cx, -zone_half_angle, zone_half_angle, 10.0f);
        g.setColour(juce::Colour(in_tune_argb));
    } else {
        g.setColour(white.withAlpha(0.26f));
    }
    stroke_arc(g, cx, -zone_half_angle, zone_half_angle, 5.0f);

    // Flat and sharp just outside the ends.
    g.setColour(juce::Colour(muted_argb));
    g.setFont(DesktopTheme::font(16.0f, false));
    const auto left_end = on_circle(cx, arc_radius, -arc_half_angle);
    const auto right_end = on_circle(cx, arc_radius, arc_half_angle);
    g.drawText(utf8("\xe2\x99\xad"), juce::Rectangle<float>(left_end.x - 30.0f, left_end.y - 12.0f, 24.0f, 24.0f),
               juce::Justification::centred);
    g.drawText(utf8("\xe2\x99\xaf"), juce::Rectangle<float>(right_end.x + 6.0f, right_end.y - 12.0f, 24.0f, 24.0f),
               juce::Justification::centred);

    // The needle.
    if (pitch_shown) {
        const float v = std::clamp(needle_value, -50.0f, 50.0f);
        const juce::Colour colour(tuned ? in_tune_argb : std::abs(v) > 25.0f ? far_argb : warning_argb);
        const float angle = cents_angle(v);
        g.setColour(colour.withAlpha(0.85f));
        stroke_arc(g, cx, std::min(0.0f, angle), std::max(0.0f, angle), 5.0f);
        const auto tip = on_circle(cx, arc_radius, angle);
        const auto dot = juce::Rectangle<float>(20.0f, 20.0f).withCentre(tip);
        DesktopTheme::draw_soft_shadow(g, dot.reduced(3.0f), 8.0f, 12.0f, 0.55f, colour);
        g.setColour(colour);
        g.fillEllipse(dot);
        g.setColour(white.withAlpha(0.85f));
        g.fillEllipse(juce::Rectangle<float>(7.0f, 7.0f).withCentre(tip));
    }

    // The strings of the tuning.
    const auto& row = tuning();
    const float row_y = static_cast<float>(getHeight() - 116);
    if (row.count > 0) {
        const float row_width = std::min(row.count * 48.0f, static_cast<float>(getWidth() - 48));
        const float slot = row_width / static_cast<float>(row.count);
        const float left = cx - row_width * 0.5f;
        const juce::Colour accent(tuned ? in_tune_argb : accent_argb);
        g.setFont(DesktopTheme::font(13.5f, true));
        for (int s = 0; s < row.count; ++s) {
            const auto circle = juce::Rectangle<float>(36.0f, 36.0f)
                                    .withCentre({left + slot * (static_cast<float>(s) + 0.5f), row_y + 18.0f});
            const bool match = s == matched;
            if (match) {
                DesktopTheme::draw_soft_shadow(g, circle.reduced(4.0f), 14.0f, 8.0f, 0.34f, accent);
                g.setColour(accent.withAlpha(0.3f));
                g.fillEllipse(circle);
                g.setColour(accent);
            } else {
                g.setColour(white.withAlpha(0.05f));
                g.fillEllipse(circle);
                g.setColour(white.withAlpha(0.1f));
            }
            g.drawEllipse(circle.reduced(0.75f), 1.5f);
            g.setColour(juce::Colour(match ? text_argb : muted_argb));
            g.drawText(tuner_pitch_class(row.notes[static_cast<std::size_t>(s)]), circle,
                       juce::Justification::centred);
        }
    } else {
        g.setColour(juce::Colour(muted_argb));
        g.setFont(DesktopTheme::font(13.5f, false));
        g.drawText("Any note, to the nearest semitone", juce::Rectangle<float>(0.0f, row_y, getWidth(), 40.0f),
                   juce::Justification::centred);
    }
}

void TunerPanel::resized() {
    auto top = getLocalBounds().reduced(24, 0).withY(20).withHeight(std::min(36, getHeight()));
    done_button.setBounds(top.removeFromRight(std::min(78, top.getWidth())));
    top.removeFromRight(8);
    const int square = std::min(36, top.getHeight());
    mute_button.setBounds(top.removeFromRight(square).withSizeKeepingCentre(square, square));
    title_label.setBounds(top);
    note_label.setBounds(0, 116, getWidth(), 118);
    reading_label.setBounds(24, note_label.getBottom() + 2, getWidth() - 48, 26);
    const int group_left = (getWidth() - 410) / 2;
    const int combo_y = getHeight() - 60;
    instrument_box.setBounds(group_left, combo_y, 160, 36);
    tuning_box.setBounds(group_left + 170, combo_y, 240, 36);
}

}  // namespace orvex::plugin
