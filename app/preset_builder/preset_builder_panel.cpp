// The page's children, the shown-version rule and the one refresh routine that decides
// what is visible, enabled and labelled how.
#include "app/preset_builder/preset_builder_panel.hpp"

#include <algorithm>

#include "app/preset_builder/preset_bodies.hpp"

namespace orvex::plugin {
namespace {

// Opaque fill shared by Create, Refine and each card's Try button, so the main action looks the
// same wherever it appears.
constexpr juce::uint32 kSend = 0xff6976f5;

// The text goes on the button and the prompt goes into the composer; the two may differ, as in the
// second and third entries.
struct Starter {
    char const* text;
    char const* prompt;
};
// Indexed in step with the panel's starters array, both when labelling the buttons and in
// starter(), so that array must not grow past the three entries here.
constexpr Starter kStarters[3] = {
    {"What can you do?", "What can you do?"},
    {"Find an artist tone", "Help me create a tone for a song or artist."},
    {"Create a new tone", "Help me create a new guitar tone. Ask me what kind of sound I have in mind."},
};

// The bold flag picks the colour as well as the weight: bold text gets the main text colour, the
// rest lavender. A minimum horizontal scale of 1 stops JUCE from squeezing long text to fit.
void style(juce::Label& label, float size, bool bold) {
    label.setFont(DesktopTheme::font(size, bold));
    label.setColour(juce::Label::textColourId, juce::Colour(bold ? DesktopTheme::text_argb : DesktopTheme::lavender_argb));
    label.setJustificationType(juce::Justification::topLeft);
    label.setMinimumHorizontalScale(1.0f);
}

// An omitted title leaves the component's current one alone, so callers can give only an id and
// let update() or a later line set the title.
void identify(juce::Component& c, juce::String const& id, juce::String const& title = {}) {
    c.setComponentID(id);
    if (title.isNotEmpty()) c.setTitle(title);
}

void set_enabled(juce::Component& c, bool enabled) { c.setEnabled(enabled); }

// The title is what assistive technology reads, so it has to change along with the visible text on
// buttons whose label depends on state.
void label_button(juce::Button& b, juce::String const& text) {
    b.setButtonText(text);
    b.setTitle(text);
}

// A reply can be plain conversation with no options; the proposal views skip such versions.
bool has_options(backend::PresetVersion const& v) { return !v.options.empty(); }

// Service text may hold non-ASCII characters, which JUCE's plain char pointer constructor does not
// accept as UTF-8.
juce::String utf8(std::string const& text) { return juce::String::fromUTF8(text.c_str()); }

}  // namespace

// JUCE's editor acts on Return only when no modifier is held. Passing on a bare Return makes
// Shift+Return insert a line break just as Return does; every other key goes through unchanged.
bool PresetBuilderPanel::PromptEditor::keyPressed(juce::KeyPress const& key) {
    if (key.getKeyCode() == juce::KeyPress::returnKey && key.getModifiers().isShiftDown())
        return juce::TextEditor::keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    return juce::TextEditor::keyPressed(key);
}

PresetBuilderPanel::PresetBuilderPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account,
                                       LocalEffectLibrary library)
    : standalone(standalone), account(std::move(account)) {
    setComponentID("preset-builder-panel");
    setTitle("AI Preset Builder");
    setDescription("Create Pedalboard proposals from your account's effects and models. Review before applying; no "
                   "hardware required for local processing.");
    // The parameter shadows the member and has already been moved from, hence this->account. In
    // the DAW plugin, or without an account, workflow stays null and opened() never asks for a
    // refresh.
    if (standalone && this->account) workflow = std::make_shared<backend::PresetBuilderWorkflow>(this->account, library);

    title.setText("AI Preset Builder", juce::dontSendNotification);
    style(title, 24.0f, true);
    DesktopTheme::head(title, "chat", 0xff308ef2);
    addAndMakeVisible(title);
    subtitle.setText("Describe your sound, compare three Pedalboards, and shape your favorite.", juce::dontSendNotification);
    style(subtitle, 14.0f, false);
    addAndMakeVisible(subtitle);
    identify(status, "preset-builder-status");
    style(status, 13.0f, false);
    status.setText(standalone ? "Nothing is generated or applied until you ask."
                              : "Open Preset Builder in the Orvex Audio companion app. This DAW plugin stays offline.",
                   juce::dontSendNotification);
    addAndMakeVisible(status);
    identify(prompt_help, "preset-builder-prompt-help");
    style(prompt_help, 12.0f, false);
    prompt_help.setColour(juce::Label::textColourId, juce::Colour(0xffffbd79));
    addChildComponent(prompt_help);
    identify(proposal_origin, "preset-builder-proposal-origin");
    style(proposal_origin, 13.0f, false);
    proposal_origin.setJustificationType(juce::Justification::centredLeft);
    addChildComponent(proposal_origin);
    identify(proposal_history, "preset-builder-proposal-history", "Proposal history in this chat");
    proposal_history.setTooltip("Review proposals from another reply in this chat.");
    // Item ids are version numbers. JUCE reports 0 when nothing is selected, and 0 in
    // shown_version means proposal_reply() chooses by itself. The updating check ignores changes
    // made while update() rebuilds the list.
    proposal_history.onChange = [this] {
        if (updating) return;
        shown_version = static_cast<std::uint32_t>(std::max(proposal_history.getSelectedId(), 0));
        update();
    };
    addChildComponent(proposal_history);

    identify(transcript, "preset-builder-transcript", "Preset Builder conversation");
    transcript.setReadOnly(true);
    transcript.setWantsKeyboardFocus(false);
    transcript.setMultiLine(true, true);
    transcript.setScrollbarsShown(true);
    transcript.setFont(DesktopTheme::font(15.0f, false));
    // Fully transparent and closed to the mouse, this editor stays in the component tree as a text
    // copy of the chat view; update() keeps its contents and visibility in step with the chat.
    transcript.setAlpha(0.0f);
    transcript.setInterceptsMouseClicks(false, false);
    addAndMakeVisible(transcript);
    identify(proposal_details, "preset-builder-proposal", "Selected Pedalboard proposal");
    proposal_details.setReadOnly(true);
    proposal_details.setMultiLine(true, true);
    proposal_details.setScrollbarsShown(true);
    proposal_details.setFont(DesktopTheme::font(14.0f, false));
    addAndMakeVisible(proposal_details);
    identify(composer, "preset-builder-prompt", "Message Preset Builder");
    composer.setTextToShowWhenEmpty(juce::String::fromUTF8("Ask about tone, or describe a sound\xe2\x80\xa6"),
                                    juce::Colour(DesktopTheme::lavender_argb));
    composer.getProperties().set("orvex-plain", true);
    composer.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    composer.setMultiLine(true, true);
    composer.setReturnKeyStartsNewLine(true);
    // A typing cap apart from the service's prompt limit. With a limit of 4000, a pasted text of
    // 5000 characters stays whole in the composer and update_composer() asks for a shorter one
    // instead of cutting it.
    composer.setInputRestrictions(8000);
    composer.setFont(DesktopTheme::font(15.0f, false));
    composer.onTextChange = [this] { composer_changed(); };
    addAndMakeVisible(composer);
    for (std::size_t i = 0; i < starters.size(); ++i) {
        identify(starters[i], "preset-builder-starter-" + juce::String(static_cast<int>(i + 1)));
        starters[i].setButtonText(kStarters[i].text);
        starters[i].onClick = [this, i] { starter(i); };
        addChildComponent(starters[i]);
    }
    identify(chat, "preset-builder-chat");
    chat.on_copy = [this] { copy_chat(); };
    addAndMakeVisible(chat);
    identify(history, "preset-builder-history");
    history.setName("Preset Builder chats");
    // The list box keeps a raw pointer to the panel, which the destructor takes back before the
    // members go away.
    history.setModel(this);
    history.setRowHeight(54);
    history.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    addAndMakeVisible(history);

    // One row per plain button. A false shown adds the button hidden, so it appears only once
    // update() finds a reason for it; the click handler is copied into the button, so the table
    // need not outlive the constructor.
    struct Wire {
        juce::TextButton& button;
        char const* id;
        bool shown;
        std::function<void()> click;
    };
    Wire const wires[] = {
        {back_button, "preset-builder-back", true, [this] { if (on_back) on_back(); }},
        {account_button, "preset-builder-account", true, [this] { if (on_account) on_account(); }},
        {refresh_button, "preset-builder-refresh", true, [this] { request(refresh); }},
        {copy_button, "preset-builder-copy-chat", false, [this] { copy_chat(); }},
        {new_chat_button, "preset-builder-new", true, [this] { start_new_chat(); }},
        {older_button, "preset-builder-older-chats", true,
         [this] {
             // The string argument of request() depends on the action: a page cursor here, an
             // option id for the cards, a chat id for open_chat.
             if (view && !view->page.next_cursor.empty()) request(refresh, view->page.next_cursor, 0);
         }},
        {chat_actions_button, "preset-builder-chat-actions", false, [this] { chat_actions(); }},
        {kept_plans_button, "preset-builder-kept-plans", false, [this] { request(kept_plans); }},
        {create_button, "preset-builder-create", true, [this] { request(create); }},
        {refine_button, "preset-builder-refine", true, [this] { request(refine); }},
        {check_button, "preset-builder-check", true, [this] { request(check_progress); }},
        {retry_button, "preset-builder-retry-saved", true, [this] { confirm(retry); }},
        {stop_waiting_button, "preset-builder-stop-waiting", true,
         [this] {
             // One button serves two kinds of waiting. The panel's own operation comes first; only
             // when none is running does the click go to the owner's callback for a download.
             if (busy)
                 cancel_waiting();
             else if (downloading && on_stop_waiting)
                 on_stop_waiting();
         }},
        {stop_button, "preset-builder-stop-request", true, [this] { confirm(stop); }},
        {keep_button, "preset-builder-keep", true,
         [this] {
             // selected() finds a candidate only inside the reply that proposal_reply() returns,
             // so a non-null result means the version can be read without a second null check.
             if (auto const* s = selected()) request(keep_plan, s->id, proposal_reply()->version);
         }},
        {connect_tone3000_button, "preset-builder-tone3000", true, [this] { if (on_connect_tone3000) on_connect_tone3000(); }},
        {resume_tone3000_button, "preset-builder-resume-tone3000", true, [this] { continue_with_tone3000(); }},
        {resume_library_button, "preset-builder-resume-library", true, [this] { request(resume_library); }},
        {fx_builder_button, "preset-builder-open-fx-builder", true, [this] { open_fx_builder(); }},
    };
    for (auto const& w : wires) {
        identify(w.button, w.id);
        w.button.onClick = w.click;
        if (w.shown)
            addAndMakeVisible(w.button);
        else
            addChildComponent(w.button);
    }
    copy_button.setTitle("Copy conversation");
    copy_button.setTooltip("Copy the messages in this chat with their speaker labels.");
    older_button.setTitle("Show older Preset Builder chats");
    older_button.setTooltip("Show the next page of chats. Refresh chats returns to the latest.");
    chat_actions_button.setTitle("Actions for this Preset Builder chat");
    kept_plans_button.setTitle("Open kept Preset Builder plans");
    kept_plans_button.setTooltip("Open your saved planning references. Playable boards are in My Presets.");
    retry_button.setTitle("Retry the exact saved request after checking for a result");
    keep_button.setTooltip("Keep this idea in your private Preset Builder plans.");
    create_button.setColour(juce::TextButton::buttonColourId, juce::Colour(kSend));
    refine_button.setColour(juce::TextButton::buttonColourId, juce::Colour(kSend));

    // The handlers capture the position and not the proposal. card_action() looks up the option at
    // click time, so the same buttons keep working when another reply is shown.
    for (std::size_t i = 0; i < cards.size(); ++i) {
        auto const n = juce::String(static_cast<int>(i + 1));
        identify(cards[i], "preset-builder-option-" + n);
        cards[i].onClick = [this, i] { card_action(i, select); };
        addAndMakeVisible(cards[i]);
        identify(try_buttons[i], "preset-builder-card-try-" + n);
        try_buttons[i].setButtonText("Try");
        try_buttons[i].setTooltip("Review and try this Pedalboard. We'll ask if it needs a download.");
        try_buttons[i].setColour(juce::TextButton::buttonColourId, juce::Colour(kSend));
        try_buttons[i].onClick = [this, i] { card_action(i, try_proposal); };
        addChildComponent(try_buttons[i]);
        identify(save_buttons[i], "preset-builder-card-save-" + n);
        save_buttons[i].setButtonText("Save");
        save_buttons[i].setTooltip("Save a playable copy in My Presets.");
        save_buttons[i].onClick = [this, i] { card_action(i, save_proposal); };
        addChildComponent(save_buttons[i]);
        identify(feedback_buttons[i], "preset-builder-card-feedback-" + n);
        feedback_buttons[i].onClick = [this, i] { card_action(i, feedback); };
        addChildComponent(feedback_buttons[i]);
    }
    open_file = [](juce::File const& f) { return f.startAsProcess(); };
    // Runs last, when every child and handler exists, and gives each control its first visible and
    // enabled state.
    update();
}

