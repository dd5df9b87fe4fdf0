/*
 * Shows the models an account owns as packs on the left and the chosen pack's variants on the
 * right, and lets the user refresh that list or add a variant to the local library. Slow work runs
 * on thread pools: run() queues refreshes and adds, timerCallback() queues row images, and both
 * post results back to the message thread, where apply() and apply_thumbnails() change the state.
 * The list is drawn from `view`, the last synced inventory, through `rows`, which filter() fills
 * with indices into it, so filter() must run after each change of `view`. Work that is no longer
 * wanted is dropped through shared cancel flags and a generation counter. State changes end in
 * update(), which sets enablement, titles and layout.
 */
#include "app/library/owned_model_panel.hpp"
#include "app/juce/module_pools.hpp"

#include <algorithm>

#include "app/backend/errors.hpp"
#include "app/library/model_images.hpp"
#include "app/library/model_payloads.hpp"
#include "app/library/model_presentation.hpp"
#include "app/library/platform/text_search.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {

// One worker, so refreshes and adds run one after another in queue order. The pool is a function
// static, shared by every panel in the process.
juce::ThreadPool& job_pool() {
    static orvex::ModulePool pool(1);
    return pool.get();
}
// Artwork repair has its own single worker, so a slow repair does not hold up the refreshes and
// adds in job_pool().
juce::ThreadPool& repair_pool() {
    static orvex::ModulePool pool(1);
    return pool.get();
}
juce::ThreadPool& thumbnail_pool() {
    static orvex::ModulePool pool(2);
    return pool.get();
}

// Names arrive as UTF-8 bytes; juce::String's plain char constructor expects ASCII, so accented
// names have to pass through fromUTF8.
juce::String utf8(const std::string& text) { return juce::String::fromUTF8(text.c_str(), static_cast<int>(text.size())); }

// JUCE's case-insensitive containment first; then the canonical search, which lets
// precomposed and decomposed accented letters match each other.
bool contains_text(const juce::String& haystack, const juce::String& needle) {
    return haystack.containsIgnoreCase(needle) || platform::contains_canonical_ignoring_case(haystack, needle);
}

}  // namespace

