// The test build of the VST3 plug-in carries this driver: the host that loaded the bundle
// calls `orvex_plugin_drive` on its message thread (the plug-in's message thread) with one
// command and reads one answer, as the app driver stands in for a user's hands in the
// standalone application. Commands act on the plug-in's open editor:
//
//   page                   "page <editor page>"
//   show-page <n>          shows editor page n                       -> "ok"
//   click <id>             clicks the showing button with that id    -> "ok" | "missing" | "disabled"
//   type <id> <text>       replaces the text of the showing field with that id, as typing does -> "ok" | "missing"
//   text <id>              "text <that label's, button's or field's text>"
//   owned                  "owned <count> <guid>,<guid>,..." the picker's owned effects in order
//   panel                  "panel none", or "panel busy=0|1 launching=0|1 form=0|1 <status>"
//                          of the account panel over the editor
//   install-owned <id>     installs that owned effect of the picker's list, as its
//                          "Find in My effects" does in a DAW         -> "ok" | "missing"
//   pedals                 "pedals <effect SHA-256>,..." of the board, in order
//   shot <file.png>        a picture of the editor                   -> "ok" | "failed"
//
// The plug-in's own cloud requests (the public catalog) go to the test's loopback cloud
// named by ORVEX_PLUGIN_DRIVER_CLOUD and ORVEX_PLUGIN_DRIVER_CLOUD_CA when they are set as
// the module loads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "app/backend/settings.hpp"
#include "app/companion/hosted_checkout_panel.hpp"
#include "app/editor/editor.hpp"
#include "app/editor/editor_widgets.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/plugin/processor.hpp"

namespace {

using namespace orvex::plugin;

const bool test_cloud = [] {
    const char* base = std::getenv("ORVEX_PLUGIN_DRIVER_CLOUD");
    const char* ca = std::getenv("ORVEX_PLUGIN_DRIVER_CLOUD_CA");
    if (base == nullptr || ca == nullptr) return false;
    auto settings = backend::default_cloud_settings();
    settings.api_base = base;
    settings.store_base = std::string(base) + "/";
    settings.trusted_ca_file = ca;
    backend::configure_cloud(std::move(settings));
    return true;
}();

Editor* find_editor(juce::Component& root) {
    if (auto* editor = dynamic_cast<Editor*>(&root)) return editor;
    for (auto* child : root.getChildren())
        if (auto* found = find_editor(*child)) return found;
    return nullptr;
}

Editor* open_editor() {
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* editor = find_editor(*desktop.getComponent(i))) return editor;
    return nullptr;
}

juce::Component* showing(juce::Component& root, const juce::String& id) {
    if (root.getComponentID() == id && root.isShowing()) return &root;
    for (auto* child : root.getChildren())
        if (auto* found = showing(*child, id)) return found;
    return nullptr;
}

std::string one_line(juce::String text) { return text.replace("\n", " ").toStdString(); }

std::string run(Editor& editor, const std::string& line) {
    std::istringstream in(line);
    std::string command, argument;
    in >> command >> argument;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);

    if (command == "page") return "page " + std::to_string(editor.page());
    if (command == "show-page") {
        editor.show_page(std::stoi(argument));
        return "ok";
    }
    if (command == "click") {
        auto* button = dynamic_cast<juce::Button*>(showing(editor, argument));
        if (button == nullptr) return "missing";
        if (!button->isEnabled()) return "disabled";
        button->triggerClick();
        return "ok";
    }
    if (command == "type") {
        auto* field = dynamic_cast<juce::TextEditor*>(showing(editor, argument));
        if (field == nullptr) return "missing";
        field->setText(juce::String::fromUTF8(rest.c_str()), true);
        return "ok";
    }
    if (command == "text") {
        juce::Component* found = showing(editor, argument);
        if (auto* label = dynamic_cast<juce::Label*>(found)) return "text " + one_line(label->getText());
        if (auto* button = dynamic_cast<juce::Button*>(found)) return "text " + one_line(button->getButtonText());
        if (auto* field = dynamic_cast<juce::TextEditor*>(found)) return "text " + one_line(field->getText());
        return "missing";
    }
    if (command == "owned") {
        const auto& owned = editor.catalog().owned_effects;
        std::string guids;
        for (const auto& effect : owned) guids += (guids.empty() ? "" : ",") + effect.guid;
        return "owned " + std::to_string(owned.size()) + " " + guids;
    }
    if (command == "panel") {
        auto* overlay = editor.current_overlay();
        auto* panel = overlay == nullptr ? nullptr : dynamic_cast<HostedCheckoutPanel*>(overlay->content());
        if (panel == nullptr) return "panel none";
        return std::string("panel busy=") + (panel->is_busy() ? "1" : "0") + " launching=" +
               (panel->launching() ? "1" : "0") + " form=" + (panel->sign_in_form() ? "1" : "0") + " " +
               one_line(panel->shown_status());
    }
    if (command == "install-owned") {
        const auto id = static_cast<std::uint32_t>(std::stoul(argument));
        for (const auto& effect : editor.catalog().owned_effects) {
            if (effect.id != id) continue;
            editor.show_hosted_checkout(effect);
            return "ok";
        }
        return "missing";
    }
    if (command == "pedals") {
        auto* processor = dynamic_cast<Processor*>(&static_cast<juce::AudioProcessorEditor&>(editor).processor);
        std::string shas;
        if (processor != nullptr)
            if (const auto board = processor->pedalboard_selection().snapshot)
                for (const auto& node : board->nodes()) shas += (shas.empty() ? "" : ",") + node.effectSha256;
        return "pedals " + shas;
    }
    if (command == "shot") {
        const auto image = editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
        return orvex::testing::write_png_file(image, juce::File(juce::String::fromUTF8(argument.c_str()))) ? "ok"
                                                                                                           : "failed";
    }
    return "unknown";
}

}  // namespace

// One command; the answer (at most `size` - 1 bytes) in `reply`. 0, or -1 when no editor
// of the plug-in is open.
extern "C" __attribute__((visibility("default"))) int orvex_plugin_drive(const char* command, char* reply,
                                                                         std::size_t size) {
    Editor* editor = open_editor();
    const std::string answer = editor == nullptr ? std::string("no editor") : run(*editor, command);
    std::snprintf(reply, size, "%s", answer.c_str());
    return editor == nullptr ? -1 : 0;
}
