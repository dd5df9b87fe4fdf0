#include "demo_amp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>

#include "nam/dsp.hpp"
#include "nam/get_dsp.hpp"

namespace orvex::demo_amp {

namespace {

constexpr int kKernel = 3;
constexpr int kStride = 4;     // spacing of the low cut's average
constexpr int kAverage = 256;  // terms of the low cut's average
// Scale of a filter stage's inputs to its tanh (and of its outputs back): small enough that
// tanh(eps v) / eps stays within 1e-4 of v for the signals of the amp.
constexpr double kEps = 0.01;

// One layer array of the legacy layout: rechannel, layers (dilated convolution with bias,
// input mixin, layer 1x1 with bias), head rechannel; serialised in the order the engine
// reads its weights.
struct LayerArray {
    int input = 0, channels = 0, head = 0;
    bool head_bias = false;
    std::vector<int> dilations;

    struct Layer {
        std::vector<double> conv, conv_bias, mixin, mix, mix_bias;
    };
    std::vector<double> rechannel, head_weights, head_biases;
    std::vector<Layer> layers;

    LayerArray(int in, int ch, int hd, bool hb, std::vector<int> d)
        : input(in), channels(ch), head(hd), head_bias(hb), dilations(std::move(d)) {
        rechannel.assign(static_cast<std::size_t>(ch * in), 0.0);
        head_weights.assign(static_cast<std::size_t>(hd * ch), 0.0);
        head_biases.assign(hb ? static_cast<std::size_t>(hd) : 0u, 0.0);
        for (std::size_t i = 0; i < dilations.size(); ++i) {
            Layer l;
            l.conv.assign(static_cast<std::size_t>(ch * ch * kKernel), 0.0);
            l.conv_bias.assign(static_cast<std::size_t>(ch), 0.0);
            l.mixin.assign(static_cast<std::size_t>(ch), 0.0);
            l.mix.assign(static_cast<std::size_t>(ch * ch), 0.0);
            l.mix_bias.assign(static_cast<std::size_t>(ch), 0.0);
            layers.push_back(std::move(l));
        }
    }
    // Tap `delay` of the dilated convolution is 0, 1 or 2 dilations back.
    double& tap(std::size_t layer, int out, int in, int delay) {
        return layers[layer].conv[static_cast<std::size_t>((out * channels + in) * kKernel + (kKernel - 1 - delay))];
    }
    double& mix(std::size_t layer, int out, int in) {
        return layers[layer].mix[static_cast<std::size_t>(out * channels + in)];
    }
    double& reroute(int out, int in) { return rechannel[static_cast<std::size_t>(out * input + in)]; }
    double& head_weight(int out, int in) { return head_weights[static_cast<std::size_t>(out * channels + in)]; }

    void append(std::vector<double>& w) const {
        w.insert(w.end(), rechannel.begin(), rechannel.end());
        for (const Layer& l : layers)
            for (const auto* part : {&l.conv, &l.conv_bias, &l.mixin, &l.mix, &l.mix_bias})
                w.insert(w.end(), part->begin(), part->end());
        w.insert(w.end(), head_weights.begin(), head_weights.end());
        w.insert(w.end(), head_biases.begin(), head_biases.end());
    }

    void config(std::ostream& out) const {
        out << "{\"input_size\":" << input << ",\"condition_size\":1,\"head_size\":" << head
            << ",\"channels\":" << channels << ",\"kernel_size\":" << kKernel << ",\"dilations\":[";
        for (std::size_t i = 0; i < dilations.size(); ++i) out << (i ? "," : "") << dilations[i];
        out << "],\"activation\":\"Tanh\",\"gated\":false,\"head_bias\":" << (head_bias ? "true" : "false") << "}";
    }
};

// Makes a layer a linear stage in the small-signal range: channel `ch` of its activation
// carries eps * (sum of taps over channel `from`), written back into the residual channel
// `into` at 1 / eps.
void linear_stage(LayerArray& a, std::size_t layer, int ch, int from, int into, const double (&taps)[kKernel]) {
    for (int d = 0; d < kKernel; ++d) a.tap(layer, ch, from, d) = kEps * taps[d];
    a.mix(layer, into, ch) = 1.0 / kEps;
}

}  // namespace

std::size_t receptive_field() { return static_cast<std::size_t>(2 * (127 + 128 + 256 + 512 + 1023) + 1); }

std::vector<float> reference(const std::vector<float>& input, const Voicing& v) {
    const std::size_t n = input.size();
    const double rest = std::tanh(v.bias);
    std::vector<double> c(n), l(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double previous = i ? input[i - 1] : 0.0;
        c[i] = std::tanh(v.drive * (input[i] - v.emphasis * previous) + v.bias) - rest;
    }
    const auto at = [](const std::vector<double>& s, std::size_t i, std::size_t back) { return i >= back ? s[i - back] : 0.0; };
    for (std::size_t i = 0; i < n; ++i) l[i] = (c[i] + 2.0 * at(c, i, 2) + at(c, i, 4)) / 4.0;
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        double mean = 0.0;
        for (int j = 0; j < kAverage; ++j) mean += at(l, i, static_cast<std::size_t>(kStride * j));
        y[i] = static_cast<float>(v.level * (l[i] - mean / kAverage));
    }
    return y;
}