OwnedModelPanel::OwnedModelPanel(bool standalone_, std::shared_ptr<backend::CustomerAccount> account_,
                                 LocalEffectLibrary library)
    : standalone(standalone_) {
    setComponentID("owned-model-panel");
    // Without standalone mode and an account, `workflow` stays null; opened(), run() and
    // timerCallback() test it and then do nothing.
    if (standalone && account_) workflow = std::make_shared<backend::ModelLibraryWorkflow>(account_, std::move(library));

    note.setComponentID("models-note");
    note.setFont(DesktopTheme::font(13.0f, false));
    note.setJustificationType(juce::Justification::topLeft);
    title.setFont(DesktopTheme::font(20.0f, true));
    author.setFont(DesktopTheme::font(12.0f, false));
    author.setJustificationType(juce::Justification::topLeft);
    empty.setComponentID("models-empty");
    empty.setJustificationType(juce::Justification::centred);
    empty.setFont(DesktopTheme::font(15.0f, false));
    empty.setInterceptsMouseClicks(false, false);
    count.setFont(DesktopTheme::font(12.0f, false));
    search.setComponentID("models-search");
    search.setTitle("Search packs, creators, gear or variants");
    search.setTextToShowWhenEmpty("Search packs, creators, gear or variants", juce::Colour(0xffa9a3cc));
    search.setInputRestrictions(128);
    sort.setComponentID("models-sort");
    sort.addItem("Pack name A-Z", 1);
    sort.addItem("Creator A-Z", 2);
    // The item ids matter: filter() sorts by creator for id 2 and by pack name otherwise.
    sort.setSelectedId(1, juce::dontSendNotification);
    refresh.setComponentID("models-sync");
    account.setComponentID("models-account");
    add.setComponentID("models-add");
    add.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5));
    cancel_button.setComponentID("models-cancel");
    discover.setComponentID("models-tone3000");
    discover.setTitle("Discover TONE3000 NAM models and cabinet IRs");
    packs.setComponentID("models-packs");
    // The list box keeps a raw pointer to this panel as its model; the destructor takes it back.
    packs.setModel(this);
    packs.setRowHeight(76);
    packs.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    variants.setComponentID("models-variants");
    variants.thumbnail = [this](const std::string& key) { return row_artwork(key); };
    // The title, the author and the add button depend on selected(), so a new variant needs
    // update(). A message about the previous variant is cleared first.
    variants.on_selection_changed = [this] {
        note.setText({}, juce::dontSendNotification);
        update();
    };
    variants.repaint();

    // filter() drops the selection, which must not change under a running job; hence the test of
    // `busy`, in addition to update() disabling the field.
    search.onTextChange = [this] {
        if (busy) return;
        filter();
        update();
    };
    sort.onChange = [this] {
        if (busy) return;
        filter();
        update();
    };
    refresh.onClick = [this] { run(Action::refresh); };
    add.onClick = [this] { run(Action::add); };
    account.onClick = [this] {
        if (!standalone) return;
        cancel();
        if (on_account) on_account();
    };
    // A running refresh may be abandoned for discovery, but a running add blocks it. update()
    // enables the button by the same rule.
    discover.onClick = [this] {
        if (!standalone || !on_discover) return;
        if (busy && !refreshing) return;
        if (busy) cancel();
        on_discover();
    };
    // cancel() touches no widgets, so the progress text and the button states are reset here.
    cancel_button.onClick = [this] {
        cancel();
        note.setText({}, juce::dontSendNotification);
        update();
    };

    for (juce::Component* child : std::initializer_list<juce::Component*>{
             &note, &title, &author, &empty, &count, &search, &sort, &refresh, &account, &add, &cancel_button,
             &discover, &packs, &variants}) {
        addAndMakeVisible(child);
    }
    // The loop above made every child visible; update() now hides the add and cancel buttons,
    // which have no use yet.
    filter();
    update();
}

// Pool jobs can outlive the panel. The three flags tell them to stop, and their SafePointer copies
// turn null, so late results are discarded. The model pointer is cleared before the member list
// box is destroyed.
OwnedModelPanel::~OwnedModelPanel() {
    stopTimer();
    job_cancel->store(true);
    artwork_cancel->store(true);
    account_cancel->store(true);
    packs.setModel(nullptr);
}

// Loads the inventory only when none is held; a view from an earlier visit is kept until the user
// refreshes or something resets it.
void OwnedModelPanel::opened() {
    if (standalone && workflow && !view && !busy && isVisible()) run(Action::refresh);
}

// Switches between cabinet IRs and the other models. An unchanged value returns early, since going
// on would cancel a running job and lose the selection. Thumbnails stay cached, as they are keyed
// by model guid and not by kind.
void OwnedModelPanel::set_ir(bool value) {
    if (value == ir) return;
    cancel();
    ir = value;
    filter();
    update();
}

// Forgets all that belongs to the signed-in account. Besides the current job, it cancels work tied
// to `account_cancel`, such as artwork repairs that cancel() leaves running, and then installs a
// fresh flag for the next account.
void OwnedModelPanel::invalidate_account() {
    cancel();
    account_cancel->store(true);
    account_cancel = fresh_flag();
    clear_row_artwork();
    clear_selection();
    view.reset();
    rows.clear();
    search.setText({}, juce::dontSendNotification);
    packs.deselectAllRows();
    filter();
    // Set after the deselection and filter() above, because deselecting a row calls choose_pack(),
    // which empties the note.
    note.setText("Sign in to see your models.", juce::dontSendNotification);
    update();
}

// Drops the inventory after an import from elsewhere, so that the next opened() on a visible page
// syncs again. Unlike invalidate_account(), it keeps the search text and lets account-bound work
// continue.
void OwnedModelPanel::notify_imported() {
    cancel();
    clear_row_artwork();
    clear_selection();
    view.reset();
    rows.clear();
    packs.deselectAllRows();
    filter();
    note.setText("Tone added to your library.", juce::dontSendNotification);
    update();
}

