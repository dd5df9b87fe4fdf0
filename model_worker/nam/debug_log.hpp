#pragma once
// Where a model was routed (the A2 fast path, the generic WaveNet, the slimmable
// container) is a diagnostic line on standard error at the engine's debug level only: the
// programs that load models run with ORVEX_SERVICE_LOG=debug in their environment for it.

#include <cstdlib>
#include <cstring>

namespace nam {

inline bool debug_log_enabled() {
  static const bool enabled = [] {
    const char* level = std::getenv("ORVEX_SERVICE_LOG");
    return level != nullptr && std::strcmp(level, "debug") == 0;
  }();
  return enabled;
}

}  // namespace nam
