// Opens the editor in a real window with a board of six pedals drawn from artwork made in
// code and the built-in face of a model pedal, and writes PNGs of the board page, the detail page of one pedal (with and without
// its precision controls) and the model picker of the model pedal into the folder given on
// the command line. Exit status 0 when every picture was written and every page showed
// what it should.

#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include "app/editor/board/local_model_picker.hpp"
#include "app/editor/board/master_strip.hpp"
#include "app/editor/editor.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/library/model_pedal_artwork.hpp"
#include "app/model/presentation_descriptor.hpp"
#include "app/plugin/processor.hpp"
#include "pedalboard/model_renderers.hpp"

namespace {

using namespace orvex;
using namespace orvex::plugin;

// Puts one picture on the pedal: its place and size in the pedal's own layout units, and the URL
// under which face() files the matching image.
catalog::Element element(double x, double y, double w, double h, std::string url) {
    catalog::Element e;
    e.start_x = x;
    e.start_y = y;
    e.width = w;
    e.height = h;
    e.image_url = std::move(url);
    return e;
}

// The image starts fully transparent, so whatever the paint function leaves untouched, such as the
// corners around a rounded body, shows what lies behind it. The function runs before painted()
// returns, which is why callers may capture locals by reference.
juce::Image painted(int w, int h, std::function<void(juce::Graphics&, juce::Rectangle<float>)> paint) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    paint(g, image.getBounds().toFloat());
    return image;
}