// Does not wait for the job. The flag asks it to stop, and the new generation makes apply() ignore
// a result that is already posted. For example, a job started at generation 5 is dropped once
// set_ir() has moved the counter to 6.
void OwnedModelPanel::cancel() {
    job_cancel->store(true);
    ++generation;
    busy = false;
}

void OwnedModelPanel::visibilityChanged() {
    // The thumbnail timer has work only while the page is visible: it runs only then.
    if (isVisible()) {
        startTimerHz(5);
        return;
    }
    // Hiding the page abandons its job and frees the cached images; the inventory stays, and the
    // timer fetches images again when the page is shown.
    stopTimer();
    cancel();
    clear_row_artwork();
    update();
}

// Rebuilds `rows` from the search text, the IR switch and the sort order. The selection goes
// first, because a selected row number would point to a different pack once `rows` changes.
void OwnedModelPanel::filter() {
    clear_selection();
    packs.deselectAllRows();
    rows.clear();
    const juce::String query = search.getText().trim();
    if (view) {
        const auto& all = view->inventory.packs;
        for (unsigned i = 0; i < all.size(); ++i) {
            const backend::ModelPack& pack = all[i];
            if (query.isNotEmpty()) {
                // The searched text covers the pack and all its models, so a query that matches
                // one variant's label brings up the whole pack.
                juce::String text = utf8(pack.name) + " " + utf8(pack.author) + " " + utf8(pack.gearType);
                for (const auto& m : pack.models) text << " " << utf8(m.name) << " " << utf8(m.label);
                if (!contains_text(text, query)) continue;
            }
            // A pack is listed only if it has at least one model of the current kind;
            // pack_artwork_model() therefore finds a model for each listed row.
            if (std::none_of(pack.models.begin(), pack.models.end(), [&](const auto& m) { return m.ir() == ir; })) continue;
            rows.push_back(i);
        }
        const bool by_creator = sort.getSelectedId() == 2;
        const auto key = [&](unsigned i) {
            const backend::ModelPack& p = all[i];
            return (by_creator ? utf8(p.author) + " " + utf8(p.name) : utf8(p.name)).toLowerCase();
        };
        // Equal names fall back to the guid: std::sort does not keep the order of equal elements,
        // so such packs could otherwise swap places between runs.
        std::sort(rows.begin(), rows.end(), [&](unsigned a, unsigned b) {
            const juce::String ka = key(a), kb = key(b);
            if (ka != kb) return ka < kb;
            return all[a].guid < all[b].guid;
        });
    }
    packs.updateContent();
    packs.repaint();
    count.setText(rows.empty() ? juce::String() : juce::String(rows.size()) + (rows.size() == 1 ? " pack" : " packs"),
                  juce::dontSendNotification);
    // Three reasons for an empty list, tested in this order: nothing loaded yet, a query without
    // matches, or no packs of this kind.
    const juce::String text = !view                ? juce::String("Your models will appear here.")
                              : query.isNotEmpty() ? juce::String("No matches.")
                                                   : juce::String("Discover TONE3000 to find ") +
                                                         (ir ? "cabinet IRs." : "amp models.");
    empty.setText(text, juce::dontSendNotification);
    empty.setVisible(rows.empty());
}

// Derives the widgets' state from `busy`, the selection and the callbacks. It is safe to repeat,
// as it changes none of these itself.
void OwnedModelPanel::update() {
    const bool ready = standalone && workflow && !busy;
    const backend::OwnedModel* chosen = selected();
    refresh.setEnabled(ready);
    account.setEnabled(standalone && !busy);
    discover.setEnabled(standalone && (!busy || refreshing));
    add.setVisible(chosen != nullptr);
    add.setEnabled(ready && chosen != nullptr && static_cast<bool>(on_add_model));
    cancel_button.setVisible(busy);
    packs.setEnabled(!busy);
    variants.setEnabled(!busy);
    search.setEnabled(!busy);
    sort.setEnabled(!busy);
    title.setText(chosen != nullptr ? utf8(chosen->name) : juce::String("Choose a model"), juce::dontSendNotification);
    author.setText(chosen != nullptr ? utf8(chosen->author) : juce::String(), juce::dontSendNotification);
    // The layout depends on which buttons are visible and on whether the note has text, so it is
    // redone each time.
    resized();
}

