// The exported symbols of the effect shared object.
#include <stdexcept>

#include "desktop_ir.hpp"

#define ORVEX_EXPORT __attribute__((visibility("default")))

extern "C" {

ORVEX_EXPORT const char* dsp_version = "2.0.0";

ORVEX_EXPORT dsp* create() { return new DesktopIR(); }

ORVEX_EXPORT void setSampleRate(int rate) {
    if (rate != 44100) throw std::invalid_argument("Veltrix IR requires 44100 Hz");
}

}  // extern "C"