// The timer stops and the cancel flag is raised before anything is torn down, so no new poll
// starts and running jobs can notice the end early. The list model is cleared because the list box
// would otherwise still point at the panel.
PresetBuilderPanel::~PresetBuilderPanel() {
    stopTimer();
    cancel->store(true, std::memory_order_release);
    clear_tone_link();
    history.setModel(nullptr);
    // Jobs still on the lanes see their cancel flags and a dead safe pointer and deliver
    // nothing; the message thread does not wait for them (the module's pools are joined
    // when the module ends).
}

// ---- the shown version and its proposals ----------------------------------------------

backend::PresetVersion const* PresetBuilderPanel::proposal_reply() const {
    // Order of choice: the version picked in the history box, the latest reply if it has options,
    // the version holding the saved selection, then the newest one with options. With options in
    // versions 1 and 2, only text in 3 and a selection in 1, the result is 1; picking 2 in the box
    // gives 2.
    if (new_chat || !view || !view->conversation || view->conversation->versions.empty()) return nullptr;
    auto const& versions = view->conversation->versions;
    // Returns null both for a missing version and for one without options, so a stale number falls
    // through to the next rule instead of showing an empty set of cards.
    auto const numbered = [&](std::uint32_t n) -> backend::PresetVersion const* {
        for (auto const& v : versions)
            if (v.version == n && has_options(v)) return &v;
        return nullptr;
    };
    if (shown_version != 0)
        if (auto const* v = numbered(shown_version)) return v;
    if (has_options(versions.back())) return &versions.back();
    if (view->conversation->selected_version != 0)
        if (auto const* v = numbered(view->conversation->selected_version)) return v;
    for (auto it = versions.rbegin(); it != versions.rend(); ++it)
        if (has_options(*it)) return &*it;
    return nullptr;
}