// Starts a refresh or an add on the worker. It refuses while another job is active, while the page
// is hidden, or when an add has no chosen variant or no receiver.
void OwnedModelPanel::run(Action action) {
    if (!standalone || !workflow || busy || !isVisible()) return;
    const backend::OwnedModel* chosen = selected();
    if (action == Action::add && (chosen == nullptr || !on_add_model)) return;
    // Cancelled jobs still count until the worker has passed them, so quick start-and-cancel
    // cycles can fill the queue; at eight jobs the user is asked to wait.
    if (job_pool().getNumJobs() >= 8) {
        note.setText("Models are still loading. Try again in a moment.", juce::dontSendNotification);
        update();
        return;
    }
    // Order matters: cancel() leaves the old flag set and `busy` false, so the fresh flag and
    // `busy = true` must follow it, and `at` must be read after the counter has moved.
    cancel();
    job_cancel = fresh_flag();
    busy = true;
    refreshing = action == Action::refresh;
    const std::uint64_t at = generation;
    std::optional<backend::OwnedModel> variant;
    // Copied because `chosen` points into `view`, which the message thread may replace while the
    // job runs.
    if (chosen != nullptr) variant = *chosen;
    note.setText(refreshing ? juce::String("Loading your models...")
                            : "Getting " + utf8(variant->name) + " ready...",
                 juce::dontSendNotification);
    update();

    // The worker only copies this pointer; it is tested and followed in callbacks on the message
    // thread, where the panel is also destroyed.
    juce::Component::SafePointer<OwnedModelPanel> page(this);
    job_pool().addJob([page, flow = workflow, job_view = view, variant, refresh_job = refreshing, at,
                       cancel_flag = job_cancel, account_flag = account_cancel] {
        Result result;
        result.page = page;
        result.job_cancel = cancel_flag;
        result.generation = at;
        try {
            if (refresh_job) {
                result.view = flow->sync(cancel_flag);
                if (result.view->offline) result.message = "Showing saved models.";
            } else if (job_view && variant) {
                std::optional<LibraryEffect> entry;
                bool downloaded = false;
                // Tries the local library first and downloads only if that fails. An HttpFailure
                // is passed on, so that a 401, for instance, reaches the handler below and does
                // not start a download.
                try {
                    entry = flow->local(*job_view, *variant, cancel_flag);
                } catch (const backend::HttpFailure&) {
                    throw;
                } catch (...) {
                    // A failure of the download leaves this handler for the outer catch blocks,
                    // which choose the message. After a cancel nothing is fetched and `entry`
                    // stays empty.
                    if (!cancel_flag->load()) {
                        entry = flow->download(*job_view, *variant, cancel_flag, {});
                        downloaded = true;
                    }
                }
                if (entry) {
                    result.entry = entry;
                    result.message = "Model ready.";
                    // Reports artwork that may finish long after the add itself. It therefore
                    // checks the account flag and not the job's flag, which is set by merely
                    // hiding the page.
                    const auto completion = [page, account_flag] {
                        juce::MessageManager::callAsync([page, account_flag] {
                            if (page != nullptr && !account_flag->load() && page->on_library_changed) {
                                page->on_library_changed();
                            }
                        });
                    };
                    if (downloaded && !job_view->offline) {
                        // Its failures (the presentation not stored, the session gone) end
                        // the add as the download's own do.
                        (void)flow->schedule_discover_artwork(*job_view, *variant, *entry, cancel_flag, completion);
                    } else if (!downloaded && !job_view->offline &&
                               backend::needs_tone3000_artwork_rehydration(*entry) &&
                               repair_pool().getNumJobs() <= 7) {
                        // An entry that was already local gets its missing artwork in the
                        // background. The repair is optional: it is skipped when offline or when
                        // eight jobs are waiting, and a failure is swallowed without affecting the
                        // add.
                        repair_pool().addJob([flow, repair_view = *job_view, repair_entry = *entry, account_flag,
                                              completion] {
                            try {
                                if (flow->rehydrate_tone3000_artwork(repair_view, repair_entry, account_flag)) completion();
                            } catch (...) {
                            }
                        });
                    }
                }
            }
        } catch (const backend::HttpFailure& failure) {
            // `entry` may already be set when a later step throws, such as scheduling the artwork.
            // Clearing it keeps apply() from adding a model whose job is reported as failed.
            result.view.reset();
            result.entry.reset();
            if (failure.status == 401) {
                result.message = "Sign in again to access your models.";
                // Makes apply() clear the account's data and tell the owner that the session is
                // gone.
                result.rejected = true;
            } else if (failure.status == 409 && !refresh_job) {
                result.message = "Couldn't download this model. You may need to reconnect through Discover TONE3000.";
            } else {
                result.message = refresh_job ? "Couldn't load your models. Try again."
                                             : "Couldn't download this model. Try again.";
            }
        } catch (const backend::UnsupportedNamDeclaration& unsupported) {
            result.view.reset();
            result.entry.reset();
            result.message = juce::String::fromUTF8(unsupported.what());
        } catch (...) {
            result.view.reset();
            result.entry.reset();
            result.message = refresh_job ? "Couldn't load your models. Check your connection and try again."
                                         : "Couldn't download this model. Check your connection and try again.";
        }
        juce::MessageManager::callAsync([result] {
            if (result.page != nullptr) result.page->apply(result);
        });
    });
}

