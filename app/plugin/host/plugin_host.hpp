#pragma once
// Our own plug-in host on JUCE's plug-in hosting: it scans a folder for VST3 bundles and
// instantiates the plug-in as a DAW does, and plays audio through it block by block on an
// audio thread of its own, paced by the audio clock (real time) or as fast as the plug-in
// answers (a non-real-time render, as a DAW's bounce). Also the guitar clip it plays: a
// plucked-string synthesis of ours. And a window for the plug-in's editor.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

namespace orvex::plugin::host {

// A strummed and picked guitar phrase (Karplus-Strong strings through a soft body
// filter), `lead_in` frames of silence first, peak about 0.5.
std::vector<float> guitar_clip(double rate, double seconds, std::size_t lead_in = 4096);

// A 16-bit mono WAV file of `samples` (clipped to [-1, 1]).
std::string wav_bytes(const std::vector<float>& samples, std::uint32_t rate);
// A short decaying cabinet-like impulse response (64 frames) as a WAV file at the engine's
// 44.1 kHz.
std::string impulse_response_wav();

// The plug-in state a DAW keeps for a board: the processor's own written state with the
// board preset JSON imported. Throws when the board is refused.
juce::MemoryBlock board_state(const std::string& preset_json);

// A VST3 host keeps a plug-in's state in its own wrapper (the component's state block as
// base64 in "VST3PluginState/IComponent"): `vst3_state` wraps the processor's block as a
// project saved by a JUCE host holds it, `processor_state` reads it back out.
juce::MemoryBlock vst3_state(const juce::MemoryBlock& processor_block);
juce::MemoryBlock processor_state(const juce::MemoryBlock& vst3_block);

class Host {
public:
    Host();
    // Scans `folder` for VST3 plug-ins; the description of "Veltrix Native" or an error.
    bool scan(const std::filesystem::path& folder, juce::String& error);
    const juce::PluginDescription& description() const { return description_; }

    // A new instance with a mono input and output (stereo when the plug-in refuses mono).
    std::unique_ptr<juce::AudioPluginInstance> instantiate(double rate, int block, juce::String& error);

    // Prepares `plugin` at the rate and block size, in real time or not.
    static void prepare(juce::AudioPluginInstance& plugin, double rate, int block, bool realtime);

    struct Played {
        std::vector<float> out;
        std::vector<std::int64_t> block_ns;  // how long each processBlock took
        std::int64_t total_ns = 0;           // wall time of the whole play
        std::string exception;               // what escaped processBlock, if anything
    };
    // Plays `in` through the prepared plug-in in blocks of `block` frames on an audio
    // thread while this (message) thread dispatches messages. `before_block(i)` runs on
    // the audio thread before block i.
    static Played play(juce::AudioPluginInstance& plugin, const std::vector<float>& in, int block, double rate,
                       bool realtime, const std::function<void(std::size_t)>& before_block = {});

private:
    juce::AudioPluginFormatManager formats_;
    juce::PluginDescription description_;
};

// A desktop window that shows a plug-in's editor as a DAW does: the window sizes itself to
// the editor and follows the editor's own resizes; closing it hides it. The editor is made
// when the window opens and deleted with the window, before the plug-in may go.
class EditorWindow : public juce::DocumentWindow {
public:
    explicit EditorWindow(juce::AudioPluginInstance& plugin);
    ~EditorWindow() override;

    // The plug-in's editor (in JUCE's hosting, a component that embeds the plug-in's view);
    // null when the plug-in has none.
    juce::AudioProcessorEditor* editor() const noexcept { return editor_; }
    void closeButtonPressed() override { setVisible(false); }

private:
    juce::AudioProcessorEditor* editor_ = nullptr;
};

}  // namespace orvex::plugin::host
