#pragma once
// The AI FX Builder page: describe a sound, have it reviewed, build it as a private draft,
// publish it privately, install it and add it to the board. In a DAW the page holds no
// account and every account action stays off.
//
// Every slow step runs as a job on a one-thread queue of its own and comes back once
// through callAsync with a safe pointer; a result is dropped when its cancel flag was set
// or the page's `generation` moved on. Members are touched on the message thread only.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/backend/account.hpp"
#include "app/fx_builder/fx_build_workflow.hpp"
#include "app/fx_builder/prompt_review.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/preset_builder/preset_builder_view.hpp"
#include "app/tone3000/tone3000_native.hpp"
#include "app/tone3000/tone3000_workflow.hpp"

namespace orvex::plugin {

class FxBuilderPanel : public juce::Component {
public:
    using ToneLauncher =
        std::function<std::function<void()>(backend::ToneLaunch const&, void*, std::function<void(ToneNativeReply)>)>;

    // Shift+Return starts a new line, like Return.
    class PromptEditor : public juce::TextEditor {
    public:
        bool keyPressed(juce::KeyPress const& key) override;
    };

    struct ComposerDraft {
        std::string account_key;
        juce::String prompt;
        int finish = 1;
        bool needs_resume = false;
    };

    struct ActiveToneWait {
        std::uint64_t epoch = 0;
        backend::FxToneWait wait;
    };

    struct GenerationAdvice {
        std::string prompt;
        int finish = 1;
    };

    enum class Action : int {
        generate = 0,
        resume = 1,
        generate_as_is = 2,
        publish = 3,
        install = 4,
        add = 5,
        new_effect = 6,
        claim_offer = 7,
    };

    FxBuilderPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library,
                   ToneLauncher tone_launcher);
    ~FxBuilderPanel() override;

    void visibilityChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    void update();
    void cancel();
    void invalidate_account();
    void suspend_account();
    void account_ready(std::string const& id);
    // The editor's hook when the page opens; it changes nothing on the page.
    void opened(bool) { ++openings; }
    void replace_prompt(juce::String const& text);
    bool has_session() const;
    // A hand-off from the preset builder: its description becomes the next build's.
    void offer_prompt(backend::PresetFxHandoffOffer offer);

    // Build actions.
    void request();
    void confirm_build(Action action, backend::BuildView const& shown);
    void request_build(Action action, std::optional<backend::BuildView> shown, std::string description, int finish_id,
                       std::optional<backend::PresetFxHandoffOffer> offer);
    void show_saved_builds();
    void open_saved_build(backend::BuildView shown, backend::RemoteDraft draft);

    // The TONE3000 wait of a running generation.
    void clear_tone();
    void connect_tone();
    void skip_tone();
    void receive_tone_callback(std::uint64_t launch_id, ToneNativeReply reply);

    // Wired by the editor.
    std::function<void()> on_back;
    std::function<void()> on_account;            // My account
    std::function<void()> on_session_rejected;   // a cloud call was answered 401
    std::function<void()> on_preset_handoff_claimed;  // a build request claimed a preset hand-off
    std::function<std::uint64_t()> board_revision;
    std::function<void(LibraryEffect const&)> on_add_effect;
    std::function<void(juce::MessageBoxOptions, std::function<void(int)>)> show_dialog;
    // The milliseconds the progress throttle measures (called on the build thread); empty
    // for JUCE's high-resolution counter.
    std::function<double()> progress_clock;

    std::shared_ptr<backend::CustomerAccount> const& shared_account() const noexcept { return account; }
    std::shared_ptr<backend::FxBuildWorkflow> const& build_workflow() const noexcept { return workflow; }

    // State the page shows (read by the editor and the tests).
    std::optional<backend::BuildView> const& current_view() const noexcept { return view; }
    std::optional<backend::PromptReview> const& current_review() const noexcept { return review; }
    std::optional<ActiveToneWait> const& current_tone_wait() const noexcept { return tone_wait; }
    bool is_busy() const noexcept { return busy; }
    bool resume_needed() const noexcept { return needs_resume; }
    bool continuing() const noexcept { return auto_continue; }
    std::uint64_t page_generation() const noexcept { return generation; }
    juce::String status_text() const { return status.getText(); }
    juce::Rectangle<int> progress_area() const noexcept { return progress_strip; }
    bool details_shown() const noexcept { return show_details; }
    int openings = 0;
    std::optional<backend::PresetFxHandoffOffer> offered;  // the last offer handed in

    // The one-thread lanes of the page's jobs, the process's (shared by every page). A page
    // that goes leaves its jobs to end on their own: they see its cancel flag and a dead safe
    // pointer, so closing the page never waits for one.
    enum class Queue { review, build, saved, open, offer, tone };
    static juce::ThreadPool& queue(Queue which);

private:
    friend struct FxBuilderPanelAccess;
    struct Result;

    void composer_edited();
    void set_status(juce::String const& text);
    void apply_build_result(Result result);
    bool can_build() const;
    bool usable() const;
    bool text_fits() const;
    std::string composer_utf8() const;
    void paint_progress(juce::Graphics& g) const;

    bool standalone;
    std::shared_ptr<backend::CustomerAccount> account;
    std::shared_ptr<backend::FxBuildWorkflow> workflow;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<backend::Tone3000Workflow> tone_workflow;
    ToneLauncher tone_launcher;
    std::function<void()> tone_cancel;
    std::shared_ptr<std::atomic<bool>> tone_cancelled;
    std::optional<ActiveToneWait> tone_wait;
    std::uint64_t generation = 0;
    bool busy = false;
    bool reviewing = false;
    bool building = false;
    bool needs_resume = false;
    bool checking_offer = false;
    std::string account_key;
    std::optional<ComposerDraft> suspended;
    std::optional<backend::PromptReview> review;
    std::optional<backend::BuildView> view;
    std::optional<GenerationAdvice> advice;
    std::optional<juce::String> adopted_prompt;
    std::optional<juce::String> offer_baseline;

    juce::Label title, phase_line, composer_heading, finish_label, privacy_note, status, review_heading;
    PromptEditor prompt;
    juce::TextEditor review_text;
    juce::ComboBox finish;
    juce::TextButton back, account_button, review_button, stop_waiting, use_simplified, keep_editing, generate_button,
        resume_draft, my_builds, publish_button, install_button, add_to_board, new_effect_button, connect_tone3000,
        skip_tone3000;
    std::array<juce::TextButton, 4> starters;

    bool show_details = false;
    juce::Rectangle<int> finish_card, composer_card, details_card, progress_strip;
    bool auto_continue = false;
    int layout_signature = -1;  // the visibilities `resized` depends on, as last laid out
};

}  // namespace orvex::plugin
