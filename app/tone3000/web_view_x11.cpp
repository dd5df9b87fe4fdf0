// The X side of retiring a web view, apart from web_view.cpp: Xlib's headers define names
// (None, Status, Bool) that would clash there.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin::web_view_detail {

// JUCE's embedding of the child's window answers X events on its host window after the
// client was removed: a reparent still queued from the embedding sets the client again, and
// every later resize of that client queues a call that names the embedding. Deleted first,
// the call would then run on freed memory. The host window therefore stops reporting, and
// what it reported but JUCE has not yet read is dropped, so the embedding never takes a
// client again.
void detach_embedding_host(unsigned long host) {
    if (host == 0) return;
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* x = juce::X11Symbols::getInstance();
    ::Display* display = system != nullptr ? system->getDisplay() : nullptr;
    if (display == nullptr) return;
    const auto window = static_cast<::Window>(host);
    x->xSelectInput(display, window, NoEventMask);
    x->xSync(display, False);
    constexpr long every_mask = (1L << 25) - 1;
    ::XEvent event;
    while (x->xCheckWindowEvent(display, window, every_mask, &event) == True) {
    }
    while (x->xCheckTypedWindowEvent(display, window, ClientMessage, &event) == True) {
    }
}

}  // namespace orvex::plugin::web_view_detail
