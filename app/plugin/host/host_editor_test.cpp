// The plug-in's editor as a DAW shows it: our host loads the built VST3 bundle and opens the
// plug-in's editor in a window under a virtual display that this program starts itself.
// "Open preset" shows the editor's own file picker (no native dialogs inside a
// DAW); a board path typed into it, by the keyboard, loads that board into the plug-in.
// "Open preset" is My Presets' "Import presets…" (the board page keeps its own button hidden).
// The plug-in's controls are found where the same editor, built here at the same size,
// puts them; the clicks and keys are the X server's (xdotool), the picture the screen's.
// The tests run inside a JUCE application, as a DAW's windows do.
// A knob that the host automates moves the knob drawn on the pedal's card.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/backend/artwork_cache.hpp"
#include "app/editor/editor.hpp"
#include "app/editor/hosted_file_picker.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/juce/testing/test_application.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/library/tests/library_test_support.hpp"
#include "app/model/artwork_address.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/host/plugin_host.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/tests/app_process.hpp"
#include "platform/private_files.hpp"

namespace orvex::plugin::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<app_test::VirtualDisplay> display;
fs::path place;  // HOME and the data folder of the plug-in (and of the editor built here)

// The virtual display and the folders, before JUCE starts (it opens the display then).
void prepare() {
    display.emplace();
    ::setenv("DISPLAY", display->name().c_str(), 1);
    place = appliance::detail::create_private_temp_directory();
    fs::create_directories(place / "home");
    ::setenv("HOME", (place / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (place / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (place / "home/.config").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    // No session bus: one started on demand for this display would end with it, and a
    // client of it in this process would then stop the process.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

void clean_up() {
    std::error_code ignored;
    fs::remove_all(place, ignored);
    display.reset();
}

using orvex::testing::pump_until;

bool xdotool(std::string const& args) {
    return std::system(("DISPLAY=" + display->name() + " xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// The screen as a picture (the plug-in's view is a window of its own inside the host's).
juce::Image screen(fs::path const& file) {
    std::system(("import -display " + display->name() + " -window root '" + file.string() + "' >/dev/null 2>&1").c_str());
    return juce::ImageFileFormat::loadFrom(juce::File(juce::String(file.string())));
}

// The part `area` of the screen as a picture in `file`.
void save_screen(fs::path const& file, juce::Rectangle<int> area) {
    auto const whole = screen(file);
    ASSERT_TRUE(whole.isValid());
    ASSERT_TRUE(orvex::testing::write_png_file(whole.getClippedImage(area), juce::File(juce::String(file.string()))));
}

// The share of pixels in `area` that differ between two pictures.
double changed(juce::Image const& a, juce::Image const& b, juce::Rectangle<int> area) {
    if (!a.isValid() || !b.isValid()) return 0.0;
    area = area.getIntersection(a.getBounds()).getIntersection(b.getBounds());
    int differ = 0, all = 0;
    for (int y = area.getY(); y < area.getBottom(); y += 4)
        for (int x = area.getX(); x < area.getRight(); x += 4, ++all)
            differ += a.getPixelAt(x, y) != b.getPixelAt(x, y);
    return all == 0 ? 0.0 : static_cast<double>(differ) / all;
}

// Whether `area` of the picture is one colour (nothing drawn there yet).
bool blank(juce::Image const& image, juce::Rectangle<int> area) {
    if (!image.isValid()) return true;
    area = area.getIntersection(image.getBounds());
    auto const first = image.getPixelAt(area.getX(), area.getY());
    for (int y = area.getY(); y < area.getBottom(); y += 4)
        for (int x = area.getX(); x < area.getRight(); x += 4)
            if (image.getPixelAt(x, y) != first) return false;
    return true;
}

juce::Component* find_id(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id) return &root;
    for (auto* child : root.getChildren())
        if (auto* found = find_id(*child, id)) return found;
    return nullptr;
}

// Where a visible control of `editor` sits, in the editor's coordinates.
std::optional<juce::Point<int>> centre_of(Editor& editor, juce::String const& id) {
    auto* c = find_id(editor, id);
    for (auto* p = c; p != nullptr && p != &editor; p = p->getParentComponent())
        if (!p->isVisible()) return std::nullopt;
    if (c == nullptr || c->getWidth() <= 0) return std::nullopt;
    return editor.getLocalArea(c, c->getLocalBounds()).getCentre();
}

std::string board_name_of(juce::AudioPluginInstance& plugin) {
    juce::MemoryBlock state;
    plugin.getStateInformation(state);
    auto const block = processor_state(state);
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
    Processor reader(ProcessingMode::Fixed);
    reader.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    try {
        return pedalboard::Preset::from_json(reader.pedalboard_preset_json()).name();
    } catch (std::exception const&) {
        return {};
    }
}

TEST(PluginEditorInHost, open_preset_shows_the_hosted_picker_and_a_typed_board_path_loads) {
    if (std::system("command -v xdotool >/dev/null 2>&1 && command -v import >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool or ImageMagick's import missing";
    Host host;
    juce::String error;
    ASSERT_TRUE(host.scan(ORVEX_HOST_VST3_FOLDER, error)) << error;
    auto plugin = host.instantiate(48000.0, 256, error);
    ASSERT_NE(plugin, nullptr) << error;

    // Two boards in My Presets (the picker lists them), and one outside, to be typed as a path.
    fs::create_directories(place / "boards");
    auto const typed = place / "boards" / "Typed Board.orvexboard.json";
    auto const presets = place / "data" / "Orvex Audio Desktop" / "Presets";
    fs::create_directories(presets);
    for (auto const* name : {"Clean Room", "Lead Stack"})
        LocalEffectLibrary::save_preset(juce::File(juce::String((presets / (std::string(name) + ".orvexboard.json")).string())),
                                        pedalboard::Preset::create(pedalboard::Snapshot::create({}, 1, 256), pedalboard::Preset::Slots{}, name, 0.0f, 0.0f));
    {
        std::vector<pedalboard::Node> nodes(2);
        pedalboard::Preset::Slots slots{};
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].id = "typed-" + std::to_string(i);
            nodes[i].effectSha256 = std::string(64, static_cast<char>('a' + i));
            slots[i] = nodes[i].id;
        }
        LocalEffectLibrary::save_preset(
            juce::File(juce::String(typed.string())),
            pedalboard::Preset::create(pedalboard::Snapshot::create(std::move(nodes), 1, 256), slots, "Typed Board", 0.0f, 0.0f));
    }

    {
        EditorWindow window(*plugin);
        ASSERT_NE(window.editor(), nullptr);
        ASSERT_TRUE(pump_until([&] { return window.editor()->isShowing() && window.editor()->getWidth() > 0; }, 30s));
        auto const origin = window.editor()->getScreenPosition();
        auto const size = window.editor()->getLocalBounds();
        auto const area = size + origin;
        // The screen no longer changes (a page has faded in, a refresh has answered). A text
        // field's blinking caret changes a few pixels for as long as the field has the focus:
        // the still threshold lies below any page's change and above a caret's.
        constexpr double still = 0.0005;
        auto const settled = [&] {
            auto last = screen(place / "settle.png");
            return pump_until(
                [&] {
                    pump_until([] { return false; }, 300ms);
                    auto now = screen(place / "settle.png");
                    bool const same = changed(last, now, area) < still;
                    last = now;
                    return same;
                },
                30s);
        };

        // The plug-in has drawn its board page.
        ASSERT_TRUE(pump_until([&] { return !blank(screen(place / "first.png"), area); }, 30s));
        ASSERT_TRUE(settled());

        // The same editor here, at the plug-in's size, says where its controls are.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
        Processor twin_processor(ProcessingMode::Fixed);
        Editor twin(twin_processor, LocalEffectLibrary{LocalEffectLibrary::default_root()}, {}, nullptr, {},
                    Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        twin.setSize(size.getWidth(), size.getHeight());
        auto const presets_tab = centre_of(twin, "show-my-presets");
        twin.show_page(EditorPage::my_presets);
        auto const actions = centre_of(twin, "preset-library-actions");
        twin.presets().set_library_actions_visible(true);
        twin.presets().resized();
        auto const import_presets = centre_of(twin, "preset-open-file");
        ASSERT_TRUE(presets_tab && actions && import_presets) << "My Presets' controls at " << size.toString();
        twin.choose_file(Editor::FilePurpose::open_preset);
        auto const path_field = centre_of(twin, "embedded-file-path");
        ASSERT_TRUE(path_field.has_value());
        auto const at = [&](juce::Point<int> p) {
            auto const s = origin + p;
            return std::to_string(s.x) + " " + std::to_string(s.y);
        };
        // My Presets, its "…" actions, then "Import presets…": the picker comes over the page.
        ASSERT_TRUE(xdotool("mousemove " + at(*presets_tab) + " click 1"));
        ASSERT_TRUE(settled());
        ASSERT_TRUE(xdotool("mousemove " + at(*actions) + " click 1"));
        ASSERT_TRUE(settled());
        auto const before = screen(place / "before.png");
        ASSERT_TRUE(xdotool("mousemove " + at(*import_presets) + " click 1"));
        ASSERT_TRUE(pump_until([&] { return changed(before, screen(place / "after.png"), area) > 0.3; }, 30s))
            << "the picker did not come up";
        ASSERT_TRUE(settled());  // its first folder read

        // The path typed into its field, as the user types it.
        ASSERT_TRUE(xdotool("mousemove " + at(*path_field) + " click 1"));
        ASSERT_TRUE(xdotool("key ctrl+a"));
        ASSERT_TRUE(xdotool("type --delay 15 '" + typed.string() + "'"));
        ASSERT_TRUE(settled());
        save_screen(fs::path(ORVEX_HOST_EDITOR_SHOTS) / "hosted-picker-in-plugin.png", area);
        ASSERT_TRUE(xdotool("key Return"));
        EXPECT_TRUE(pump_until([&] { return board_name_of(*plugin) == "Typed Board"; }, 30s)) << board_name_of(*plugin);
        EXPECT_TRUE(settled());
        save_screen(fs::path(ORVEX_HOST_EDITOR_SHOTS) / "plugin-board-after-typed-path.png", area);
    }
    plugin.reset();
}

// The host automates the pedal's first knob through the plug-in's parameter: the plug-in's
// editor moves the knob drawn on the pedal's card (the pedal's face from the artwork cache,
// its knob drawn by the card at the knob's value).
TEST(PluginEditorInHost, a_knob_the_host_automates_moves_the_knob_on_the_pedals_card) {
    if (std::system("command -v xdotool >/dev/null 2>&1 && command -v import >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool or ImageMagick's import missing";
    // An effect in the shared library, bound to a catalog record whose face is in the cache.
    LocalEffectLibrary const library{LocalEffectLibrary::default_root()};
    fs::create_directories(place / "incoming");
    auto const so = place / "incoming" / "Knob Face.so";
    library_test::write_file(so, library_test::arm_shared_object());
    auto const imported = library.import_effect(juce::File(juce::String(so.string())));
    std::string const host_url = "https://" + catalog::public_artwork_hosts()[0] + "/orvex-audio-pedal-images/";
    catalog::Binding binding;
    binding.effect_sha256 = imported.id;
    binding.effect.id = 4242;
    binding.effect.guid = "4b1f0e2d-0000-4000-8000-000000004242";
    binding.effect.version = "1.0.0";
    binding.effect.name = "Knob Face";
    binding.effect.category = "Overdrive";
    binding.effect.pedal_image = catalog::Element{0, 0, 120, 200, host_url + "knob-face.png"};
    catalog::Knob knob;
    knob.image = catalog::Element{20, 30, 80, 80, ""};  // no knob picture: the card draws the knob
    knob.position = 0;
    knob.label = "Drive";
    knob.default_value = 0.5;
    knob.step = 0.01;
    binding.effect.knobs.push_back(knob);
    binding.owned_download = false;
    library.bind_catalog(binding);
    {
        juce::Image face(juce::Image::ARGB, 120, 200, true);
        juce::Graphics(face).fillAll(juce::Colour(0xff3a5a40));
        juce::MemoryOutputStream png;
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(face, png));
        std::vector<std::uint8_t> const bytes(static_cast<std::uint8_t const*>(png.getData()),
                                              static_cast<std::uint8_t const*>(png.getData()) + png.getDataSize());
        backend::ArtworkCache const cache(juce::File(juce::String(library.root.parent_path().string())).getChildFile("Catalog/Artwork"));
        auto const prepared = cache.prepare(binding.effect, true, [&](backend::Request const&) { return bytes; }, nullptr,
                                            32u << 20);
        ASSERT_NE(prepared, nullptr);
        ASSERT_EQ(prepared->missing_assets, 0u);
    }
    pedalboard::Node node;
    node.id = "drive";
    node.effectSha256 = imported.id;
    pedalboard::Preset::Slots slots{};
    slots[0] = node.id;
    auto const preset = pedalboard::Preset::create(pedalboard::Snapshot::create({node}, 1, 256), slots, "Knob Board", 0.0f, 0.0f);

    Host host;
    juce::String error;
    ASSERT_TRUE(host.scan(ORVEX_HOST_VST3_FOLDER, error)) << error;
    auto plugin = host.instantiate(48000.0, 256, error);
    ASSERT_NE(plugin, nullptr) << error;
    auto const state = board_state(preset.to_json());
    plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    ASSERT_EQ(board_name_of(*plugin), "Knob Board");
    juce::AudioProcessorParameter* drive = nullptr;
    for (auto* parameter : plugin->getParameters())
        if (parameter->getName(100) == "Knob 1") drive = parameter;
    ASSERT_NE(drive, nullptr);

    {
        EditorWindow window(*plugin);
        ASSERT_NE(window.editor(), nullptr);
        ASSERT_TRUE(pump_until([&] { return window.editor()->isShowing() && window.editor()->getWidth() > 0; }, 30s));
        auto const origin = window.editor()->getScreenPosition();
        auto const size = window.editor()->getLocalBounds();

        // The same editor here, over the same board and library, says where the card is.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
        Processor twin_processor(ProcessingMode::Fixed);
        ASSERT_TRUE(twin_processor.set_pedalboard(pedalboard::Snapshot::create({node}, 1, 256), false));
        Editor twin(twin_processor, LocalEffectLibrary{LocalEffectLibrary::default_root()}, {}, nullptr, {},
                    Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        twin.setSize(size.getWidth(), size.getHeight());
        ASSERT_TRUE(pump_until(
            [&] {
                twin.timerCallback();
                return twin.cards().size() == 1 && twin.cards()[0]->artwork != nullptr;
            },
            30s));
        twin.resized();
        auto const& card = *twin.cards()[0];
        auto const card_area = twin.getLocalArea(&card, card.body_bounds().toNearestInt()) + origin;

        // The card drawn with its face, and still.
        auto const still = [&] {
            auto last = screen(place / "knob-settle.png");
            return pump_until(
                [&] {
                    pump_until([] { return false; }, 400ms);
                    auto now = screen(place / "knob-settle.png");
                    bool const same = changed(last, now, card_area) == 0.0;
                    last = now;
                    return same;
                },
                30s);
        };
        ASSERT_TRUE(pump_until([&] { return !blank(screen(place / "knob-first.png"), card_area); }, 30s));
        ASSERT_TRUE(still());
        save_screen(fs::path(ORVEX_HOST_EDITOR_SHOTS) / "plugin-card-knob-before.png", card_area);
        auto const before = screen(place / "knob-before.png");

        drive->beginChangeGesture();
        drive->setValueNotifyingHost(1.0f);
        drive->endChangeGesture();
        EXPECT_TRUE(pump_until([&] { return changed(before, screen(place / "knob-after.png"), card_area) > 0.0; }, 30s))
            << "the card's knob did not move";
        ASSERT_TRUE(still());
        save_screen(fs::path(ORVEX_HOST_EDITOR_SHOTS) / "plugin-card-knob-after.png", card_area);
    }
    plugin.reset();
}

}  // namespace
}  // namespace orvex::plugin::host

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    orvex::plugin::host::prepare();
    int const status = orvex::testing::run_in_application(argc, argv, "orvex-plugin-editor-host-tests",
                                                          [] { return RUN_ALL_TESTS(); });
    orvex::plugin::host::clean_up();  // after JUCE has closed the display
    return status;
}
