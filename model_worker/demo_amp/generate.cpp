// Writes the demo amp's `.nam` model and prints how closely the model engine, running it,
// follows the reference amp.
//
//   orvex-demo-amp-gen OUTPUT.nam

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "demo_amp.hpp"

// The output file is opened only after the model has met the bound, so a failed comparison leaves
// an existing file untouched. Exit status 2 means wrong usage, 1 a missed bound or a failed write.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvex-demo-amp-gen OUTPUT.nam\n");
        return 2;
    }
    using namespace orvex::demo_amp;
    const std::string document = model_json();
    const std::size_t lead_in = receptive_field();
    const std::vector<float> input = plucked_notes(2.0, lead_in);
    const double esr = error_to_signal(run_model(document, input), reference(input), lead_in);
    std::printf("Demo amp: error-to-signal ratio %.3g against the reference amp (%.1f dB)\n", esr,
                10.0 * std::log10(esr > 0.0 ? esr : 1e-30));
    // Negated so that a NaN ratio, for which every comparison is false, fails as well.
    if (!(esr < kBoundESR)) {
        std::fprintf(stderr, "the model does not follow the reference amp (bound %.g)\n", kBoundESR);
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << document;
    // Closing flushes the buffer, so a late write error still shows in the test below.
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