// Unlike proposal_reply(), this may return a reply without options. The FX builder offer and the
// "Latest proposals" label depend on the true last reply.
backend::PresetVersion const* PresetBuilderPanel::latest() const {
    if (new_chat || !view || !view->conversation || view->conversation->versions.empty()) return nullptr;
    return &view->conversation->versions.back();
}

// A selection counts only while its own reply is on show. If option A of version 2 is selected and
// the user looks at version 4, the result is null, so no card is ticked and Keep is disabled. The
// pointer leads into view and must not be held after view changes.
backend::PresetCandidate const* PresetBuilderPanel::selected() const {
    auto const* shown = proposal_reply();
    if (shown == nullptr || shown->version != view->conversation->selected_version) return nullptr;
    for (auto const& o : shown->options)
        if (o.id == view->conversation->selected_option_id) return &o;
    return nullptr;
}

// The version has to match as well as the option id, so an id remembered from one reply cannot
// pick up a proposal in another.
backend::PresetCandidate const* PresetBuilderPanel::shown_proposal(std::string const& option_id,
                                                                   std::uint32_t version) const {
    auto const* shown = proposal_reply();
    if (shown == nullptr || shown->version != version) return nullptr;
    for (auto const& o : shown->options)
        if (o.id == option_id) return &o;
    return nullptr;
}