// Runs on the message thread. A result counts only if its own flag is unset and its generation is
// current. A failed refresh carries no view, so the list already shown stays, unless the session
// was rejected.
void OwnedModelPanel::apply(const Result& result) {
    if (result.job_cancel->load() || result.generation != generation) return;
    busy = false;
    if (result.rejected) {
        // This writes its own sign-in note, which the result's message replaces further down.
        invalidate_account();
        if (on_session_rejected) on_session_rejected();
    }
    if (result.view) {
        // Images belong to the old view and are dropped before the new one is installed; filter()
        // then rebuilds the indices for it.
        clear_row_artwork();
        view = result.view;
        filter();
    }
    note.setText(result.message, juce::dontSendNotification);
    update();
    if (result.entry) {
        // The library change is announced before the entry is handed over, so a receiver that
        // reloads on the first call can know the entry by the second.
        if (on_library_changed) on_library_changed();
        if (on_add_model) on_add_model(*result.entry);
    }
}

// The pack behind the selected row, or null. The pointer leads into `view` and must not be kept
// beyond a change of it.
const backend::ModelPack* OwnedModelPanel::chosen_pack() const {
    if (!view) return nullptr;
    const int row = packs.getSelectedRow();
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return nullptr;
    return &view->inventory.packs[rows[static_cast<std::size_t>(row)]];
}

const backend::OwnedModel* OwnedModelPanel::selected() const {
    const backend::ModelPack* pack = chosen_pack();
    if (pack == nullptr) return nullptr;
    for (const auto& m : pack->models) {
        if (m.ir() == ir && m.guid == variants.selected) return &m;
    }
    return nullptr;
}

// The model whose images stand for the whole pack: its default variant if that is of the current
// kind, otherwise the first one that is.
const backend::OwnedModel* OwnedModelPanel::pack_artwork_model(const backend::ModelPack& pack) const {
    for (const auto& m : pack.models) {
        if (m.ir() == ir && m.guid == pack.defaultModelGuid) return &m;
    }
    for (const auto& m : pack.models) {
        if (m.ir() == ir) return &m;
    }
    return nullptr;
}

