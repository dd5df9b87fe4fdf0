// The confirmations in front of retry, stop, continue and delete; the chat actions menu;
// and the hidden transcript's text interfaces for screen readers.
#include <atomic>

#include "app/preset_builder/preset_builder_panel.hpp"

namespace orvex::plugin {
namespace {

// The two raw pointers are given string literals, which live for the whole program; the message is
// an owned string because some texts include the chat's name.
struct Dialog {
    char const* title;
    juce::String message;
    char const* confirm;
};

// Lets assistive tools read the whole transcript as one value; attempts to set it are ignored. It
// keeps a reference, so the editor has to outlive it.
class TranscriptValue : public juce::AccessibilityTextValueInterface {
public:
    explicit TranscriptValue(juce::TextEditor& editor) : editor(editor) {}
    bool isReadOnly() const override { return true; }
    juce::String getCurrentValueAsString() const override { return editor.getText(); }
    void setValueAsString(juce::String const&) override {}

private:
    juce::TextEditor& editor;
};

// Screen readers can move the selection through this interface, but setText does nothing, so the
// content stays read-only.
class TranscriptText : public juce::AccessibilityTextInterface {
public:
    explicit TranscriptText(juce::TextEditor& editor) : editor(editor) {}
    bool isDisplayingProtectedText() const override { return false; }
    bool isReadOnly() const override { return true; }
    int getTotalNumCharacters() const override { return editor.getTotalNumChars(); }
    juce::Range<int> getSelection() const override { return editor.getHighlightedRegion(); }
    void setSelection(juce::Range<int> r) override { editor.setHighlightedRegion(r); }
    int getTextInsertionOffset() const override { return editor.getCaretPosition(); }
    juce::String getText(juce::Range<int> r) const override { return editor.getTextInRange(r); }
    void setText(juce::String const&) override {}
    juce::RectangleList<int> getTextBounds(juce::Range<int> r) const override {
        juce::RectangleList<int> out;
        // JUCE's accessibility interface works in screen coordinates, while the editor reports its
        // own, so each rectangle is converted.
        for (auto const& rect : editor.getTextBounds(r)) out.add(editor.localAreaToGlobal(rect));
        return out;
    }
    int getOffsetAtPoint(juce::Point<int> p) const override {
        // The reverse conversion: a null source component means the point is given in screen
        // coordinates.
        auto const local = editor.getLocalPoint(nullptr, p);
        return editor.getTextIndexAt(local.x, local.y);
    }

private:
    juce::TextEditor& editor;
};

}  // namespace

std::unique_ptr<juce::AccessibilityHandler> PresetBuilderPanel::TranscriptEditor::createAccessibilityHandler() {
    // The two null entries are the table and cell interfaces, which a plain text block does not
    // offer.
    return std::make_unique<juce::AccessibilityHandler>(
        *this, juce::AccessibilityRole::staticText, juce::AccessibilityActions{},
        juce::AccessibilityHandler::Interfaces{std::make_unique<TranscriptValue>(*this),
                                               std::make_unique<TranscriptText>(*this), nullptr, nullptr});
}

// Shows the dialog for an action and calls request only if the answer is yes and the page still
// matches what was on show when the question was asked.
void PresetBuilderPanel::confirm(Action action) {
    if (!standalone || busy || preparing || confirming || !on_confirm) return;
    // A retry can repeat a chat action, a selection or a request, and the kind of the pending
    // entry picks the wording. Retrying a chat action also counts as chat level below.
    bool const chat_retry = action == retry && view && view->pending &&
                            (view->pending->kind == "continue" || view->pending->kind == "delete");
    bool const saved_selection = action == retry && view && view->pending && view->pending->kind == "selection";
    juce::String const chat_name =
        view && view->conversation ? juce::String::fromUTF8(view->conversation->title.c_str()) : juce::String("this chat");
    // Retry and stop hold off further dialogs and pause the timer while the question is open. The
    // answer clears the flag and schedules the next progress check.
    if (action == retry || action == stop) {
        confirming = true;
        stopTimer();
    }
    Dialog d;
    if (action == continue_chat)
        d = {"Continue in a new chat?", "Start a new chat from the recent context and selected proposal of " + chat_name + ".",
             "Continue in new chat"};
    else if (action == delete_chat)
        d = {"Delete this chat?",
             "Permanently delete " + chat_name + " from this account. Your saved presets stay in My Presets.", "Delete chat"};
    else if (chat_retry)
        d = {"Retry this chat action?", "Retry the same confirmed action to verify its result.", "Retry chat action"};
    else if (action == stop)
        d = {"Stop this request?",
             "Ask the service to stop this request. Work or usage already completed may remain; cancellation is confirmed "
             "only when the service reports it. Your current sound is unchanged.",
             "Stop request"};
    else if (saved_selection)
        d = {"Retry the saved selection?",
             "Check the current selection first. If it is still pending, send the same choice again. This does not create "
             "a proposal or change your Pedalboard.",
             "Retry selection"};
    else
        d = {"Retry the saved request?",
             "Check for the saved result first. If no result is recorded yet, resend only the exact same request with its "
             "original identity. This does not create a new request or change its description. Your current sound is "
             "unchanged.",
             "Retry saved request"};
    auto const options = juce::MessageBoxOptions()
                             .withTitle(d.title)
                             .withMessage(d.message)
                             .withButton(d.confirm)
                             .withButton("Cancel")
                             .withAssociatedComponent(this);
    bool const chat_level = action == continue_chat || action == delete_chat || chat_retry;
    // Copies of the callback share this flag, so a second call with an answer does nothing.
    auto once = std::make_shared<std::atomic<bool>>(false);
    // Captures the state the user is deciding on: serial, composer text, fingerprint, pending
    // request id and shown version. The SafePointer turns null if the panel is destroyed before
    // the answer comes.
    on_confirm(options, [self = juce::Component::SafePointer<PresetBuilderPanel>(this), at = serial, action,
                           text = composer.getText(), fingerprint = view ? view->fingerprint : std::string{},
                           request_id = view && view->pending ? view->pending->request_id : std::string{},
                           shown = shown_version, chat_level, once](int result) {
        if (once->exchange(true)) return;
        // Must come before the panel is used: it may be gone, or its serial may have moved on
        // since the dialog opened.
        if (self == nullptr || self->serial != at) return;
        auto& page = *self;
        bool still_pending = false;
        if (action == retry || action == stop) {
            page.confirming = false;
            // Lets retry and stop go ahead although the fingerprint changed, provided the same
            // request is still pending and no stop has been requested. Otherwise a mere progress
            // update would discard the answer.
            still_pending = !request_id.empty() && page.view && page.view->pending &&
                            page.view->pending->request_id == request_id && !page.view->stop_requested;
        }
        bool go = result == 1;
        // Chat-level actions also need the page on screen. Continue and delete are dropped if the
        // page has switched to a new chat; a retry is not.
        if (go && chat_level) go = page.isShowing() && (!page.new_chat || action == retry);
        // Text edited while the dialog was open cancels the action.
        if (go) go = page.composer.getText() == text;
        if (go) go = (page.view && page.view->fingerprint == fingerprint) || still_pending;
        if (go) go = page.shown_version == shown;
        if (go) page.request(action);
        // Runs after a refusal too, because the timer was stopped before the dialog opened.
        page.schedule_progress_check();
    });
}

juce::PopupMenu PresetBuilderPanel::chat_actions_menu() {
    juce::PopupMenu menu;
    // Ids start at 1 because JUCE returns 0 for a dismissed menu. chat_actions maps 1 to continue
    // and other positive results to delete, so a new item needs its own branch there.
    menu.addItem(1, "Continue in new chat", view && view->conversation && !view->conversation->pending_action.has_value());
    menu.addItem(2, "Delete chat...", true);
    menu.setLookAndFeel(&getLookAndFeel());  // the window it opens in draws JUCE's own look
    return menu;
}

void PresetBuilderPanel::chat_actions() {
    if (!chat_actions_button.isEnabled() || !view || !view->conversation) return;
    // The menu is asynchronous, so the serial and fingerprint are captured now and compared again
    // before the choice is used.
    chat_actions_menu().showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&chat_actions_button).withParentComponent(getTopLevelComponent()),
                       [self = juce::Component::SafePointer<PresetBuilderPanel>(this), at = serial,
                        fingerprint = view->fingerprint](int result) {
                           if (result <= 0 || self == nullptr || !self->isShowing() || self->serial != at) return;
                           if (!self->view || self->view->fingerprint != fingerprint || self->new_chat) return;
                           // Choosing an item just opens the matching dialog, and confirm applies
                           // its own checks.
                           self->confirm(result == 1 ? continue_chat : delete_chat);
                       });
}

}  // namespace orvex::plugin
