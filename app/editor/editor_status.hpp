#pragma once
// What the board is doing, as the editor's polling timer tells the user: the stage notice
// over the board (one message with at most one action), the header's "Audio" button and the
// engine status line. The decisions are pure functions of what the tick gathered, so that
// their order of precedence can be checked without a processor.

#include <cstdint>

#include <juce_core/juce_core.h>

namespace orvex::plugin {

struct BoardStatusInputs {
    juce::String device_note;         // "No output selected", "Audio device unavailable" or empty
    bool no_input = false;            // audio runs with no input channel chosen
    bool silent_input = false;        // audio runs with a chosen input that nothing feeds
    int replacement_stage = -1;       // pending model-file replacement: -1 none, else 0, 1 or 2
    bool model_file_missing = false;  // a missing model asset (engine off, scan done)
    bool ir_file_missing = false;     // a missing impulse response (engine off, scan done)
    bool audio_off = false;
    bool start_audio_visible = false;
    bool processor_preparing = false;  // the processor holds a standalone start while it prepares the board
    bool preparing = false;            // connected, and the engine has not played the board yet
    int pedals = 0;
    bool bypassed = false;
    juce::String unsupported_note;
    juce::String host_block_notice;
    juce::String pending_mode_notice;
    bool mode_change_pending = false;
    bool engine_full = false;
    bool too_many_effects = false;
    bool ir_unreadable = false;
    bool local_effect_incompatible = false;
    bool nam_failed = false;
    bool choose_model_offered = false;
    bool ready = false;
    bool connected = false;
    bool processing_active = false;
    bool engine_failure = false;
    std::uint32_t not_connected_ticks = 0;  // before this tick
    juce::String engine_status;             // Processor::engine_status()
};

// What the notice's action does; the editor runs it.
enum class NoticeAction : std::uint8_t {
    None,
    DeviceSettings,
    CheckRepair,
    ImportNam,
    ImportWav,
    StartAudio,
    TurnOn,
    DetailsPage,
    RetryEngine,
    ChooseModel,
    DetailsDrawer,
};

struct StageNoticeChoice {
    juce::String message;
    juce::String action_text;
    NoticeAction action = NoticeAction::None;
    bool warning = false;
    std::uint32_t next_not_connected_ticks = 0;
};

StageNoticeChoice choose_stage_notice(BoardStatusInputs const& in);

struct AudioButtonState {
    juce::String text;
    juce::String tooltip;
};
// `engine_line` is the engine status line's text (engine_status_line).
AudioButtonState audio_button_state(BoardStatusInputs const& in, juce::String const& engine_line);
juce::String engine_status_line(BoardStatusInputs const& in);

// The standalone application's device note for its audio status: "No output selected" (2),
// "Audio device unavailable" (3), else empty.
juce::String device_note_for(int standalone_audio_status);

// The stage notices while audio runs with no input channel chosen, and with a chosen input
// channel that nothing is connected to.
inline constexpr char const* no_input_notice = "No input selected. The board hears silence.";
inline constexpr char const* silent_input_notice = "Nothing is connected to the selected input. The board hears silence.";

// The diagnostics line: what to expect with audio off, else the processor's diagnostics and
// the pending mode change.
juce::String diagnostics_line(bool audio_off, juce::String const& diagnostics, bool mode_change_pending);

// The readiness page's details: a device note, or else a local effect's unsupported
// interface, said before the details.
juce::String readiness_details_text(juce::String const& device_note, bool unsupported_interface,
                                    juce::String const& details);

// "Your current audio settings are unsupported. ..." for an unsupported reason, or empty.
juce::String unsupported_note(juce::String const& reason, bool standalone);

}  // namespace orvex::plugin
