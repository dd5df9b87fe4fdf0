// The polling timer's decisions: the stage notice's order of precedence and its connecting
// counter, the "Audio" button, and a tick that parses the board only when it changed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/editor/editor.hpp"
#include "app/editor/editor_status.hpp"
#include "app/plugin/processor.hpp"
#include "app/tone3000/model_choice_list.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin {
namespace {

BoardStatusInputs playing_board() {
    BoardStatusInputs in;
    in.pedals = 2;
    in.connected = true;
    in.processing_active = true;
    in.ready = true;
    in.engine_status = "Pedalboard connected: 2 pedals";
    return in;
}

TEST(EditorStatus, TheFirstRuleThatAppliesGivesTheNotice) {
    struct Case {
        char const* what;
        std::function<void(BoardStatusInputs&)> set;
        char const* message;
        NoticeAction action;
        bool warning;
    };
    std::vector<Case> const cases = {
        {"ready", [](auto&) {}, "Pedalboard ready", NoticeAction::None, false},
        {"no output wins over everything",
         [](auto& s) {
             s.device_note = "No output selected";
             s.bypassed = s.engine_full = s.audio_off = true;
         },
         "No output selected", NoticeAction::DeviceSettings, true},
        {"audio off", [](auto& s) { s.audio_off = s.start_audio_visible = true; }, "Audio is off",
         NoticeAction::StartAudio, false},
        {"audio runs with no input", [](auto& s) { s.no_input = s.bypassed = true; }, no_input_notice,
         NoticeAction::DeviceSettings, true},
        {"no output before no input",
         [](auto& s) {
             s.no_input = true;
             s.device_note = "No output selected";
         },
         "No output selected", NoticeAction::DeviceSettings, true},
        {"audio runs with a chosen input nothing feeds", [](auto& s) { s.silent_input = s.bypassed = true; },
         silent_input_notice, NoticeAction::DeviceSettings, true},
        {"no input is not said with audio off", [](auto& s) { s.no_input = s.audio_off = s.start_audio_visible = true; },
         "Audio is off", NoticeAction::StartAudio, false},
        {"audio off without the start button", [](auto& s) { s.audio_off = true; }, "", NoticeAction::None, false},
        {"a missing model before audio off",
         [](auto& s) { s.audio_off = s.start_audio_visible = s.model_file_missing = s.ir_file_missing = true; },
         "A NAM model is missing. Choose the original file.", NoticeAction::ImportNam, true},
        {"bypassed beats a full engine", [](auto& s) { s.bypassed = s.engine_full = true; }, "The board is bypassed",
         NoticeAction::TurnOn, false},
        {"full engine", [](auto& s) { s.engine_full = true; },
         "The engine is full: other Orvex Audio boards are using it", NoticeAction::RetryEngine, true},
        {"unsupported settings before a large buffer",
         [](auto& s) {
             s.unsupported_note = "x";
             s.host_block_notice = "y";
         },
         "Effects inactive: unsupported audio settings", NoticeAction::DetailsPage, true},
        {"a failed model with one renderer pedal",
         [](auto& s) { s.nam_failed = s.choose_model_offered = true; },
         "A NAM model could not be loaded. Audio is dry.", NoticeAction::ChooseModel, true},
        {"a failed model with two renderer pedals", [](auto& s) { s.nam_failed = true; },
         "A NAM model could not be loaded. Audio is dry.", NoticeAction::DetailsDrawer, true},
        {"empty board, audio on, connected", [](auto& s) { s.pedals = 0; s.ready = false; }, "", NoticeAction::None,
         false},
        {"the processor prepares the board", [](auto& s) { s.processor_preparing = s.bypassed = true; },
         "Preparing your Pedalboard\xe2\x80\xa6", NoticeAction::None, false},
        {"bypassed, connected and not yet processing",
         [](auto& s) {
             s.ready = s.processing_active = false;
             s.preparing = s.bypassed = true;
         },
         "The board is bypassed", NoticeAction::TurnOn, false},
        {"connected and not yet processing",
         [](auto& s) {
             s.ready = s.processing_active = false;
             s.preparing = true;
         },
         "Preparing your Pedalboard\xe2\x80\xa6", NoticeAction::None, false},
        {"the engine stopped answering",
         [](auto& s) {
             s.ready = s.connected = s.processing_active = false;
             s.engine_failure = true;
         },
         "Playing unprocessed: the engine is not answering", NoticeAction::RetryEngine, true},
    };
    for (auto const& c : cases) {
        auto in = playing_board();
        c.set(in);
        auto const choice = choose_stage_notice(in);
        EXPECT_EQ(choice.message, juce::String::fromUTF8(c.message)) << c.what;
        EXPECT_EQ(choice.action, c.action) << c.what;
        EXPECT_EQ(choice.warning, c.warning) << c.what;
    }
}

TEST(EditorStatus, ConnectingIsSaidOnTheTenthTickWithoutAConnection) {
    auto in = playing_board();
    in.ready = in.connected = in.processing_active = false;
    std::uint32_t ticks = 0;
    for (int tick = 1; tick <= 9; ++tick) {
        in.not_connected_ticks = ticks;
        auto const c = choose_stage_notice(in);
        EXPECT_EQ(c.message, "") << "tick " << tick;
        ticks = c.next_not_connected_ticks;
    }
    in.not_connected_ticks = ticks;
    EXPECT_EQ(choose_stage_notice(in).message, juce::String::fromUTF8("Connecting to the engine\xe2\x80\xa6"));
    in.connected = true;
    auto const connected = choose_stage_notice(in);
    EXPECT_EQ(connected.message, "");
    EXPECT_EQ(connected.next_not_connected_ticks, 0u) << "the first tick with a connection resets the count";
}

TEST(EditorStatus, TheAudioButtonFlagsWhatNeedsTheUser) {
    auto in = playing_board();
    auto const line = engine_status_line(in);
    EXPECT_EQ(audio_button_state(in, line).text, "Audio");
    EXPECT_EQ(audio_button_state(in, line).tooltip, "Gain, meters, tuner and audio settings");
    in.mode_change_pending = true;
    in.pending_mode_notice = "Stop playback to apply the new mode";
    EXPECT_EQ(audio_button_state(in, line).text, "Audio !");
    EXPECT_EQ(audio_button_state(in, line).tooltip, "Stop playback to apply the new mode");
    in.device_note = "No output selected";
    EXPECT_EQ(audio_button_state(in, engine_status_line(in)).tooltip,
              "No output selected. Open Device settings to choose an output.");
    EXPECT_EQ(engine_status_line(in), "No output selected");
    in.device_note = {};
    in.audio_off = true;
    EXPECT_EQ(engine_status_line(in), "Audio device is off - Pedalboard editing is available");
    EXPECT_EQ(unsupported_note("sample rate 22050 Hz", true),
              "Your current audio settings are unsupported. You're hearing unprocessed audio. Sample rate 22050 Hz. "
              "Open Device settings to adjust them.");
}

TEST(EditorStatus, TheAudioButtonPointsToDeviceSettingsWhenNoInputIsActive) {
    auto in = playing_board();
    in.no_input = true;
    auto const state = audio_button_state(in, engine_status_line(in));
    EXPECT_EQ(state.text, "Audio !");
    EXPECT_EQ(state.tooltip, "No input selected. Open Device settings to choose an input.");
    in.no_input = false;
    in.silent_input = true;
    auto const silent = audio_button_state(in, engine_status_line(in));
    EXPECT_EQ(silent.text, "Audio !");
    EXPECT_EQ(silent.tooltip, "Nothing is connected to the selected input. Open Device settings to choose an input.");
}

TEST(EditorStatus, DiagnosticsReadinessAndPickerLinesCarryTheirTexts) {
    EXPECT_EQ(diagnostics_line(true, "Latency 256", true),
              "Latency is negotiated when audio starts. Save your board before closing this preview.");
    EXPECT_EQ(diagnostics_line(false, "Latency 256", false), "Latency 256");
    EXPECT_EQ(diagnostics_line(false, "Latency 256", true), "Latency 256 - Stop playback to apply mode");

    struct Case {
        char const* note;
        bool unsupported;
        char const* text;
    } const cases[] = {
        {"No output selected", true, "No output selected. Choose an output in Device settings.\n\nDetails"},
        {"", true,
         "A local effect uses an unsupported Veltrix DSP version or format. Replace that effect to restore "
         "processing.\n\nDetails"},
        {"", false, "Details"},
    };
    for (auto const& c : cases) EXPECT_EQ(readiness_details_text(c.note, c.unsupported, "Details"), c.text) << c.note;

    ModelChoiceList::Choice choice;
    choice.detail = "Clean / 48 kHz";
    EXPECT_EQ(ModelChoiceList::detail_line(choice), "Clean / 48 kHz");
    choice.pack_default = true;
    EXPECT_EQ(ModelChoiceList::detail_line(choice), "Default / Clean / 48 kHz");
}

TEST(EditorStatus, ATickSaysTheDiagnosticsAndTheCapacityTooltip) {
    juce::ScopedJuceInitialiser_GUI init;
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
    auto const root = std::filesystem::temp_directory_path() / ("orvex-status-c-" + std::to_string(::getpid())) / "Effects";
    {
        Processor processor(ProcessingMode::Fixed);
        Editor editor(processor, LocalEffectLibrary{root}, {}, nullptr, {}, {}, {}, std::nullopt);
        pedalboard::Node node;
        node.id = "boost";
        node.effectSha256 = std::string(64, 'b');
        ASSERT_TRUE(processor.set_pedalboard(pedalboard::Snapshot::create({node}, 1, 256), false));
        editor.timerCallback();
        EXPECT_EQ(editor.capacity_line().getTooltip(),
                  "Last advertised worker maximum, shared by all boards. Bypassed pedals still use workers. This "
                  "number does not measure available CPU headroom.");
        EXPECT_EQ(editor.diagnostics_text(), processor.processing_diagnostics());

    }
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    std::filesystem::remove_all(root.parent_path());
}

// A processor prepared at a sample rate it refuses plays the input unprocessed: the tick says
// so over the board, in the "Audio" button and on the readiness page.
TEST(EditorStatus, AnUnsupportedSampleRateIsAnnounced) {
    juce::ScopedJuceInitialiser_GUI init;
    auto const root = std::filesystem::temp_directory_path() / ("orvex-status-u-" + std::to_string(::getpid())) / "Effects";
    struct Case {
        juce::AudioProcessor::WrapperType wrapper;
        char const* adjust;
    };
    for (auto const& c : {Case{juce::AudioProcessor::wrapperType_VST3, "Open your DAW audio settings to adjust them."},
                          Case{juce::AudioProcessor::wrapperType_Standalone, "Open Device settings to adjust them."}}) {
        SCOPED_TRACE(c.adjust);
        juce::AudioProcessor::setTypeOfNextNewPlugin(c.wrapper);
        Processor processor(ProcessingMode::Fixed);
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        pedalboard::Node node;
        node.id = "boost";
        node.effectSha256 = std::string(64, 'b');
        ASSERT_TRUE(processor.set_pedalboard(pedalboard::Snapshot::create({node}, 1, 256), false));
        processor.setPlayConfigDetails(1, 1, 22050.0, 256);
        processor.prepareToPlay(22050.0, 256);
        {
            Editor editor(processor, LocalEffectLibrary{root}, {}, nullptr, {}, {}, {}, std::nullopt);
            if (c.wrapper == juce::AudioProcessor::wrapperType_Standalone) {
                editor.set_device_audio_actions([] {}, [] {});
                editor.set_standalone_audio_status(1, true);
            }
            editor.timerCallback();
            juce::String const note =
                "Your current audio settings are unsupported. You're hearing unprocessed audio. Supported host rates "
                "are 44.1, 48, 88.2, and 96 kHz. " +
                juce::String(c.adjust);
            EXPECT_EQ(editor.stage_notice_text(), "Effects inactive: unsupported audio settings");
            EXPECT_EQ(editor.stage_notice_button().getDescription(), "Click to: Details");
            EXPECT_EQ(editor.audio_button_text(), "Audio !");
            EXPECT_EQ(editor.audio_button_tooltip(), note);
            EXPECT_TRUE(editor.readiness().details.contains(note)) << editor.readiness().details;
            EXPECT_FALSE(editor.readiness().details.contains("supported host rates")) << "not the raw profile error";
        }
        processor.releaseResources();
    }
    std::filesystem::remove_all(root.parent_path());
}

// A standalone start holds the output while the processor prepares the board, and the
// notice says so; a bypass ends the hold at the next block, and the notice then says the
// board is bypassed.
TEST(EditorStatus, TheProcessorsPreparingFlagGivesTheNotice) {
    juce::ScopedJuceInitialiser_GUI init;
    auto const root = std::filesystem::temp_directory_path() / ("orvex-status-p-" + std::to_string(::getpid())) / "Effects";
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    {
        Processor processor(ProcessingMode::Fixed);
        pedalboard::Node node;
        node.id = "boost";
        node.effectSha256 = std::string(64, 'b');
        ASSERT_TRUE(processor.set_pedalboard(pedalboard::Snapshot::create({node}, 1, 256), false));
        auto const dir = root.parent_path() / "engine";
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(processor.set_engine_service_location({dir / "none.sock", dir / "none-token"}));
        processor.setPlayConfigDetails(1, 1, 48000.0, 256);
        processor.standalone_start_flag.store(true);
        processor.prepareToPlay(48000.0, 256);
        EXPECT_FALSE(processor.standalone_start_flag.load()) << "read and cleared";
        {
            Editor editor(processor, LocalEffectLibrary{root}, {}, nullptr, {}, {}, {}, std::nullopt);
            editor.set_device_audio_actions([] {}, [] {});
            editor.set_standalone_audio_status(1, true);
            editor.timerCallback();
            EXPECT_EQ(editor.stage_notice_text(), juce::String::fromUTF8("Preparing your Pedalboard\xe2\x80\xa6"));
            processor.getBypassParameter()->setValueNotifyingHost(1.0f);
            juce::AudioBuffer<float> buffer(1, 256);
            buffer.clear();
            juce::MidiBuffer midi;
            processor.processBlock(buffer, midi);
            EXPECT_FALSE(processor.board_preparing());
            editor.timerCallback();
            EXPECT_EQ(editor.stage_notice_text(), "The board is bypassed");
        }
        processor.releaseResources();
    }
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    std::filesystem::remove_all(root.parent_path());
}

TEST(EditorStatus, ATickParsesTheBoardOnlyWhenItChanged) {
    juce::ScopedJuceInitialiser_GUI init;
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    auto const root = std::filesystem::temp_directory_path() / ("orvex-status-" + std::to_string(::getpid())) / "Effects";
    {
        Processor processor(ProcessingMode::Fixed);
        Editor editor(processor, LocalEffectLibrary{root}, {}, nullptr, {}, {}, {}, std::nullopt);
        editor.set_device_audio_actions([] {}, [] {});
        editor.set_standalone_audio_status(0, false);
        EXPECT_EQ(editor.stage_notice_text(), "Audio is off");
        auto const parses = editor.board_parses;
        for (int i = 0; i < 8; ++i) editor.timerCallback();
        EXPECT_EQ(editor.board_parses, parses) << "an unchanged board is not parsed again";
        pedalboard::Node node;
        node.id = "boost";
        node.effectSha256 = std::string(64, 'b');
        pedalboard::Preset::Slots slots{};
        slots[0] = node.id;
        ASSERT_TRUE(processor.import_pedalboard_preset(
            pedalboard::Preset::create(pedalboard::Snapshot::create({node}, 1, 256), slots, "One", 0.0f, 0.0f).to_json(),
            false));
        editor.timerCallback();
        editor.timerCallback();
        EXPECT_EQ(editor.board_parses, parses + 1);
        editor.set_standalone_audio_status(3, false);
        EXPECT_EQ(editor.stage_notice_text(), "Audio device unavailable");
        EXPECT_EQ(editor.audio_button_text(), "Audio !");
    }
    std::filesystem::remove_all(root.parent_path());
}

}  // namespace
}  // namespace orvex::plugin