// A pedal face: a coloured body with its name, knobs whose pointer shows their angle, an
// optional three-position switch, an LED and a footswitch.
std::shared_ptr<backend::PreparedArtwork const> face(std::string const& key, std::string const& name, juce::Colour colour,
                                                     std::vector<std::string> const& knobs, bool with_switch) {
    // Layout coordinates are for a body of 200 by 360 units. The body, LED and footswitch images
    // are painted at two pixels per unit, for example 400 by 720 for the body.
    auto art = std::make_shared<backend::PreparedArtwork>();
    auto& e = art->effect;
    e.name = name;
    // Elements and the images map both take their URLs from this lambda, so the two agree. Key
    // "pedal-drive" and part "led-on" give a URL that ends in "pedal-drive/led-on.png"; a
    // different key for each pedal keeps their images apart.
    auto const url = [&](char const* part) { return "https://art.example/" + key + "/" + part + ".png"; };
    e.pedal_image = element(0, 0, 200, 360, url("body"));
    e.led_on = element(92, 18, 16, 16, url("led-on"));
    e.led_off = element(92, 18, 16, 16, url("led-off"));
    e.stomper_up = element(55, 262, 90, 90, url("stomp-up"));
    e.stomper_down = element(55, 262, 90, 90, url("stomp-down"));
    art->images[url("body")] = painted(400, 720, [&](juce::Graphics& g, juce::Rectangle<float> r) {
        g.setGradientFill(juce::ColourGradient(colour.brighter(0.35f), 0, 0, colour.darker(0.5f), r.getWidth(), r.getHeight(), false));
        g.fillRoundedRectangle(r.reduced(4), 34);
        g.setColour(juce::Colours::white.withAlpha(0.18f));
        g.drawRoundedRectangle(r.reduced(6), 32, 3);
        g.setColour(juce::Colours::white.withAlpha(0.92f));
        g.setFont(juce::Font(46.0f, juce::Font::bold));
        // In layout units the name fills y 231 to 260, just below the switch, which ends at 226,
        // and just above the footswitch, which starts at 262. Moving any of the three means
        // checking the others.
        g.drawFittedText(name, juce::Rectangle<int>(20, 462, 360, 58), juce::Justification::centred, 1);
    });
    auto const dot = [](juce::Colour c) {
        return painted(32, 32, [c](juce::Graphics& g, juce::Rectangle<float> r) {
            g.setColour(c);
            g.fillEllipse(r.reduced(3));
        });
    };
    art->images[url("led-on")] = dot(juce::Colour(0xffff4040));
    art->images[url("led-off")] = dot(juce::Colour(0xff502020));
    // The pressed footswitch is drawn smaller: a disc of 128 pixels against 144 when released,
    // both centred in the same 180-pixel image, so that the two states differ in a picture.
    auto const stomp = [](bool down) {
        return painted(180, 180, [down](juce::Graphics& g, juce::Rectangle<float> r) {
            auto const c = r.reduced(down ? 26 : 18);
            g.setGradientFill(juce::ColourGradient(juce::Colour(0xffe8e8ec), c.getX(), c.getY(), juce::Colour(0xff6a6a72),
                                                   c.getRight(), c.getBottom(), false));
            g.fillEllipse(c);
            g.setColour(juce::Colour(0xff2a2a2e));
            g.fillEllipse(c.reduced(c.getWidth() * 0.22f));
        });
    };
    art->images[url("stomp-up")] = stomp(false);
    art->images[url("stomp-down")] = stomp(true);
    // The pointer runs from the centre (48, 48) straight up to (48, 14). A single image serves all
    // knobs of the pedal, because a juce::Image is a counted handle and copies share its pixels.
    auto const knob_image = painted(96, 96, [](juce::Graphics& g, juce::Rectangle<float> r) {
        auto const c = r.reduced(6);
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff55555c), c.getX(), c.getY(), juce::Colour(0xff141416),
                                               c.getRight(), c.getBottom(), false));
        g.fillEllipse(c);
        g.setColour(juce::Colours::white);
        g.drawLine(48, 48, 48, 14, 6);
    });
    // One or two knobs get large images in a single row; three or more get smaller ones, three to
    // a row.
    float const size = knobs.size() > 2 ? 52.0f : 64.0f;
    for (std::size_t i = 0; i < knobs.size(); ++i) {
        catalog::Knob k;
        // With no knobs the loop body never runs, so per_row is not zero when it is used as a
        // divisor below.
        int const per_row = knobs.size() > 2 ? 3 : static_cast<int>(knobs.size());
        int const row = static_cast<int>(i) / per_row, column = static_cast<int>(i) % per_row;
        // Each knob is centred in its column. Two knobs have columns of 100 units and start at x
        // 18 and 118; with three to a row the columns are about 66.7 units and the middle knob
        // starts at x 74.
        float const gap = 200.0f / static_cast<float>(per_row);
        // Rows are 76 units apart. Six knobs fill rows at y 50 and 126, and the second ends at
        // 178, above the switch at 200. A seventh would start at y 202 and run into the switch.
        k.image = element(gap * column + (gap - size) / 2, 50 + row * 76, size, size, url(("knob-" + std::to_string(i)).c_str()));
        // The position equals the index in the knobs list, so the order of labels given to face()
        // is also the order of the knob values in a node.
        k.position = static_cast<std::uint32_t>(i);
        k.label = knobs[i];
        k.maximum = 10;
        k.step = 0.1;
        k.default_value = 5;
        e.knobs.push_back(k);
        art->images[k.image.image_url] = knob_image;
    }
    if (with_switch) {
        catalog::Switch s;
        s.label = "Voice";
        // The order matters: index 0 is up, 1 is down and 2 is the middle, and the handle position
        // chosen below follows the same numbering.
        char const* names[] = {"switch-up", "switch-down", "switch-middle"};
        for (int p = 0; p < 3; ++p) {
            s.images[static_cast<std::size_t>(p)] = element(70, 200, 60, 26, url(names[p]));
            art->images[url(names[p])] = painted(120, 56, [p](juce::Graphics& g, juce::Rectangle<float> r) {
                g.setColour(juce::Colour(0xff1f1e22));
                g.fillRoundedRectangle(r, 18);
                // The handle is 40 pixels wide in a 120-pixel image: position 0 puts it at x 8,
                // position 1 at 72 and position 2 at 40, which is the centre.
                float const x = p == 0 ? 8.0f : p == 1 ? r.getWidth() - 48 : r.getWidth() / 2 - 20;
                g.setColour(juce::Colour(0xffdbd9e1));
                g.fillRoundedRectangle(x, 8, 40, r.getHeight() - 16, 10);
            });
        }
        e.switches.push_back(s);
    }
    return art;
}