// A background refresh does not block sending, though other work does. If the view has no
// capabilities yet, sending is allowed only while that refresh is still running; once it ends
// without them, the answer is false.
bool PresetBuilderPanel::ready_to_send() const {
    if (!standalone || (busy && !refresh_lane) || preparing || confirming) return false;
    if (!view || view->pending || needs_refresh) return false;
    return view->capabilities ? view->capabilities->can_plan() : refresh_lane;
}

// Returns whether the length hint appeared or vanished, because that changes the layout.
// composer_changed() lays out again only in that case, which spares a full layout on each
// keystroke.
bool PresetBuilderPanel::update_composer() {
    bool const can_send = ready_to_send();
    // 4000 stands in until the service has reported its own limit.
    std::uint32_t const limit = view && view->capabilities ? view->capabilities->max_prompt_characters : 4000;
    auto const text = composer.getText().toStdString();
    bool const fits = backend::preset_prompt_fits(text, limit);
    // Blank text never brings up the hint, since asking the user to shorten nothing would make no
    // sense.
    bool const hint = can_send && !fits && composer.getText().trim().isNotEmpty();
    bool const changed = hint != prompt_help.isVisible();
    prompt_help.setVisible(hint);
    if (hint) prompt_help.setText("Shorten your description to " + juce::String(limit) + " characters.", juce::dontSendNotification);
    create_button.setEnabled(can_send && fits);
    // Refining needs an open chat that is not waiting on a pending action; creating does not.
    refine_button.setEnabled(can_send && fits && view && view->conversation && !view->conversation->pending_action);
    return changed;
}

// Changing the selection calls selectedRowsChanged(), which would open the chat again. The
// updating flag blocks that, and its former value is put back so that a call made from within an
// update does not end the block early.
void PresetBuilderPanel::update_history_selection() {
    bool const was = updating;
    updating = true;
    history.updateContent();
    int row = -1;
    if (!new_chat && view && view->conversation)
        for (std::size_t i = 0; i < view->page.items.size(); ++i)
            if (view->page.items[i].id == view->conversation->id) row = static_cast<int>(i);
    // The open chat may not be on the current page of the list; then row stays -1 and no row is
    // highlighted. Otherwise the row is selected without scrolling the list.
    if (row < 0)
        history.deselectAllRows();
    else
        history.selectRow(row, true, true);
    updating = was;
}

// The link is cleared before the new view moves in, because clear_tone_link() also zeroes the
// view's tone_link and would wipe the value the new view brings. A shown_version of 0 drops the
// user's earlier pick, whose number belongs to the old view.
void PresetBuilderPanel::show_view(View next) {
    clear_tone_link();
    review.reset();
    view = std::move(next);
    new_chat = !view->conversation.has_value();
    shown_version = 0;
    update();
}

// Raises the cancel flag of a running link check before letting go of it, then forgets the known
// link state so that the next use has to check again. Harmless to call when no check is running.
void PresetBuilderPanel::clear_tone_link() {
    if (tone_cancel) tone_cancel->store(true, std::memory_order_release);
    tone_cancel.reset();
    if (view) view->tone_link = 0;
}

