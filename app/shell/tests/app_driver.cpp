// The standalone application, driven line by line from standard input, for the end-to-end
// tests: the same application object, window, content, editor and audio device as the
// program; the driver only stands in for the user's hands (start audio, edit, look, quit).
// Each command is answered with one line on standard output:
//
//   start-audio            the start action                          -> "ok"
//   status                 "status audio=0|1 restored=0|1 saving=0|1 connected=0|1
//                           in=<peak> out=<peak> muted=0|1 engine=<text>"
//                           (muted: the tuner mutes the output)
//   strip                  "strip <status strip text>"
//   which-page             "page <editor page>"
//   notice                 "notice <the stage notice over the board>"
//   notice-action          "notice-action <what a click on that showing notice does>" (empty when none)
//   board                  "board <preset JSON>" (one line)
//   saved                  "saved 1" when the board equals the last saved one, else "saved 0"
//   import <file>          loads a board file as the user's edit     -> "ok" | "refused"
//   rename <name>          renames the board                         -> "ok" | "refused"
//   drawer                 opens the audio drawer                    -> "ok"
//   page <n>               shows editor page n                       -> "ok"
//   size                   "size <content w> <content h> <editor w> <editor h>"
//   resize <w> <h>         resizes the window's content as the user's drag does -> "ok"
//   shot <file.png>        a picture of the window's content         -> "ok" | "failed"
//   shot-board <file.png>  a picture of the editor's board area      -> "ok" | "failed"
//   faces                  "faces <pedal cards> <cards drawing their face>"
//   open <node id>         a click on that pedal card                -> "page <editor page>"
//   card-at <node id>      "at <x> <y>": the middle of that card's body on the screen
//   button-at <text>       "at <x> <y>": the middle of the showing button with that text on the screen
//   ringed                 "ringed <ids of the cards drawn with a ring, in board order>"
//   status-line            "status-line <the editor's status line>"
//   click <component id>   clicks the showing component with that id -> "ok" | "missing"
//   add-effect <name>      adds a library effect named so, as the picker's choice does -> "ok" | "refused"
//   ask <title>            asks a yes/no question through the editor  -> "ok"; its answer later
//                          arrives as its own line "answer <code>"
//   pedals                 "pedals <count of pedals on the board>"
//   glows                  "glows <glow of each insert point, 0 to 1, in board order>"
//   preset                 "preset <file name of the board's saved preset>" (empty when none)
//   type <id> <text>       types into the showing text field with that id -> "ok" | "missing"
//   select-row <id> <row> [<row>...]  selects the rows of the showing list with that id (the
//                          first alone, the others added as a Ctrl-click does) -> "ok" | "missing"
//   signed-in              "signed-in 1" while the account page shows an account signed in, else "signed-in 0"
//   rows <id>              "rows <count of that list's rows>"
//   text <id>              "text <that label's or button's text>"
//   drop <file>            drops the file onto the editor            -> "ok" | "refused"
//   animating              "animating 1" while a page still fades in, else "animating 0"
//   chooser                "chooser 1" while the editor's native file dialog is open, else "chooser 0"
//   focus-file-name        puts the keyboard focus into that dialog's file name field -> "ok" | "missing"
//   focus <id>             puts the keyboard focus into the showing component with that id, as a
//                          click into it does (keys then come from the display) -> "ok" | "missing"
//   focused                "focused <id of the component with the keyboard focus>" (empty when none)
//   length <id>            "length <number of characters in the showing text field with that id>"
//                          (the text itself is not copied: the field may hold a secret) | "missing"
//   quit                   the close button's path                   -> "quitting" | "refused <strip>"
//   cloud <base> <ca file> points the cloud client at a test server   -> "ok"
//   type <id> <text>       replaces the text of the showing editor with that id, as typing does -> "ok" | "missing"
//   text <id>              "text <the text of the showing label or editor with that id>"
//   row-text <id> <row>    "row-text <that row's name>" of the showing list or effect grid with that id
//   midi <s> <d1> <d2>     a message from a MIDI input, three numbers, handled at once -> "ok"
//   enabled <id>           "enabled 1|0" for the showing component with that id    | "missing"
// (select-row and rows take the effect tile grids too.)
//
// ORVEX_DRIVER_MIDI_INPUTS="name|identifier;..." gives the application's MIDI hub scripted
// inputs in place of the system's (this machine has no MIDI device); each opens.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/settings.hpp"
#include "app/editor/editor.hpp"
#include "app/editor/pickers/effect_tile_grid.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/plugin/midi_hub.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/desktop_content.hpp"
#include "app/shell/standalone_app.hpp"

