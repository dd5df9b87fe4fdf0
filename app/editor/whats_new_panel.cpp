#include "app/editor/whats_new_panel.hpp"
#include "app/juce/module_pools.hpp"

#include <algorithm>

#include "app/backend/artwork_cache.hpp"
#include "app/backend/files.hpp"
#include "app/backend/transport.hpp"
#include "app/editor/editor_detail.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {

constexpr int kMostQueuedChecks = 4;
constexpr int kMostQueuedDismissals = 7;
constexpr double kSyncPeriodMs = 1000.0;

// Checks for every panel of the process, one at a time.
juce::ThreadPool& news_check_pool() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

// Dismissals and their syncs for every panel of the process, one at a time.
juce::ThreadPool& news_dismissal_pool() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

using editor_detail::utf8;

bool flag_set(announcements::CancelFlag const& flag) { return flag && flag->load(); }

// PNG or JPEG within the decode budget, else a null image: the decoder refuses everything
// else (other formats, cut-off data, sizes over the budget) by throwing.
juce::Image decoded_or_null(std::vector<std::uint8_t> const& bytes) {
    try {
        return backend::ArtworkCache::decode_image(bytes, nullptr);
    } catch (...) {
        return {};
    }
}

}  // namespace

namespace whats_new_detail {

// Never throws: any failure, of the cache, the fetch, the decoder or the scaling, is a null
// image, so that the check's last step always runs.
juce::Image image(announcements::Store const& store, announcements::Result const& result,
                  announcements::Fetch const& fetch, announcements::CancelFlag const& cancel) noexcept try {
    using announcements::Store;
    if (!result.announcement || result.announcement->image_url.empty()) return {};
    const auto& a = *result.announcement;
    const std::string key = announcements::image_key(a);
    const juce::File cache = store.folder().getChildFile(Store::image_name);
    const bool linked = announcements::linked(store.folder());
    std::vector<std::uint8_t> bytes;
    if (!linked) {
        try {
            const auto file = backend::files::read(cache, Store::image_limit + 65);
            if (file.size() >= 66 && std::equal(key.begin(), key.end(), file.begin()) && file[64] == '\n')
                bytes.assign(file.begin() + 65, file.end());
        } catch (const std::exception&) {
        }
    }
    bool fetched = false;
    juce::Image decoded;
    if (!bytes.empty()) decoded = decoded_or_null(bytes);
    if (!decoded.isValid()) {
        if (!result.online || flag_set(cancel)) return {};
        try {
            backend::Request request;
            request.resource = backend::Resource::announcement_image;
            request.url = a.image_url;
            request.max_bytes = Store::image_limit;
            request.cancel = cancel;
            bytes = backend::fetch_checked(fetch, request);
        } catch (const std::exception&) {
            return {};
        }
        fetched = true;
        decoded = decoded_or_null(bytes);
    }
    if (!decoded.isValid() || flag_set(cancel)) return {};
    const int w = decoded.getWidth(), h = decoded.getHeight();
    if (w > 1280 || h > 720) {
        const double scale = std::min(1280.0 / w, 720.0 / h);
        decoded = decoded.rescaled(std::max(1, static_cast<int>(w * scale)), std::max(1, static_cast<int>(h * scale)),
                                   juce::Graphics::mediumResamplingQuality);
    }
    if (!decoded.isValid() || flag_set(cancel)) return {};
    if (fetched && !linked) {
        try {
            backend::files::directory(store.folder());
            std::vector<std::uint8_t> content(key.begin(), key.end());
            content.push_back('\n');
            content.insert(content.end(), bytes.begin(), bytes.end());
            backend::files::publish(cache, content);
        } catch (const std::exception&) {
        }
    }
    return decoded;
} catch (...) {
    return {};
}

}  // namespace whats_new_detail

WhatsNewPanel::WhatsNewPanel(announcements::Store s, announcements::Fetch f) : store(std::move(s)), fetch(std::move(f)) {
    setComponentID("whats-new-panel");
    setTitle("What's New in Orvex Audio");
    heading.setText("What's New", juce::dontSendNotification);
    heading.setFont(DesktopTheme::font(25.0f, true));
    DesktopTheme::head(heading, "sparkles", 0xff9e7af7);
    title.setComponentID("whats-new-title");
    title.setFont(DesktopTheme::font(22.0f, true));
    title.setMinimumHorizontalScale(1.0f);
    title.setJustificationType(juce::Justification::topLeft);
    status.setComponentID("whats-new-status");
    status.setFont(DesktopTheme::font(14.0f, false));
    status.setMinimumHorizontalScale(1.0f);
    status.setColour(juce::Label::textColourId, juce::Colour(0xffa9a3ccu));
    description.setComponentID("whats-new-description");
    description.setTitle("Announcement details");
    description.setReadOnly(true);
    description.setMultiLine(true, true);
    description.setScrollbarsShown(true);
    description.setFont(DesktopTheme::font(16.0f, false));
    description.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    description.setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    description.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    picture.setComponentID("whats-new-image");
    picture.setImagePlacement(juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize);
    done.setComponentID("whats-new-close");
    refresh.setComponentID("whats-new-refresh");
    action.setComponentID("whats-new-action");
    action.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5u));
    for (juce::Component* c : std::initializer_list<juce::Component*>{&heading, &title, &status, &description,
                                                                       &picture, &done, &refresh, &action})
        addAndMakeVisible(*c);
    done.onClick = [this] {
        dismiss();
        if (on_close) on_close();
    };
    refresh.onClick = [this] { check(); };
    action.onClick = [this] { open_action(); };
    update();
}

