#pragma once
// The editor's page numbers, passed as plain ints to Editor::show_page.

namespace orvex::plugin::EditorPage {
inline constexpr int board = 0;
inline constexpr int local_effects = 1;
inline constexpr int my_presets = 2;
inline constexpr int readiness = 3;
inline constexpr int add_effect = 4;
inline constexpr int pedal_detail = 5;
inline constexpr int account = 6;
inline constexpr int settings = 7;
inline constexpr int my_effects = 8;
inline constexpr int categories = 9;
inline constexpr int fx_builder = 10;
inline constexpr int raw_controls = 11;
inline constexpr int cloud_presets = 12;
inline constexpr int my_models = 13;
inline constexpr int welcome = 14;
inline constexpr int notices = 17;
inline constexpr int companion = 18;
inline constexpr int preset_builder = 19;
inline constexpr int tone3000 = 20;
inline constexpr int midi = 23;
inline constexpr int whats_new = 24;
inline constexpr int count = 25;
}  // namespace orvex::plugin::EditorPage
