// The host: scan, instantiation, preparation and block-by-block play on an audio thread;
// the guitar clip and the WAV files it plays.

#include "app/plugin/host/plugin_host.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "app/plugin/processor.hpp"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

namespace juce {
// The message loop's one step (JUCE's own, used by its modal loops).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace orvex::plugin::host {
namespace {

// The latency the plug-in itself reports at this moment, through its VST3 audio processor;
// -1 when the instance is no VST3 plug-in or does not say.
int own_latency(const juce::AudioPluginInstance& plugin) {
    struct Visitor : juce::ExtensionsVisitor {
        int latency = -1;
        void visitVST3Client(const VST3Client& client) override {
            Steinberg::Vst::IComponent* component = client.getIComponentPtr();
            if (component == nullptr) return;
            void* found = nullptr;
            if (component->queryInterface(Steinberg::Vst::IAudioProcessor::iid, &found) != Steinberg::kResultOk ||
                found == nullptr)
                return;
            auto* processor = static_cast<Steinberg::Vst::IAudioProcessor*>(found);
            latency = static_cast<int>(processor->getLatencySamples());
            processor->release();
        }
    } visitor;
    plugin.getExtensions(visitor);
    return visitor.latency;
}

void put16(std::string& w, std::size_t at, std::uint16_t v) {
    w[at] = static_cast<char>(v & 0xff);
    w[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& w, std::size_t at, std::uint32_t v) {
    put16(w, at, static_cast<std::uint16_t>(v & 0xffff));
    put16(w, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// One plucked string: a delay line of one period with a two-point average in its loop.
void pluck(std::vector<float>& out, std::size_t start, double rate, double frequency, float level, double decay,
           std::mt19937& random) {
    const std::size_t period = static_cast<std::size_t>(std::max(2.0, std::round(rate / frequency)));
    std::vector<float> line(period);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // A pick near the bridge: a brighter, slightly lowpassed burst.
    float previous = 0.0f;
    for (auto& s : line) {
        const float n = noise(random);
        s = 0.6f * n + 0.4f * previous;
        previous = n;
    }
    const float loss = static_cast<float>(std::pow(0.001, 1.0 / (decay * rate / static_cast<double>(period))));
    std::size_t index = 0;
    for (std::size_t i = start; i < out.size(); ++i) {
        const std::size_t next = (index + 1) % period;
        const float value = line[index];
        line[index] = loss * 0.5f * (value + line[next]);
        index = next;
        out[i] += level * value;
    }
}

}  // namespace

std::vector<float> guitar_clip(double rate, double seconds, std::size_t lead_in) {
    const std::size_t frames = lead_in + static_cast<std::size_t>(seconds * rate);
    std::vector<float> raw(frames, 0.0f);
    std::mt19937 random(20240611u);
    // E major strum, then an A chord, then a picked line.
    const double e_major[] = {82.41, 123.47, 164.81, 207.65, 246.94, 329.63};
    const double a_major[] = {110.0, 164.81, 220.0, 277.18, 329.63};
    const double line[] = {329.63, 293.66, 246.94, 220.0, 196.0, 164.81};
    auto at = [&](double t) { return lead_in + static_cast<std::size_t>(t * rate); };
    for (std::size_t s = 0; s < 6; ++s) pluck(raw, at(0.012 * static_cast<double>(s)), rate, e_major[s], 0.35f, 2.5, random);
    const double second = std::min(0.45 * seconds, 1.2);
    for (std::size_t s = 0; s < 5; ++s)
        pluck(raw, at(second + 0.015 * static_cast<double>(s)), rate, a_major[s], 0.35f, 2.0, random);
    for (std::size_t n = 0; n < 6; ++n) {
        const double t = second + 0.35 * seconds + 0.12 * static_cast<double>(n);
        if (at(t) < frames) pluck(raw, at(t), rate, line[n], 0.5f, 0.8, random);
    }
    // A body resonance: a gentle one-pole lowpass and a DC blocker.
    std::vector<float> out(frames, 0.0f);
    float low = 0.0f, x1 = 0.0f, y1 = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        low += 0.35f * (raw[i] - low);
        const float y = low - x1 + 0.995f * y1;
        x1 = low;
        y1 = y;
        out[i] = y;
    }
    float peak = 0.0f;
    for (float s : out) peak = std::max(peak, std::abs(s));
    if (peak > 0.0f)
        for (float& s : out) s *= 0.5f / peak;
    for (std::size_t i = 0; i < lead_in && i < frames; ++i) out[i] = 0.0f;
    return out;
}

std::string wav_bytes(const std::vector<float>& samples, std::uint32_t rate) {
    const auto n = static_cast<std::uint32_t>(samples.size());
    std::string w(44 + 2 * static_cast<std::size_t>(n), '\0');
    std::memcpy(w.data(), "RIFF", 4);
    put32(w, 4, 36 + 2 * n);
    std::memcpy(w.data() + 8, "WAVEfmt ", 8);
    put32(w, 16, 16);
    put16(w, 20, 1);
    put16(w, 22, 1);
    put32(w, 24, rate);
    put32(w, 28, rate * 2);
    put16(w, 32, 2);
    put16(w, 34, 16);
    std::memcpy(w.data() + 36, "data", 4);
    put32(w, 40, 2 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const float v = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
        put16(w, 44 + 2 * static_cast<std::size_t>(i),
              static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0f))));
    }
    return w;
}

std::string impulse_response_wav() {
    std::vector<float> ir(64);
    std::mt19937 random(7u);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    float low = 0.0f;
    for (std::size_t i = 0; i < ir.size(); ++i) {
        low += 0.25f * (noise(random) - low);
        ir[i] = 0.5f * low * std::exp(-static_cast<float>(i) / 12.0f);
    }
    ir[0] = 0.9f;
    ir[3] = -0.4f;
    return wav_bytes(ir, 44100);
}

