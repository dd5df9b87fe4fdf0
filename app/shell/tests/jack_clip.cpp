// A JACK client of the tests' own that plays a WAV file, looped, from its one output port
// "orvex-clip:out": the guitar a user would plug in, fed into the application's device
// callback through the JACK server. Prints "ready" once it plays; runs until standard input
// closes.
//
//   orvex_jack_clip FILE.wav

#include <jack/jack.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>

namespace {

struct Clip {
    std::vector<float> samples;
    std::size_t position = 0;
    jack_port_t* port = nullptr;
};

int process(jack_nframes_t frames, void* arg) {
    auto& clip = *static_cast<Clip*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(clip.port, frames));
    for (jack_nframes_t i = 0; i < frames; ++i) {
        out[i] = clip.samples[clip.position];
        if (++clip.position == clip.samples.size()) clip.position = 0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvex_jack_clip FILE.wav\n");
        return 2;
    }
    Clip clip;
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(juce::File(argv[1])));
        if (!reader || reader->lengthInSamples <= 0 || reader->lengthInSamples > (1 << 24)) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        juce::AudioBuffer<float> buffer(1, static_cast<int>(reader->lengthInSamples));
        reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, false);
        clip.samples.assign(buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples());
    }
    jack_status_t status{};
    jack_client_t* client = jack_client_open("orvex-clip", JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "no JACK server (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }
    clip.port = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (clip.port == nullptr || jack_set_process_callback(client, process, &clip) != 0 || jack_activate(client) != 0) {
        std::fprintf(stderr, "cannot start the JACK client\n");
        jack_client_close(client);
        return 1;
    }
    std::printf("ready %u\n", jack_get_sample_rate(client));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