// Derives every control from the current state, so a handler changes the fields first and then
// calls this once. The updating flag is up throughout, which keeps programmatic changes to the
// composer and history box from being taken for user input.
void PresetBuilderPanel::update() {
    updating = true;
    bool const lists_ok = standalone && !busy && !preparing;
    bool const pending = view && view->pending.has_value();
    // Deleting or continuing a chat yields no generation to follow, so such a saved request can be
    // retried but offers neither Check progress nor Stop.
    bool const lifecycle = pending && (view->pending->kind == "delete" || view->pending->kind == "continue");
    // The gate for starting new work: a loaded view, no saved request outstanding, nothing running
    // or preparing, and no refresh owed.
    bool const free = view && !pending && lists_ok && !needs_refresh;
    // In new chat mode the view still holds the former conversation; treating it as absent here
    // hides its messages and cards while the chat list stays filled.
    backend::PresetConversation const* conv = !new_chat && view && view->conversation ? &*view->conversation : nullptr;
    auto const any_pending_version = [&] {
        if (conv == nullptr) return false;
        return std::any_of(conv->versions.begin(), conv->versions.end(), [](auto const& v) { return v.status == "pending"; });
    };

    // 1-2: lists, composer and header.
    set_enabled(refresh_button, lists_ok);
    set_enabled(new_chat_button, free);
    kept_plans_button.setVisible(view && view->has_plans);
    set_enabled(kept_plans_button, free);
    set_enabled(older_button, lists_ok && view && !view->page.next_cursor.empty());
    set_enabled(history, lists_ok);
    // Typing stays possible during a background refresh, but not while a saved request is
    // unresolved.
    set_enabled(composer, standalone && !preparing && !(busy && !refresh_lane) && !pending);
    set_enabled(account_button, !busy);

    // 3-6: the saved request's controls.
    check_button.setVisible(pending && !lifecycle);
    set_enabled(check_button, pending && !lifecycle && lists_ok);
    // Once a stop has been requested, the retry is withdrawn so the same request is not sent
    // again. Its label follows the kind of the saved request.
    retry_button.setVisible(pending && !view->stop_requested);
    label_button(retry_button, lifecycle ? "Retry chat action"
                               : pending && view->pending->kind == "selection" ? "Retry selection"
                                                                              : "Retry saved request");
    set_enabled(retry_button, pending && lists_ok && on_confirm != nullptr);
    stop_button.setVisible(pending && !lifecycle && !view->stop_requested && view->pending->kind != "selection");
    set_enabled(stop_button, pending && lists_ok && on_confirm != nullptr);
    label_button(stop_waiting_button, preparing ? "Cancel preparation" : "Stop waiting");
    // A download counts as stoppable only if the owner supplied a callback, since the panel has no
    // other means of ending it.
    bool const stoppable = busy || (downloading && on_stop_waiting != nullptr);
    stop_waiting_button.setVisible(stoppable);
    set_enabled(stop_waiting_button, stoppable);

    // 7-8: Send and the chat actions.
    create_button.setVisible(new_chat);
    refine_button.setVisible(!new_chat);
    // The result can be ignored here because update() always ends with a layout.
    update_composer();
    chat_actions_button.setVisible(conv != nullptr);
    set_enabled(chat_actions_button, free && conv != nullptr && on_confirm != nullptr && !any_pending_version());

    // 9: the transcript.
    std::vector<PresetChatView::Line> lines;
    // Speaker codes are 0 for the user, 2 for the system and 1 for any other role.
    if (conv != nullptr)
        for (auto const& m : conv->messages)
            lines.push_back({m.role == "user" ? 0 : m.role == "system" ? 2 : 1, utf8(m.content), false});
    bool thinking = false;
    // The message just sent is echoed until the conversation holds a version with the same request
    // id. From then on the conversation's own messages are used, so the text does not appear
    // twice.
    if (mutating && draft) {
        bool const answered = conv != nullptr && std::any_of(conv->versions.begin(), conv->versions.end(), [&](auto const& v) {
                                  return v.request_id == draft->request_id;
                              });
        if (!answered) lines.push_back({0, draft->text.trim(), true});
        thinking = true;
    }
    // Covers a saved request that is still being polled with no local operation under way, such as
    // one found when the page loads.
    if (pending && view->poll_after_ms != 0 && !view->stop_requested &&
        (view->pending->kind == "create" || view->pending->kind == "turn"))
        thinking = true;
    if (thinking) lines.push_back({1, juce::String::fromUTF8("Thinking about your tone\xe2\x80\xa6"), true});
    chat.set(conv != nullptr ? conv->id : std::string{}, std::move(lines));
    auto const text = chat.transcript_text(true);
    // Setting equal text again would disturb the editor's caret and scroll position for nothing.
    if (text != transcript.getText()) transcript.setText(text, false);
    transcript.setVisible(chat.holds_lines());
    chat.setWantsKeyboardFocus(chat.holds_lines());
    bool const copyable = conv != nullptr && !conv->messages.empty();
    copy_button.setVisible(copyable);
    set_enabled(copy_button, copyable);

    // 10: proposal history.
    auto const* last = latest();
    auto const* shown = proposal_reply();
    proposal_history.clear(juce::dontSendNotification);
    // A shown reply implies that conv is set, as both rest on the same checks. With options in
    // versions 1 and 2 and plain text in 3, the box lists reply 2, then reply 1, both as earlier
    // proposals, because neither is the last reply.
    if (shown != nullptr)
        for (auto it = conv->versions.rbegin(); it != conv->versions.rend(); ++it)
            if (has_options(*it))
                proposal_history.addItem(&*it == last ? juce::String("Latest proposals")
                                                      : "Earlier proposals from reply " + juce::String(it->version),
                                         static_cast<int>(it->version));
    if (shown != nullptr) proposal_history.setSelectedId(static_cast<int>(shown->version), juce::dontSendNotification);
    proposal_history.setVisible(proposal_history.getNumItems() > 1);
    set_enabled(proposal_history, proposal_history.getNumItems() > 1 && free);
    // With a single entry there is nothing to choose, so a plain label takes over from the box. It
    // appears only when those proposals are not from the latest reply, and reuses the text of the
    // selected entry.
    bool const origin = proposal_history.getNumItems() < 2 && shown != nullptr && shown != last;
    proposal_origin.setVisible(origin);
    if (origin) proposal_origin.setText(proposal_history.getText(), juce::dontSendNotification);

    // 11-14: the cards.
    auto const* sel = selected();
    bool const usable = sel != nullptr && sel->usable && shown->binding.has_value();
    // Checked before the cards are labelled, so a board that is no longer current does not keep
    // the "Playing" label. A record without an is_current callback is dropped too.
    if (playing && (!playing->is_current || !playing->is_current())) playing.reset();
    bool const feedback_ok = free && conv != nullptr && !conv->pending_action && !any_pending_version();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        bool const has = shown != nullptr && i < shown->options.size();
        cards[i].setVisible(has);
        set_enabled(cards[i], has && free);
        try_buttons[i].setVisible(has);
        save_buttons[i].setVisible(has);
        feedback_buttons[i].setVisible(has);
        // Positions beyond the reply's options are hidden and disabled, and the loop moves on
        // before anything reads an option that does not exist.
        if (!has) {
            try_buttons[i].setEnabled(false);
            save_buttons[i].setEnabled(false);
            feedback_buttons[i].setEnabled(false);
            continue;
        }
        auto const& opt = shown->options[i];
        // Try and Save need a binding on the reply and a usable option. Feedback needs neither, so
        // an unavailable proposal can still be turned down.
        bool const playable = free && shown->binding.has_value() && opt.usable;
        try_buttons[i].setEnabled(playable && on_try != nullptr);
        save_buttons[i].setEnabled(playable && on_save != nullptr);
        feedback_buttons[i].setEnabled(feedback_ok);
        auto const name = utf8(opt.name);
        cards[i].setButtonText(name);
        cards[i].description = utf8(opt.description);
        cards[i].usable = opt.usable;
        cards[i].setTitle("Select proposal " + juce::String(static_cast<int>(i + 1)) + ": " + name);
        auto const l = name + ", proposal " + juce::String(static_cast<int>(i + 1));
        juce::String const try_text = is_playing(opt, shown->version) ? "Playing" : "Try";
        try_buttons[i].setButtonText(try_text);
        try_buttons[i].setTitle(try_text + " " + l);
        save_buttons[i].setTitle("Save " + l);
        // No recorded feedback and withdrawn feedback are treated alike: only a stored true value
        // turns the button into "Undo feedback".
        auto const negative = conv->negative_feedback(opt.id, shown->version);
        bool const undo = negative.has_value() && *negative;
        juce::String const fb = undo ? "Undo feedback" : "Not for me";
        feedback_buttons[i].setButtonText(fb);
        feedback_buttons[i].setTooltip(undo ? "Allow this tone in future replies to this chat."
                                            : "Avoid this exact tone in future replies to this chat.");
        feedback_buttons[i].setTitle(fb + ": " + l);
        // Comparing addresses works because selected() returns a pointer into this same options
        // list; with no selection, no card is ticked.
        cards[i].setToggleState(&opt == sel, juce::dontSendNotification);
    }

    // 15-16: previews and details.
    update_proposal_previews(shown);
    juce::String details = "Select a proposal to see its details.";
    if (sel != nullptr) {
        details = sel->pedal_summary.empty() ? utf8(sel->name) : "Signal chain\n" + utf8(sel->pedal_summary);
        details << "\n\n" << utf8(sel->description) << "\n\n" << utf8(sel->explanation);
        if (sel->external_cabinet) details << "\n\nUse this proposal with your own cabinet.";
        if (!sel->usable) details << "\n\nThis proposal is unavailable. Choose another proposal or refine the chat.";
    }
    if (details != proposal_details.getText()) proposal_details.setText(details, false);

    // 17-19: keep, TONE3000, FX builder.
    set_enabled(keep_button, usable && free);
    bool const paused = free && !new_chat && conv != nullptr && conv->pending_action &&
                        conv->pending_action->type == "toneAuthenticationRequired";
    // The link state matters only while the chat waits for TONE3000 sign-in. With 3 the resume
    // button continues the chat, with 1 it runs another check, and with any other value it is
    // disabled.
    int const link = paused ? view->tone_link : 0;
    connect_tone3000_button.setVisible(paused);
    set_enabled(connect_tone3000_button, paused && on_connect_tone3000 != nullptr);
    label_button(connect_tone3000_button, link == 3 ? "TONE3000 account" : "Connect TONE3000");
    resume_tone3000_button.setVisible(paused);
    // A live tone_cancel means a link check is under way, which takes priority over the link state
    // in the label.
    label_button(resume_tone3000_button, tone_cancel ? "Checking TONE3000..."
                                         : link == 1  ? "Check TONE3000 link"
                                                      : "Continue with TONE3000");
    set_enabled(resume_tone3000_button, paused && (link == 3 || link == 1));
    resume_library_button.setVisible(paused);
    set_enabled(resume_library_button, paused);
    // The offer comes from the last reply even when an earlier one is on show, matching what
    // open_fx_builder() sends.
    bool const handoff = last != nullptr && !last->fx_handoff_prompt.empty();
    fx_builder_button.setVisible(handoff);
    set_enabled(fx_builder_button, handoff && free && on_open_fx_builder != nullptr);

    // Nearly every condition for polling may have changed above, so the timer is started or
    // stopped again on each update. The layout follows at the end, as it depends on which controls
    // are visible.
    timer_rule();
    updating = false;
    resized();
}

