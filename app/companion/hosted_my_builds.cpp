/*
 * Runs a connect, list, install and add cycle for one dialog as a chain of asynchronous steps.
 * open() starts a round, and its connect callback asks for the listing through request();
 * add_clicked() uses the same request() to install the selected row, and both results come back
 * through apply() on the message thread. The cancel flag identifies the round: clear() retires it,
 * so late callbacks of an earlier round fall away. The timer ends a round that outlasts its
 * deadline or whose account has changed.
 */
#include "app/companion/hosted_my_builds.hpp"

#include <cxxabi.h>

#include "app/juce/module_pools.hpp"

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

namespace {

using hosted_commerce::Action;
using hosted_commerce::Reply;
namespace Outcome = hosted_commerce::Outcome;

// The two waits run one after the other: request() sets a new deadline once the connection is up,
// so a listing can take up to 17 + 35 = 52 seconds before the timer gives up.
constexpr double connect_wait_ms = 17000.0;
constexpr double request_wait_ms = 35000.0;

juce::String utf8(char const* text) { return juce::String::fromUTF8(text); }

}  // namespace

// With a single thread the jobs of all dialogs run in turn. Time spent queued counts against a
// request's deadline, which is set before the job is added.
juce::ThreadPool& HostedMyBuilds::worker() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

HostedMyBuilds::HostedMyBuilds(std::shared_ptr<hosted_commerce::Client> c, LocalEffectLibrary lib,
                               std::function<std::optional<std::string>()> provider,
                               std::function<bool(LibraryEffect const&)> add_effect, std::function<void()> on_close)
    : client(std::move(c)),
      library(std::move(lib)),
      account_provider(std::move(provider)),
      add_to_board(std::move(add_effect)),
      cancel_flag(std::make_shared<std::atomic<bool>>(false)) {
    setComponentID("hosted-my-builds");
    setTitle("My builds");
    setSize(570, 230);
    title.setText("My builds", juce::dontSendNotification);
    title.setFont(DesktopTheme::font(23.0f, true));
    status_label.setComponentID("hosted-my-builds-status");
    status_label.setColour(juce::Label::textColourId, juce::Colour(0xffa9a3cc));
    status_label.setJustificationType(juce::Justification::centredLeft);
    list.setComponentID("hosted-my-builds-list");
    list.setTextWhenNothingSelected("Choose a build");
    list.onChange = [this] { list_changed(); };
    refresh.setComponentID("hosted-my-builds-refresh");
    refresh.onClick = [this] { open(); };
    add.setComponentID("hosted-my-builds-add");
    add.getProperties().set("orvex-style", "primary");
    add.onClick = [this] { add_clicked(); };
    add.setEnabled(false);
    close.setComponentID("hosted-my-builds-close");
    close.onClick = std::move(on_close);
    for (juce::Component* child : std::initializer_list<juce::Component*>{&title, &status_label, &list, &refresh, &add, &close})
        addAndMakeVisible(child);
    // The timer runs from construction, but nothing is loaded until open() is called.
    startTimer(200);
}

HostedMyBuilds::~HostedMyBuilds() {
    stopTimer();
    // A running job holds its own copies of the client, library and flag, so it may outlive the
    // dialog; the raised flag and the SafePointer keep its result from being applied.
    cancel_flag->store(true);
}

void HostedMyBuilds::status(char const* text) { status_label.setText(utf8(text), juce::dontSendNotification); }

// Signing out counts as a change, since an id then compares against no value. Without a provider
// both sides are empty and no change is reported.
bool HostedMyBuilds::account_changed() const {
    auto const now = account_provider ? account_provider() : std::optional<std::string>{};
    return now != opening_account;
}

void HostedMyBuilds::clear() {
    // The old flag stays raised and a new one replaces it. Lowering the same flag again would let
    // callbacks of the abandoned round pass their checks.
    cancel_flag->store(true);
    cancel_flag = std::make_shared<std::atomic<bool>>(false);
    page.reset();
    list.hidePopup();
    list.clear(juce::dontSendNotification);
}

void HostedMyBuilds::give_up(char const* text) {
    clear();
    busy = false;
    deadline = 0;
    status(text);
    update_controls();
}