WhatsNewPanel::~WhatsNewPanel() { cancel->store(true); }

juce::String WhatsNewPanel::announcement_title() const {
    return result.announcement ? utf8(result.announcement->title) : juce::String();
}

void WhatsNewPanel::update() {
    const auto& a = result.announcement;
    title.setText(a ? utf8(a->title) : juce::String("Updates from Orvex Audio"), juce::dontSendNotification);
    description.setText(a ? utf8(a->description)
                          : juce::String("Product news and useful tips will appear here. Your music keeps playing "
                                         "while you read."),
                        false);
    status.setText(result.status, juce::dontSendNotification);
    refresh.setEnabled(!checking);
    const bool has_action = a && !a->action_url.empty();
    action.setVisible(has_action);
    if (has_action) action.setButtonText(utf8(a->action_text));
    picture.setVisible(picture.getImage().isValid());
    resized();
    repaint();
}

void WhatsNewPanel::apply(announcements::Result const& received) {
    result.announcement = received.announcement;
    result.online = received.online;
    result.dismissed = received.dismissed;
    result.status = received.status;
    if (result.announcement && !dismissed_id.empty() && result.announcement->id == dismissed_id)
        result.dismissed = true;
}

bool WhatsNewPanel::same_announcement(announcements::Result const& other) const {
    return result.announcement && other.announcement && result.announcement->id == other.announcement->id &&
           result.announcement->image_url == other.announcement->image_url;
}

void WhatsNewPanel::present(announcements::Result fresh) {
    if (!same_announcement(fresh)) picture.setImage({});
    apply(fresh);
    update();
    if (on_changed) on_changed();
}

bool WhatsNewPanel::check() {
    if (checking) return true;
    auto& pool = news_check_pool();
    if (pool.getNumJobs() >= kMostQueuedChecks) {
        status.setText("News check is busy. Try Refresh again shortly.", juce::dontSendNotification);
        return false;
    }
    check_started = true;
    checking = true;
    status.setText("Checking for news...", juce::dontSendNotification);
    refresh.setEnabled(false);
    juce::Component::SafePointer<WhatsNewPanel> self(this);
    pool.addJob([self, store = store, fetch = fetch, cancel = cancel] {
        using announcements::Result;
        const auto post = [self, cancel](std::function<void(WhatsNewPanel&)> step) {
            juce::MessageManager::callAsync([self, cancel, step = std::move(step)] {
                if (self == nullptr || flag_set(cancel)) return;
                step(*self);
            });
        };
        // A: the saved state first.
        const Result saved = store.cached();
        const juce::Image saved_picture = whats_new_detail::image(store, saved, fetch, cancel);
        post([saved, saved_picture](WhatsNewPanel& panel) {
            if (!saved.announcement) return;
            panel.apply(saved);
            panel.picture.setImage(saved_picture);
            panel.update();
            if (panel.on_changed) panel.on_changed();
        });
        // B: the service's answer.
        const Result fresh = store.refresh(fetch, cancel);
        post([fresh](WhatsNewPanel& panel) { panel.present(fresh); });
        // C: its picture.
        const juce::Image fresh_picture = whats_new_detail::image(store, fresh, fetch, cancel);
        post([fresh, fresh_picture](WhatsNewPanel& panel) {
            panel.checking = false;
            if (fresh.announcement && panel.same_announcement(fresh)) panel.picture.setImage(fresh_picture);
            panel.update();
            if (panel.on_changed) panel.on_changed();
        });
    });
    return true;
}

void WhatsNewPanel::opened() {
    if (!check_started && !checking) check();
}

void WhatsNewPanel::sync_dismissal() { sync_dismissal(juce::Time::getMillisecondCounterHiRes()); }

void WhatsNewPanel::sync_dismissal(const double now) {
    if (!unread() || syncing) return;
    if (now < next_sync_ms) return;
    next_sync_ms = now + kSyncPeriodMs;
    auto& pool = news_dismissal_pool();
    if (pool.getNumJobs() > kMostQueuedDismissals) return;
    syncing = true;
    juce::Component::SafePointer<WhatsNewPanel> self(this);
    pool.addJob([self, store = store, id = result.announcement->id] {
        const bool answer = store.dismissed(id);
        juce::MessageManager::callAsync([self, id, answer] {
            if (self == nullptr) return;
            self->syncing = false;
            if (answer && self->unread() && self->result.announcement->id == id) {
                self->dismissed_id = id;
                self->result.dismissed = true;
                self->update();
                if (self->on_changed) self->on_changed();
            }
        });
    });
}

