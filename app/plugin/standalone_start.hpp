#pragma once
// What a processor offers the standalone program's start of audio: a flag the program
// raises (release order) just before it hands the processor to the audio device, when the
// device is open and playing with active input and output channels, and lowers right
// after. The processor reads and clears it while it is prepared; with it set it keeps its
// output silent until the board's processed audio is ready (for a short time at most),
// instead of playing the unprocessed input. The program finds it on its processor, so that
// nothing has to be wired for it.

#include <atomic>

namespace orvex::plugin {

class StandaloneStart {
public:
    std::atomic<bool> standalone_start_flag{false};

protected:
    StandaloneStart() = default;
    ~StandaloneStart() = default;
};

}  // namespace orvex::plugin
