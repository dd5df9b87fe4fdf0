// A JACK client of the tests' own that plays a WAV file, looped, from its one output port
// "orvex-clip:out": the guitar a user would plug in, fed into the application's device
// callback through the JACK server. Prints "ready" once it plays; runs until standard input
// closes.
//
// With --hear it is also the listener a user's speakers would be: an input port
// "orvex-clip:in" that the line "connect" joins to every output port of the other clients
// (the system's ports aside). It counts what it hears from then on: the line "reset"
// starts the counts again and "heard" answers
//   heard reset=R cycles=N nonzero=S blocks=B peak=P xruns=X
// (R: the resets the audio thread has taken; S: samples that are not exactly zero; B: the
// periods that held one; X: the server's overruns since the start, "client was not
// finished" among them).
//
//   orvex_jack_clip FILE.wav [--hear]

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>

namespace {

struct Clip {
    std::vector<float> samples;
    std::size_t position = 0;
    jack_port_t* port = nullptr;
    // The listener (--hear): the counts are written by the audio thread (the overruns by
    // JACK's notification thread), the reset asked by the command loop.
    jack_port_t* in = nullptr;
    std::atomic<int> resets_asked{0};
    std::atomic<int> resets_taken{0};
    std::atomic<long> cycles{0};
    std::atomic<long> nonzero{0};
    std::atomic<long> blocks{0};
    std::atomic<float> peak{0.0f};
    std::atomic<long> xruns{0};
};

void hear(Clip& clip, jack_nframes_t frames) {
    if (int const asked = clip.resets_asked.load(std::memory_order_acquire);
        asked != clip.resets_taken.load(std::memory_order_relaxed)) {
        clip.cycles.store(0, std::memory_order_relaxed);
        clip.nonzero.store(0, std::memory_order_relaxed);
        clip.blocks.store(0, std::memory_order_relaxed);
        clip.peak.store(0.0f, std::memory_order_relaxed);
        clip.resets_taken.store(asked, std::memory_order_release);
    }
    auto const* in = static_cast<float const*>(jack_port_get_buffer(clip.in, frames));
    long nonzero = 0;
    float peak = clip.peak.load(std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < frames; ++i)
        if (in[i] != 0.0f) {
            ++nonzero;
            peak = std::max(peak, std::abs(in[i]));
        }
    clip.peak.store(peak, std::memory_order_relaxed);
    clip.nonzero.fetch_add(nonzero, std::memory_order_relaxed);
    if (nonzero > 0) clip.blocks.fetch_add(1, std::memory_order_relaxed);
    clip.cycles.fetch_add(1, std::memory_order_release);
}

int xrun(void* arg) {
    static_cast<Clip*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Joins every output port of the other clients, the system's aside, to the listener's
// input; returns how many ports it hears.
int connect_others(jack_client_t* client, Clip const& clip) {
    char const* const own = jack_port_name(clip.in);
    if (char const** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput)) {
        for (char const** p = ports; *p != nullptr; ++p)
            if (std::strncmp(*p, "orvex-clip:", 11) != 0 && std::strncmp(*p, "system:", 7) != 0)
                jack_connect(client, *p, own);
        jack_free(ports);
    }
    int heard = 0;
    if (char const** ports = jack_port_get_all_connections(client, clip.in)) {
        for (char const** p = ports; *p != nullptr; ++p) ++heard;
        jack_free(ports);
    }
    return heard;
}

int process(jack_nframes_t frames, void* arg) {
    auto& clip = *static_cast<Clip*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(clip.port, frames));
    for (jack_nframes_t i = 0; i < frames; ++i) {
        out[i] = clip.samples[clip.position];
        if (++clip.position == clip.samples.size()) clip.position = 0;
    }
    if (clip.in != nullptr) hear(clip, frames);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool const listens = argc == 3 && std::strcmp(argv[2], "--hear") == 0;
    if (argc != 2 && !listens) {
        std::fprintf(stderr, "usage: orvex_jack_clip FILE.wav [--hear]\n");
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
    if (listens) {
        clip.in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (clip.in == nullptr || jack_set_xrun_callback(client, xrun, &clip) != 0) {
            std::fprintf(stderr, "cannot listen\n");
            jack_client_close(client);
            return 1;
        }
    }
    if (clip.port == nullptr || jack_set_process_callback(client, process, &clip) != 0 || jack_activate(client) != 0) {
        std::fprintf(stderr, "cannot start the JACK client\n");
        jack_client_close(client);
        return 1;
    }
    std::printf("ready %u\n", jack_get_sample_rate(client));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!listens) continue;
        if (line == "connect") {
            std::printf("connected ports=%d\n", connect_others(client, clip));
        } else if (line == "reset") {
            clip.resets_asked.fetch_add(1, std::memory_order_release);
            std::printf("ok\n");
        } else if (line == "heard") {
            std::printf("heard reset=%d cycles=%ld nonzero=%ld blocks=%ld peak=%.6f xruns=%ld\n",
                        clip.resets_taken.load(std::memory_order_acquire), clip.cycles.load(std::memory_order_acquire),
                        clip.nonzero.load(), clip.blocks.load(), static_cast<double>(clip.peak.load()),
                        clip.xruns.load());
        }
        std::fflush(stdout);
    }
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