// ---- editor operations ------------------------------------------------------------------

void PresetBuilderPanel::set_preparing(bool next, bool cancellable) {
    // Compares both flags, so turning a preparation into a cancellable one still refreshes the
    // controls, while repeating the same state does nothing. Ending a preparation clears
    // downloading whatever the second argument says.
    if (next == preparing && (next && cancellable) == downloading) return;
    preparing = next;
    downloading = next && cancellable;
    update();
}

void PresetBuilderPanel::opened() {
    ++openings;
    if (!standalone || !workflow || busy) return;
    // A view already loaded is kept and only the TONE3000 link is checked again, unless a full
    // reload was asked for. The reload flag is cleared first so that it causes one refresh.
    if (view && !reload_on_next_open) {
        refresh_tone_link();
    } else {
        reload_on_next_open = false;
        request(refresh);
    }
}

void PresetBuilderPanel::invalidate_account() {
    stopTimer();
    give_up_at = 0;
    confirming = false;
    progress_check = false;
    // The running job is told to stop, and raising serial below makes a review recorded under the
    // old number fail reviewing().
    cancel->store(true, std::memory_order_release);
    clear_tone_link();
    ++serial;
    refresh_lane = busy = preparing = downloading = review_running = false;
    view.reset();
    playing.reset();
    shown_version = 0;
    review.reset();
    draft.reset();
    new_chat = true;
    // Has to follow view.reset(), because the list asks getNumRows(), which reads the view and now
    // returns 0.
    history.updateContent();
    transcript.setText({}, false);
    proposal_details.setText({}, false);
    // Cleared without a change message; the draft is already gone and the update() below sets the
    // Send buttons.
    composer.setText({}, false);
    mutating = needs_refresh = false;
    set_status("Account changed. Your Pedalboard is kept.");
    update();
}