// Repeats one character to the 64 digits of a SHA-256 in hex. A library entry meant for this node
// has to use the same character.
pedalboard::Node effect_node(std::string id, char hash) {
    pedalboard::Node n;
    n.id = std::move(id);
    n.effectSha256 = std::string(64, hash);
    return n;
}

// Two references made from the same character are equal in all fields, which is how a node on the
// board and a library entry come to name the same model.
appliance::AssetReference model_file(char hash) {
    return appliance::AssetReference{0, std::string(64, hash), "nam", 4096};
}

// Runs a queue of steps on the message thread, one per timer tick, so that the editor can handle
// its own messages and lay itself out between an action and the picture of its result.
class ScreenshotApp : public juce::JUCEApplication {
public:
    juce::String const getApplicationName() override { return "board-ui-screenshots"; }
    juce::String const getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(juce::String const& command_line) override {
        // The whole command line is taken as one path, so a folder with spaces works with or
        // without quotes around it.
        folder = juce::File(command_line.unquoted().trim());
        folder.createDirectory();
        // The process ID keeps runs at the same time apart. The library folder sits one level
        // below the run's own folder, and shutdown() removes that parent.
        root = std::filesystem::temp_directory_path() / ("board-ui-shots-" + std::to_string(::getpid())) / "Effects";
        // Must come before the Processor is made, because the AudioProcessor constructor picks up
        // the wrapper type set here.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        // An in-memory MIDI hub with the delay's Time knob on controller 20.
        hub = std::make_shared<midi::Hub>(juce::File(), false, juce::File());
        hub->change([](midi::Settings& s) {
            s.enabled = true;
            midi::Assignment a;
            a.controller = 20;
            // The same 64 characters as the effect hash of "pedal-delay" in build_board(), which
            // ties the assignment to that pedal.
            a.effect = std::string(64, 'd');
            a.label = "Time";
            s.assignments.push_back(a);
        });
        processor->listen_to_midi(hub);
        // A plain pointer, because setContentOwned() below hands the editor to the window, which
        // deletes it. The editor holds a reference to the processor, so the processor has to
        // outlive the window.
        auto* editor = new Editor(*processor, LocalEffectLibrary{root}, {}, nullptr, {}, {}, {}, std::nullopt);
        window = std::make_unique<juce::DocumentWindow>("Veltrix Native", juce::Colours::black, 0);
        window->setUsingNativeTitleBar(true);
        window->setContentOwned(editor, true);
        window->setContentComponentSize(1400, 900);
        window->setVisible(true);
        // Puts off the work until initialise() has returned and the message loop is running.
        juce::MessageManager::callAsync([this] { run(); });
    }

    // The order matters: the timer stops first so that no step meets a closed window, then the
    // window takes the editor with it, and then the processor goes. The temporary folder is
    // removed last, and a failure to remove it is ignored.
    void shutdown() override {
        ticker.stopTimer();
        window.reset();
        processor.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root.parent_path(), ignored);
    }

    void systemRequestedQuit() override { quit(); }

