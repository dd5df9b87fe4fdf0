// The board editing tests run no message loop: they deliver pending messages by hand.
#pragma once

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin::board_test {

// Delivers the messages pending now (async updates, due timers), at most `rounds` of them.
inline void settle(int rounds = 32) {
    for (int i = 0; i < rounds; ++i) juce::dispatchNextMessageOnSystemQueue(true);
}

}  // namespace orvex::plugin::board_test
