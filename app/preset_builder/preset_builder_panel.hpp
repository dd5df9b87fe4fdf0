#pragma once
// The AI Preset Builder page: a list of chats with the preset builder service, the
// transcript of one chat, a composer, up to three proposals of the shown reply as cards
// with miniature boards, and the actions on them. The page holds service state only as a
// copy of the workflow's view; every service call runs on a background lane and comes back
// through a safe pointer and the request serial. Message thread only.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/backend/account.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/preset_builder/preset_builder_view.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"
#include "app/preset_builder/preset_chat_view.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

// One proposal of the shown reply: its name, description and a miniature board.
class PresetProposalCard : public juce::TextButton {
public:
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

    juce::String description;
    std::vector<DesktopTheme::MiniPedal> pedals;
    bool usable = true;
};

class PresetBuilderPanel : public juce::Component, public juce::ListBoxModel, public juce::Timer {
public:
    enum Action : int {
        refresh = 0,
        open_chat = 1,
        create = 2,
        refine = 3,
        check_progress = 4,
        poll = 5,
        retry = 6,
        stop = 7,
        select = 8,
        feedback = 9,
        continue_chat = 10,
        delete_chat = 11,
        try_proposal = 12,
        save_proposal = 13,
        keep_plan = 14,
        kept_plans = 15,
        resume_connected = 16,
        resume_library = 17,
    };

    struct SubmittedDraft {
        std::string request_id;
        juce::String text;
    };
    struct ReviewTarget {
        std::string option_id;
        std::uint32_t version = 0;
        std::uint64_t serial = 0;
    };
    struct PlayingProposal {
        std::string account;
        std::string conversation_id;
        std::string option_id;
        std::string plan_id;
        std::uint64_t epoch = 0;
        std::uint32_t version = 0;
        std::function<bool()> is_current;
        std::function<void()> show_board;
    };

    class PromptEditor : public juce::TextEditor {
    public:
        bool keyPressed(juce::KeyPress const& key) override;
    };
    class TranscriptEditor : public juce::TextEditor {
    public:
        std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
    };

    using Selection = backend::PresetBuilderSelection;
    using View = backend::PresetBuilderView;
    using Flag = std::shared_ptr<std::atomic<bool>>;

    PresetBuilderPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library);
    ~PresetBuilderPanel() override;

    // ---- juce overrides ---------------------------------------------------------------
    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override;
    int getNumRows() override;
    juce::String getNameForRow(int row) override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    void selectedRowsChanged(int row) override;
    void timerCallback() override;

    // ---- what the editor and the proposal path call ----------------------------------
    void set_status(juce::String text) { status.setText(text, juce::dontSendNotification); }
    void set_preparing(bool preparing, bool cancellable);
    void set_pedal_previews(std::vector<LibraryEffect> const& effects, std::map<std::string, juce::Image> const& images);
    void opened();
    void invalidate_account();
    bool reviewing(Selection const& selection) const;
    void mark_playing(Selection const& selection, std::function<bool()> is_current, std::function<void()> show_board);
    bool is_playing(backend::PresetCandidate const& candidate, std::uint32_t version) const;

    // ---- state and requests -----------------------------------------------------------
    void update();
    bool update_composer();
    void update_history_selection();
    void show_view(View next);
    void schedule_progress_check();
    void clear_tone_link();
    backend::PresetVersion const* latest() const;
    backend::PresetVersion const* proposal_reply() const;
    backend::PresetCandidate const* selected() const;
    backend::PresetCandidate const* shown_proposal(std::string const& option_id, std::uint32_t version) const;
    bool ready_to_send() const;
    void update_proposal_previews(backend::PresetVersion const* version);

    void request(Action action, std::string argument = {}, std::uint32_t version = 0);
    void cancel_waiting();
    void refresh_tone_link();
    bool waiting_for_tone_link() const;
    void show_opening_preview(View preview, std::uint64_t for_serial, std::uint32_t retries);
    void confirm(Action action);
    void chat_actions();
    juce::PopupMenu chat_actions_menu();  // what `chat_actions` opens

    // The three lanes of one thread each, made on first use and shared by every page of
    // the process. Closing a page sets its requests' cancel flags and waits for none of them.
    static juce::ThreadPool& refresh_lane_pool();
    static juce::ThreadPool& action_lane_pool();
    static juce::ThreadPool& link_lane_pool();

    // ---- callbacks, set by the editor -------------------------------------------------
    std::function<void()> on_back;
    std::function<void()> on_account;
    std::function<void()> on_session_rejected;
    std::function<void()> on_connect_tone3000;
    std::function<void()> on_stop_waiting;
    std::function<void(Selection const&)> on_try;
    std::function<void(Selection const&)> on_save;
    std::function<bool(juce::File const&)> open_file;
    std::function<void(backend::PresetFxHandoffOffer)> on_open_fx_builder;
    std::function<void(juce::MessageBoxOptions, std::function<void(int)>)> on_confirm;

    // ---- state (message thread) -------------------------------------------------------
    bool const standalone;
    std::shared_ptr<backend::CustomerAccount> account;
    std::shared_ptr<backend::PresetBuilderWorkflow> workflow;
    std::optional<View> view;
    std::map<std::pair<std::string, std::string>, DesktopTheme::MiniPedal> pedal_previews;
    std::map<std::string, DesktopTheme::MiniPedal> model_previews;
    Flag cancel = std::make_shared<std::atomic<bool>>(false);
    Flag tone_cancel;
    std::optional<SubmittedDraft> draft;
    std::optional<ReviewTarget> review;
    std::optional<PlayingProposal> playing;
    std::uint64_t serial = 0;
    std::uint64_t preview_serial = 0;
    bool busy = false;
    bool preparing = false;
    bool downloading = false;
    bool review_running = false;
    bool new_chat = true;
    bool updating = false;
    bool confirming = false;
    bool progress_check = false;
    bool refresh_lane = false;
    double give_up_at = 0.0;
    bool mutating = false;
    bool needs_refresh = false;
    juce::Rectangle<int> composer_area, list_area, transcript_area;
    std::uint32_t shown_version = 0;
    // Set by the FX builder when a hand-off changed a chat: the next opening reloads.
    bool reload_on_next_open = false;
    int openings = 0;  // how often the editor opened the page

    // ---- children -----------------------------------------------------------------------
    juce::Label title, subtitle, status, prompt_help, proposal_origin;
    juce::ComboBox proposal_history;
    TranscriptEditor transcript;
    juce::TextEditor proposal_details;
    PromptEditor composer;
    std::array<juce::TextButton, 3> starters;
    PresetChatView chat;
    juce::ListBox history;
    juce::TextButton back_button{"Back"}, account_button{"My account"}, refresh_button{"Refresh chats"},
        copy_button{"Copy chat"}, new_chat_button{"New chat"}, older_button{"Older"},
        chat_actions_button{"Chat actions"}, kept_plans_button{"Kept plans"}, create_button{"Send"},
        refine_button{"Send"}, check_button{"Check progress"}, retry_button{"Retry saved request"},
        stop_waiting_button{"Stop waiting"}, stop_button{"Stop request"}, keep_button{"Keep plan"},
        connect_tone3000_button{"Connect TONE3000"}, resume_tone3000_button{"Continue with TONE3000"},
        resume_library_button{"Use my library"}, fx_builder_button{"Open FX Builder"};
    std::array<PresetProposalCard, 3> cards;
    std::array<juce::TextButton, 3> try_buttons, save_buttons, feedback_buttons;

private:
    struct Outcome;
    void complete(Outcome outcome);
    void card_action(std::size_t index, Action action);
    void copy_chat();
    void start_new_chat();
    void open_fx_builder();
    void continue_with_tone3000();
    void timer_rule();
    void starter(std::size_t index);
    void composer_changed();
};

}  // namespace orvex::plugin