private:
    // Valid from initialise() until shutdown() resets the window; it has no null check of its own.
    Editor& editor() { return *dynamic_cast<Editor*>(window->getContentComponent()); }

    // A failed check is counted and the run goes on, so one run reports all that is wrong and
    // still writes the later pictures. The count decides the exit status.
    void expect(bool ok, char const* what) {
        if (ok) return;
        std::cerr << "not as expected: " << what << "\n";
        ++failures;
    }

    // Gives the editor the artwork, installs the board, hands over the library listing and then
    // sets the parameters. The parameters come after the install because they are looked up by the
    // slot each node has received.
    void build_board() {
        // One row feeds both a board node and a library entry. The hash character becomes the
        // node's effectSha256 and the entry's id, so the two always match.
        struct Pedal {
            char hash;
            char const* id;
            char const* name;
            juce::uint32 colour;
            std::vector<std::string> knobs;
            bool with_switch;
        };
        std::vector<Pedal> const pedals = {
            {'a', "pedal-compressor", "Squeeze", 0xff2f7d6d, {"Sustain", "Level"}, false},
            {'b', "pedal-drive", "Amber Drive", 0xffc7781f, {"Drive", "Tone", "Level"}, true},
            {'c', "pedal-fuzz", "Fuzz Engine", 0xff8e2b3f, {"Fuzz", "Volume"}, false},
            {'d', "pedal-delay", "Echo Tape", 0xff2d5d9a, {"Time", "Repeats", "Mix", "Wow", "Flutter", "Age"}, true},
            {'e', "pedal-reverb", "Hall Space", 0xff5c4a9c, {"Decay", "Tone", "Mix"}, false},
        };
        // Knob positions and switch positions of each pedal, so that the faces show them.
        std::vector<std::array<float, 10>> const knobs = {
            {0.7f, 0.4f, 0.5f}, {0.85f, 0.3f, 0.6f}, {0.5f, 0.95f}, {0.15f, 0.5f, 0.7f, 0.2f, 0.35f, 1.0f}, {0.6f, 0.25f, 0.4f}};
        std::vector<pedalboard::Node> nodes;
        std::vector<LibraryEffect> entries;
        for (std::size_t i = 0; i < pedals.size(); ++i) {
            auto const& p = pedals[i];
            nodes.push_back(effect_node(p.id, p.hash));
            // Row i of the values belongs to row i of the pedals. Values left out are zero: the
            // fuzz has 0.5 and 0.95, and its other eight positions are 0.
            nodes.back().knobs = knobs[i];
            // Only the drive (i is 1) has its switch away from 0; position 2 is the middle one in
            // the order face() uses.
            nodes.back().switches = {static_cast<std::uint8_t>(i == 1 ? 2 : 0), 0, 0, 0, 0};
            LibraryEffect entry;
            entry.id = std::string(64, p.hash);
            entry.name = p.name;
            // The artwork is filed under the identity of the library entry, and the node's ID
            // serves as the key for the image URLs.
            editor().set_board_artwork(library_identity(entry), face(p.id, p.name, juce::Colour(p.colour), p.knobs, p.with_switch));
            entries.push_back(entry);
        }
        // The amp model pedal, with two more installed models of the same renderer.
        std::string const renderer(appliance::model_renderers::nam_renderer_identity());
        pedalboard::Node amp;
        amp.id = "pedal-amp";
        amp.effectSha256 = renderer;
        amp.abi = "direct-v2";
        amp.runtimeProfile = "native-nam-required-v1";
        // The same reference as the first entry of the model loop below, '1' + 0, so the board's
        // amp is "Plexi Crunch" and the other two are alternatives for the picker.
        amp.assets = {model_file('1')};
        // Places the amp between the drive and the fuzz. From here on nodes and pedals no longer
        // share indices, so the parameter loop below reads everything from the node itself.
        nodes.insert(nodes.begin() + 2, amp);
        char const* models[] = {"Plexi Crunch", "Clean Studio Twin", "Modern High Gain"};
        for (int m = 0; m < 3; ++m) {
            LibraryEffect entry;
            // All three models carry the renderer's identity as their ID; the asset hash, made of
            // '1', '2' or '3', is what tells them apart.
            entry.id = renderer;
            entry.name = models[m];
            entry.asset = model_file(static_cast<char>('1' + m));
            if (m == 0) editor().set_board_artwork(library_identity(entry), prepare_model_artwork(entry, juce::File()));
            entries.push_back(entry);
        }
        expect(processor->set_pedalboard(pedalboard::Snapshot::create(nodes, 1, 256), false), "the board installs");
        // The board's files start a rescan of the (empty) library, which the listing set
        // next supersedes.
        editor().refresh_board();
        editor().set_library_effects(entries, true);
        // The parameters follow the board's values; the fuzz is bypassed.
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            // The slot is asked for by node ID rather than taken from the index in nodes. A node
            // without a slot has no parameters to set and is passed over.
            int const slot = editor().board_editing().slot(nodes[i].id);
            if (slot < 0) continue;
            auto const ids = Processor::node_parameter_ids(static_cast<unsigned>(slot));
            auto& tree = processor->parameter_state();
            // In the list of IDs, entries 0 to 9 are the knobs, 10 is the first switch and 16 is
            // the bypass. Node knob values already run from 0 to 1, as the parameters expect.
            for (int k = 0; k < 10; ++k) tree.getParameter(ids[k])->setValueNotifyingHost(nodes[i].knobs[static_cast<std::size_t>(k)]);
            // Scales the switch positions 0 to 2 onto the parameter's range of 0 to 1: the drive's
            // position 2 becomes 1.0.
            tree.getParameter(ids[10])->setValueNotifyingHost(nodes[i].switches[0] / 2.0f);
            tree.getParameter(ids[16])->setValueNotifyingHost(nodes[i].id == "pedal-fuzz" ? 1.0f : 0.0f);
        }
        editor().refresh_board();
        // Calls the editor's timer callback directly, so its periodic work is done with the new
        // parameter values before this step ends.
        editor().timerCallback();
        editor().show_page(0);
    }

    // Each step runs on a timer tick once its condition holds (at most 100 ticks of waiting;
    // then it runs anyway and its own checks report what is missing).
    void then(std::function<void()> action, std::function<bool()> when = {}) {
        // Without a condition the step runs on the next tick. Actions must not call then()
        // themselves, since adding to the vector can move the step that is being run.
        steps.push_back({std::move(action), std::move(when)});
    }

    // Searches afresh on each call, and gives null when no component has this ID or it is of
    // another type.
    PedalDetailPanel* detail_page() { return dynamic_cast<PedalDetailPanel*>(find(editor(), "pedal-detail-panel")); }

    // Fills the queue with the whole scenario and starts the timer; no action runs before the
    // first tick. The steps depend on the state the earlier ones leave, so their order is part of
    // the scenario.
    void run() {
        then([this] { build_board(); });
        then([this] {
            expect(editor().cards().size() == 6, "six pedal cards");
            snapshot("board-6-pedals-1400x900.png");
        }, [this] { return editor().cards().size() == 6; });
        // Opening a page and taking its picture are separate steps, so that the second can wait
        // until the page is bound.
        then([this] { editor().open_node("pedal-drive"); });
        then([this] {
            expect(editor().page() == 5 && detail_page()->bound(), "the drive opens its detail page");
            snapshot("pedal-detail-1400x900.png");
            // triggerClick() delivers the click later through the message queue, so the picture of
            // the precision controls waits in the next step for their viewport to become visible.
            if (auto* precision = dynamic_cast<juce::Button*>(find(editor(), "pedal-precision-controls"))) precision->triggerClick();
        }, [this] { return editor().page() == 5 && detail_page()->bound(); });
        then([this] { snapshot("pedal-detail-precision-1400x900.png"); },
             [this] { return detail_page()->precision_viewport().isVisible(); });
        then([this] {
            window->setContentComponentSize(990, 680);
            editor().open_node("pedal-delay");
        });
        then([this] {
            // Learning a controller for Repeats: the banner along the bottom, the CC badge on Time.
            auto* page = detail_page();
            expect(page->hub() != nullptr, "the detail page has the MIDI hub");
            // Knob index 1 is Repeats, the second label of the delay in build_board(). Without a
            // hub the failure is already counted and learning is skipped.
            if (page->hub() != nullptr) page->learn(page->midi_control(midi::Target::knob, 1), "Repeats");
        }, [this] { return detail_page()->title().getText() == "Echo Tape"; });
        then([this] {
            expect(hub->learning(detail_page()), "the page is learning");
            snapshot("pedal-detail-midi-learn-990x680.png");
            // A control change on the first MIDI channel: controller 21 with value 10. The number
            // differs from the 20 already assigned to Time, so the check in the next step can tell
            // the new assignment from the old one.
            hub->receive({0xB0, 21, 10});
            hub->drain();
        });
        then([this] {
            auto const* a = midi::assigned(hub->current(), std::string(64, 'd'), midi::Target::knob, 1);
            expect(a != nullptr && a->controller == 21, "Repeats learned controller 21");
            snapshot("pedal-detail-990x680.png");
        }, [this] { return detail_page()->learning_prompt().isEmpty(); });
        then([this] {
            // Back to the large window and the board page before the amp opens, so that the picker
            // is pictured at 1400 by 900.
            window->setContentComponentSize(1400, 900);
            editor().show_page(0);
            editor().open_node("pedal-amp");
        });
        then([this] {
            auto* choose = find(editor(), "choose-local-model");
            expect(choose != nullptr && choose->isVisible(), "the model pedal offers another model");
            // The button is only checked for being there; the picker is opened by a direct call to
            // the editor.
            editor().choose_local_model();
        }, [this] { return detail_page()->model_choice(); });
        then([this] {
            auto* overlay = editor().current_overlay();
            expect(overlay != nullptr && dynamic_cast<LocalModelPicker*>(overlay->content()) != nullptr,
                   "the model picker is open");
            snapshot("model-picker-1400x900.png");
        }, [this] { return editor().current_overlay() != nullptr; });
        then([this] {
            // The next step waits until the overlay is gone before it opens the audio drawer.
            editor().dismiss_overlay({});
            editor().show_page(0);
        });
        then([this] { editor().set_audio_drawer_open(true, nullptr); },
             [this] { return editor().current_overlay() == nullptr; });
        then([this] {
            // Levels as a loud passage leaves them: the output's right channel clipped.
            auto* strip = dynamic_cast<MasterIOStrip*>(find(editor(), "master-io-strip"));
            expect(strip != nullptr && strip->isShowing(), "the master strip shows in the audio drawer");
            // The missing strip has been counted as a failure above, so the step ends without a
            // picture.
            if (strip == nullptr) return;
            LevelMeterSnapshot s;
            s.input_peak = {0.5f, 0.35f};
            s.input_rms = {0.2f, 0.12f};
            s.output_peak = {0.8f, 1.0f};
            s.output_rms = {0.4f, 0.45f};
            s.output_clipped = {false, true};
            // Feeds twenty readings of the same levels, each 1/30 second apart, so the meters move
            // through about 0.67 seconds at once instead of waiting for it. The sequence number
            // rises from 1 to 20, which makes each reading a new one.
            for (int i = 0; i < 20; ++i) {
                s.sequence = static_cast<std::uint64_t>(i + 1);
                strip->apply_levels(s, 1.0 / 30.0);
            }
            snapshot("audio-drawer-1400x900.png");
        }, [this] {
            auto* strip = find(editor(), "master-io-strip");
            return strip != nullptr && strip->isShowing();
        });
        // A second board of faces without catalog artwork: a local ARM effect imported as a
        // file (the vector pedal the picker draws), an impulse response (the built-in model
        // face with its two knobs) and an effect whose only artwork is a square thumbnail.
        then([this] {
            // The drawer is closed and the window resized before the new board is built, so its
            // cards are laid out for the size that will be pictured.
            editor().set_audio_drawer_open(false, nullptr);
            window->setContentComponentSize(990, 680);
            build_faces_board();
        });
        then([this] {
            expect(editor().cards().size() == 3, "three pedal cards");
            for (auto const& card : editor().cards()) {
                auto const body = card->body_bounds();
                auto const foot = card->footswitch.getBounds().toFloat();
                // Tests the centre only: a footswitch may reach over the edge of the body and
                // still pass.
                expect(body.contains(foot.getCentre()), "each footswitch lies on its pedal body");
            }
            auto const image = snapshot("board-faces-990x680.png");
            auto const body_of = [this](char const* id) {
                // Converts the card's body to the editor's coordinates. The snapshot covers the
                // editor's whole bounds at scale 1, so these coordinates are also pixel positions
                // in the image. An unknown ID gives an empty rectangle.
                for (auto const& card : editor().cards())
                    if (card->node.id == id) return editor().getLocalArea(card.get(), card->body_bounds());
                return juce::Rectangle<float>();
            };
            // The local effect is a drawn pedal in its colour, not a plain grey slab.
            auto const local = body_of("pedal-local");
            // Samples the middle of the body, 55 percent of the way down. A grey has equal red and
            // blue, so a lead of more than 20 for blue rules out a grey slab.
            auto const face = image.getPixelAt(static_cast<int>(local.getCentreX()), static_cast<int>(local.getY() + 0.55f * local.getHeight()));
            expect(face.getBlue() > face.getRed() + 20, "the local effect shows the drawn pedal");
            // The square picture stays inside its pedal's body.
            auto const thumb = body_of("pedal-thumb");
            // Samples 4 pixels to the left of the body, 34 percent down. The thumbnail's green
            // falls from 179 at its top left to 75 at its bottom right, so picture showing on this
            // side would exceed the limit of 90.
            auto const beside = image.getPixelAt(static_cast<int>(thumb.getX()) - 4, static_cast<int>(thumb.getY() + 0.34f * thumb.getHeight()));
            expect(beside.getGreen() < 90, "the picture does not spill out of the pedal body");
        }, [this] { return editor().cards().size() == 3; });
        // Must be set before the timer starts, because the timer callback uses the owner without a
        // check.
        ticker.owner = this;
        ticker.startTimer(150);
    }

    // Replaces the first board with three pedals. The step after it waits for exactly three cards,
    // so the six old ones cannot end up in the picture.
    void build_faces_board() {
        std::vector<pedalboard::Node> nodes;
        std::vector<LibraryEffect> entries;
        // The local effect: a plain library entry with a descriptor's category and no artwork.
        nodes.push_back(effect_node("pedal-local", 'f'));
        LibraryEffect local;
        local.id = std::string(64, 'f');
        local.name = "Bedroom Boost";
        presentation::Descriptor descriptor;
        // The descriptor names the same hash as the entry it is attached to.
        descriptor.effect_sha256 = local.id;
        descriptor.name = "Bedroom Boost";
        descriptor.category = "Drive";
        local.descriptor = descriptor;
        entries.push_back(local);
        // The impulse response.
        pedalboard::Node cab;
        cab.id = "pedal-cab";
        cab.effectSha256 = std::string(appliance::model_renderers::first_ir_renderer_identity());
        cab.abi = "direct-v2";
        cab.assets = {appliance::AssetReference{0, std::string(64, '7'), "ir", 4096}};
        nodes.push_back(cab);
        LibraryEffect ir;
        // ID and asset are taken from the node, so the entry and the board refer to the same
        // impulse response.
        ir.id = cab.effectSha256;
        ir.name = "Greenback 4x12";
        ir.asset = cab.assets[0];
        editor().set_board_artwork(library_identity(ir), prepare_model_artwork(ir, juce::File()));
        entries.push_back(ir);
        // The effect with a square thumbnail for all its artwork.
        nodes.push_back(effect_node("pedal-thumb", '9'));
        LibraryEffect thumb;
        thumb.id = std::string(64, '9');
        thumb.name = "Square Chorus";
        auto art = std::make_shared<backend::PreparedArtwork>();
        art->effect.name = "Square Chorus";
        // No body, knob or LED picture is set, which leaves the thumbnail as the sole image. Its
        // URL is also the key in the images map, so both lines have to use the same string.
        art->effect.thumbnail_url = "https://art.example/thumb/square.png";
        art->images[art->effect.thumbnail_url] = painted(256, 256, [](juce::Graphics& g, juce::Rectangle<float> r) {
            g.setGradientFill(juce::ColourGradient(juce::Colour(0xff37b3a4), 0, 0, juce::Colour(0xff2a4b8d), r.getWidth(),
                                                   r.getHeight(), false));
            g.fillRoundedRectangle(r, 28);
            g.setColour(juce::Colours::white);
            g.fillEllipse(r.reduced(80));
        });
        editor().set_board_artwork(library_identity(thumb), art);
        entries.push_back(thumb);
        expect(processor->set_pedalboard(pedalboard::Snapshot::create(nodes, 1, 256), false), "the faces board installs");
        // The board's files start a rescan of the (empty) library, which the listing set
        // next supersedes.
        editor().refresh_board();
        editor().set_library_effects(entries, true);
        editor().refresh_board();
        editor().show_page(0);
    }

    // Searches depth first, starting with the component itself, and returns the first match or
    // null. Hidden components are found too, so callers that need a visible one check that
    // separately.
    static juce::Component* find(juce::Component& root, juce::String const& id) {
        if (root.getComponentID() == id) return &root;
        for (auto* child : root.getChildren())
            if (auto* found = find(*child, id)) return found;
        return nullptr;
    }

    void step() {
        if (next < steps.size()) {
            auto& current = steps[next];
            // The tick counter rises only while a condition is false: 99 failed ticks return here
            // and the hundredth falls through. At 150 ms a tick that is about 15 seconds for one
            // step.
            if (current.when && !current.when() && ++waited < 100) return;
            waited = 0;
            // Moves on before the action runs, so a tick that arrives while the action is still
            // busy would not start the same step again.
            ++next;
            current.action();
            return;
        }
        ticker.stopTimer();
        std::cout << "screenshots in " << folder.getFullPathName() << ", failures " << failures << std::endl;
        // Set before quit(), so that the process ends with the result of the checks.
        setApplicationReturnValue(failures == 0 ? 0 : 1);
        quit();
    }

    // Renders the editor without the window frame at one pixel per unit, so the picture has the
    // size set for the content. The image is returned even when writing failed, and the colour
    // checks can still use it.
    juce::Image snapshot(juce::String const& name) {
        auto const image = editor().createComponentSnapshot(editor().getLocalBounds(), true, 1.0f);
        auto const file = folder.getChildFile(name);
        if (!orvex::testing::write_png_file(image, file)) {
            std::cerr << "could not write " << file.getFullPathName() << "\n";
            ++failures;
        }
        return image;
    }

    // A separate timer object, so that the application class need not be a juce::Timer itself;
    // each tick advances the queue by at most one step.
    struct Ticker : juce::Timer {
        ScreenshotApp* owner = nullptr;
        void timerCallback() override { owner->step(); }
    };
    struct Step {
        std::function<void()> action;
        std::function<bool()> when;
    };
    std::vector<Step> steps;
    std::size_t next = 0;
    int waited = 0;
    int failures = 0;
    Ticker ticker;
    juce::File folder;
    std::filesystem::path root;
    std::shared_ptr<midi::Hub> hub;
    // Declared before the window, so that it is also destroyed after it if the members go without
    // shutdown().
    std::unique_ptr<Processor> processor;
    std::unique_ptr<juce::DocumentWindow> window;
};

}  // namespace

// Supplies the program's entry point, which creates the application object, calls initialise() and
// runs the message loop until quit().
START_JUCE_APPLICATION(ScreenshotApp)
