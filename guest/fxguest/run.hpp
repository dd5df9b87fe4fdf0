// The operations of fxguest: inspect, process (file in, file out) and stream.
#pragma once

#include "error.hpp"
#include "invocation.hpp"
#include "json/json.hpp"

namespace orvex::host {

// Carries out a checked invocation and returns the run's result object; throws Error.
json::Value run(const Invocation& invocation, const DiagnosticSink& sink, int resultFd);

// Serves the fxguest stream (readiness, PROCESS/PROCESS_RESULT, STOP) on two descriptors.
json::Value streamAudio(const Invocation& invocation, const DiagnosticSink& sink, int resultFd);

}  // namespace orvex::host
