#include "app/companion/companion_link.hpp"

#include <juce_events/juce_events.h>

namespace orvex::plugin {

namespace {
// No verified application bundle is installed on this platform's layout yet: report that
// through the normal asynchronous path, never by calling the reply re-entrantly.
void answer_later(std::function<void(CompanionOpenResult)> reply) {
    if (!reply) return;
    juce::MessageManager::callAsync([reply = std::move(reply)] { reply(CompanionOpenResult::NotInstalled); });
}
}  // namespace

void open_installed_companion_for_commerce(CompanionCommerce, std::function<void(CompanionOpenResult)> reply) {
    answer_later(std::move(reply));
}

void open_installed_companion_for_update(std::function<void(CompanionOpenResult)> reply) {
    answer_later(std::move(reply));
}

}  // namespace orvex::plugin