void HostedMyBuilds::update_controls() {
    refresh.setEnabled(!busy);
    bool const listed = !busy && page && !page->rows.empty();
    list.setEnabled(listed);
    // Item ids start at 1 and 0 means no selection, so with three rows id 3 reads rows[2].
    int const k = list.getSelectedId();
    add.setEnabled(listed && k >= 1 && static_cast<std::size_t>(k) <= page->rows.size() &&
                   page->rows[static_cast<std::size_t>(k - 1)].published);
}

void HostedMyBuilds::open() {
    if (busy) return;
    clear();
    opening_account = account_provider ? account_provider() : std::nullopt;
    busy = true;
    update_controls();
    status("Connecting to your Orvex Audio account\xe2\x80\xa6");
    deadline = clock() + connect_wait_ms;
    // The flag is captured after clear() has replaced it; a copy taken earlier would make the
    // callback reject its own round.
    juce::Component::SafePointer<HostedMyBuilds> self(this);
    auto done = [self, flag = cancel_flag](CompanionOpenResult result) {
        juce::MessageManager::callAsync([self, flag, result] {
            if (self == nullptr || flag->load() || flag != self->cancel_flag) return;
            if (result == CompanionOpenResult::opened) return self->request(Action::SavedBuilds, 0);
            self->give_up("Couldn\xe2\x80\x99t connect. Open Veltrix Native to sign in or update it, then refresh.");
        });
    };
    if (connect_function)
        connect_function(std::move(done));
    else if (client != nullptr)
        client->connect_effects(std::move(done));
    else
        done(CompanionOpenResult::not_verified);
}

void HostedMyBuilds::request(Action action, std::uint32_t draft) {
    hosted_commerce::Request message;
    message.action = action;
    // The scope is copied here, on the message thread, because the worker must not read page.
    message.buildScope = page ? page->scope : std::string();
    message.draft = draft;
    busy = true;
    deadline = clock() + request_wait_ms;
    update_controls();
    status(action == Action::SavedBuilds ? "Loading your builds\xe2\x80\xa6" : "Getting your effect\xe2\x80\xa6");
    // The count covers running and queued jobs of all dialogs. Refusing goes through give_up(),
    // which also drops the listing.
    if (worker().getNumJobs() >= 8) return give_up("My builds is busy. Refresh to try again.");
    juce::Component::SafePointer<HostedMyBuilds> self(this);
    worker().addJob([self, c = client, lib = library, flag = cancel_flag, message, requests = request_function] {
        auto const send = [&](hosted_commerce::Request const& r) {
            if (requests) return requests(r, flag);
            return c != nullptr ? c->request_effects(r, flag) : Reply{};
        };
        Reply reply;
        std::optional<LibraryEffect> found;
        try {
            reply = send(message);
            if (reply.installedBuild) {
                for (auto const& entry : lib.entries()) {
                    // A matching hash is not enough: the entry must also be bound to the catalog
                    // guid and version that the reply names.
                    if (entry.id == reply.downloadedHash && entry.binding != nullptr &&
                        entry.binding->effect.guid == reply.installedBuild->catalogGuid &&
                        entry.binding->effect.version == reply.installedBuild->catalogVersion) {
                        found = entry;
                        break;
                    }
                }
                hosted_commerce::Request confirm;
                confirm.action = Action::SavedBuildConfirm;
                confirm.buildScope = message.buildScope;
                // A failed confirmation overrides a successful install, so apply() asks for a
                // refresh and does not add the effect even if it was found.
                if (send(confirm).outcome != Outcome::done) reply.outcome = Outcome::no_context;
            }
        } catch (abi::__forced_unwind&) {
            // Without this rethrow the catch-all below would swallow the unwind, and glibc aborts
            // the process when that happens.
            throw;  // a thread's cancellation unwinds on
        } catch (...) {
            // The reply is still posted after an exception, so the dialog leaves its busy state
            // without waiting for the deadline.
            reply.outcome = Outcome::failed;
        }
        juce::MessageManager::callAsync([self, flag, reply = std::move(reply), found = std::move(found), message] {
            if (self == nullptr) return;
            self->apply(flag, reply, found, message);
        });
    });
}

