// The exported symbols of the NAM renderer effect shared object.
#include "desktop_nam.hpp"

#define ORVEX_EXPORT __attribute__((visibility("default")))

extern "C" {

ORVEX_EXPORT const char* dsp_version = "2.0.0";

ORVEX_EXPORT dsp* create() { return new DesktopNAM(); }

ORVEX_EXPORT void setSampleRate(int rate) { veltrix::desktop_nam::check_sample_rate(rate); }

}  // extern "C"