std::string model_json(const Voicing& v) {
    LayerArray first(1, 8, 4, false, {1, 2, 4, 8, 16, 32, 64});
    LayerArray second(8, 4, 1, true, {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512});
    const double rest = std::tanh(v.bias);

    // First array. Residual channel 0 holds the input, 1 the filtered clip, 2 its average.
    first.reroute(0, 0) = 1.0;
    // Layer 0: the clipping stage on channel 0; the residual takes the clip less its rest value.
    first.tap(0, 0, 0, 0) = v.drive;
    first.tap(0, 0, 0, 1) = -v.drive * v.emphasis;
    first.layers[0].conv_bias[0] = v.bias;
    first.mix(0, 1, 0) = 1.0;
    first.layers[0].mix_bias[1] = -rest;
    // Layer 1 (dilation 2): the treble roll-off on channel 1 (less the identity the residual
    // adds back) and its copy into channel 2, where the average starts.
    linear_stage(first, 1, 1, 1, 1, {0.25 - 1.0, 0.5, 0.25});
    linear_stage(first, 1, 2, 1, 2, {0.25, 0.5, 0.25});
    // Layers 2..6 (dilations 4..64): the average's first five halvings on channel 2.
    for (std::size_t layer = 2; layer < 7; ++layer) linear_stage(first, layer, 2, 2, 2, {-0.5, 0.5, 0.0});
    // Head: channel 0 sums the clip, channel 1 eps times (roll-off - clip), channel 2 eps times
    // the average so far; out 0 = eps * (filtered - average + rest).
    first.head_weight(0, 0) = kEps;
    first.head_weight(0, 1) = 1.0;
    first.head_weight(0, 2) = -1.0;

    // Second array: channel 0 the filtered clip, 1 the average, whose last three halvings
    // (dilations 128..512) add eps times their change to head channel 1.
    second.reroute(0, 1) = 1.0;
    second.reroute(1, 2) = 1.0;
    for (std::size_t layer = 0; layer < 3; ++layer) linear_stage(second, layer, 1, 1, 1, {-0.5, 0.5, 0.0});
    second.head_weight(0, 0) = v.level / kEps;
    second.head_weight(0, 1) = -v.level / kEps;
    second.head_biases[0] = -v.level * rest;

    std::vector<double> weights;
    first.append(weights);
    second.append(weights);
    weights.push_back(1.0);  // head scale

    std::ostringstream out;
    out.precision(9);
    out << "{\"version\":\"0.5.4\",\"architecture\":\"WaveNet\",\"config\":{\"layers\":[";
    first.config(out);
    out << ",";
    second.config(out);
    out << "],\"head\":null,\"head_scale\":1},\"weights\":[";
    for (std::size_t i = 0; i < weights.size(); ++i) out << (i ? "," : "") << weights[i];
    out << "],\"sample_rate\":" << kSampleRate
        << ",\"metadata\":{\"name\":\"Orvex demo amp\",\"modeled_by\":\"Orvex\",\"gear_type\":\"amp\"}}";
    return out.str();
}

std::vector<float> plucked_notes(double seconds, std::size_t lead_in) {
    const std::size_t frames = lead_in + static_cast<std::size_t>(seconds * kSampleRate);
    std::vector<double> s(frames, 0.0);
    const double notes[][2] = {{0.0, 82.41}, {0.01, 123.47}, {0.02, 164.81}, {0.03, 207.65}, {0.04, 246.94},
                               {0.05, 329.63}, {0.6, 110.0}, {0.62, 220.0}, {0.64, 277.18}, {1.0, 329.63},
                               {1.15, 293.66}, {1.3, 246.94}, {1.45, 196.0}};
    for (const auto& note : notes) {
        const auto start = lead_in + static_cast<std::size_t>(note[0] * kSampleRate);
        for (std::size_t i = start; i < frames; ++i) {
            const double t = static_cast<double>(i - start) / kSampleRate;
            double v = 0.0;
            for (int h = 1; h <= 8; ++h)
                v += std::sin(2.0 * M_PI * note[1] * h * t) * std::exp(-t * (1.5 + 1.2 * h)) / h;
            s[i] += v * std::min(1.0, t * 2000.0);
        }
    }
    double peak = 0.0;
    for (double v : s) peak = std::max(peak, std::fabs(v));
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(peak > 0.0 ? 0.5 * s[i] / peak : 0.0);
    return out;
}

std::vector<float> run_model(const std::string& document, const std::vector<float>& input, int block) {
    auto model = nam::get_dsp(nlohmann::json::parse(document));
    model->Reset(kSampleRate, block);
    std::vector<float> out(input.size(), 0.0f), in(input);
    for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), input.size() - at));
        float* ip = in.data() + at;
        float* op = out.data() + at;
        model->process(&ip, &op, n);
    }
    return out;
}

double error_to_signal(const std::vector<float>& model, const std::vector<float>& ref, std::size_t from) {
    if (model.size() != ref.size()) throw std::invalid_argument("signals of different lengths");
    double error = 0.0, signal = 0.0;
    for (std::size_t i = from; i < ref.size(); ++i) {
        error += std::pow(static_cast<double>(model[i]) - ref[i], 2.0);
        signal += static_cast<double>(ref[i]) * ref[i];
    }
    return signal > 0.0 ? error / signal : 0.0;
}

}  // namespace orvex::demo_amp