void WhatsNewPanel::dismiss() {
    if (!unread()) return;
    const std::string id = result.announcement->id;
    dismissed_id = id;
    result.dismissed = true;
    update();
    if (on_changed) on_changed();
    news_dismissal_pool().addJob([store = store, id] {
        try {
            store.dismiss(id);
        } catch (...) {
        }
    });
}

bool WhatsNewPanel::dismissals_idle() { return news_dismissal_pool().getNumJobs() == 0; }

void WhatsNewPanel::open_action() {
    if (!result.announcement || !announcements::safe_action_url(result.announcement->action_url)) return;
    const juce::URL url(utf8(result.announcement->action_url));
    const bool opened_link = open_link ? open_link(url) : url.launchInDefaultBrowser();
    if (opened_link) {
        dismiss();
        if (on_close) on_close();
    } else {
        status.setText("Couldn't open that link. Please try again.", juce::dontSendNotification);
    }
}

void WhatsNewPanel::resized() {
    const auto bounds = getLocalBounds();
    const int L = bounds.getX() + 22, T = bounds.getY() + 16;
    const int W = std::max(bounds.getWidth() - 44, 0), H = std::max(bounds.getHeight() - 32, 0);
    // Header: the heading and Refresh.
    const int hh = std::min(H, 44);
    const int rs = std::min(W, 108);
    refresh.setBounds(L + W - rs + 3, T + 3, std::max(rs - 6, 0), std::max(hh - 6, 0));
    heading.setBounds(L, T, W - rs, hh);
    // Footer: Done under Refresh, the action to its left.
    const int fh = std::min(H - hh, 50);
    const int footer = T + H - fh;
    done.setBounds(L + W - rs + 3, footer + 3, std::max(rs - 6, 0), std::max(fh - 6, 0));
    if (action.isVisible()) {
        const int as = std::min(W - rs, 240);
        action.setBounds(L + W - rs + 3 - as, footer + 3, std::max(as - 6, 0), std::max(fh - 6, 0));
    }
    // The middle: the status at its bottom, the title, the picture and the description.
    const int M = H - hh - fh;
    const int status_h = std::min(M, 40);
    status.setBounds(L, T + hh + M - status_h, W, status_h);
    int top = T + hh;
    int remaining = M - status_h;
    const auto take = [&](int wanted) {
        const int h = std::min(remaining, wanted);
        const int at = top;
        top += h;
        remaining -= h;
        return std::pair{at, h};
    };
    take(12);
    const auto [title_y, title_h] = take(64);
    title.setBounds(L, title_y, W, title_h);
    if (picture.isVisible()) {
        const int R = remaining;
        const int slot = std::min(R <= 161 ? 80 : std::min(R / 2, 220), R);
        const auto [slot_y, slot_h] = take(slot);
        picture.setBounds(L + 4, slot_y + 4, std::max(W - 8, 0), std::max(slot_h - 8, 0));
        take(std::min(R - slot, 10));
    }
    description.setBounds(L, top, W, std::max(remaining, 0));
}

void WhatsNewPanel::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191au));
}

WhatsNewBanner::WhatsNewBanner() {
    setComponentID("whats-new-banner");
    setTitle("New announcement from Orvex Audio");
    setWantsKeyboardFocus(false);
    setInterceptsMouseClicks(false, true);
    read.setComponentID("whats-new-read");
    read.getProperties().set("orvex-glyph", "info");
    read.getProperties().set("orvex-style", "primary");
    dismiss_button.setComponentID("whats-new-dismiss");
    dismiss_button.getProperties().set("orvex-glyph", "close");
    dismiss_button.getProperties().set("orvex-glyph-only", true);
    dismiss_button.setTitle("Dismiss this announcement");
    dismiss_button.setTooltip("Dismiss this announcement");
    read.onClick = [this] {
        if (on_read) on_read();
    };
    dismiss_button.onClick = [this] {
        if (on_dismiss) on_dismiss();
    };
    addAndMakeVisible(read);
    addAndMakeVisible(dismiss_button);
}

void WhatsNewBanner::set_announcement(juce::String text) {
    read.setTitle(text.isEmpty() ? juce::String("What's New") : "What's New. " + text);
    read.setTooltip(text);
}

void WhatsNewBanner::resized() {
    const int bh = std::min(getHeight(), 38);
    const int y = (getHeight() - bh) / 2;
    int space = getWidth();
    const bool with_dismiss = getWidth() > 135;
    dismiss_button.setVisible(with_dismiss);
    if (with_dismiss) {
        dismiss_button.setBounds(getWidth() - bh, y, bh, bh);
        const int rest = getWidth() - bh;
        space = rest - std::min(rest, 5);
    }
    const bool glyph_only = space < 98;
    read.getProperties().set("orvex-glyph-only", glyph_only);
    if (glyph_only) {
        const int side = std::min(bh, space);
        read.setBounds(0, y, side, side);
    } else {
        read.setBounds(0, y, space, bh);
    }
    read.repaint();
}

}  // namespace orvex::plugin