// Null means not fetched yet. An entry holding null images means that a fetch brought nothing, and
// the timer will not ask again.
const ModelThumbnails* OwnedModelPanel::row_artwork(const std::string& guid) const {
    const auto found = thumbnails.find(guid);
    return found == thumbnails.end() ? nullptr : &found->second;
}

void OwnedModelPanel::clear_row_artwork() {
    artwork_cancel->store(true);
    artwork_cancel = fresh_flag();
    // Has to be reset here: a cancelled batch returns from apply_thumbnails() before it clears
    // this, and the timer would then never start another.
    artwork_pending = false;
    thumbnails.clear();
    packs.repaint();
    variants.repaint();
}

void OwnedModelPanel::clear_selection() { variants.set_choices({}, {}); }

// Fills the variant list from the selected pack, limited to the current kind. The pack's default
// variant is preselected, or the first one listed if the default is of the other kind.
void OwnedModelPanel::choose_pack() {
    clear_selection();
    std::vector<ModelChoiceList::Choice> choices;
    std::string chosen;
    if (const backend::ModelPack* pack = chosen_pack()) {
        for (const auto& m : pack->models) {
            if (m.ir() != ir) continue;
            ModelChoiceList::Choice c;
            c.key = m.guid;
            c.name = utf8(m.label.empty() ? m.name : m.label);
            const juce::String gear = model_gear_label(utf8(m.gearType));
            c.detail = gear;
            // Joins only the parts that exist: gear and author give "gear / author", and either
            // one alone appears without the slash.
            if (!m.author.empty()) c.detail = gear.isEmpty() ? utf8(m.author) : gear + " / " + utf8(m.author);
            c.pack_default = m.guid == pack->defaultModelGuid;
            c.ir = ir;
            c.tone3000 = m.is_tone3000();
            if (chosen.empty() && c.pack_default) chosen = c.key;
            choices.push_back(std::move(c));
        }
        if (chosen.empty() && !choices.empty()) chosen = choices.front().key;
    }
    variants.set_choices(std::move(choices), chosen);
    note.setText({}, juce::dontSendNotification);
    update();
}

int OwnedModelPanel::getNumRows() { return static_cast<int>(rows.size()); }

juce::String OwnedModelPanel::getNameForRow(int row) {
    // The row number comes from the list box, so it is checked against the current `rows` before
    // it is used as an index.
    if (!view || row < 0 || static_cast<std::size_t>(row) >= rows.size()) return {};
    return utf8(view->inventory.packs[rows[static_cast<std::size_t>(row)]].name);
}

void OwnedModelPanel::selectedRowsChanged(int) { choose_pack(); }

void OwnedModelPanel::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool is_selected) {
    if (!view || row < 0 || static_cast<std::size_t>(row) >= rows.size()) return;
    const backend::ModelPack& pack = view->inventory.packs[rows[static_cast<std::size_t>(row)]];
    DesktopTheme::draw_row(g, juce::Rectangle<float>(2, 3, static_cast<float>(width - 4), static_cast<float>(height - 6)),
                           is_selected, 12.0f);
    const backend::OwnedModel* model = pack_artwork_model(pack);
    draw_model_row_artwork(g, {13, 10, 56, 56}, model != nullptr ? row_artwork(model->guid) : nullptr, ir);
    // Narrow rows leave out the mark to save room for the name. At width 300 the mark spans 241 to
    // 284, and the name is cut to 154 pixels (300 - 146), from 78 to 232.
    const bool mark = width >= 220 && model != nullptr && model->is_tone3000();
    if (mark) DesktopTheme::draw_tone3000_mark(g, {static_cast<float>(width - 59), 15, 43, 18});
    g.setColour(juce::Colours::white);
    g.setFont(DesktopTheme::font(16.0f, true));
    g.drawFittedText(utf8(pack.name), {78, 8, std::max(0, width - (mark ? 146 : 92)), 34},
                     juce::Justification::centredLeft, 2, 1.0f);
    g.setColour(juce::Colour(0xffa9a3cc));
    g.setFont(DesktopTheme::font(12.0f, false));
    g.drawFittedText(utf8(pack.author) + " / " + juce::String(pack.models.size()) + " variants",
                     {78, 43, std::max(0, width - 92), 22}, juce::Justification::centredLeft, 1, 1.0f);
}

