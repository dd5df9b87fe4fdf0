// The editor's operations that reach the account and the saved builds through the
// standalone application: sign-in from the effect picker, the installation of an owned
// catalog effect inside a DAW, and "My builds" on the hand-off page.
#include "app/editor/editor.hpp"

#include "app/companion/hosted_checkout_panel.hpp"
#include "app/companion/hosted_my_builds.hpp"
#include "app/editor/pickers/picker_feeds.hpp"
#include "app/plugin/processor.hpp"

#include <optional>

namespace orvex::plugin {

void Editor::sign_in_from_picker() {
    if (current_overlay() != nullptr) return;
    if (standalone()) {
        sign_in_from(EditorPage::add_effect);
        return;
    }
    juce::Component::SafePointer<Editor> self(this);
    auto on_close = [self] {
        if (self != nullptr) self->dismiss_overlay({});
    };
    auto on_signed_in = [self] {
        if (self == nullptr) return;
        self->dismiss_overlay([self] {
            if (self != nullptr) self->refresh_picker_owned(false, 0);
        });
    };
    present_overlay(std::make_unique<HostedCheckoutPanel>(processor.hosted_effect_session(), on_close, on_signed_in),
                    on_close);
}

void Editor::show_hosted_checkout(catalog::Effect const& effect) {
    if (current_overlay() != nullptr || standalone()) return;
    juce::Component::SafePointer<Editor> self(this);
    auto on_close = [self] {
        if (self != nullptr) self->dismiss_overlay({});
    };
    // The installed effect is in the shared library: found there on the library's worker
    // (it reads the whole library), then added where the user was adding.
    auto panel = std::make_shared<juce::Component::SafePointer<HostedCheckoutPanel>>();
    auto add = [self, panel](std::string const& hash) {
        if (self == nullptr) return false;
        auto& pool = picker_pool(PickerPool::library);
        if (pool.getNumJobs() > 15) return false;
        pool.addJob([self, panel, hash, library = self->library] {
            std::optional<LibraryEffect> found;
            try {
                for (auto const& entry : library.entries()) {
                    if (entry.id != hash) continue;
                    found = entry;
                    break;
                }
            } catch (...) {
            }
            juce::MessageManager::callAsync([self, panel, found = std::move(found)] {
                if (self == nullptr || *panel == nullptr) return;  // closed meanwhile
                if (!found) return (*panel)->add_failed({});
                self->dismiss_overlay([self, entry = *found] {
                    if (self != nullptr) self->add_effect_and_show_board(entry, true);
                });
            });
        });
        return true;
    };
    auto installed = [self] {
        if (self != nullptr) self->refresh_library();
    };
    auto shown = std::make_unique<HostedCheckoutPanel>(processor.hosted_effect_session(), effect, on_close, installed,
                                                       add, true);
    *panel = shown.get();
    present_overlay(std::move(shown), on_close);
}

void Editor::show_hosted_my_builds() {
    if (current_overlay() != nullptr || standalone()) return;
    auto const revision = processor.pedalboard_selection().revision;
    auto const insertion = insertion_node;
    juce::Component::SafePointer<Editor> self(this);
    // A plug-in in a DAW acts for whichever account the standalone application holds; it
    // keeps no account identity of its own, so the answer never changes here.
    auto account = [self]() -> std::optional<std::string> { return std::nullopt; };
    auto add = [self, revision, insertion](LibraryEffect const& effect) {
        if (self == nullptr) return false;
        if (self->processor.pedalboard_selection().revision != revision) return false;
        self->insertion_node = insertion;
        auto const id = self->add_effect(effect);
        if (id.empty()) return false;
        self->dismiss_overlay([self, id] {
            if (self == nullptr) return;
            self->show_page(EditorPage::board);
            self->reveal_new_pedal(id);
            self->set_notice("Effect added to your Pedalboard.");
            self->refresh_library();
        });
        return true;
    };
    auto close = [self] {
        if (self != nullptr) self->dismiss_overlay({});
    };
    auto dialog = std::make_unique<HostedMyBuilds>(processor.hosted_effect_session(), library, account, add, close);
    juce::Component::SafePointer<HostedMyBuilds> shown(dialog.get());
    present_overlay(std::move(dialog), close);
    if (shown != nullptr) shown->open();
}

}  // namespace orvex::plugin