void HostedMyBuilds::apply(CancelFlag const& flag, Reply reply, std::optional<LibraryEffect> found,
                           hosted_commerce::Request const& sent) {
    if (flag->load() || flag != cancel_flag) return;
    busy = false;
    // The account is compared before the reply is used, so builds fetched for one account are not
    // listed under another.
    if (account_changed()) return give_up("Account changed. Refresh to see your builds.");
    if (reply.outcome == Outcome::sign_in) return give_up("Open Veltrix Native and sign in, then refresh.");
    if (reply.outcome == Outcome::no_context) return give_up("Refresh to see your builds.");
    if (sent.action == Action::SavedBuilds) {
        if (reply.outcome != Outcome::done || !reply.savedBuilds)
            return give_up("Couldn\xe2\x80\x99t load your builds. Refresh to try again.");
        page = std::move(reply.savedBuilds);
        // clear() emptied the list, so the first row gets id 1, the second id 2, in step with
        // page->rows. Rows are found by id, so equal names do no harm.
        for (auto const& row : page->rows)
            list.addItem(juce::String::fromUTF8(row.name.c_str()) + (row.published ? "" : utf8(" \xc2\xb7 Draft")),
                         list.getNumItems() + 1);
        status(page->rows.empty() ? "Your saved FX Builder builds will appear here." : "Choose a build.");
    } else if (reply.outcome == Outcome::done && found) {
        if (!add_to_board || !add_to_board(*found))
            status("Couldn\xe2\x80\x99t add to this Pedalboard. The effect is available under Add effect.");
    } else {
        // Unlike give_up(), this keeps the page and the selection.
        status("Couldn\xe2\x80\x99t get that effect. Refresh and try again.");
    }
    update_controls();
}

void HostedMyBuilds::timerCallback() {
    // A loaded page keeps the account check running even when no request is in flight.
    if (!busy && !page) return;
    if (account_changed()) return give_up("Account changed. Refresh to see your builds.");
    if (busy && clock() > deadline) give_up("Still waiting for Veltrix Native. Refresh to try again.");
}

void HostedMyBuilds::list_changed() {
    // This must come first, because the status text below depends on the Add button's new state.
    update_controls();
    if (!busy && page && list.getSelectedId() > 0)
        status(add.isEnabled() ? "This effect is ready to add." : "Open Veltrix Native to finish this draft.");
}

void HostedMyBuilds::add_clicked() {
    if (busy || !page) return;
    int const k = list.getSelectedId();
    if (k < 1 || static_cast<std::size_t>(k) > page->rows.size()) return;
    auto const& row = page->rows[static_cast<std::size_t>(k - 1)];
    // The id is passed by value, since request() may drop the page and with it the row.
    if (row.published) request(Action::SavedBuildInstall, row.id);
}

void HostedMyBuilds::resized() {
    auto content = getLocalBounds();
    // At 570 by 230 this leaves 524 by 198, of which the rows and gaps below use 177. The std::min
    // limits let a smaller dialog shrink the lower rows to nothing.
    content = content.withTrimmedLeft(23).withTrimmedRight(23).withTrimmedTop(16).withTrimmedBottom(16);
    auto header = content.removeFromTop(36);
    close.setBounds(header.removeFromRight(std::min(90, header.getWidth())).reduced(2));
    title.setBounds(header);
    content.removeFromTop(std::min(12, content.getHeight()));
    list.setBounds(content.removeFromTop(std::min(35, content.getHeight())));
    content.removeFromTop(std::min(8, content.getHeight()));
    status_label.setBounds(content.removeFromTop(std::min(48, content.getHeight())));
    auto row = content.removeFromTop(std::min(38, content.getHeight()));
    refresh.setBounds(row.removeFromLeft(std::min(110, row.getWidth())).reduced(2));
    add.setBounds(row.removeFromRight(std::min(190, row.getWidth())).reduced(2));
}

void HostedMyBuilds::paint(juce::Graphics& g) {
    auto const area = getLocalBounds().toFloat();
    DesktopTheme::draw_card(g, {0.5f, 0.5f, std::max(0.0f, area.getWidth() - 1.0f), std::max(0.0f, area.getHeight() - 1.0f)},
                            true, 16.0f);
}

}  // namespace orvex::plugin