// Cuts strips off the remaining area, so whatever is cut first gets its space first. Each cut is
// limited to what is left, which keeps sizes from going negative in a tiny window.
void OwnedModelPanel::resized() {
    const bool small = compact();
    auto area = getLocalBounds().reduced(8);
    auto header = area.removeFromTop(std::min(area.getHeight(), small ? 36 : 42));
    const auto discover_slot = header.removeFromLeft(std::min(180, header.getWidth()));
    discover.setBounds(discover_slot.reduced(3));
    account.setBounds(header.removeFromRight(std::min(120, header.getWidth())).reduced(3));
    refresh.setBounds(header.removeFromRight(std::min(94, header.getWidth())).reduced(3));
    if (cancel_button.isVisible()) cancel_button.setBounds(header.removeFromRight(std::min(90, header.getWidth())).reduced(3));
    // The logo takes what the buttons leave. A header of 480 leaves 86 (480 - 180 - 120 - 94),
    // which is too little; from 88 on it is at least 68 wide.
    if (standalone && header.getWidth() >= 88) {
        logo = juce::Rectangle<float>(static_cast<float>(discover_slot.getRight() + 10), static_cast<float>(header.getY() + 8),
                                      static_cast<float>(std::min(header.getWidth(), 116) - 20),
                                      static_cast<float>(std::max(0, header.getHeight() - 16)));
    } else {
        logo = {};
    }
    auto search_row = area.removeFromTop(std::min(area.getHeight(), small ? 34 : 38));
    sort.setBounds(search_row.removeFromRight(std::min(166, area.getWidth())).reduced(3));
    search.setBounds(search_row.reduced(3));
    if (note.getText().isNotEmpty()) {
        note.setVisible(true);
        note.setBounds(area.removeFromBottom(std::min(area.getHeight(), small ? 28 : 36)));
    } else {
        note.setVisible(false);
    }
    if (add.isVisible()) {
        auto strip = area.removeFromBottom(std::min(area.getHeight(), 46));
        add.setBounds(strip.removeFromRight(std::min(172, area.getWidth())).reduced(3));
    }
    // The left column takes 36 percent and the right one the rest less 24. With 800 pixels that is
    // 288 and 488; the right column starts at 300 and ends at 788, with 12 pixels free on each
    // side.
    const int left_width = area.getWidth() * 36 / 100;
    const int available = std::max(0, area.getHeight() - 12);
    juce::Rectangle<int> left(area.getX(), area.getY() + 6, left_width, available);
    count.setBounds(left.removeFromBottom(std::min(22, left.getHeight())));
    packs.setBounds(left);
    empty.setBounds(left.reduced(14));
    const int right_width = std::max(0, area.getWidth() - left_width - 24);
    const int m = std::max(0, area.getHeight() - 8);
    juce::Rectangle<int> right(area.getX() + left_width + 12, area.getY() + 4, right_width, m);
    const int title_height = std::min(26, m);
    title.setBounds(right.getX(), right.getY(), right_width, title_height);
    // The compact layout gives up the author line so that the variant list keeps its height.
    const int author_height = small ? 0 : std::min(24, m - title_height);
    author.setVisible(!small);
    author.setBounds(right.getX(), right.getBottom() - author_height, right_width, author_height);
    variants.setBounds(right.getX() + 4, right.getY() + title_height + 4, std::max(0, right_width - 8),
                       std::max(0, m - title_height - author_height - 8));
}

void OwnedModelPanel::paint(juce::Graphics& g) {
    // Fills the background only when the panel has no parent component; otherwise what lies behind
    // it shows through.
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    if (logo.getWidth() > 0 && logo.getHeight() > 0) {
        DesktopTheme::draw_tone3000_logo(g, logo, juce::RectanglePlacement::centred);
    }
}

