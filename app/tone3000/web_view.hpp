// A juce::WebBrowserComponent that can be closed at any moment without freezing the
// message thread, and whose reader thread sleeps while its page is quiet.
//
// On Linux JUCE runs each web view in a child process and reads the child's messages on a
// reader thread, each a native size_t byte count and that many bytes of JSON. The reader
// hands each message to the message thread and waits until it has run; deleting the view
// waits for the reader thread to end. So a view deleted while the reader holds a message
// would wait forever, and JUCE's reader polls with a zero time-out, keeping a core busy for
// as long as the view lives. (It also never leaves its read loop once the child's end of
// the pipe closes, and gives up on a child that takes more than 1.5 s to end by sending it
// SIGTERM in a loop that only ends on a normal exit.)
//
// A ToneWebView therefore holds ends of its own on the two pipes. With a writer of ours
// the child's pipe never reaches its end; the pipe is made blocking, so that the reader
// sleeps in read() between messages. A view is never deleted directly: its WebViewPtr
// hands it to a graveyard, which hides it, tells the child to quit, waits until the child
// has exited, then writes a last message of its own (a fence) behind everything the child
// sent. Once the fence has reached the view on the message thread, nothing is queued or
// can arrive any more, and the view is deleted. A child that does not quit is ended (SIGTERM,
// then SIGKILL); a view whose fence never arrives is left undeleted rather than risk the
// freeze. At shutdown the same runs, bounded to 5 s, with one difference: once the
// application's stop message is out JUCE drops every message the reader hands on, so no
// fence is written then, and a view not settled before it is left undeleted (hidden, its
// child gone) for the few moments the process has left. Message thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <juce_gui_extra/juce_gui_extra.h>

#include "app/tone3000/web_view_child.hpp"

namespace orvex::plugin {

namespace web_view_detail {
struct Pipes;
// Constructed before the web view (it notes the process's children and open files then, and
// in a plug-in arms the fork handler that makes the child ours) and destroyed after it (its
// pipe ends outlive JUCE's last write to the child).
struct PipesHolder {
    explicit PipesHolder(const web_child::Config& config);
    ~PipesHolder();
    std::unique_ptr<Pipes> pipes;
};
}  // namespace web_view_detail

// The child process is ours (web_view_child.hpp), configured by `config`.
class ToneWebView : private web_view_detail::PipesHolder, public juce::WebBrowserComponent {
public:
    explicit ToneWebView(const web_child::Config& config);
    ~ToneWebView() override;

    // The child process runs and its window is embedded.
    bool started() const { return getNumChildComponents() > 0; }
    // Closed: the page's navigations are refused and its reports ignored.
    bool retired() const noexcept { return retired_; }

    // For the graveyard.
    // kept: left undeleted at shutdown, where it could no longer be deleted safely; stuck:
    // left undeleted although the application runs (its child or its fence never came).
    enum class Progress { waiting, deletable, kept, stuck };
    void retire();
    Progress settle(bool shutting_down);
    long child() const noexcept;

protected:
    virtual bool about_to_load(const std::string&) { return true; }
    virtual bool network_error(const juce::String&) { return false; }
    virtual void new_window(const std::string&) {}
    // The child's web process ended (crashed or was killed): the page is gone.
    virtual void web_process_ended() {}

private:
    bool pageAboutToLoad(const juce::String& url) final;
    void pageFinishedLoading(const juce::String& url) final;
    bool pageLoadHadNetworkError(const juce::String& error) final;
    void windowCloseRequest() final {}
    void newWindowAttemptingToLoad(const juce::String& url) final;
    void overwrite_last_message(std::size_t address_bytes);

    bool retired_ = false;
};

// Deleting through this hands the view to the graveyard.
struct RetireWebView {
    void operator()(ToneWebView* view) const;
};
template <typename View>
using WebViewPtr = std::unique_ptr<View, RetireWebView>;

template <typename View, typename... Args>
WebViewPtr<View> make_web_view(Args&&... args) {
    return WebViewPtr<View>(new View(std::forward<Args>(args)...));
}

// Views closed but not yet deleted.
std::size_t web_views_closing();
// Runs at shutdown before the closed views are settled (to close what still shows one).
void on_web_view_shutdown(std::function<void()> close);


}  // namespace orvex::plugin
