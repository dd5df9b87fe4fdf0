// The theme's line icons: 35 named paths in a 24-unit box (origin top left, y downwards),
// and how they are drawn. Arc angles run clockwise from twelve o'clock, as JUCE's do.

#include "app/shell/desktop_theme.hpp"

#include <algorithm>

namespace orvex::plugin {
namespace {

using P = juce::Path;

void line(P& p, std::initializer_list<juce::Point<float>> points) {
    auto it = points.begin();
    p.startNewSubPath(*it);
    for (++it; it != points.end(); ++it) p.lineTo(*it);
}

void closed(P& p, std::initializer_list<juce::Point<float>> points) {
    line(p, points);
    p.closeSubPath();
}

// Under round caps a zero-length-ish stroke renders as a dot of the stroke's width.
void dot(P& p, float x, float y) {
    p.startNewSubPath(x, y);
    p.lineTo(x + 0.01f, y);
}

void arc(P& p, float cx, float cy, float r, float from_degrees, float to_degrees) {
    p.addCentredArc(cx, cy, r, r, 0.0f, juce::degreesToRadians(from_degrees), juce::degreesToRadians(to_degrees),
                    true);
}

void speaker_body(P& p) {
    closed(p, {{4.5f, 9.6f}, {7.8f, 9.6f}, {11.8f, 6.2f}, {11.8f, 17.8f}, {7.8f, 14.4f}, {4.5f, 14.4f}});
}

void sparkle(P& p, float cx, float cy, float s) {
    p.startNewSubPath(cx, cy - s);
    p.quadraticTo(cx, cy, cx + s, cy);
    p.quadraticTo(cx, cy, cx, cy + s);
    p.quadraticTo(cx, cy, cx - s, cy);
    p.quadraticTo(cx, cy, cx, cy - s);
    p.closeSubPath();
}

struct GlyphEntry {
    char const* name;
    bool filled;
    void (*build)(P&);
};

// clang-format off
GlyphEntry const glyph_table[] = {
    {"plus", false, [](P& p) { line(p, {{12, 5.5f}, {12, 18.5f}}); line(p, {{5.5f, 12}, {18.5f, 12}}); }},
    {"close", false, [](P& p) { line(p, {{7, 7}, {17, 17}}); line(p, {{17, 7}, {7, 17}}); }},
    {"left", false, [](P& p) { line(p, {{14.5f, 6.5f}, {9, 12}, {14.5f, 17.5f}}); }},
    {"right", false, [](P& p) { line(p, {{9.5f, 6.5f}, {15, 12}, {9.5f, 17.5f}}); }},
    {"up", false, [](P& p) { line(p, {{6.5f, 14.5f}, {12, 9}, {17.5f, 14.5f}}); }},
    {"down", false, [](P& p) { line(p, {{6.5f, 9.5f}, {12, 15}, {17.5f, 9.5f}}); }},
    {"more", true, [](P& p) {
        p.addEllipse(4.4f, 10.4f, 3.2f, 3.2f); p.addEllipse(10.4f, 10.4f, 3.2f, 3.2f); p.addEllipse(16.4f, 10.4f, 3.2f, 3.2f); }},
    {"grip", true, [](P& p) {
        for (float x : {7.6f, 13.6f})
            for (float y : {5.6f, 10.6f, 15.6f}) p.addEllipse(x, y, 2.8f, 2.8f); }},
    {"tuner", false, [](P& p) {
        p.startNewSubPath(8.5f, 3.5f); p.lineTo(8.5f, 10); p.cubicTo(8.5f, 14.6f, 15.5f, 14.6f, 15.5f, 10); p.lineTo(15.5f, 3.5f);
        line(p, {{12, 13.6f}, {12, 20.5f}}); }},
    {"levels", false, [](P& p) {
        line(p, {{6.5f, 18.5f}, {6.5f, 11}}); line(p, {{12, 18.5f}, {12, 5.5f}}); line(p, {{17.5f, 18.5f}, {17.5f, 13.5f}}); }},
    {"speaker", false, [](P& p) { speaker_body(p); arc(p, 12.6f, 12, 3.4f, 40, 140); arc(p, 12.6f, 12, 6.6f, 38, 142); }},
    {"speaker-off", false, [](P& p) {
        speaker_body(p); line(p, {{15.2f, 9.4f}, {20.2f, 14.6f}}); line(p, {{20.2f, 9.4f}, {15.2f, 14.6f}}); }},
    {"star", true, [](P& p) {
        closed(p, {{12, 3.8f}, {14.1748f, 9.4066f}, {20.1791f, 9.7425f}, {15.5189f, 13.5434f}, {17.0550f, 19.3575f},
                   {12, 16.1f}, {6.9450f, 19.3575f}, {8.4811f, 13.5434f}, {3.8209f, 9.7425f}, {9.8252f, 9.4066f}}); }},
    {"sparkles", true, [](P& p) { sparkle(p, 10, 13, 7.5f); sparkle(p, 18, 6.5f, 3.6f); }},
    {"laptop", false, [](P& p) { p.addRoundedRectangle(5, 5.5f, 14, 9.5f, 1.6f); line(p, {{2.8f, 18}, {21.2f, 18}}); }},
    {"amp", false, [](P& p) {
        p.addRoundedRectangle(3.5f, 6, 17, 12.5f, 2); line(p, {{3.5f, 10.2f}, {20.5f, 10.2f}});
        for (float x : {7.5f, 10.5f, 13.5f, 16.5f}) dot(p, x, 8.1f); }},
    {"wave", false, [](P& p) {
        line(p, {{3, 12}, {6, 12}, {8, 6.5f}, {11, 18}, {13.5f, 9}, {15.5f, 14}, {17, 12}, {21, 12}}); }},
    {"grid", false, [](P& p) {
        p.addRoundedRectangle(5, 5, 5.5f, 5.5f, 1.4f); p.addRoundedRectangle(5, 13.5f, 5.5f, 5.5f, 1.4f);
        p.addRoundedRectangle(13.5f, 5, 5.5f, 5.5f, 1.4f); p.addRoundedRectangle(13.5f, 13.5f, 5.5f, 5.5f, 1.4f); }},
    {"person", false, [](P& p) {
        p.addEllipse(8.2f, 4.6f, 7.6f, 7.6f); p.startNewSubPath(4.8f, 19.6f); p.cubicTo(5.6f, 13.4f, 18.4f, 13.4f, 19.2f, 19.6f); }},
    {"bag", false, [](P& p) {
        p.addRoundedRectangle(5, 8.5f, 14, 11.5f, 2.2f);
        p.startNewSubPath(8.8f, 11.4f); p.lineTo(8.8f, 7.6f); p.cubicTo(8.8f, 3.4f, 15.2f, 3.4f, 15.2f, 7.6f); p.lineTo(15.2f, 11.4f); }},
    {"key", false, [](P& p) {
        p.addEllipse(4.2f, 10.6f, 7.4f, 7.4f); line(p, {{10.6f, 12}, {19.6f, 4.6f}}); line(p, {{15.4f, 8}, {18.2f, 10.6f}}); }},
    {"book", false, [](P& p) {
        p.startNewSubPath(12, 6.6f); p.cubicTo(9.6f, 4.6f, 6.4f, 4.6f, 4, 5.6f); p.lineTo(4, 18.2f);
        p.cubicTo(6.4f, 17.2f, 9.6f, 17.2f, 12, 19.2f); p.cubicTo(14.4f, 17.2f, 17.6f, 17.2f, 20, 18.2f); p.lineTo(20, 5.6f);
        p.cubicTo(17.6f, 4.6f, 14.4f, 4.6f, 12, 6.6f); p.lineTo(12, 19.2f); }},
    {"tag", false, [](P& p) {
        closed(p, {{4.5f, 4.5f}, {12.2f, 4.5f}, {19.8f, 12.1f}, {12.1f, 19.8f}, {4.5f, 12.2f}}); p.addEllipse(7.6f, 7.6f, 2.2f, 2.2f); }},
    {"cloud", false, [](P& p) {
        p.startNewSubPath(7.4f, 18.4f); p.cubicTo(2.2f, 18.4f, 2.4f, 11.4f, 7.2f, 11.6f); p.cubicTo(7.4f, 5.2f, 16.6f, 4.6f, 17.2f, 10.8f);
        p.cubicTo(22.4f, 10.8f, 22.2f, 18.4f, 17, 18.4f); p.closeSubPath(); }},
    {"info", false, [](P& p) { p.addEllipse(4, 4, 16, 16); line(p, {{12, 11}, {12, 16.4f}}); line(p, {{12, 7.7f}, {12, 7.9f}}); }},
    {"download", false, [](P& p) {
        line(p, {{12, 4.5f}, {12, 15}}); line(p, {{7.6f, 10.8f}, {12, 15.2f}, {16.4f, 10.8f}}); line(p, {{5, 19.2f}, {19, 19.2f}}); }},
    {"bolt", true, [](P& p) { closed(p, {{13.4f, 3.6f}, {6.2f, 13.4f}, {11.4f, 13.4f}, {10.4f, 20.4f}, {17.8f, 10.4f}, {12.6f, 10.4f}}); }},
    {"pedal", false, [](P& p) {
        p.addRoundedRectangle(6.5f, 3.5f, 11, 17, 2.4f); p.addEllipse(9.9f, 12.8f, 4.2f, 4.2f);
        line(p, {{9.6f, 7.2f}, {9.7f, 7.2f}}); line(p, {{14.3f, 7.2f}, {14.4f, 7.2f}}); }},
    {"chat", false, [](P& p) {
        closed(p, {{5, 6.5f}, {19, 6.5f}, {19, 15.5f}, {11, 15.5f}, {7.4f, 19}, {7.4f, 15.5f}, {5, 15.5f}}); }},
    {"search", false, [](P& p) { p.addEllipse(5.5f, 5.5f, 10, 10); line(p, {{14.2f, 14.2f}, {18.8f, 18.8f}}); }},
    {"check", false, [](P& p) { line(p, {{5.5f, 12.5f}, {10, 17}, {18.5f, 7.5f}}); }},
    {"alert", false, [](P& p) {
        p.addTriangle(12, 4.5f, 20.5f, 19, 3.5f, 19); line(p, {{12, 10}, {12, 14}}); line(p, {{12, 16.4f}, {12, 16.6f}}); }},
    {"lock", false, [](P& p) {
        p.addRoundedRectangle(6, 11, 12, 8.5f, 2);
        p.startNewSubPath(8.6f, 11); p.lineTo(8.6f, 8.4f); p.cubicTo(8.6f, 3.9f, 15.4f, 3.9f, 15.4f, 8.4f); p.lineTo(15.4f, 11); }},
    {"midi", false, [](P& p) {
        p.addEllipse(3.6f, 3.6f, 16.8f, 16.8f);
        for (auto d : {juce::Point<float>{7, 11.4f}, {8.6f, 15.2f}, {12, 16.9f}, {15.4f, 15.2f}, {17, 11.4f}}) dot(p, d.x, d.y);
        line(p, {{10.6f, 3.9f}, {10.6f, 6.2f}, {13.4f, 6.2f}, {13.4f, 3.9f}}); }},
    {"power", false, [](P& p) { line(p, {{12, 4.5f}, {12, 11.5f}}); arc(p, 12, 12.8f, 6.6f, 32, 328); }},
};
// clang-format on

GlyphEntry const* find_glyph(juce::String const& name) {
    for (auto const& entry : glyph_table)
        if (name == entry.name) return &entry;
    return nullptr;
}

}  // namespace

juce::Path DesktopTheme::glyph(juce::String const& name) {
    juce::Path path;
    if (auto const* entry = find_glyph(name)) entry->build(path);
    return path;
}

void DesktopTheme::draw_glyph(juce::Graphics& g, juce::String const& name, juce::Rectangle<float> area,
                              float thickness) {
    auto const* entry = find_glyph(name);
    if (entry == nullptr) return;
    auto path = glyph(name);
    if (path.isEmpty()) return;
    auto const size = std::min(area.getWidth(), area.getHeight());
    path.applyTransform(juce::AffineTransform::scale(size / 24.0f)
                            .translated(area.getX() + area.getWidth() / 2 - size / 2,
                                        area.getY() + area.getHeight() / 2 - size / 2));
    if (entry->filled) {
        g.fillPath(path);
    } else {
        g.strokePath(path, juce::PathStrokeType(size * thickness / 24.0f * 1.15f, juce::PathStrokeType::curved,
                                                juce::PathStrokeType::rounded));
    }
}

}  // namespace orvex::plugin