// Fetches missing images for what is on screen, at most four models per batch and one batch at a
// time, so scrolling does not queue up work for rows that have already gone.
void OwnedModelPanel::timerCallback() {
    if (!isVisible() || !view || !workflow || busy || artwork_pending) return;
    std::vector<backend::OwnedModel> batch;
    std::set<std::string> wanted;
    const auto consider = [&](const backend::OwnedModel& m) {
        // Recorded before the other tests, so `wanted` names every visible model, including cached
        // ones and those beyond the batch of four. apply_thumbnails() relies on this to avoid
        // evicting images in view.
        const bool fresh = wanted.insert(m.guid).second;
        if (!fresh || batch.size() >= 4 || thumbnails.count(m.guid) != 0 ||
            (m.imageUrl.empty() && m.authorAvatarUrl.empty())) {
            return;
        }
        batch.push_back(m);
    };
    // The chosen pack's variants come first and so take the places in the batch before the pack
    // rows do.
    if (const backend::ModelPack* pack = chosen_pack()) {
        for (const std::string& key : variants.visible_keys()) {
            for (const auto& m : pack->models) {
                if (m.guid == key) {
                    consider(m);
                    break;
                }
            }
        }
    }
    const int row_height = packs.getRowHeight();
    if (const auto* viewport = packs.getViewport(); viewport != nullptr && row_height > 0 && viewport->getViewHeight() > 0) {
        const int y = viewport->getViewPositionY();
        const int total = static_cast<int>(rows.size());
        const int first = std::min(total, y / row_height);
        // Rounds up so that a partly visible last row counts. With 76-pixel rows, a view height of
        // 300 and a scroll position of 100, `first` is 1 and `last` is 475 / 76 = 6, giving rows 1
        // to 5.
        const int last = std::min(total, (viewport->getViewHeight() + row_height + y - 1) / row_height);
        for (int row = first; row < last; ++row) {
            if (const auto* m = pack_artwork_model(view->inventory.packs[rows[static_cast<std::size_t>(row)]])) consider(*m);
        }
    }
    if (batch.empty()) return;
    if (thumbnail_pool().getNumJobs() > 7) return;
    artwork_pending = true;
    juce::Component::SafePointer<OwnedModelPanel> page(this);
    thumbnail_pool().addJob([page, flow = workflow, epoch = view->epoch, key = view->account_key, flag = artwork_cancel,
                             wanted, batch] {
        std::vector<ModelThumbnails> images;
        try {
            images = flow->row_artwork(epoch, key, batch, flag);
        } catch (...) {
            // An empty result is still delivered, since apply_thumbnails() must clear
            // `artwork_pending` and record the batch as tried.
            images.clear();
        }
        juce::MessageManager::callAsync([page, flag, epoch, wanted, batch, images = std::move(images)]() mutable {
            if (page != nullptr) page->apply_thumbnails(flag, epoch, wanted, batch, std::move(images));
        });
    });
}

void OwnedModelPanel::apply_thumbnails(const Flag& flag, std::uint64_t epoch, const std::set<std::string>& wanted,
                                       const std::vector<backend::OwnedModel>& batch, std::vector<ModelThumbnails> images) {
    // A set flag means clear_row_artwork() has run since; `artwork_pending` may by now belong to a
    // newer batch and is left alone.
    if (flag->load()) return;
    if (!view || view->epoch != epoch) return;
    artwork_pending = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Keeps the cache at 64 entries by evicting one that was not visible when the batch was
        // formed. If all were visible, the rest of the batch is dropped.
        if (thumbnails.size() >= 64) {
            auto victim = std::find_if(thumbnails.begin(), thumbnails.end(),
                                       [&](const auto& item) { return wanted.count(item.first) == 0; });
            if (victim == thumbnails.end()) break;
            thumbnails.erase(victim);
        }
        // A missing image is stored as an empty entry, so that the timer does not request it again
        // five times a second.
        thumbnails.emplace(batch[i].guid, i < images.size() ? images[i] : ModelThumbnails{});
    }
    packs.repaint();
    variants.repaint();
}

}  // namespace orvex::plugin