// True only if the review still matches what is on screen: same serial, option, plan, account,
// epoch, chat and binding, with no operation or saved request in the way. Anything that changed
// since the review began makes it false.
bool PresetBuilderPanel::reviewing(Selection const& s) const {
    if (busy || !view || !view->conversation || view->pending) return false;
    if (!review || review->serial != serial || review->version != s.version || review->option_id != s.candidate.id) return false;
    auto const* opt = shown_proposal(review->option_id, s.version);
    if (opt == nullptr || !opt->usable) return false;
    auto const* shown = proposal_reply();
    // When the selection carries an original binding, that is the one to compare with the reply,
    // since the selection's current binding may differ from it.
    auto const& expected = s.original_binding ? *s.original_binding : s.binding;
    if (!shown->binding || !(*shown->binding == expected)) return false;
    if (opt->plan.id != s.candidate.plan.id) return false;
    return view->account == s.account && view->epoch == s.epoch && view->conversation->id == s.conversation_id;
}

// The callback must say true from the start: the update() here asks it at once, and an empty or
// false is_current discards the record before any card shows "Playing".
void PresetBuilderPanel::mark_playing(Selection const& s, std::function<bool()> is_current, std::function<void()> show_board) {
    playing = PlayingProposal{s.account,  s.conversation_id, s.candidate.id,         s.candidate.plan.id,
                              s.epoch,    s.version,         std::move(is_current), std::move(show_board)};
    update();
}

// Chat, version and option are not enough; the plan id must match as well, so the label goes away
// if the same option now carries a different plan. Account and epoch tie the record to the session
// that made it.
bool PresetBuilderPanel::is_playing(backend::PresetCandidate const& candidate, std::uint32_t version) const {
    if (!playing || !view || !view->conversation) return false;
    return playing->account == view->account && playing->epoch == view->epoch &&
           playing->conversation_id == view->conversation->id && playing->version == version &&
           playing->option_id == candidate.id && playing->plan_id == candidate.plan.id;
}

// ---- control handlers -------------------------------------------------------------------

void PresetBuilderPanel::card_action(std::size_t index, Action action) {
    // The reply may have changed since the cards were drawn, so the position is checked against
    // the options it holds now.
    auto const* shown = proposal_reply();
    if (shown == nullptr || index >= shown->options.size()) return;
    request(action, shown->options[index].id, shown->version);
}

void PresetBuilderPanel::composer_changed() {
    if (updating) return;
    // The draft belongs to the exact text that was sent. Any edit makes it a different message, so
    // the draft is dropped.
    if (draft && composer.getText() != draft->text) draft.reset();
    if (update_composer()) resized();
}

void PresetBuilderPanel::starter(std::size_t index) {
    if (!composer.isEnabled()) return;
    // The change message is wanted here: it leads to composer_changed(), which enables Send for
    // the new text. Nothing is sent until the user does so.
    composer.setText(kStarters[index].prompt, true);
    composer.moveCaretToEnd();
    if (composer.isShowing()) composer.grabKeyboardFocus();
}

void PresetBuilderPanel::selectedRowsChanged(int row) {
    // Reports row -1 when the selection is cleared, which must not open anything. The updating
    // check covers selections made by update_history_selection().
    if (updating || busy || preparing || row < 0 || !view || row >= static_cast<int>(view->page.items.size())) return;
    request(open_chat, view->page.items[static_cast<std::size_t>(row)].id, 0);
}