namespace {

using namespace orvex::plugin;

juce::Component* showing_with_id(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id && root.isShowing()) return &root;
    for (auto* child : root.getChildren())
        if (auto* found = showing_with_id(*child, id)) return found;
    return nullptr;
}

void reply(std::string const& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string one_line(juce::String text) {
    return text.replace("\n", " ").replace("\r", " ").toStdString();
}

class DriverApp : public DesktopApplication {
public:
    void initialise(juce::String const& command_line) override {
        // A test cloud: the address of the loopback stand-in and its CA, before the account
        // exists; from the environment, or (for a driver that a plug-in's launcher started
        // with a clean environment) from ~/.orvex-driver-cloud: the address, then the CA file.
        std::string base = std::getenv("ORVEX_DRIVER_CLOUD") ? std::getenv("ORVEX_DRIVER_CLOUD") : "";
        std::string ca = std::getenv("ORVEX_DRIVER_CLOUD_CA") ? std::getenv("ORVEX_DRIVER_CLOUD_CA") : "";
        if (base.empty()) {
            if (char const* home = std::getenv("HOME")) {
                std::ifstream saved(std::string(home) + "/.orvex-driver-cloud");
                std::getline(saved, base);
                std::getline(saved, ca);
            }
        }
        if (!base.empty()) {
            auto settings = orvex::plugin::backend::default_cloud_settings();
            settings.api_base = base;
            settings.store_base = base + "/";
            settings.trusted_ca_file = ca;
            orvex::plugin::backend::configure_cloud(std::move(settings));
        }
        if (char const* inputs = std::getenv("ORVEX_DRIVER_MIDI_INPUTS")) {
            juce::Array<juce::MidiDeviceInfo> scripted;
            for (auto const& entry : juce::StringArray::fromTokens(juce::String::fromUTF8(inputs), ";", ""))
                if (entry.contains("|"))
                    scripted.add({entry.upToFirstOccurrenceOf("|", false, false),
                                  entry.fromFirstOccurrenceOf("|", false, false)});
            midi::DeviceSource source;
            source.available = [scripted] { return scripted; };
            source.open = [](juce::MidiDeviceInfo const&, juce::MidiInputCallback*) {
                midi::DeviceSource::Opened opened;
                opened.opened = true;
                return opened;
            };
            scripted_midi = midi::Hub::shared_with(std::move(source));
        }
        DesktopApplication::initialise(command_line);
        reader = std::thread([] {
            std::string line;
            while (std::getline(std::cin, line)) {
                juce::MessageManager::callAsync([line] {
                    if (auto* app = dynamic_cast<DriverApp*>(DesktopApplication::running())) app->run(line);
                });
            }
        });
        reader.detach();
        // The virtual display's pointer starts in the middle of the window; park it in a corner
        // so that no tooltip covers the pictures.
        juce::Desktop::setMousePosition({0, 0});
        reply("ready");
    }

    void anotherInstanceStarted(juce::String const& command_line) override {
        reply(command_line.isEmpty() ? std::string("another") : "another " + command_line.toStdString());
        DesktopApplication::anotherInstanceStarted(command_line);
    }

private:
    void run(std::string const& line) {
        auto* window = main_window();
        if (window == nullptr) return reply("no-window");
        auto& content = window->content();
        auto& editor = content.main_editor();
        auto& processor = content.audio_processor();
        auto const space = line.find(' ');
        std::string const command = line.substr(0, space);
        std::string const argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (command == "start-audio") {
            content.start_audio();
            reply("ok");
        } else if (command == "status") {
            auto const levels = processor.level_meters();
            char peaks[64];
            std::snprintf(peaks, sizeof(peaks), "in=%.4f out=%.4f", std::max(levels.input_peak[0], levels.input_peak[1]),
                          std::max(levels.output_peak[0], levels.output_peak[1]));
            reply(std::string("status audio=") + (content.audio_is_running() ? "1" : "0") +
                  " restored=" + (content.recovery_done() ? "1" : "0") + " saving=" + (content.autosaving() ? "1" : "0") +
                  " connected=" + (processor.engine_connected() ? "1" : "0") + " " + peaks +
                  " muted=" + (processor.tuner_mutes_output() ? "1" : "0") +
                  " engine=" + one_line(processor.engine_status()));
        } else if (command == "strip") {
            reply("strip " + one_line(content.strip_text()));
        } else if (command == "notice") {
            reply("notice " + one_line(editor.stage_notice_text()));
        } else if (command == "notice-action") {
            auto& notice = editor.stage_notice_button();
            auto const action = notice.getDescription().fromFirstOccurrenceOf("Click to: ", false, false);
            reply("notice-action " + (notice.isShowing() ? one_line(action) : std::string()));
        } else if (command == "which-page") {
            reply("page " + std::to_string(editor.page()));
        } else if (command == "board") {
            reply("board " + processor.pedalboard_preset_json());
        } else if (command == "saved") {
            bool const saved = !content.autosaving() && processor.pedalboard_preset_json() == content.saved_board_json();
            reply(saved ? "saved 1" : "saved 0");
        } else if (command == "import" || command == "rename") {
            bool ok = false;
            try {
                if (command == "import") {
                    auto const text = juce::File(juce::String::fromUTF8(argument.c_str())).loadFileAsString();
                    ok = processor.import_pedalboard_preset(text.toStdString(), true);
                } else {
                    ok = processor.rename_pedalboard(argument);
                }
            } catch (...) {
                ok = false;
            }
            editor.refresh_board();
            reply(ok ? "ok" : "refused");
        } else if (command == "drawer") {
            editor.set_audio_drawer_open(true, nullptr);
            reply("ok");
        } else if (command == "page") {
            editor.show_page(std::atoi(argument.c_str()));
            reply("ok");
        } else if (command == "resize") {
            int w = 0, h = 0;
            std::sscanf(argument.c_str(), "%d %d", &w, &h);
            window->setContentComponentSize(w, h);
            reply("ok");
        } else if (command == "size") {
            reply("size " + std::to_string(content.getWidth()) + " " + std::to_string(content.getHeight()) + " " +
                  std::to_string(editor.getWidth()) + " " + std::to_string(editor.getHeight()));
        } else if (command == "shot") {
            auto const image = content.createComponentSnapshot(content.getLocalBounds(), true, 1.0f);
            juce::File const file(juce::String::fromUTF8(argument.c_str()));
            bool const ok = orvex::testing::write_png_file(image, file);
            reply(ok ? "ok" : "failed");
        } else if (command == "shot-board") {
            auto const area = editor.board_area();
            auto const image = editor.createComponentSnapshot(area.isEmpty() ? editor.getLocalBounds() : area, true, 1.0f);
            bool const ok = orvex::testing::write_png_file(image, juce::File(juce::String::fromUTF8(argument.c_str())));
            reply(ok ? "ok" : "failed");
        } else if (command == "faces") {
            int with_face = 0;
            for (auto const& card : editor.cards())
                if (card->artwork != nullptr) ++with_face;
            reply("faces " + std::to_string(editor.cards().size()) + " " + std::to_string(with_face));
        } else if (command == "open") {
            for (auto const& card : editor.cards())
                if (card->node.id == argument) card->triggerClick();
            // The click is delivered as a message: answer after it.
            juce::MessageManager::callAsync([shown = juce::Component::SafePointer<Editor>(&editor)] {
                reply(shown != nullptr ? "page " + std::to_string(shown->page()) : std::string("no-window"));
            });
        } else if (command == "card-at") {
            juce::Point<int> at;
            for (auto const& card : editor.cards())
                if (card->node.id == argument)
                    at = card->localPointToGlobal(card->body_bounds().getCentre()).roundToInt();
            reply("at " + std::to_string(at.x) + " " + std::to_string(at.y));
        } else if (command == "button-at") {
            // "at <x> <y>": the middle of the showing button with that text on the screen (any
            // window of the application, its dialogs too), or "missing".
            std::function<juce::Button*(juce::Component&)> find = [&](juce::Component& c) -> juce::Button* {
                if (auto* b = dynamic_cast<juce::Button*>(&c); b != nullptr && b->isShowing() &&
                                                               b->getButtonText() == juce::String::fromUTF8(argument.c_str()))
                    return b;
                for (auto* child : c.getChildren())
                    if (auto* found = find(*child)) return found;
                return nullptr;
            };
            juce::Button* button = nullptr;
            for (int i = 0; button == nullptr && i < juce::Desktop::getInstance().getNumComponents(); ++i)
                button = find(*juce::Desktop::getInstance().getComponent(i));
            if (button == nullptr) return reply("missing");
            auto const at = button->getScreenBounds().getCentre();
            reply("at " + std::to_string(at.x) + " " + std::to_string(at.y));
        } else if (command == "ringed") {
            std::string ids;
            for (auto const& card : editor.cards())
                if (card->selected || card->drag_over) ids += (ids.empty() ? "" : " ") + card->node.id;
            reply("ringed " + ids);
        } else if (command == "status-line") {
            reply("status-line " + one_line(editor.notice()));
        } else if (command == "cloud") {
            auto const gap = argument.find(' ');
            auto settings = backend::default_cloud_settings();
            settings.api_base = argument.substr(0, gap);
            settings.store_base = settings.api_base + "/";
            settings.trusted_ca_file = gap == std::string::npos ? std::string() : argument.substr(gap + 1);
            backend::configure_cloud(std::move(settings));
            reply("ok");
        } else if (command == "click") {
            auto* target = showing_with_id(content, juce::String::fromUTF8(argument.c_str()));
            auto* clickable = dynamic_cast<juce::Button*>(target);
            if (clickable == nullptr) return reply("missing");
            // A user cannot click a button that is off (JUCE would drop the click unsaid).
            if (!clickable->isEnabled()) return reply("disabled");
            clickable->triggerClick();
            reply("ok");
        } else if (command == "add-effect") {
            // The picker's choice: an effect entry named like the argument, its hash derived from it.
            LibraryEffect effect;
            effect.id = juce::SHA256(argument.data(), argument.size()).toHexString().toStdString();
            effect.name = juce::String::fromUTF8(argument.c_str());
            reply(editor.add_effect_and_show_board(effect, false) ? "ok" : "refused");
        } else if (command == "ask") {
            editor.present(juce::MessageBoxOptions()
                               .withTitle(juce::String::fromUTF8(argument.c_str()))
                               .withMessage("Answer to go on.")
                               .withButton("Continue")
                               .withButton("Cancel"),
                           [](int code) { reply("answer " + std::to_string(code)); });
            reply("ok");
        } else if (command == "glows") {
            // The glow of each insert point of the chain, in board order.
            std::string glows;
            for (std::size_t i = 0; auto* point = dynamic_cast<InsertPoint*>(editor.insert_point(i)); ++i) {
                char value[16];
                std::snprintf(value, sizeof(value), " %.3f", point->glow());
                glows += value;
            }
            reply("glows" + glows);
        } else if (command == "pedals") {
            auto const selection = processor.pedalboard_selection();
            reply("pedals " + std::to_string(selection.snapshot ? selection.snapshot->nodes().size() : 0));
        } else if (command == "preset") {
            reply("preset " + editor.current_preset().getFileName().toStdString());
        } else if (command == "enabled") {
            auto* target = showing_with_id(content, juce::String::fromUTF8(argument.c_str()));
            if (target == nullptr) return reply("missing");
            reply(target->isEnabled() ? "enabled 1" : "enabled 0");
        } else if (command == "midi") {
            int status = 0, d1 = 0, d2 = 0;
            std::sscanf(argument.c_str(), "%d %d %d", &status, &d1, &d2);
            auto const hub = midi::Hub::shared();
            hub->receive({static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(d1), static_cast<std::uint8_t>(d2)});
            hub->drain();  // handled now, as the hub's next tick would
            reply("ok");
        } else if (command == "type" || command == "select-row" || command == "rows" || command == "text" ||
                   command == "row-text") {
            // My Presets by hand: "type <id> <text>" types into a text field, "select-row <id>
            // <row>" selects a list row, "rows <id>" answers "rows <n>", "text <id>" answers
            // "text <the label's, button's or field's text>".
            auto const gap = argument.find(' ');
            auto const id = juce::String::fromUTF8(argument.substr(0, gap).c_str());
            auto const rest = gap == std::string::npos ? std::string() : argument.substr(gap + 1);
            auto* target = showing_with_id(content, id);
            if (target == nullptr) return reply("missing");
            if (command == "type") {
                auto* field = dynamic_cast<juce::TextEditor*>(target);
                if (field == nullptr) return reply("missing");
                field->setText(juce::String::fromUTF8(rest.c_str()), true);
                reply("ok");
            } else if (auto* list = dynamic_cast<juce::ListBox*>(target)) {
                if (command == "rows") return reply("rows " + std::to_string(list->getModel()->getNumRows()));
                if (command == "row-text")
                    return reply("row-text " + one_line(list->getModel()->getNameForRow(std::atoi(rest.c_str()))));
                juce::StringArray rows;
                rows.addTokens(juce::String::fromUTF8(rest.c_str()), " ", "");
                rows.removeEmptyStrings();
                for (int i = 0; i < rows.size(); ++i) list->selectRow(rows[i].getIntValue(), false, i == 0);
                reply("ok");
            } else if (auto* grid = dynamic_cast<EffectTileGrid*>(target)) {
                if (command == "rows") return reply("rows " + std::to_string(grid->row_count));
                if (command == "row-text")
                    return reply("row-text " + (grid->model != nullptr
                                                    ? one_line(grid->model->getNameForRow(std::atoi(rest.c_str())))
                                                    : std::string()));
                if (command == "text") return reply("missing");
                grid->selectRow(std::atoi(rest.c_str()));
                reply("ok");
            } else if (auto* label = dynamic_cast<juce::Label*>(target)) {
                reply("text " + one_line(label->getText()));
            } else if (auto* button = dynamic_cast<juce::Button*>(target)) {
                reply("text " + one_line(button->getButtonText()));
            } else if (auto* field = dynamic_cast<juce::TextEditor*>(target)) {
                reply("text " + one_line(field->getText()));
            } else {
                reply("missing");
            }
        } else if (command == "signed-in") {
            reply(std::string("signed-in ") + (editor.account_page().view.signed_in ? "1" : "0"));
        } else if (command == "chooser") {
            reply(std::string("chooser ") + (editor.native_chooser() != nullptr ? "1" : "0"));
        } else if (command == "focus") {
            auto* target = showing_with_id(content, juce::String::fromUTF8(argument.c_str()));
            if (target == nullptr || !target->getWantsKeyboardFocus()) return reply("missing");
            target->grabKeyboardFocus();
            reply(target->hasKeyboardFocus(false) ? "ok" : "missing");
        } else if (command == "length") {
            auto* field = dynamic_cast<juce::TextEditor*>(showing_with_id(content, juce::String::fromUTF8(argument.c_str())));
            if (field == nullptr) return reply("missing");
            reply("length " + std::to_string(field->getTotalNumChars()));
        } else if (command == "focused") {
            auto* focused = juce::Component::getCurrentlyFocusedComponent();
            reply("focused " + (focused != nullptr ? focused->getComponentID().toStdString() : std::string()));
        } else if (command == "focus-file-name") {
            // The user's click into the open dialog's file name field.
            std::function<juce::TextEditor*(juce::Component&)> find = [&](juce::Component& c) -> juce::TextEditor* {
                if (dynamic_cast<juce::FileBrowserComponent*>(&c) != nullptr)
                    for (auto* child : c.getChildren())
                        if (auto* field = dynamic_cast<juce::TextEditor*>(child)) return field;
                for (auto* child : c.getChildren())
                    if (auto* found = find(*child)) return found;
                return nullptr;
            };
            auto* field = find(content);
            if (field == nullptr || !field->isShowing()) return reply("missing");
            field->grabKeyboardFocus();
            field->selectAll();
            reply("ok");
        } else if (command == "animating") {
            reply(std::string("animating ") + (juce::Desktop::getInstance().getAnimator().isAnimating() ? "1" : "0"));
        } else if (command == "drop") {
            // A file dropped onto the window: "ok", or "refused" by the editor's drag test.
            juce::StringArray const files{juce::String::fromUTF8(argument.c_str())};
            if (!editor.isInterestedInFileDrag(files)) return reply("refused");
            editor.filesDropped(files, editor.getWidth() / 2, editor.getHeight() / 2);
            reply("ok");
        } else if (command == "quit") {
            // The close button's path: the content decides.
            window->closeButtonPressed();
            if (juce::MessageManager::getInstance()->hasStopMessageBeenSent())
                reply("quitting");
            else
                reply("refused " + one_line(content.strip_text()));
        } else {
            reply("unknown " + command);
        }
    }

    std::thread reader;
    std::shared_ptr<midi::Hub> scripted_midi;
};

}  // namespace

using orvex::plugin::run_desktop_application;

int main(int argc, char* argv[]) {
    return run_desktop_application(argc, const_cast<char const**>(argv), [] () -> juce::JUCEApplicationBase* {
        return new DriverApp();
    });
}