juce::MemoryBlock board_state(const std::string& preset_json) {
    Processor processor(ProcessingMode::Fixed);
    if (!processor.import_pedalboard_preset(preset_json, false))
        throw std::runtime_error("the processor refused the board: " + processor.engine_status().toStdString());
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    if (state.getSize() == 0) throw std::runtime_error("the processor wrote no state");
    return vst3_state(state);
}

juce::MemoryBlock vst3_state(const juce::MemoryBlock& processor_block) {
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")->addTextElement(processor_block.toBase64Encoding());
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary(state, out);
    return out;
}

juce::MemoryBlock processor_state(const juce::MemoryBlock& vst3_block) {
    juce::MemoryBlock out;
    if (auto xml = juce::AudioProcessor::getXmlFromBinary(vst3_block.getData(), static_cast<int>(vst3_block.getSize())))
        if (auto* component = xml->getChildByName("IComponent")) out.fromBase64Encoding(component->getAllSubText());
    return out;
}

Host::Host() { formats_.addFormat(new juce::VST3PluginFormat()); }

EditorWindow::EditorWindow(juce::AudioPluginInstance& plugin)
    : juce::DocumentWindow(plugin.getName(), juce::Colours::black, juce::DocumentWindow::closeButton) {
    setUsingNativeTitleBar(true);
    editor_ = plugin.createEditorIfNeeded();
    if (editor_ != nullptr) {
        setContentNonOwned(editor_, true);
        setResizable(editor_->isResizable(), false);
    }
    setTopLeftPosition(0, 0);
    setVisible(true);
}

EditorWindow::~EditorWindow() {
    clearContentComponent();
    delete editor_;
}

bool Host::scan(const std::filesystem::path& folder, juce::String& error) {
    juce::KnownPluginList list;
    auto* format = formats_.getFormat(0);
    juce::PluginDirectoryScanner scanner(list, *format, juce::FileSearchPath(juce::String(folder.string())), true,
                                         juce::File(), false);
    juce::String name;
    while (scanner.scanNextFile(true, name)) {
    }
    for (const auto& type : list.getTypes()) {
        if (type.name == "Veltrix Native") {
            description_ = type;
            return true;
        }
    }
    error = "no Veltrix Native among " + juce::String(list.getNumTypes()) + " scanned plug-ins; failed: " +
            scanner.getFailedFiles().joinIntoString(", ");
    return false;
}

std::unique_ptr<juce::AudioPluginInstance> Host::instantiate(double rate, int block, juce::String& error) {
    auto plugin = formats_.createPluginInstance(description_, rate, block, error);
    if (!plugin) return nullptr;
    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add(juce::AudioChannelSet::mono());
    mono.outputBuses.add(juce::AudioChannelSet::mono());
    if (!plugin->setBusesLayout(mono)) {
        juce::AudioProcessor::BusesLayout stereo;
        stereo.inputBuses.add(juce::AudioChannelSet::stereo());
        stereo.outputBuses.add(juce::AudioChannelSet::stereo());
        plugin->setBusesLayout(stereo);
    }
    return plugin;
}

void Host::prepare(juce::AudioPluginInstance& plugin, double rate, int block, bool realtime) {
    plugin.releaseResources();
    plugin.setNonRealtime(!realtime);
    plugin.setRateAndBufferSizeDetails(rate, block);
    plugin.prepareToPlay(rate, block);
    // JUCE's VST3 hosting reads the plug-in's latency before the plug-in prepares (between
    // its set-up and its activation): the instance still holds the latency of the previous
    // preparation. The plug-in announces the new one with a component restart from its own
    // message thread, which on a loaded machine may come long after this returns, so the
    // latency is taken from the plug-in's audio processor now; the restart, when it comes,
    // sets the same value.
    if (const int latency = own_latency(plugin); latency >= 0 && latency != plugin.getLatencySamples())
        plugin.setLatencySamples(latency);
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}

Host::Played Host::play(juce::AudioPluginInstance& plugin, const std::vector<float>& in, int block, double rate,
                        bool realtime, const std::function<void(std::size_t)>& before_block) {
    Played played;
    played.out.assign(in.size(), 0.0f);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        const int channels = std::max(plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
        juce::AudioBuffer<float> buffer(std::max(1, channels), block);
        juce::MidiBuffer midi;
        const auto start = std::chrono::steady_clock::now();
        std::size_t index = 0;
        for (std::size_t at = 0; at < in.size(); at += static_cast<std::size_t>(block), ++index) {
            const int frames = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), in.size() - at));
            if (realtime) {
                const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                             static_cast<double>(at) * 1e9 / rate));
                std::this_thread::sleep_until(due);
            }
            if (before_block) before_block(index);
            buffer.setSize(buffer.getNumChannels(), frames, false, false, true);
            for (int c = 0; c < buffer.getNumChannels(); ++c) buffer.copyFrom(c, 0, in.data() + at, frames);
            midi.clear();
            const auto t0 = std::chrono::steady_clock::now();
            try {
                plugin.processBlock(buffer, midi);
            } catch (const std::exception& e) {
                played.exception = e.what();
            } catch (...) {
                played.exception = "unknown exception";
            }
            played.block_ns.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
            std::memcpy(played.out.data() + at, buffer.getReadPointer(0), static_cast<std::size_t>(frames) * sizeof(float));
        }
        played.total_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        done.store(true);
    });
    while (!done.load()) {
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    audio.join();
    return played;
}

}  // namespace orvex::plugin::host