void PresetBuilderPanel::copy_chat() {
    auto const text = chat.transcript_text(false);
    if (text.isEmpty() || !view || !account) return;
    // The copy is handed to the account together with the view's epoch, and the message appears
    // only when that call reports success.
    bool const copied = account->try_commit_prepared(view->epoch, [&] {
        juce::SystemClipboard::copyTextToClipboard(text);
        return true;
    });
    if (copied) set_status("Conversation copied.");
}

void PresetBuilderPanel::start_new_chat() {
    // Refused while a saved request is unresolved, because leaving its chat would hide the
    // controls that settle it.
    if (busy || preparing || (view && view->pending)) return;
    ++serial;
    clear_tone_link();
    draft.reset();
    new_chat = true;
    shown_version = 0;
    // Read before the composer is cleared, since the status message depends on whether text was
    // lost.
    bool const had_text = composer.getText().isNotEmpty();
    composer.setText({}, false);
    history.deselectAllRows();
    set_status(had_text ? "New chat ready. The previous unsent description was cleared."
                        : "New chat ready. Earlier chats and your current Pedalboard are kept.");
    update();
}

void PresetBuilderPanel::continue_with_tone3000() {
    if (!resume_tone3000_button.isEnabled() || new_chat || !view || view->pending || !view->conversation) return;
    auto const& action = view->conversation->pending_action;
    if (!action || action->type != "toneAuthenticationRequired") return;
    // Anything but state 3 leads to another link check instead of resuming, so the user has to
    // press the button again once the link is confirmed.
    if (view->tone_link != 3)
        refresh_tone_link();
    else
        request(resume_connected);
}

void PresetBuilderPanel::open_fx_builder() {
    if (new_chat || !view || !view->conversation || view->conversation->versions.empty()) return;
    if (!fx_builder_button.isEnabled() || !on_open_fx_builder) return;
    auto const& last = view->conversation->versions.back();
    if (last.fx_handoff_prompt.empty()) return;
    // The offer holds the chat's revision and the reply's version and handoff id, so it names
    // exactly the state the user saw and not just the chat.
    backend::PresetFxHandoffOffer offer;
    offer.source.conversation_id = view->conversation->id;
    offer.source.handoff_id = last.fx_handoff_id;
    offer.source.expected_revision = view->conversation->revision;
    offer.source.version = last.version;
    offer.prompt = last.fx_handoff_prompt;
    offer.epoch = view->epoch;
    on_open_fx_builder(std::move(offer));
}

// ---- the list model -----------------------------------------------------------------------

int PresetBuilderPanel::getNumRows() { return view ? static_cast<int>(view->page.items.size()) : 0; }

juce::String PresetBuilderPanel::getNameForRow(int row) {
    if (!view || row < 0 || row >= getNumRows()) return {};
    return utf8(view->page.items[static_cast<std::size_t>(row)].title);
}

// ---- the progress timer -------------------------------------------------------------------

void PresetBuilderPanel::timer_rule() {
    // The timer runs only while the panel is visible and idle, and a saved request has both a poll
    // delay and a deadline. A give_up_at of 0 means automatic checks are over.
    if (!isVisible() || busy || preparing || confirming || progress_check || !view || view->poll_after_ms == 0 ||
        give_up_at == 0) {
        stopTimer();
        return;
    }
    // Never waits past the deadline: with a delay of 2000 ms and 500 ms left, the timer fires
    // after 500. If the deadline has passed, the value is negative and is raised to 1, so
    // timerCallback() ends the waiting almost at once.
    double const left = give_up_at - juce::Time::getMillisecondCounterHiRes();
    auto const interval = static_cast<int>(std::max(1.0, std::min(left, static_cast<double>(view->poll_after_ms))));
    startTimer(interval);
}

void PresetBuilderPanel::schedule_progress_check() { timer_rule(); }

void PresetBuilderPanel::visibilityChanged() {
    if (isVisible()) {
        if (playing) {
            update();
            // update() calls the is_current callback, which is outside code, so visibility is read
            // again before the timer may start.
            if (!isVisible()) {
                stopTimer();
                return;
            }
        }
        timer_rule();
        return;
    }
    stopTimer();
    clear_tone_link();
    // Hiding the page cancels a running review but leaves other operations going. The raised
    // serial keeps the canceled review from being accepted later.
    if (review_running) {
        cancel->store(true, std::memory_order_release);
        ++serial;
        busy = review_running = false;
        set_status("Review canceled. Your Pedalboard is kept.");
        update();
    }
}

void PresetBuilderPanel::timerCallback() {
    // Makes each tick a single shot; the next one is set by timer_rule() after the state has been
    // updated. The conditions are tested again because they may have changed since the timer was
    // started.
    stopTimer();
    if (!isVisible() || busy || preparing || confirming || progress_check || !view || view->poll_after_ms == 0 ||
        give_up_at == 0)
        return;
    if (juce::Time::getMillisecondCounterHiRes() < give_up_at) {
        request(poll);
        return;
    }
    // Clearing the deadline keeps timer_rule() from starting the timer again. The saved request
    // itself is untouched, so Check progress can still look for its result.
    give_up_at = 0;
    set_status(view->stop_requested ? "Stop requested. Choose Check progress to confirm it."
                                    : "Your request is saved. Choose Check progress to look for a result.");
}

}  // namespace orvex::plugin
